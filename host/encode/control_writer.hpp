// The worker's one writer of its control socket. Other worker code hands it framed events (at
// most 32 waiting) and waits for each write's outcome; between events it writes the newest fresh
// encode-statistics interval, never waiting for the socket to take one, so queued events always
// go before statistics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread.hpp"
#include "host/encode/stats.hpp"

namespace qz_stream::linux_encode_stats {

namespace detail {
struct WriterState;
}

// The capture's side of the statistics cell: the newest interval, or none.
class StatsPublisher {
 public:
  StatsPublisher() = default;
  explicit StatsPublisher(std::shared_ptr<detail::WriterState> s) : state_(std::move(s)) {}
  void publish(std::optional<Sample> sample) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WriterState> state_;
};

class ControlWriter {
 public:
  static constexpr std::size_t kQueue = 32;

  // Starts the writer thread over `fd` (the worker's control socket; the writer only writes).
  // `frame_sample` frames one interval as an event; `boot_now` reads the boot clock (throws when
  // it cannot).
  static std::shared_ptr<ControlWriter> spawn(int fd, std::function<std::vector<std::uint8_t>(const Sample&)> frame_sample,
                                              std::function<std::uint64_t()> boot_now);
  ~ControlWriter();

  // Queues one frame and waits until it is written; the whole call is bounded by `limit`.
  // Errors: TimedOut, IoError "broken pipe" once the writer has ended, or the write's own error.
  void send(std::vector<std::uint8_t> frame, std::chrono::milliseconds limit);
  StatsPublisher publisher() const { return StatsPublisher(state_); }
  // True once the writer ended on its own.
  bool stopped() const;
  // Wakes the caller's waiter when the writer stops.
  void on_stopped(std::function<void()> wake);

 private:
  ControlWriter() = default;
  std::shared_ptr<detail::WriterState> state_;
  qz_base::Thread thread_;
};

}  // namespace qz_stream::linux_encode_stats
