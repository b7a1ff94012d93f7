// The viewer's microphone passthrough: one stream per connection that greets the host, starts
// the local microphone once the host is ready, and forwards every 10 ms frame until the
// connection closes or something fails. A one-line status text is kept for the window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "client/audio/mic.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::mic {

// The microphone line the window shows; empty: nothing to show.
struct MicStatus {
  std::mutex mutex;
  std::optional<std::string> text;
  void set(std::string value);
  void clear();
  std::optional<std::string> get();
};

// A running capture; dropping it stops the capture.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
};
// Starts the local microphone (blocking, bounded by itself) into `frames`; throws qz_base::Error.
using CaptureStarter = std::function<std::unique_ptr<CaptureHandle>(qz_base::Sender<Frame> frames, StopFlag stop)>;
// The default input device.
CaptureStarter device_capture();

// 968 bytes: the big-endian sequence number and the little-endian samples.
std::vector<std::uint8_t> encode_frame(const Frame& frame);

// The whole viewer side of one connection's microphone stream. Never throws: an error end prints
// "microphone passthrough stopped: {}" with its chain and shows "Microphone unavailable: {}".
boost::asio::awaitable<void> transmit_with_status(qz_net::quic::Connection connection,
                                                  std::shared_ptr<MicStatus> status,
                                                  CaptureStarter start = device_capture(),
                                                  qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_stream::mic
