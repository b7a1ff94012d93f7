// Starting the panel's thread: a window that cannot be made and a start that never reports are
// told apart in the error, and the three seconds are counted on the caller's clock.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/overlay/handle.hpp"

namespace {

using namespace qz_stream::linux_host_wing;
using namespace std::chrono_literals;

std::string start_error(WingStart start) {
  try {
    (void)HostWing::show_named([] { return std::optional<Snapshot>(); }, [](const Snapshot&) { return false; }, true,
                               false, std::move(start));
  } catch (const qz_base::Error& e) {
    return e.chain();
  }
  return "started";
}

TEST(WingStartUp, AWindowThatCannotBeMadeIsReportedWithItsCause) {
  WingStart start;
  start.window = []() -> std::unique_ptr<WingWindow> { throw qz_base::Error("XShape input support is required"); };
  EXPECT_EQ(start_error(std::move(start)), "Linux company controls could not start: \"XShape input support is required\"");
}

TEST(WingStartUp, NoReportWithinThreeSecondsOfTheClock) {
  qz_base::ManualClock clock;
  std::promise<void> release, entered;
  auto released = release.get_future().share();
  auto making = entered.get_future();
  WingStart start;
  start.clock = &clock;
  start.window = [released, &entered]() -> std::unique_ptr<WingWindow> {
    entered.set_value();
    released.wait();
    throw qz_base::Error("never reached in time");
  };
  auto outcome = std::async(std::launch::async, [&] { return start_error(std::move(start)); });
  // The window is being made: the starter's 3 s are running. (The waits below cannot be thrown
  // past: the async's future would wait for the starter on the way out.)
  qz_base::or_end_program([&] { qz_base::get_bounded(making, "the wing's window to be in the making"); });
  clock.advance(2999ms);
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout) << "gave up before three seconds";
  clock.advance(1ms);
  EXPECT_EQ(qz_base::or_end_program([&] { return qz_base::get_bounded(outcome, "the starter's report"); }),
            "Linux company controls could not start: no report within 3 s");
  release.set_value();
}

TEST(WingStartUp, GenerationsCountUpFromOne) {
  const auto a = take_generation();
  const auto b = take_generation();
  ASSERT_TRUE(a && b);
  EXPECT_GE(*a, 1u);
  EXPECT_EQ(*b, *a + 1);
}

}  // namespace
