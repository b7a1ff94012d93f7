// The host's side of a viewer's input stream (tag 2): the viewer's input batches come in on the
// receive half and go to the input thread; the send half carries cursor records back (whether
// the host takes input, shapes, the hidden pointer, relative mode, and what the input thread
// has for this viewer).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "host/input/owner.hpp"

namespace qz_host::linux {

// The most cursor records the input thread may queue for one viewer.
inline constexpr std::size_t kFeedbackQueue = 16;

struct InputStreamSettings {
  // The session's queue to the input thread; none when input is off.
  std::optional<qz_stream::host_input::CommandSender> commands;
  bool bake_cursor = false;  // the cursor is drawn into the video
  qz_base::Clock* clock = nullptr;
  // Why input is off, for the "input stream refused: {}" line.
  std::string refused = "--no-input";
  // Called when a batch of the viewer's input arrived, before it is decoded (the viewer's idle
  // kick: every batch counts, even one that does not decode).
  std::function<void()> on_input;
  // A further viewer of a running session, by its remote address: its first button press on
  // each input stream is reported, and the cursor mode changes are not (the first viewer's
  // lines say that once for the desktop).
  std::optional<std::string> further_viewer;
  // A Team viewer's participant: each input stream opens through it (none: a plain owner each).
  std::shared_ptr<qz_stream::host_input::ManagedInputParticipant> participant;
};

// Starts the cursor writer and, with input on, the input reader of one input stream (whose tag
// has been read); returns at once.
boost::asio::awaitable<void> serve_input_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream,
                                                InputStreamSettings settings);

// Reads length-prefixed input batches until the stream ends and hands their records to `owner`
// in order; `on_input` is called for every batch before it is decoded, and a batch that does not
// decode is skipped. `on_first_press` (when given) is called once, at the first pointer-button
// press. Ends with "input injector stopped" once the input thread refuses a record.
boost::asio::awaitable<void> read_input(qz_net::quic::RecvStream recv, qz_stream::host_input::InputOwner owner,
                                        std::function<void()> on_input = {},
                                        std::function<void()> on_first_press = {});

}  // namespace qz_host::linux
