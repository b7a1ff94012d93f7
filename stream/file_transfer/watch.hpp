// The limits of a transfer's content: one watcher per transfer instead of a timer and a cancel
// poll raced against every chunk (two extra tasks per 64 KiB held a download to a third of the
// stream's rate).
//
// Each content step still has its own 30 s limit: the blocking body marks when a step begins and
// ends, and the watcher sleeps until the running step's deadline (and, with a cancel flag, wakes
// every 100 ms to look at it). When the limit passes or the flag is set, the watcher ends the
// stream's direction (stops reading or resets sending) so the pending step fails at once; the
// step's failure then reads "file transfer timed out" or "file transfer cancelled".
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/file_transfer/protocol.hpp"

namespace qz_stream::file_transfer {

// The cancel flag of one transfer: set by whoever asks to stop it, only read here.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline constexpr qz_base::Duration kCancelPoll = std::chrono::milliseconds(100);

class ContentWatch {
 public:
  // `abort` ends the stream's pending step; it may run on any thread, at most once, and never
  // after the watch is gone.
  ContentWatch(qz_base::RuntimeHandle runtime, qz_base::Clock& clock, CancelFlag cancel, std::function<void()> abort);
  ~ContentWatch();
  ContentWatch(const ContentWatch&) = delete;
  ContentWatch& operator=(const ContentWatch&) = delete;

  // Runs one content step on the runtime and waits for it on this blocking thread.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    begin();
    try {
      if constexpr (std::is_void_v<T>) {
        drive(runtime_, std::move(op));
        end();
      } else {
        T out = drive(runtime_, std::move(op));
        end();
        return out;
      }
    } catch (...) {
      end();
      throw_if_fired();
      throw;
    }
  }

  // Ends the watcher; then fails as the step would have if it had already ended the stream.
  void stop();

  struct State;

 private:
  void begin();
  void end();
  void throw_if_fired() const;

  qz_base::RuntimeHandle runtime_;
  qz_base::Clock& clock_;
  std::shared_ptr<State> state_;
  qz_base::JoinHandle<void> watcher_;
  bool stopped_ = false;
};

}  // namespace qz_stream::file_transfer
