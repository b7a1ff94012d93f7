#include "base/bounded_wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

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

}  // namespace
