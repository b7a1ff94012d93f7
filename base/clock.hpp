// Clocks and timers.
//
// Every long wait (leases, back-offs, refresh schedules, time-outs) goes through a Clock, so that
// a test can hand in a ManualClock and run a 30-second schedule in milliseconds of real time.
// A Clock reads three timelines:
//   - monotonic time (Instant): never jumps, stands still while the machine is suspended; all
//     sleeps and tickers run on it;
//   - the boot clock (BootInstant, CLOCK_BOOTTIME): monotonic too, but counts suspended time;
//     leases and route deadlines are measured on it;
//   - Unix time: the wall clock exchanged with servers and peers (fields ending in _ms).
//
// Usage:
//   co_await qz_base::sleep_for(clock, 30s);                       // cancellable
//   auto r = co_await (qz_base::sleep_for(clock, 5s) || rx.recv());
//   auto v = co_await qz_base::timeout(clock, 2s, lookup());      // throws TimedOut
//   qz_base::Ticker ticker(clock, 10s);
//   for (;;) { co_await ticker.tick(); refresh(); }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace qz_base {

using Duration = std::chrono::nanoseconds;
// A point of monotonic time; the same type as Asio's steady timers use.
using Instant = std::chrono::steady_clock::time_point;

// CLOCK_BOOTTIME as a std::chrono clock: monotonic, and includes time spent suspended.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using BootInstant = BootClock::time_point;

using UnixTime = std::chrono::system_clock::time_point;

// Thrown by timeout() and timeout_at() when the deadline passes first. It is an IoError of kind
// TimedOut, so is_io_kind(e, IoKind::TimedOut) finds it as well.
class TimedOut : public ErrorType<TimedOut, IoError> {
 public:
  TimedOut() : ErrorType(IoKind::TimedOut, "timed out") {}
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual BootInstant boot_now() const = 0;
  virtual UnixTime unix_now() const = 0;
  // Unix time in whole milliseconds (rounded down).
  std::int64_t unix_ms() const;

  // Completes once now() >= deadline. Cancellable through Asio's per-operation cancellation
  // (it then throws boost::system::system_error with operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
  // The same for a plain thread (refused on a runtime thread).
  virtual void block_until(Instant deadline) = 0;
};

// The clock of the machine.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  BootInstant boot_now() const override;
  UnixTime unix_now() const override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;
  void block_until(Instant deadline) override;
};

// The process-wide clock that code uses unless it is handed another: the system clock.
Clock& default_clock();

// A clock that moves only when a test moves it. Sleeps on it complete when advance() passes
// their deadline, from any thread; sleepers are counted so that a test can wait until the code
// under test is parked before it moves time on.
class ManualClock final : public Clock {
 public:
  struct Start {
    Instant monotonic = Instant(std::chrono::hours(1));
    BootInstant boot = BootInstant(std::chrono::hours(1));
    UnixTime unix = UnixTime(std::chrono::milliseconds(1'700'000'000'000));
  };

  ManualClock();
  explicit ManualClock(Start start);
  // Sleepers still parked complete with operation_aborted.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Instant now() const override;
  BootInstant boot_now() const override;
  UnixTime unix_now() const override;
  boost::asio::awaitable<void> sleep_until(Instant deadline) override;
  void block_until(Instant deadline) override;

  // Moves all three timelines forward by `d` (>= 0) and wakes the sleepers that are due.
  void advance(Duration d);
  // Moves the boot clock and Unix time only, as across a suspend: monotonic time stands still,
  // so no sleeper wakes.
  void suspend(Duration d);
  // Sets the wall clock (it may go backwards, as a real one can); the others do not move.
  void set_unix(UnixTime t);

  // Parked sleepers: coroutines in sleep_until and threads in block_until. A sleeper that
  // advance() has woken no longer counts, even before it has run again.
  std::size_t sleepers() const;
  // Blocks until at least `n` sleepers are parked; past kWaitBound of real time throws WaitExpired.
  void wait_for_sleepers(std::size_t n) const;
  // The earliest deadline among parked coroutine sleepers.
  std::optional<Instant> next_deadline() const;

 private:
  struct Core;
  static boost::asio::awaitable<void> sleep_on(std::shared_ptr<Core> core, Instant deadline);

  std::shared_ptr<Core> core_;
};

boost::asio::awaitable<void> sleep_until(Clock& clock, Instant deadline);
boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d);

// A steady schedule: the first tick comes at once, then one every period. A tick that comes late
// (the caller was busy, or the clock jumped) fires once, and the schedule restarts from that
// moment; missed ticks are never fired in a burst. One caller at a time; the Ticker and its clock
// must outlive a tick() being awaited.
class Ticker {
 public:
  // Throws Error for a period that is not positive.
  Ticker(Clock& clock, Duration period);

  // Waits for the next tick and returns the time it fired. If cancelled, the schedule is kept.
  boost::asio::awaitable<Instant> tick();
  // The same for a plain thread.
  Instant tick_blocking();
  // The next tick comes one period from now.
  void reset();

  Duration period() const { return period_; }

 private:
  Instant fired(Instant deadline);

  Clock* clock_;
  Duration period_;
  std::optional<Instant> next_;  // empty until the first tick
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
inline boost::asio::awaitable<void> store_result(boost::asio::awaitable<void> op, std::optional<std::monostate>& out) {
  co_await std::move(op);
  out.emplace();
}
}  // namespace detail

// Runs `op` against a deadline on `clock`: its result, its exception, or TimedOut when the
// deadline comes first (then `op` is cancelled and has finished by the time this throws).
// Unlike a plain `||`, a fast failure of `op` is reported at once rather than after the deadline.
// If `op` finished as well, its result wins over the deadline, so a received value is not lost.
template <class T>
boost::asio::awaitable<T> timeout_at(Clock& clock, Instant deadline, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> result;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::store_result(std::move(op), result), asio::deferred),
          asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (result) {
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(*result);
    }
  }
  // The first to finish decides: op's failure, or the deadline (unless the sleep itself failed,
  // as it does when the caller is cancelled).
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  if (order[0] == 1 && sleep_error) std::rethrow_exception(sleep_error);
  throw TimedOut();
}

// timeout_at with the deadline `d` after the moment this is awaited.
template <class T>
boost::asio::awaitable<T> timeout(Clock& clock, Duration d, boost::asio::awaitable<T> op) {
  co_return co_await timeout_at(clock, clock.now() + d, std::move(op));
}

}  // namespace qz_base
