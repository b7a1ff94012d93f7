/*
 * Counts display refreshes on a background thread and turns a source frame rate into a number of
 * refreshes to wait. Pacer::wait takes a slot length from next_slot, shortens it by the picture's
 * age and blocks until the tick count reaches its target, or sleeps when there is no clock. The
 * clock object and its thread share one block of atomics, mutex and condition variable, and both
 * hold a shared_ptr to it.
 */
#include "client/window/present_pace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace qz_stream::present_pace {

namespace software {

Clock::~Clock() {
  stop();
  // The thread tests the flag between sleeps of at most 2 ms, so the join is short.
  if (thread_.joinable()) thread_.join();
}

void Clock::stop() {
  {
    // The store happens under the waiters' mutex, so a waiter cannot test the flag, miss this
    // change and then sleep through the notify.
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true, std::memory_order_release);
  }
  shared_->cv.notify_all();
}

void Clock::wait_tick(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  shared_->ticked = false;
  shared_->cv.wait_for(lock, limit, [&] { return shared_->ticked || shared_->stop.load(); });
}

std::unique_ptr<Clock> start(double rate) {
  // A rate not above 1 Hz, NaN included, gets the 60 Hz period. A rate above 2e9 rounds to 0 and
  // gives no clock, which also keeps the division by period below defined.
  const std::uint64_t period =
      rate > 1.0 ? static_cast<std::uint64_t>(std::llround(1e9 / rate)) : 16'666'667ull;
  if (period == 0) return nullptr;
  auto shared = std::make_shared<Clock::Shared>();
  std::unique_ptr<Clock> clock(new Clock(shared));
  try {
    clock->thread_ = qz_base::Thread("qz-vblank", [shared, period] {
      const auto begin = std::chrono::steady_clock::now();
      while (!shared->stop.load(std::memory_order_acquire)) {
        const std::uint64_t n = shared->ticks.load(std::memory_order_relaxed) + 1;
        // Ticks sit on a fixed grid from the start, so sleep overshoot does not drift them.
        const std::uint64_t offset =
            n > std::numeric_limits<std::int64_t>::max() / period ? std::numeric_limits<std::int64_t>::max() : n * period;
        const auto target = begin + std::chrono::nanoseconds(static_cast<std::int64_t>(offset));
        for (auto now = std::chrono::steady_clock::now(); now < target; now = std::chrono::steady_clock::now()) {
          if (shared->stop.load(std::memory_order_acquire)) return;
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(target - now, std::chrono::milliseconds(2)));
        }
        shared->ticks.store(n, std::memory_order_release);
        {
          std::lock_guard lock(shared->mutex);
          shared->ticked = true;
        }
        shared->cv.notify_all();
      }
    });
  } catch (...) {
    return nullptr;  // no clock: the pacer sleeps instead
  }
  return clock;
}

}  // namespace software

std::uint32_t ratio_for(double refresh, double source) {
  // Written as a negation so that NaN also gives 100. At 60 Hz, 24 fps gives 250, 120 fps is
  // raised from 50 to 100 and 5 fps is cut from 1200 to 800.
  if (!(source > 0)) return 100;
  const double r = std::round(refresh / source * 100.0);
  return static_cast<std::uint32_t>(std::clamp(r, 100.0, 800.0));
}

// At ratio 250 from phase 0 the slots run 2, 3, 2, 3: the leftover 50 hundredths add up to one
// extra refresh on each second call.
std::uint32_t next_slot(std::uint32_t ratio, std::uint32_t& phase) {
  std::uint32_t q = ratio / 100;
  phase += ratio % 100;
  if (phase >= 100) {
    phase -= 100;
    q += 1;
  }
  return std::max<std::uint32_t>(q, 1);
}

// With slot 3 and a 16,666,667 ns period, a picture 20,000,000 ns old has used up one refresh and
// waits 2 more.
std::uint64_t refreshes_to_wait(std::uint32_t slot, std::uint64_t elapsed_ns, std::uint64_t period_ns) {
  const std::uint64_t gone = elapsed_ns / std::max<std::uint64_t>(period_ns, 1);
  return gone >= slot ? 1 : std::max<std::uint64_t>(slot - gone, 1);
}

Pacer::Pacer(double refresh_hz, double source_fps) {
  const double refresh = refresh_hz > 1.0 ? refresh_hz : 60.0;
  ratio_ = ratio_for(refresh, source_fps);
  clock_ = software::start(refresh);
  mode_ = clock_ ? "timed" : "sleep";
  last_target_ = clock_ ? clock_->ticks() : 0;
  period_ = static_cast<std::uint64_t>(std::llround(1e9 / refresh));
  phase_ = 0;
  last_present_ = std::chrono::steady_clock::now();
}

Pacer::~Pacer() = default;  // the clock stops its thread and wakes every waiter

void Pacer::wait(Instant reference) {
  const std::uint32_t slot = next_slot(ratio_, phase_);
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t elapsed =
      now > reference ? static_cast<std::uint64_t>(std::chrono::nanoseconds(now - reference).count()) : 0;
  const std::uint64_t m = refreshes_to_wait(slot, elapsed, period_);
  if (clock_) {
    const std::uint64_t target =
        last_target_ > std::numeric_limits<std::uint64_t>::max() - m ? std::numeric_limits<std::uint64_t>::max()
                                                                      : last_target_ + m;
    if (clock_->ticks() >= target) {
      last_target_ = clock_->ticks();  // idle for a while: the grid restarts from now
    } else {
      while (clock_->ticks() < target && !clock_->stopped()) clock_->wait_tick(std::chrono::milliseconds(8));
      // Keeps the planned tick, not the current count, so waking late does not push later slots
      // back.
      last_target_ = target;
    }
  } else {
    // Without ticks the wait is measured from the end of the previous call.
    const auto until = last_present_ + std::chrono::nanoseconds(static_cast<std::int64_t>(m * period_));
    if (until > std::chrono::steady_clock::now()) std::this_thread::sleep_until(until);
  }
  last_present_ = std::chrono::steady_clock::now();
}

std::string Pacer::describe() const {
  // Integer division, so 16,666,667 ns reads as 59 Hz.
  const std::uint64_t slot_rate = period_ == 0 || period_ > 1'000'000'000ull ? 0 : 1'000'000'000ull / period_;
  return fmt::format("paced {}, interval {:.2f} vblank, {} Hz slot", mode_, ratio_ / 100.0, slot_rate);
}

}  // namespace qz_stream::present_pace
