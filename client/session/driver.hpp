// The viewer's network side: the network thread's body, the session driver with its dial, the
// control stream, the media receive loop and its teardown.
//
// Everything here runs on the network thread's runtime; the window side meets it only through
// the queues and shared cells of ViewerShared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"
#include "client/session/capture_epoch.hpp"
#include "client/session/clipboard_stream.hpp"
#include "client/session/input_stream.hpp"
#include "client/session/microphone.hpp"
#include "client/session/options.hpp"
#include "client/decode/mailbox.hpp"
#include "client/input/dispatch.hpp"
#include "client/input/gamepad.hpp"
#include "client/session/controls.hpp"
#include "client/overlay/hud.hpp"
#include "client/window/displays.hpp"

namespace qz_client::linux {

// The window's status figures (client/overlay/hud.hpp): the host's statistics, the video format
// in use and the viewer's own decode figures, on a bounded channel whose overflow is dropped.
using hud::HudEvent;
using HudSender = qz_base::Sender<HudEvent>;

using ViewerDisplay = std::array<std::uint16_t, 5>;
using Viewport = std::pair<std::uint16_t, std::uint16_t>;
using FrameMailbox = qz_client::decoded_mailbox::Sender<FrameMsg>;

// What start-up creates and both sides hold.
struct ViewerShared {
  SharedCaptureEpoch epoch = std::make_shared<CaptureEpochCell>();
  std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input =
      std::make_shared<qz_stream::input_dispatch::InputDispatcher>();
  std::shared_ptr<ConnectionSlot> slot = std::make_shared<ConnectionSlot>();
  std::shared_ptr<std::pair<std::mutex, std::optional<std::string>>> failure_label =
      std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
  std::shared_ptr<std::atomic<std::uint8_t>> approval_status = std::make_shared<std::atomic<std::uint8_t>>(0);
  // The host's pointer updates for the window (the newest wins).
  std::shared_ptr<CursorSink> cursor = std::make_shared<CursorSink>();
  // The gamepad reader's rumble queue, with --gamepad-rumble.
  std::shared_ptr<qz_stream::gamepad_in::RumbleHandle> rumble;
  // The clipboard: the connection whose texts apply, the sharing switch and the one-shot sync
  // request (the clipboard-sync hot key).
  std::shared_ptr<std::atomic<std::uint64_t>> clipboard_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> clipboard_enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> clipboard_sync = std::make_shared<std::atomic<bool>>(false);
  // Bit 0: the clipboard link is up; the bits above: the connection generation it is up for.
  std::shared_ptr<std::atomic<std::uint64_t>> clipboard_link = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The network side's ends of the window queues.
struct NetworkQueues {
  HudSender hud;
  qz_base::UnboundedSender<GeometryItem> geometry;
  std::shared_ptr<qz_base::Receiver<std::uint8_t>> display_selection;
  std::shared_ptr<qz_base::Receiver<ViewerDisplay>> viewer_display;
  std::shared_ptr<qz_base::Receiver<Viewport>> viewport;
};

struct NetworkInputs {
  ClientOptions options;
  bool team = false;
  std::string viewer_name;
  FrameMailbox mailbox;
  SessionControls controls;
  ViewerShared shared;
  NetworkQueues queues;
  // The microphone line the window shows (with --mic-passthrough).
  std::shared_ptr<qz_stream::mic::MicStatus> mic_status = std::make_shared<qz_stream::mic::MicStatus>();
};

// The body of the network thread: resolves the target, runs the session, reports a failure
// ("network loop ended: {}") and stores its label. Throws the failure.
void network_thread_body(NetworkInputs inputs);

// The decode formats this viewer announces for a decoder choice; prints the probe messages.
// Throws "no supported formats ..." for an empty list.
std::vector<qz_codec_core::SessionFormat> probe_decode_formats(const std::string& decoder, bool hevc_allowed);
// "[(H264, Yuv420_8), (Hevc, Yuv420_8)]".
std::string formats_debug(const std::vector<qz_codec_core::SessionFormat>& formats);

// Writes the stream tag 0x01 and the first control batch (formats, viewer name, capabilities 132,
// and the PCM switch) on a new stream.
boost::asio::awaitable<qz_net::quic::BiStream> open_control_stream(
    const qz_net::quic::Connection& conn, const std::vector<qz_codec_core::SessionFormat>& formats,
    const std::string& viewer_name, bool pcm_audio);

// "host:port" or "[v6]:port" to a socket address; throws for anything else.
boost::asio::ip::udp::endpoint parse_socket_address(std::string_view text);

// The deterministic drop generator of the drop simulation.
struct DropSimulation {
  double probability = 0.0;
  std::uint32_t burst = 1;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t burst_left = 0;
  std::uint64_t considered = 0;
  std::uint64_t dropped = 0;
  // True when this datagram is to be discarded.
  bool drop();
};

}  // namespace qz_client::linux
