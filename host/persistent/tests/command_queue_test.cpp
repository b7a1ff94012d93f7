#include "host/persistent/command_queue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/runtime.hpp"

namespace {

namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
using namespace std::chrono_literals;

qz_base::Runtime test_runtime() { return qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2}); }

boost::asio::awaitable<std::string> reserve_and_fill(const pc::CommandSender& tx, qz_base::Clock& clock,
                                                     qz_base::Instant deadline) {
  try {
    auto slot = co_await pc::reserve_input_command(tx, clock, deadline);
    slot.send(wm::host_command::Input{});
    co_return "slot";
  } catch (const qz_base::Error& e) {
    co_return e.what();
  }
}

std::string pid_text() { return std::to_string(::getpid()); }

TEST(InputCommandSlot, LeavesThreeSlotsToOtherCommandsAndStallsAtItsDeadline) {
  qz_base::ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<wm::HostCommand>(6);
  // Two queued: taking a slot leaves three, which is allowed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tx.try_send(wm::host_command::Stop{}).sent());
  EXPECT_EQ(rt.block_on(rt.spawn("free", reserve_and_fill(tx, clock, clock.now() + 1s)).join()), "slot");
  EXPECT_EQ(tx.free_slots(), 3u);
  // Now a slot would leave only two: the reservation keeps retrying until room is made.
  auto waiting = rt.spawn("waiting", reserve_and_fill(tx, clock, clock.now() + 1s));
  clock.wait_for_sleepers(1);
  EXPECT_EQ(tx.free_slots(), 3u) << "a retrying input command holds no slot";
  ASSERT_EQ(rx.try_recv().status, qz_base::RecvStatus::Value);
  clock.advance(1ms);
  EXPECT_EQ(rt.block_on(waiting.join()), "slot");
  // Nobody makes room: at the deadline the queue error names the kind and the free slots.
  auto stalled = rt.spawn("stalled", reserve_and_fill(tx, clock, clock.now() + 3ms));
  for (int i = 0; i < 3; ++i) {
    clock.wait_for_sleepers(1);
    clock.advance(1ms);
  }
  EXPECT_EQ(rt.block_on(stalled.join()), "persistent input command queue stalled command_kind=input producer_pid=" +
                                             pid_text() + " available_capacity=3: persistent input command queue stalled");
  rx = {};  // its queued commands go with it
  EXPECT_EQ(rt.block_on(rt.spawn("closed", reserve_and_fill(tx, clock, clock.now() + 1s)).join()),
            "persistent command queue closed command_kind=input producer_pid=" + pid_text() +
                " available_capacity=6: persistent command queue closed");
}

}  // namespace
