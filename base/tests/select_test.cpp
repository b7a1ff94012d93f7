#include "base/select.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qz_base::ManualClock;
using qz_base::RecvResult;
using qz_base::RecvStatus;
using qz_base::Runtime;

Runtime test_runtime() { return Runtime::multi_thread({.name = "qz-test", .workers = 3}); }

// Three channels and a deadline, listed in priority order; `enabled` switches each off.
struct Loop {
  ManualClock& clock;
  qz_base::Instant deadline;
  qz_base::Receiver<int>& a;
  qz_base::Receiver<int>& b;
  qz_base::Receiver<int>& c;

  // Runs `turns` waits and names the winner of each: "a1" (a value 1 from a), "b-" (b closed),
  // "t" (the deadline).
  asio::awaitable<std::vector<std::string>> run(int turns, std::vector<bool> enabled) {
    std::vector<std::string> seen;
    for (int i = 0; i < turns; ++i) {
      RecvResult<int> ra{RecvStatus::Empty}, rb{RecvStatus::Empty}, rc{RecvStatus::Empty};
      std::vector<qz_base::WaitSource> sources{
          qz_base::receive_source(a, ra, enabled[0]),
          qz_base::deadline_source(clock, deadline, enabled[1]),
          qz_base::receive_source(b, rb, enabled[2]),
          qz_base::receive_source(c, rc, enabled[3]),
      };
      auto won = co_await qz_base::biased_wait(sources);
      auto name = [](char n, const RecvResult<int>& r) {
        return std::string(1, n) + (r.value ? std::to_string(*r.value) : std::string("-"));
      };
      switch (won) {
        case 0: seen.push_back(name('a', ra)); break;
        case 1: seen.push_back("t"); deadline += 1h; break;
        case 2: seen.push_back(name('b', rb)); break;
        default: seen.push_back(name('c', rc)); break;
      }
    }
    co_return seen;
  }
};

TEST(BiasedWait, ReadySourcesAreTakenInListOrderAndDisabledOnesAreSkipped) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [ta, ra] = qz_base::bounded_channel<int>(4);
  auto [tb, rb] = qz_base::bounded_channel<int>(4);
  auto [tc, rc] = qz_base::bounded_channel<int>(4);
  Loop loop{clock, clock.now(), ra, rb, rc};
  for (int v : {1, 2}) {
    ASSERT_TRUE(ta.try_send(v).sent());
    ASSERT_TRUE(tb.try_send(v).sent());
    ASSERT_TRUE(tc.try_send(v).sent());
  }
  // Everything is ready at once: a drains first, then the due deadline, then b, then c.
  EXPECT_EQ(rt.block_on(rt.spawn("all", loop.run(5, {true, true, true, true})).join()),
            (std::vector<std::string>{"a1", "a2", "t", "b1", "b2"}));
  // a and b disabled: c is served although b holds a value and a has ended; enabled again, the
  // end of a wins.
  ASSERT_TRUE(tb.try_send(3).sent());
  ta = {};
  EXPECT_EQ(rt.block_on(rt.spawn("skip", loop.run(2, {false, true, false, true})).join()),
            (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(rt.block_on(rt.spawn("closed", loop.run(1, {true, true, true, true})).join()),
            (std::vector<std::string>{"a-"}));
  EXPECT_EQ(rb.try_recv().value, 3) << "a disabled source is not polled";
}

TEST(BiasedWait, ParksOnEveryEnabledSourceAndWakesForAnyOfThem) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [ta, ra] = qz_base::bounded_channel<int>(4);
  auto [tb, rb] = qz_base::bounded_channel<int>(4);
  auto [tc, rc] = qz_base::bounded_channel<int>(4);
  Loop loop{clock, clock.now() + 10s, ra, rb, rc};
  // Parked on the deadline and every channel: the last-listed channel wakes it.
  auto h = rt.spawn("wait", loop.run(1, {true, true, true, true}));
  clock.wait_for_sleepers(1);
  ASSERT_TRUE(tc.try_send(9).sent());
  EXPECT_EQ(rt.block_on(h.join()), (std::vector<std::string>{"c9"}));
  // And the deadline does.
  auto timer = rt.spawn("timer", loop.run(1, {true, true, true, true}));
  clock.wait_for_sleepers(1);
  clock.advance(10s);
  EXPECT_EQ(rt.block_on(timer.join()), (std::vector<std::string>{"t"}));
  // A disabled deadline is not slept on.
  auto quiet = rt.spawn("quiet", loop.run(1, {true, false, true, true}));
  ASSERT_TRUE(tb.try_send(4).sent());
  EXPECT_EQ(rt.block_on(quiet.join()), (std::vector<std::string>{"b4"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(BiasedWait, RefusesAListWithoutAnEnabledSource) {
  auto rt = test_runtime();
  auto none = []() -> asio::awaitable<std::size_t> {
    std::vector<qz_base::WaitSource> sources{{false, [] { return true; }, []() -> asio::awaitable<void> { co_return; }}};
    co_return co_await qz_base::biased_wait(sources);
  };
  EXPECT_THROW(rt.block_on(rt.spawn("none", none()).join()), qz_base::Error);
}

TEST(BiasedWait, ReservationSourceWinsWithASlotWhenRoomAppears) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).sent());
  auto body = [](qz_base::Sender<int> tx) -> asio::awaitable<bool> {
    qz_base::ReserveResult<int> slot{qz_base::SendStatus::Full, std::nullopt};
    std::vector<qz_base::WaitSource> sources{qz_base::reserve_source(tx, slot)};
    co_await qz_base::biased_wait(sources);
    co_return slot.reserved() && slot.reservation->send(2);
  };
  auto h = rt.spawn("reserve", body(tx));
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_TRUE(rt.block_on(h.join()));
  EXPECT_EQ(rx.recv_blocking(), 2);
}

}  // namespace
