#include "base/bounded_wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"

namespace {

using namespace std::chrono_literals;

// A wait whose event never comes ends at its bound and says what it waited for and what it saw;
// one whose event comes returns, however late in the bound.
TEST(BoundedWait, AMissedEventFailsWithWhatWasAwaitedAndSeen) {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  {
    std::unique_lock lock(mutex);
    try {
      qz_base::wait_bounded(cv, lock, "2 counts", [&] { return count >= 2; },
                            [&] { return fmt::format("{} counted", count); }, 1s);
      ADD_FAILURE() << "the wait returned without its event";
    } catch (const qz_base::WaitExpired& e) {
      EXPECT_EQ(e.chain(), "waited 1 s for 2 counts; saw 0 counted");
    }
  }
  qz_base::Thread counter("qz-test-count", [&] {
    for (int i = 0; i < 2; ++i) {
      std::lock_guard lock(mutex);
      ++count;
      cv.notify_all();
    }
  });
  std::unique_lock lock(mutex);
  qz_base::wait_bounded(cv, lock, "2 counts", [&] { return count >= 2; }, [&] { return fmt::format("{}", count); });
  EXPECT_EQ(count, 2);
}

TEST(BoundedWait, APollAndAFutureEndAtTheirBound) {
  try {
    qz_base::poll_bounded("a flag", [] { return false; }, [] { return std::string("it unset"); }, 1s);
    ADD_FAILURE() << "the poll returned without its state";
  } catch (const qz_base::WaitExpired& e) {
    EXPECT_EQ(e.chain(), "waited 1 s for a flag; saw it unset");
  }
  std::promise<int> never;
  auto pending = never.get_future();
  try {
    (void)qz_base::get_bounded(pending, "the answer", 1s);
    ADD_FAILURE() << "the future gave a result it never had";
  } catch (const qz_base::WaitExpired& e) {
    EXPECT_EQ(e.chain(), "waited 1 s for the answer; saw no result");
  }
  std::promise<int> kept;
  kept.set_value(42);
  auto ready = kept.get_future();
  EXPECT_EQ(qz_base::get_bounded(ready, "the answer"), 42);
}

// The test programs bound their main thread's blocking waits: block_on's wait for a task that
// never ends gives up (the task is aborted, so the runtime still shuts down), and so does a
// channel's recv_blocking with nothing to receive. A task that ends within the bound returns.
TEST(BoundedWait, TheMainThreadsBlockingWaitsEndAtItsBound) {
  struct RestoreBound {
    std::optional<std::chrono::seconds> before = qz_base::blocking_wait_bound();
    ~RestoreBound() { qz_base::set_blocking_wait_bound(before); }
  } restore;
  qz_base::set_blocking_wait_bound(1s);
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "multi-thread runtime" : "current-thread runtime");
    auto rt = multi ? qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2})
                    : qz_base::Runtime::current_thread({.name = "qz-test"});
    auto [tx, rx] = qz_base::bounded_channel<int>(1);
    auto never = [&rx = rx]() -> boost::asio::awaitable<int> { co_return (co_await rx.recv()).value_or(-1); };
    try {
      (void)rt.block_on(never());
      ADD_FAILURE() << "block_on returned without its task's end";
    } catch (const qz_base::WaitExpired& e) {
      EXPECT_EQ(e.chain(), "waited 1 s for task block_on of runtime qz-test to end (block_on); saw it unfinished");
    }
    EXPECT_TRUE(rt.shutdown(std::chrono::milliseconds(10'000))) << "the abandoned task was not aborted";
  }
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  try {
    (void)rx.recv_blocking();
    ADD_FAILURE() << "recv_blocking returned with nothing sent";
  } catch (const qz_base::WaitExpired& e) {
    EXPECT_EQ(e.chain(), "waited 1 s for a channel's next value (recv_blocking); saw no wake");
  }
  // The channel is whole after the wait that gave up: a later value is received.
  ASSERT_TRUE(tx.send_blocking(7));
  EXPECT_EQ(rx.recv_blocking(), 7);
  auto rt = qz_base::Runtime::current_thread({.name = "qz-test"});
  auto quick = []() -> boost::asio::awaitable<int> { co_return 3; };
  EXPECT_EQ(rt.block_on(quick()), 3);
}

}  // namespace
