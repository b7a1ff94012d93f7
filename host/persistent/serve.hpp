// One admitted persistent viewer, served on its own QUIC connection through its view of the
// desktop's capture. The viewer's first control batch picks the video format; "start" goes to
// the capture; then one loop follows the capture's epochs (announced to the viewer as pending,
// then with their frame floor), wraps each frame of the current epoch for the viewer's sender,
// carries the viewer's acknowledgements into feedback and its epoch input into worker input,
// and ends when the viewer, the capture or a stream gives out. Afterwards the capture is asked
// to stop and given 15 s to confirm, else its handle is closed.
//
// Every frame packet the loop takes from the capture is reported retired, in order, once it
// was handed to the viewer's sender or dropped: the group keeps a frame until every viewer did.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/persistent/capture.hpp"
#include "host/persistent/settings.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_host::linux_persistent::persistent {

inline constexpr auto kOfferLimit = std::chrono::seconds(2);
inline constexpr auto kRetireLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMaxBacklog = 2;

struct ServeSetup {
  std::optional<qz_base::RuntimeHandle> runtime;  // required: the connection's tasks run on it
  qz_net::quic::Connection connection;
  std::optional<qz_net::quic::BiStream> control;  // the stream the authentication returned
  bool control_negotiated = false;                // its first byte after authentication was 1
  qz_stream::windows_media_ipc::ControllerBinding controller;
  PersistentHostSettings settings;
  qz_base::Clock* clock = nullptr;  // the machine's when null
  // The name the viewer is shown for this machine; the DMI product name when empty.
  std::function<std::string()> machine_model;
  // Standard error when empty.
  std::function<void(const std::string&)> line;
};

// The connection body and then the capture's retirement; the body's result (success when the
// viewer closed the connection), also when the retirement failed. An error may carry a
// PersistentExit telling the connection task which close reason to use.
boost::asio::awaitable<void> serve(qz_stream::persistent_capture::PersistentCapture& capture, ServeSetup setup);

// "stop", then capture events and media until "Stopped", within 15 s; on failure or time-out the
// handle is closed. Throws "broker authority revoked", "broker stopped before completion",
// "broker media stopped", the command's error, or qz_base::TimedOut.
boost::asio::awaitable<void> retire_capture(qz_stream::persistent_capture::PersistentCapture& capture,
                                            qz_base::Clock& clock);

}  // namespace qz_host::linux_persistent::persistent
