// The viewer program's window side when a display is there: the main window, fed from the
// decoded-picture mailbox, on the calling (main) thread.
//
// The window reads the connection and capture epoch of the session driver through its own link
// record; this side copies the driver's capture-epoch record into it before every loop turn and
// passes the window's "picture shown" back to the driver's record, so the acknowledgement of a
// new capture epoch goes out exactly as it does without a window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/session/controls.hpp"
#include "client/session/stats_log.hpp"
#include "client/session/capture_epoch.hpp"
#include "client/session/options.hpp"
#include "client/decode/mailbox.hpp"
#include "client/input/dispatch.hpp"
#include "client/window/app.hpp"

namespace qz_client::linux::window_side {

// Whether this process can open a window: DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_available();

// Copies what the window needs of the driver's record into `link` (taking each lock alone, the
// record's first).
void sync_link(CaptureEpochCell& cell, SessionLink& link);

// Wires `link` so that a presented picture reaches the driver's record, and a failed
// acknowledgement closes the connection and invalidates the epoch.
void connect_link(const SharedCaptureEpoch& cell,
                  const std::shared_ptr<qz_stream::input_dispatch::InputDispatcher>& input, SessionLink& link);

// The window options a viewer's command line asks for.
ViewerOptions window_options(const ClientOptions& options);

struct Hooks {
  // The session driver's approval byte, which the window shows (its own when none).
  std::shared_ptr<std::atomic<std::uint8_t>> approval;
  // The session is over (the network thread ended).
  std::function<bool()> session_over;
  // The user asked to close (SIGINT/SIGTERM).
  std::function<bool()> close_requested;
  // The window and its presenter are up (before the first picture).
  std::function<void()> started;
  // The window's keyboard and mouse as remote input; null: none is sent.
  std::shared_ptr<WindowInput> keys;
  // With --enhanced-pen: the tablet pen reader. Null: no pen input.
  std::shared_ptr<qz_stream::pen_x11::Listener> pen;
  // The host's geometry records from the session, and where the window's display choices go
  // (the network side's display-selection queue). Null: the window knows no host displays.
  std::shared_ptr<qz_base::Receiver<GeometryItem>> geometry;
  std::optional<qz_base::UnboundedSender<std::uint8_t>> display_selection;
  // Where the local display is announced once the window opens, and where the viewport the host
  // is asked to render goes (the network side's queues). None: neither is told.
  std::optional<qz_base::UnboundedSender<std::array<std::uint16_t, 5>>> viewer_display;
  std::optional<qz_base::UnboundedSender<std::pair<std::uint16_t, std::uint16_t>>> viewport;
  // The status strip's audio item (none while the sound is starting). Empty: no item.
  std::function<std::optional<std::string>()> audio_label;
  // The session's HUD events, the host's pointer shapes and the host's name for the title bar.
  std::shared_ptr<qz_base::Receiver<hud::HudEvent>> hud;
  std::shared_ptr<CursorSink> cursor;
  std::string host_name;
  // Told the host's displays after each geometry the window took (the tray's display menu).
  std::function<void(const HostDisplays&)> displays_changed;
  // The tray's display choices, one taken per call (none: nothing waiting). Empty: none come.
  std::function<std::optional<std::uint8_t>()> take_display_request;
  // The tray's full-screen switch: a request taken per call, and the state it shows.
  std::function<bool()> take_fullscreen_request;
  std::function<void(bool)> fullscreen_changed;
  // The authenticated host's keys of the saved colour format and quality, published by the
  // session driver while a connection to that host lives. Null: nothing is remembered per host.
  std::shared_ptr<HostKeySlot> video_format_key;
  std::shared_ptr<HostKeySlot> quality_key;
  // With --stats-log: a line for each presented frame. Null: no log.
  std::shared_ptr<qz_stream::session_log::StatsLogHold> stats_log;
  // The session's sound, clipboard link, notice line and gamepad warning as the window's menu
  // shows and switches them (ViewerSession says what each is). Empty: that part is not there.
  std::shared_ptr<std::atomic<bool>> audio_enabled;
  std::shared_ptr<std::pair<std::mutex, qz_stream::audio_out::OutputState>> audio_status;
  std::optional<ViewerSession::Clipboard> clipboard;
  std::function<std::optional<std::string>()> session_notice;
  std::function<std::optional<std::string>()> gamepad_status;
  // The short reason the network thread leaves when it ends with an error (written before it
  // ends). Null: none is shown.
  std::shared_ptr<std::pair<std::mutex, std::optional<std::string>>> failure_label;
};

// Runs the window until it closes, the session ends or a close is asked for. Returns an error
// text when the window or its GPU presenter could not start (the picture then cannot be shown).
std::optional<std::string> run(decoded_mailbox::Receiver<FrameMsg> frames, const SharedCaptureEpoch& cell,
                               const std::shared_ptr<qz_stream::input_dispatch::InputDispatcher>& input,
                               const ViewerOptions& options, const Hooks& hooks);

}  // namespace qz_client::linux::window_side
