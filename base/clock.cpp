#include "base/clock.hpp"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "base/bounded_wait.hpp"
#include "base/thread.hpp"
#include "base/wait_queue.hpp"

namespace qz_base {

namespace asio = boost::asio;
using namespace std::chrono_literals;

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME exists on every kernel this runs on; it cannot fail with a valid id.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::int64_t Clock::unix_ms() const {
  return std::chrono::floor<std::chrono::milliseconds>(unix_now().time_since_epoch()).count();
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }
BootInstant SystemClock::boot_now() const { return BootClock::now(); }
UnixTime SystemClock::unix_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

void SystemClock::block_until(Instant deadline) {
  detail::check_may_block("Clock::block_until");
  std::this_thread::sleep_until(deadline);
}

Clock& default_clock() {
  // Never destroyed: a thread still running while the process exits (a sender finishing its
  // last pacing wait) may read the clock after static objects have gone.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

struct ManualClock::Core {
  mutable std::mutex mutex;  // declared before `sleepers`, which locks it when it goes
  Instant monotonic;
  BootInstant boot;
  UnixTime unix;
  detail::WaitQueue sleepers{mutex};
  mutable std::condition_variable parked;
};

ManualClock::ManualClock() : ManualClock(Start{}) {}

ManualClock::ManualClock(Start start) : core_(std::make_shared<Core>()) {
  core_->monotonic = start.monotonic;
  core_->boot = start.boot;
  core_->unix = start.unix;
  core_->sleepers.on_park([core = core_.get()] { core->parked.notify_all(); });
}

ManualClock::~ManualClock() {
  std::lock_guard lock(core_->mutex);
  core_->sleepers.abort_all();
}

Instant ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->monotonic;
}

BootInstant ManualClock::boot_now() const {
  std::lock_guard lock(core_->mutex);
  return core_->boot;
}

UnixTime ManualClock::unix_now() const {
  std::lock_guard lock(core_->mutex);
  return core_->unix;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) { return sleep_on(core_, deadline); }

// The frame holds the core, not the clock: a cancellation or a late wake finds it alive.
asio::awaitable<void> ManualClock::sleep_on(std::shared_ptr<Core> core, Instant deadline) {
  std::shared_ptr<detail::WaitQueue> queue(core, &core->sleepers);
  auto due = [c = core.get(), deadline] { return c->monotonic >= deadline; };
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (due()) co_return;
    }
    co_await detail::WaitQueue::wait(queue, due, deadline.time_since_epoch().count(), asio::use_awaitable);
  }
}

void ManualClock::block_until(Instant deadline) {
  detail::check_may_block("Clock::block_until");
  std::unique_lock lock(core_->mutex);
  // Keyed like a coroutine sleeper, so that advance() releases exactly the threads that are due.
  core_->sleepers.block(lock, [&] { return core_->monotonic >= deadline; }, deadline.time_since_epoch().count(),
                        "the manual clock to reach a block_until deadline");
}

void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) fail("a manual clock cannot go back in monotonic time");
  std::lock_guard lock(core_->mutex);
  core_->monotonic += d;
  core_->boot += d;
  core_->unix += std::chrono::duration_cast<UnixTime::duration>(d);
  auto now = core_->monotonic.time_since_epoch().count();
  core_->sleepers.wake_if([now](std::int64_t key) { return key <= now; });
}

void ManualClock::suspend(Duration d) {
  if (d < Duration::zero()) fail("a manual clock cannot go back in boot time");
  std::lock_guard lock(core_->mutex);
  core_->boot += d;
  core_->unix += std::chrono::duration_cast<UnixTime::duration>(d);
}

void ManualClock::set_unix(UnixTime t) {
  std::lock_guard lock(core_->mutex);
  core_->unix = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mutex);
  return core_->sleepers.waiters();
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock lock(core_->mutex);
  auto seen = [&] {
    const auto key = core_->sleepers.min_key();
    const std::string next =
        key ? fmt::format(", the earliest due {} ns from now", *key - core_->monotonic.time_since_epoch().count()) : "";
    return fmt::format("{} parked{}", core_->sleepers.waiters(), next);
  };
  wait_bounded(core_->parked, lock, fmt::format("{} sleepers of the manual clock", n),
               [&] { return core_->sleepers.waiters() >= n; }, seen);
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(core_->mutex);
  auto key = core_->sleepers.min_key();
  if (!key) return std::nullopt;
  return Instant(Instant::duration(*key));
}

asio::awaitable<void> sleep_until(Clock& clock, Instant deadline) { return clock.sleep_until(deadline); }

asio::awaitable<void> sleep_for(Clock& clock, Duration d) {
  // The deadline is taken when the sleep starts, not when the awaitable was made.
  co_await clock.sleep_until(clock.now() + d);
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(&clock), period_(period) {
  if (period <= Duration::zero()) fail("a ticker period must be positive");
}

Instant Ticker::fired(Instant deadline) {
  // A timer always fires a little after its deadline; only lateness beyond scheduling noise
  // counts, else a real-clock schedule would drift by that noise on every tick. The tolerance
  // stays below half a period, so the next deadline is always in the future.
  const Duration tolerance = std::min<Duration>(5ms, period_ / 2);
  Instant now = clock_->now();
  next_ = (now - deadline > tolerance) ? now + period_ : deadline + period_;
  return now;
}

asio::awaitable<Instant> Ticker::tick() {
  if (!next_) {
    Instant now = clock_->now();
    next_ = now + period_;
    co_return now;
  }
  Instant deadline = *next_;
  if (clock_->now() < deadline) co_await clock_->sleep_until(deadline);
  co_return fired(deadline);
}

Instant Ticker::tick_blocking() {
  detail::check_may_block("Ticker::tick_blocking");
  if (!next_) {
    Instant now = clock_->now();
    next_ = now + period_;
    return now;
  }
  Instant deadline = *next_;
  if (clock_->now() < deadline) clock_->block_until(deadline);
  return fired(deadline);
}

void Ticker::reset() { next_ = clock_->now() + period_; }

}  // namespace qz_base
