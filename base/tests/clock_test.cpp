/*
 * Checks clocks, sleeps, tickers and time-outs, mostly on a ManualClock that moves only when the
 * test moves it, so schedules of seconds or hours run without real waiting. A task or thread parks
 * on the clock, the test waits in wait_for_sleepers until it is registered, and then advances
 * time. That order matters: a relative sleep begun after the advance would count from the moved
 * time and stay parked. Results come back through channels, captured variables or join, and a
 * sleeper count of zero at the end shows that nothing was left registered on the clock.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using qz_base::Instant;
using qz_base::ManualClock;
using qz_base::Runtime;

// Tasks run on the runtime's own workers, so the test thread is free to block in wait_for_sleepers
// or recv_blocking while they make progress.
Runtime test_runtime() { return Runtime::multi_thread({.name = "qz-test", .workers = 2}); }

TEST(ManualClock, AdvanceMovesAllTimelinesAndSuspendLeavesMonotonicStill) {
  ManualClock clock;
  const Instant mono0 = clock.now();
  const auto boot0 = clock.boot_now();
  const auto unix0 = clock.unix_ms();

  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - mono0, 1500ms);
  EXPECT_EQ(clock.boot_now() - boot0, 1500ms);
  EXPECT_EQ(clock.unix_ms() - unix0, 1500);

  // Only the boot and wall clocks take the suspended hour: monotonic time stays at 1500 ms, while
  // the wall clock reaches 3,600,000 + 1,500 = 3,601,500 ms.
  clock.suspend(1h);
  EXPECT_EQ(clock.now() - mono0, 1500ms);
  EXPECT_EQ(clock.boot_now() - boot0, 1h + 1500ms);
  EXPECT_EQ(clock.unix_ms() - unix0, 3'601'500);

  // Neither call accepts a negative step, so monotonic and boot time cannot be moved backwards
  // through them.
  EXPECT_THROW(clock.advance(-1ms), qz_base::Error);
  EXPECT_THROW(clock.suspend(-1ms), qz_base::Error);
}

TEST(Clock, UnixMillisecondsRoundDown) {
  struct Case {
    qz_base::UnixTime time;
    std::int64_t ms;
  };
  ManualClock clock;
  // The negative row tells rounding down from truncation: -1500 us is -1.5 ms, which must give -2,
  // where plain integer division would give -1. The rows with 999,999 ns left over show that
  // nothing is rounded up.
  for (const Case& c : {Case{qz_base::UnixTime(0ns), 0}, Case{qz_base::UnixTime(999'999ns), 0},
                        Case{qz_base::UnixTime(1'700'000'000'000'999'999ns), 1'700'000'000'000},
                        Case{qz_base::UnixTime(-1500us), -2}}) {
    clock.set_unix(c.time);
    EXPECT_EQ(clock.unix_ms(), c.ms);
  }
}

TEST(SystemClock, ReadsTheMachineClocks) {
  qz_base::Clock& clock = qz_base::default_clock();
  // The reading is bracketed by two readings of the system clock, floored to milliseconds just as
  // unix_ms rounds, so that equal values at either end still pass.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto unix_ms = clock.unix_ms();
  const auto after = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GE(unix_ms, before.count());
  EXPECT_LE(unix_ms, after.count());
  // The boot clock counts suspended time on top of monotonic time, so it is never behind it.
  const auto mono = clock.now().time_since_epoch();
  // Read after the monotonic clock: time passing between the two readings can only widen the gap
  // in the expected direction.
  const auto boot = clock.boot_now().time_since_epoch();
  EXPECT_GE(boot, mono);
}

// Wraps the sleep in a coroutine that can be spawned or passed to block_on. The clock is held by
// reference, so the sleep's deadline is worked out when the body runs, not when the coroutine is
// created.
asio::awaitable<void> sleep_on(qz_base::Clock& clock, qz_base::Duration d) { co_await qz_base::sleep_for(clock, d); }

TEST(ManualClock, SleepCompletesOnlyWhenAdvancedPastItsDeadline) {
  ManualClock clock;
  auto rt = test_runtime();
  auto h = rt.spawn("sleeper", sleep_on(clock, 30s));
  // Until the task has parked there is no deadline to read, and an advance would shift the start
  // of its 30 s.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 30s);

  clock.advance(29s);
  clock.suspend(1h);  // suspended time is not monotonic time: still asleep
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(h.is_finished());

  // 29 s + 1 s brings monotonic time exactly to the deadline, which is enough to wake the sleeper.
  clock.advance(1s);
  rt.block_on(h.join());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ZeroAndPastSleepsDoNotPark) {
  ManualClock clock;
  auto rt = test_runtime();
  // Nobody advances this clock, so either call would hang here if it parked. A deadline equal to
  // the present time already counts as reached.
  rt.block_on(sleep_on(clock, 0s));
  rt.block_on(qz_base::sleep_until(clock, clock.now() - 1s));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, BlockingSleepOfAThreadWakesOnAdvance) {
  ManualClock clock;
  const Instant deadline = clock.now() + 10s;
  Instant woke{};
  // The lambda writes woke by reference; the test reads it only after join, so the two threads do
  // not race on it.
  qz_base::Thread t("qz-sleeper", [&] {
    clock.block_until(deadline);
    woke = clock.now();
  });
  clock.wait_for_sleepers(1);
  clock.advance(10s);
  t.join();
  EXPECT_EQ(woke, deadline);
}

// A woken thread stops counting as a sleeper at the wake, not when it next runs: a test that
// waits for the next park after advance() must not find the thread it has just released.
TEST(ManualClock, AWokenThreadNoLongerCountsAsASleeper) {
  ManualClock clock;
  const Instant start = clock.now();
  // This channel is a gate that holds the thread between its first wake and its next sleep.
  // Without it the thread could park again for start + 20s before the count is read, and a correct
  // count of 1 would look like a stale one.
  auto [go_tx, go_rx] = qz_base::bounded_channel<int>(1);
  std::vector<Instant> woke;
  qz_base::Thread t("qz-sleeper", [&, rx = std::move(go_rx)]() mutable {
    clock.block_until(start + 10s);
    woke.push_back(clock.now());
    (void)rx.recv_blocking();  // held here until the count has been read
    for (int i = 2; i <= 4; ++i) {
      clock.block_until(start + i * 10s);
      woke.push_back(clock.now());
    }
  });
  clock.wait_for_sleepers(1);
  clock.advance(5s);  // not due yet: still parked
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(5s);
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(go_tx.try_send(1).sent());
  // Each step moves time only once the thread is parked on its next deadline.
  for (int i = 2; i <= 4; ++i) {
    // Advancing without this wait could move time past several deadlines before the thread parked,
    // and it would then record later instants than the exact 10 s steps compared below.
    clock.wait_for_sleepers(1);
    clock.advance(10s);
  }
  t.join();
  EXPECT_EQ(woke, (std::vector<Instant>{start + 10s, start + 20s, start + 30s, start + 40s}));
}

TEST(ManualClock, DestroyingTheClockEndsItsSleepers) {
  auto clock = std::make_unique<ManualClock>();
  auto rt = test_runtime();
  auto h = rt.spawn("sleeper", sleep_on(*clock, 1h));
  clock->wait_for_sleepers(1);
  // The task is still parked with an hour to go, so destroying the clock has to complete its wait
  // with an error, which join then rethrows.
  clock.reset();
  EXPECT_THROW(rt.block_on(h.join()), boost::system::system_error);
}

// A refresh loop as later code writes it: tick, report, repeat.
asio::awaitable<void> tick_loop(qz_base::Clock& clock, qz_base::Duration period,
                                qz_base::UnboundedSender<Instant> ticks) {
  qz_base::Ticker ticker(clock, period);
  for (;;) {
    // Ends the loop once a send fails. While the receiver lives the loop has no other way out, so
    // the tests stop it with abort and expect join to throw Cancelled.
    if (!ticks.send(co_await ticker.tick())) co_return;
  }
}

TEST(Ticker, ThirtySecondScheduleRunsOnTheManualClock) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::unbounded_channel<Instant>();
  const Instant start = clock.now();
  auto h = rt.spawn("ticker", tick_loop(clock, 1s, std::move(tx)));

  EXPECT_EQ(rx.recv_blocking(), start);  // the first tick comes at once
  for (int i = 1; i <= 30; ++i) {
    // Once the ticker is parked, any early tick would already be in the channel, so the Empty
    // check that follows is conclusive.
    clock.wait_for_sleepers(1);
    ASSERT_EQ(rx.try_recv().status, qz_base::RecvStatus::Empty) << "tick before its time at " << i;
    clock.advance(1s);
    EXPECT_EQ(rx.recv_blocking(), start + i * 1s);
  }
  h.abort();
  EXPECT_THROW(rt.block_on(h.join()), qz_base::Cancelled);
}

TEST(Ticker, LateTickFiresOnceAndRestartsTheSchedule) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::unbounded_channel<Instant>();
  const Instant t0 = clock.now();
  auto h = rt.spawn("ticker", tick_loop(clock, 10s, std::move(tx)));
  EXPECT_EQ(rx.recv_blocking(), t0);

  struct Step {
    qz_base::Duration advance;
    Instant tick;           // when the tick fires
    Instant next_deadline;  // where the schedule goes on
  };
  // The advances add up to 10 s, 20.001 s, 55.001 s and 65.001 s after t0. In the third row the
  // tick was due at 30 s; the grid points at 40 s and 50 s produce no ticks of their own, and the
  // next deadline is 55.001 + 10 = 65.001 s.
  const Step steps[] = {
      {10s, t0 + 10s, t0 + 20s},               // on time: on the grid
      {10s + 1ms, t0 + 20s + 1ms, t0 + 30s},   // timer noise: still on the grid
      {35s, t0 + 55s + 1ms, t0 + 65s + 1ms},   // 25 s late: one tick, the schedule restarts
      {10s, t0 + 65s + 1ms, t0 + 75s + 1ms},
  };
  for (const Step& s : steps) {
    clock.wait_for_sleepers(1);
    clock.advance(s.advance);
    EXPECT_EQ(rx.recv_blocking(), s.tick);
    clock.wait_for_sleepers(1);  // parked again: no burst of the missed ticks
    EXPECT_EQ(clock.next_deadline(), s.next_deadline);
    EXPECT_EQ(rx.try_recv().status, qz_base::RecvStatus::Empty);
  }
  h.abort();
  EXPECT_THROW(rt.block_on(h.join()), qz_base::Cancelled);
}

TEST(Ticker, CallerThatOverranFiresAtOnceAndRestarts) {
  ManualClock clock;
  const Instant t0 = clock.now();
  qz_base::Ticker ticker(clock, 10s);
  // Everything runs on the test thread, so a tick that was not yet due would block with nobody
  // left to advance the clock.
  EXPECT_EQ(ticker.tick_blocking(), t0);
  clock.advance(25s);  // the work after the first tick took 25 s
  // Due at t0 + 10s and taken at t0 + 25s, the tick returns the actual time, and the next one is
  // due 10 s after that, at t0 + 35s.
  EXPECT_EQ(ticker.tick_blocking(), t0 + 25s);
  clock.advance(10s);
  EXPECT_EQ(ticker.tick_blocking(), t0 + 35s);
  EXPECT_EQ(clock.sleepers(), 0u);  // every tick was due: nothing blocked
}

TEST(Ticker, RefusesAPeriodThatIsNotPositive) {
  ManualClock clock;
  EXPECT_THROW(qz_base::Ticker(clock, 0s), qz_base::Error);
  EXPECT_THROW(qz_base::Ticker(clock, -1s), qz_base::Error);
}

asio::awaitable<int> sleep_or_recv(qz_base::Clock& clock, qz_base::Receiver<int>& rx) {
  // The operator finishes with whichever side completes first and cancels the other. Index 0 means
  // the sleep won, giving -1; index 1 holds the receive's result, with -2 standing for a channel
  // that closed without a value.
  auto r = co_await (qz_base::sleep_for(clock, 30s) || rx.recv());
  if (r.index() == 0) co_return -1;
  co_return std::get<1>(r).value_or(-2);
}

TEST(Sleep, LosingSleepOfAnOrGoesAwayOnEitherClock) {
  auto rt = test_runtime();
  {
    ManualClock clock;
    auto [tx, rx] = qz_base::bounded_channel<int>(1);
    auto h = rt.spawn("race", sleep_or_recv(clock, rx));
    // Makes sure the sleep is registered before the value arrives, so the zero count below proves
    // that losing the race removed it.
    clock.wait_for_sleepers(1);
    ASSERT_TRUE(tx.try_send(5).sent());
    EXPECT_EQ(rt.block_on(h.join()), 5);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
  {
    // On the system clock the sleep is an Asio timer; if the cancellation did not reach it, this
    // would take 30 seconds.
    auto [tx, rx] = qz_base::bounded_channel<int>(1);
    auto h = rt.spawn("race", sleep_or_recv(qz_base::default_clock(), rx));
    ASSERT_TRUE(tx.try_send(6).sent());
    EXPECT_EQ(rt.block_on(h.join()), 6);
  }
}

// A distinct type lets the test see that an operation's own exception passes through timeout
// unchanged.
class LookupFailed : public qz_base::ErrorType<LookupFailed> {
 public:
  LookupFailed() : ErrorType("lookup failed") {}
};

asio::awaitable<int> fail_now() {
  throw LookupFailed();
  // Not reached, but it makes the function a coroutine: without it the throw would happen at the
  // call, before timeout had an operation to run.
  co_return 0;
}

asio::awaitable<int> recv_int(qz_base::Receiver<int>& rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

TEST(Timeout, ResultArrivesBeforeTheDeadline) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  // The value is queued before the receive starts, so the operation can finish without the clock
  // moving.
  ASSERT_TRUE(tx.try_send(3).sent());
  EXPECT_EQ(rt.block_on(qz_base::timeout(clock, 5s, recv_int(rx))), 3);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Timeout, DeadlineFirstThrowsTimedOutAndLeavesTheValueInTheChannel) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto h = rt.spawn("lookup", qz_base::timeout(clock, 5s, recv_int(rx)));
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  // The error is caught through its base class, so the test can check that the type lookup, the
  // I/O kind and the message all identify a time-out.
  try {
    rt.block_on(h.join());
    FAIL() << "no time-out";
  } catch (const qz_base::Error& e) {
    EXPECT_TRUE(qz_base::has<qz_base::TimedOut>(e));
    EXPECT_TRUE(qz_base::is_io_kind(e, qz_base::IoKind::TimedOut));
    EXPECT_STREQ(e.what(), "timed out");
  }
  // The cancelled receive took nothing.
  ASSERT_TRUE(tx.try_send(9).sent());
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, qz_base::RecvStatus::Value);
  EXPECT_EQ(*r.value, 9);
}

TEST(Timeout, FastFailureIsReportedWithoutWaitingForTheDeadline) {
  // The clock is never advanced: a time-out that waited for its deadline would never end.
  ManualClock clock;
  auto rt = test_runtime();
  EXPECT_THROW(rt.block_on(qz_base::timeout(clock, 1h, fail_now())), LookupFailed);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Discards the received value to give timeout an operation without a result; it also returns when
// the channel closes.
asio::awaitable<void> wait_forever(qz_base::Receiver<int>& rx) { (void)co_await rx.recv(); }

TEST(Timeout, WorksForVoidOperations) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto h = rt.spawn("void", qz_base::timeout(clock, 1s, wait_forever(rx)));
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_THROW(rt.block_on(h.join()), qz_base::TimedOut);

  tx.close();
  rt.block_on(qz_base::timeout(clock, 1s, wait_forever(rx)));  // ends at once: channel closed
}

// The co_return makes this a coroutine, so block_until is called when the runtime runs the task,
// not while the argument to block_on is being built.
asio::awaitable<void> block_in_task(qz_base::Clock& clock) { clock.block_until(clock.now() + 1s); co_return; }

TEST(Clock, BlockingSleepIsRefusedOnARuntimeThread) {
  ManualClock clock;
  auto rt = test_runtime();
  EXPECT_THROW(rt.block_on(block_in_task(clock)), qz_base::Error);
  EXPECT_THROW(rt.block_on(block_in_task(qz_base::default_clock())), qz_base::Error);
  // The refusal comes without leaving a sleeper registered on the manual clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
