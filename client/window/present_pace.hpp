// Spaces the viewer's presents on a grid of display refreshes when the surface's present mode
// does not wait for vertical blank itself (immediate, mailbox). A software vertical-blank clock,
// the thread "qz-vblank", ticks at the display's refresh rate; before each present the presenter
// calls Pacer::wait, which blocks until the tick at which this picture's slot begins. Without
// the clock the pacer sleeps until the slot instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.hpp"

namespace qz_stream::present_pace {

using Instant = std::chrono::steady_clock::time_point;

namespace software {

// Shared between the pacer and its thread.
class Clock {
 public:
  ~Clock();
  std::uint64_t ticks() const noexcept { return ticks_.load(std::memory_order_acquire); }
  // Waits at most `limit` for the next tick or the stop flag.
  void wait_tick(std::chrono::milliseconds limit);
  void stop();
  bool stopped() const noexcept { return stop_.load(std::memory_order_acquire); }

 private:
  friend std::unique_ptr<Clock> start(double rate);
  struct Shared {
    std::atomic<std::uint64_t> ticks{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool ticked = false;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t>& ticks_ = shared_->ticks;
  std::atomic<bool>& stop_ = shared_->stop;
  qz_base::Thread thread_;

  explicit Clock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
};

// A running clock at `rate` Hz (16 666 667 ns a tick at 1 Hz or below), or none when its thread
// cannot be started.
std::unique_ptr<Clock> start(double rate);

}  // namespace software

// Refreshes per source frame in hundredths: round(refresh / source x 100) within 100..800, 100
// for a source rate of 0 or less.
std::uint32_t ratio_for(double refresh, double source);
// The next slot length in refreshes for `ratio`, carrying the fractional part in `phase`.
std::uint32_t next_slot(std::uint32_t ratio, std::uint32_t& phase);
// Refreshes still to wait when the picture is `elapsed_ns` old: the slot less the whole periods
// already gone, at least 1.
std::uint64_t refreshes_to_wait(std::uint32_t slot, std::uint64_t elapsed_ns, std::uint64_t period_ns);

class Pacer {
 public:
  Pacer(double refresh_hz, double source_fps);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Returns when the slot of the picture stamped `reference` has begun.
  void wait(Instant reference);
  // "paced timed, interval 1.00 vblank, 59 Hz slot"
  std::string describe() const;

  const std::string& mode() const noexcept { return mode_; }
  std::uint64_t period() const noexcept { return period_; }
  std::uint32_t ratio() const noexcept { return ratio_; }
  std::uint32_t phase() const noexcept { return phase_; }

 private:
  std::unique_ptr<software::Clock> clock_;
  std::string mode_;
  std::uint64_t period_ = 0;
  std::uint32_t ratio_ = 100;
  std::uint32_t phase_ = 0;
  std::uint64_t last_target_ = 0;
  Instant last_present_;
};

}  // namespace qz_stream::present_pace
