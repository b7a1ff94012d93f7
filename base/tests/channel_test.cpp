/*
 * Exercises bounded channels with their slot reservations, then unbounded, one-shot, watch and
 * broadcast channels, from the test's own thread, from other threads and from coroutines on a
 * small runtime. Coroutines that take a handle by reference borrow it from the test body, so the
 * test joins them before its locals go. Assigning {} to a handle drops it, and the tests then
 * check what the other side sees. Timeouts run on a ManualClock: the test waits until the sleeper
 * is registered and then advances the time.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using qz_base::ManualClock;
using qz_base::RecvStatus;
using qz_base::Runtime;
using qz_base::SendStatus;

Runtime test_runtime() { return Runtime::multi_thread({.name = "qz-test", .workers = 3}); }

// ----- bounded

class BoundedFreeSlots : public testing::TestWithParam<std::size_t> {};

// The move-only element type shows that values are moved through the channel and that a refused
// one comes back intact. With capacity 3, the first send leaves 2 free slots and 1 queued value,
// the third leaves 0 and 3.
TEST_P(BoundedFreeSlots, CountIsCapacityMinusQueuedAndFullGivesTheValueBack) {
  const std::size_t capacity = GetParam();
  auto [tx, rx] = qz_base::bounded_channel<std::unique_ptr<int>>(capacity);
  EXPECT_EQ(tx.capacity(), capacity);
  EXPECT_EQ(tx.free_slots(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(static_cast<int>(i))).sent());
    EXPECT_EQ(tx.free_slots(), capacity - i - 1);
    EXPECT_EQ(rx.size(), i + 1);
  }
  auto full = tx.try_send(std::make_unique<int>(99));
  EXPECT_EQ(full.status, SendStatus::Full);
  ASSERT_TRUE(full.value && *full.value);
  EXPECT_EQ(**full.value, 99);
  // A refused send must not change the count; taking one value below then frees exactly one slot.
  EXPECT_EQ(tx.free_slots(), 0u);

  auto first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Value);
  EXPECT_EQ(**first.value, 0);
  EXPECT_EQ(tx.free_slots(), 1u);
}

// Capacity 1 is the smallest accepted, where the first send already fills the channel; 3 also
// covers the partly filled states.
INSTANTIATE_TEST_SUITE_P(Capacities, BoundedFreeSlots, testing::Values(std::size_t{1}, std::size_t{3}));

TEST(Bounded, CapacityZeroIsRefused) { EXPECT_THROW(qz_base::bounded_channel<int>(0), qz_base::Error); }

asio::awaitable<std::vector<int>> drain(qz_base::Receiver<int>& rx, qz_base::Sender<int> probe, std::size_t n,
                                        bool& slots_ok) {
  // The coroutine owns a sender itself, so the channel cannot end just because the producers left.
  // It therefore stops at n values and does not wait for the end.
  std::vector<int> got;
  while (got.size() < n) {
    auto v = co_await rx.recv();
    if (!v) break;
    got.push_back(*v);
    // The count is unsigned, so one that fell below zero would wrap to a huge number and exceed
    // the capacity.
    if (probe.free_slots() > probe.capacity()) slots_ok = false;
  }
  co_return got;
}

// Pushes 8000 values through two slots, so producers keep meeting a full queue and must be woken
// as the consumer makes room.
TEST(Bounded, ProducersOnSeveralThreadsAndACoroutineConsumer) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(2);
  bool slots_ok = true;
  auto consumer = rt.spawn("consumer", drain(rx, tx, kProducers * kEach, slots_ok));
  {
    std::vector<qz_base::Thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back("qz-producer", [tx = tx, p] {
        for (int i = 0; i < kEach; ++i) {
          // The value carries its producer and position: p = 2 and i = 1003 give 5003, which the
          // check below splits again into 5003 / 2000 = 2 and 5003 % 2000 = 1003.
          if (!tx.send_blocking(p * kEach + i)) throw qz_base::Error("receiver gone early");
        }
      });
    }
    for (auto& t : producers) t.join();
  }
  std::vector<int> got = rt.block_on(consumer.join());
  // The flag is written by the consumer without a lock, so it is read only after the join.
  EXPECT_TRUE(slots_ok);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // Each producer's values arrive complete and in order.
  std::vector<int> next(kProducers, 0);
  for (int v : got) {
    int p = v / kEach;
    // Values of different producers may interleave freely, so each producer has its own expected
    // position; a lost, repeated or reordered value breaks its sequence.
    ASSERT_EQ(v % kEach, next[p]) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(tx.free_slots(), 2u);
  // The producers' copies and the consumer's probe are done with, so dropping this last sender
  // ends the channel.
  tx = {};
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Bounded, ReceiverSeesTheEndOnlyAfterEverySenderWentAndTheQueueDrained) {
  auto [tx, rx] = qz_base::bounded_channel<int>(4);
  // A copy counts as a sender of its own: dropping tx leaves the channel open, and an empty queue
  // reads as Empty until tx2 goes as well.
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1).sent());
  ASSERT_TRUE(tx2.try_send(2).sent());
  tx = {};
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // tx2 is still there
  ASSERT_TRUE(tx2.try_send(3).sent());
  tx2 = {};
  EXPECT_EQ(rx.recv_blocking(), 3);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

// An explicit close differs from a dropped handle: both handles stay usable, new sends are refused
// with their value given back, and the receiver can still drain the queue.
TEST(Bounded, CloseFromEitherSide) {
  struct Case {
    const char* side;
    bool close_receiver;
  };
  for (const Case& c : {Case{"sender", false}, Case{"receiver", true}}) {
    SCOPED_TRACE(c.side);
    auto [tx, rx] = qz_base::bounded_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1).sent());
    if (c.close_receiver) {
      rx.close();
    } else {
      tx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.try_send(2);
    EXPECT_EQ(r.status, SendStatus::Closed);
    EXPECT_EQ(r.value, 2);
    // The blocking send must return false at once here, not wait for a slot that a closed channel
    // would never offer it.
    EXPECT_FALSE(tx.send_blocking(3));
    // What was queued before the close still arrives, then the end.
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
}

TEST(Bounded, DroppedReceiverFailsSendersAndFreesTheQueue) {
  auto [tx, rx] = qz_base::bounded_channel<std::shared_ptr<int>>(1);
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(held).sent());
  // A sender blocked on the full queue learns of the drop too.
  qz_base::Thread blocked("qz-blocked", [tx = tx] {
    if (tx.send_blocking(std::make_shared<int>(2))) throw qz_base::Error("send succeeded after the drop");
  });
  // The thread may reach its send before or after this drop; it must get false in either case, or
  // the join below would hang or the thread would throw.
  rx = {};
  blocked.join();
  // The shared pointer's count shows whether the queue let go of its copy: 2 while queued, 1 once
  // the receiver's drop has emptied the queue.
  EXPECT_EQ(held.use_count(), 1) << "the queued value was kept after the receiver went";
  EXPECT_EQ(tx.free_slots(), 1u);
  EXPECT_EQ(tx.try_send(held).status, SendStatus::Closed);
}

// Returns the received value, -1 when the five seconds pass first, or -2 when the channel ends.
// Index 1 of the variant is the timer, as the second operand.
asio::awaitable<int> recv_or_timeout(qz_base::Receiver<int>& rx, qz_base::Clock& clock) {
  auto r = co_await (rx.recv() || qz_base::sleep_for(clock, 5s));
  if (r.index() == 1) co_return -1;
  co_return std::get<0>(r).value_or(-2);
}

TEST(Bounded, CancelledRecvTakesNothing) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto h = rt.spawn("recv", recv_or_timeout(rx, clock));
  // The task must be asleep before time moves; if the clock were advanced first, the sleep could
  // start from the later time and never come due.
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  EXPECT_EQ(rt.block_on(h.join()), -1);
  ASSERT_TRUE(tx.try_send(8).sent());
  // A cancelled receive that still had a claim on the channel would take the 8; the full queue
  // shows that it stayed there.
  EXPECT_EQ(tx.free_slots(), 0u);
  EXPECT_EQ(rx.try_recv().value, 8);
}

// A loop that races its channel against a timer that is already due: whichever branch wins, the
// value must still be there afterwards.
asio::awaitable<int> readable_races(qz_base::Receiver<int>& rx, qz_base::Clock& clock, int rounds) {
  // Counts the rounds that readable() won. The deadline is the current time, so with a value
  // queued both branches are ready and either may win.
  int readable_won = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await (qz_base::sleep_until(clock, clock.now()) || rx.readable());
    readable_won += r.index() == 1;
  }
  co_return readable_won;
}

asio::awaitable<void> wait_readable(qz_base::Receiver<int>& rx) { co_await rx.readable(); }

TEST(Bounded, ReadableWaitsAndTakesNothingWhetherItWinsOrLoses) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(5).sent());
  (void)rt.block_on(rt.spawn("race", readable_races(rx, clock, 200)).join());
  // After 200 races the single queued value is still there, so neither a winning nor a cancelled
  // readable() consumed it.
  EXPECT_EQ(rx.try_recv().value, 5);
  // It waits for a value, and for the end of the channel.
  auto h = rt.spawn("wait", wait_readable(rx));
  EXPECT_FALSE(h.is_finished());
  ASSERT_TRUE(tx.try_send(6).sent());
  rt.block_on(h.join());
  EXPECT_EQ(rx.try_recv().value, 6);
  auto closed = rt.spawn("closed", wait_readable(rx));
  // Dropping the last sender must wake the waiter as a value would; it then learns from try_recv
  // that the channel is closed.
  tx = {};
  rt.block_on(closed.join());
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

// True when the send finished before the timer. Index 0 says only that it ended first, not that
// the channel accepted the value.
asio::awaitable<bool> send_or_timeout(qz_base::Sender<int>& tx, qz_base::Clock& clock) {
  auto r = co_await (tx.send(2) || qz_base::sleep_for(clock, 5s));
  co_return r.index() == 0;
}

// The queue holds 1 and has no room, so the send of 2 has to wait until the timer cancels it.
TEST(Bounded, CancelledSendLeavesNothingQueued) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).sent());
  auto h = rt.spawn("send", send_or_timeout(tx, clock));
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  EXPECT_FALSE(rt.block_on(h.join()));
  EXPECT_EQ(rx.try_recv().value, 1);
  // Taking the 1 makes room, and a send that was still pending would now deliver its 2. Empty
  // together with one free slot shows that neither a value nor a claimed slot was left behind.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(tx.free_slots(), 1u);
}

asio::awaitable<std::vector<int>> send_three(qz_base::Sender<int> tx) {
  std::vector<int> results;
  // A refused send is recorded as the negative number, so a result of {1, -2, 3} would point to
  // the second one.
  for (int i = 1; i <= 3; ++i) results.push_back((co_await tx.send(i)) ? i : -i);
  co_return results;
}

TEST(Bounded, CoroutineSenderWaitsForRoomFromAThread) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto h = rt.spawn("sender", send_three(tx));
  // The coroutine has its own copy of the sender. With this one gone, the channel ends when the
  // coroutine does, which the last receive relies on.
  tx = {};
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(rx.recv_blocking(), 3);
  EXPECT_EQ(rt.block_on(h.join()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

// A blocking receive on a worker would stall the tasks that share the thread, so the call throws
// instead of waiting, even though nothing was sent.
TEST(Channels, BlockingCallsAreRefusedOnARuntimeThread) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto body = [](qz_base::Receiver<int>& r) -> asio::awaitable<void> {
    (void)r.recv_blocking();
    // This statement makes the lambda a coroutine. The receive before it therefore runs when the
    // runtime resumes the body, not in the test's thread when body(rx) is called.
    co_return;
  };
  try {
    rt.block_on(body(rx));
    FAIL() << "a blocking receive ran on a runtime thread";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "recv_blocking would block a runtime thread");
  }
}

TEST(Channels, EmptyHandlesAreRefused) {
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  // The new handle keeps the channel itself alive, so the error below comes from the emptied
  // handle and not from a closed channel.
  auto moved = std::move(rx);
  try {
    (void)rx.try_recv();  // moved from: the point of the test
    FAIL() << "a moved-from receiver was used";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "use of an empty channel handle");
  }
  EXPECT_THROW(qz_base::Sender<int>().free_slots(), qz_base::Error);
}

// A full queue of latest values gives up its oldest for the newest, keeps the order of what it
// keeps, and refuses only when reservations hold every slot or the channel is closed.
TEST(Bounded, SendDisplacingOldestKeepsTheNewestInOrder) {
  auto [tx, rx] = qz_base::bounded_channel<int>(2);
  // With two slots, 3 pushes out 1, 4 pushes out 2 and 5 pushes out 3, which leaves 4 and 5.
  for (int v = 1; v <= 5; ++v) ASSERT_TRUE(tx.send_displacing_oldest(v).sent()) << v;
  EXPECT_EQ(rx.try_recv().value, 4);
  EXPECT_EQ(rx.try_recv().value, 5);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);

  // The two reservations hold both slots while the queue is empty, so there is no queued value to
  // displace and 6 is refused.
  auto a = tx.try_reserve();
  auto b = tx.try_reserve();
  ASSERT_TRUE(a.reserved() && b.reserved());
  auto held = tx.send_displacing_oldest(6);
  EXPECT_EQ(held.status, SendStatus::Full);
  EXPECT_EQ(held.value, 6) << "a refused value is given back";
  // Filling the slot turns it into a queued value, which can be displaced: 8 replaces 7 while b
  // keeps its slot, and then 9 follows 8.
  EXPECT_TRUE(a.reservation->send(7));
  ASSERT_TRUE(tx.send_displacing_oldest(8).sent()) << "a queued value makes room, a held slot does not";
  EXPECT_TRUE(b.reservation->send(9));
  EXPECT_EQ(rx.try_recv().value, 8) << "7 was displaced once it was queued";
  EXPECT_EQ(rx.try_recv().value, 9);

  rx.close();
  EXPECT_EQ(tx.send_displacing_oldest(10).status, SendStatus::Closed);
}

// ----- slot reservations

TEST(Reservation, HeldSlotCountsAsTakenUntilFilledOrGivenBack) {
  // A slot is free only if it is neither queued nor reserved: of two, the reservation leaves 1 and
  // the send leaves 0. Filling the reservation moves its slot from held to queued and changes no
  // count.
  auto [tx, rx] = qz_base::bounded_channel<int>(2);
  auto first = tx.try_reserve();
  ASSERT_TRUE(first.reserved());
  EXPECT_EQ(tx.free_slots(), 1u);
  ASSERT_TRUE(tx.try_send(1).sent());
  // The reservation holds the last slot: a plain send and a second reservation see it full.
  EXPECT_EQ(tx.free_slots(), 0u);
  EXPECT_EQ(tx.try_send(2).status, SendStatus::Full);
  EXPECT_EQ(tx.try_reserve().status, SendStatus::Full);
  // Filling never waits, even though the channel looks full to everyone else.
  EXPECT_TRUE(first.reservation->send(7));
  EXPECT_FALSE(first.reservation->held());
  // Order follows the moment a value is queued, not the moment its slot was reserved: 1 was sent
  // before the reservation was filled with 7.
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_EQ(rx.try_recv().value, 7);
  EXPECT_EQ(tx.free_slots(), 2u);
  {
    auto dropped = tx.try_reserve();
    ASSERT_TRUE(dropped.reserved());
    EXPECT_EQ(tx.free_slots(), 1u);
  }
  EXPECT_EQ(tx.free_slots(), 2u) << "a dropped reservation gives its slot back";
  auto returned = tx.try_reserve();
  // Giving back does at once what the destructor does at the end of a scope; the Empty below shows
  // that neither way queues a value.
  returned.reservation->give_back();
  EXPECT_EQ(tx.free_slots(), 2u);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

// The argument is the number of slots that must still be free after the reservation. A
// low-priority sender can use it to keep room for others.
TEST(Reservation, ASenderThatLeavesRoomNeverTakesIt) {
  auto [tx, rx] = qz_base::bounded_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).sent());
  // Three free: one taken leaves the two asked for; the next would leave one.
  auto taken = tx.try_reserve(2);
  ASSERT_TRUE(taken.reserved());
  EXPECT_EQ(tx.free_slots(), 2u);
  EXPECT_EQ(tx.try_reserve(2).status, SendStatus::Full);
  EXPECT_EQ(tx.free_slots(), 2u) << "a refused try holds nothing";
  // The room left is everyone else's.
  EXPECT_TRUE(tx.try_reserve().reserved());
  // The unnamed reservation above ended with its statement, so two slots are free again. This
  // receive makes it three, and taking one leaves the required two.
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_TRUE(tx.try_reserve(2).reserved()) << "a slot made free is taken again";
  rx = {};
  EXPECT_EQ(tx.try_reserve(2).status, SendStatus::Closed);
}

TEST(Reservation, KeepsTheChannelOpenAndFailsOnceTheReceiverWent) {
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  auto held = tx.try_reserve();
  // The reservation acts as a sender here. If it did not keep the channel open, the receiver would
  // see the end before 3 arrived.
  tx = {};
  // Every sender is gone but the slot is still to be filled: the receiver waits for it.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_TRUE(held.reservation->send(3));
  EXPECT_EQ(rx.try_recv().value, 3);
  // Filling the reservation used it up, so nothing can send any more and the drained channel is
  // closed.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);

  auto [tx2, rx2] = qz_base::bounded_channel<int>(1);
  auto late = tx2.try_reserve();
  rx2 = {};
  // The slot was reserved while the receiver was there, yet filling it fails: a reservation
  // promises room, not delivery.
  EXPECT_FALSE(late.reservation->send(4));
  EXPECT_EQ(tx2.try_reserve().status, SendStatus::Closed);
}

// ----- unbounded

TEST(Unbounded, SendNeverWaitsAndOrderIsKept) {
  auto [tx, rx] = qz_base::unbounded_channel<int>();
  // Nothing receives during this loop, so a send that waited for room would hang the test here.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 10000u);
  tx = {};
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.recv_blocking(), i);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Unbounded, SendFailsOnceTheReceiverIsGoneOrClosed) {
  {
    auto [tx, rx] = qz_base::unbounded_channel<int>();
    rx = {};
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = qz_base::unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    // Closing from the sender's side refuses new values but keeps the queued 1, unlike the dropped
    // receiver above.
    tx.close();
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
}

// ----- one-shot

asio::awaitable<std::optional<std::string>> oneshot_recv(qz_base::OneshotReceiver<std::string> rx) {
  // The receiver is a by-value parameter, so it lives in the coroutine's frame for as long as the
  // wait lasts.
  co_return co_await rx.recv();
}

TEST(Oneshot, ValueCrossesFromAThreadToAWaitingCoroutine) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::oneshot_channel<std::string>();
  auto h = rt.spawn("reply", oneshot_recv(std::move(rx)));
  qz_base::Thread sender("qz-reply", [tx = std::move(tx)]() mutable {
    if (!tx.send("pong")) throw qz_base::Error("receiver gone");
  });
  // The send may come before or after the coroutine starts to wait; the reply must arrive either
  // way, so the test does not fix the order.
  sender.join();
  EXPECT_EQ(rt.block_on(h.join()), "pong");
}

TEST(Oneshot, ReceiverLearnsTheSenderWentWithoutSending) {
  auto rt = test_runtime();
  {
    auto [tx, rx] = qz_base::oneshot_channel<std::string>();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    // Before this drop the receiver reads Empty because a value may still come; after it, Closed,
    // and a blocking receive returns without a value instead of waiting.
    tx = {};
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
  {
    auto [tx, rx] = qz_base::oneshot_channel<std::string>();
    auto h = rt.spawn("reply", oneshot_recv(std::move(rx)));
    // The same end must reach a coroutine, whether it is already waiting or has yet to start.
    tx = {};
    EXPECT_EQ(rt.block_on(h.join()), std::nullopt);
  }
}

// A sender can ask is_closed() before it prepares a reply that nobody will read; a late send
// reports failure by returning false.
TEST(Oneshot, SenderLearnsWhetherTheReceiverIsStillThere) {
  struct Case {
    const char* how;
    bool drop;  // else close()
  };
  for (const Case& c : {Case{"dropped", true}, Case{"closed", false}}) {
    SCOPED_TRACE(c.how);
    auto [tx, rx] = qz_base::oneshot_channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    if (c.drop) {
      rx = {};
    } else {
      rx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("late"));
  }
}

TEST(Oneshot, SendsOnce) {
  auto [tx, rx] = qz_base::oneshot_channel<int>();
  EXPECT_TRUE(tx.send(1));
  // A second send is misuse by the caller, so it throws, while a missing receiver is an ordinary
  // outcome reported as false.
  EXPECT_THROW(tx.send(2), qz_base::Error);
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);  // taken already, and the sender is used up
}

// ----- latest-value cell

asio::awaitable<std::vector<int>> watch_changes(qz_base::WatchReceiver<int> rx) {
  // changed() returns true for a value this receiver has not seen and false once the sender is
  // gone with nothing new left. Several quick sends may therefore show up as one entry.
  std::vector<int> seen;
  while (co_await rx.changed()) seen.push_back(rx.get());
  co_return seen;
}

TEST(Watch, ReceiversReadTheNewestValueAndSeeTheSenderGo) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::watch_channel<int>(0);
  EXPECT_EQ(rx.get(), 0);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen

  // Values sent before the receiver looks coalesce: it sees the newest once.
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.changed_blocking());
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(rx.has_changed());

  // The coroutine gets a copy that has also seen 2 already, so its list starts with 3. The copy is
  // made in the call itself, which is why the count of 2 holds at once.
  auto h = rt.spawn("watch", watch_changes(rx));
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.modify([](int& v) { v = 3; });
  tx = {};
  // Whether it was waiting or started only now, it sees 3 once and then the end.
  EXPECT_EQ(rt.block_on(h.join()), std::vector<int>{3});
  EXPECT_TRUE(rx.changed_blocking());  // this receiver had not seen 3 yet
  EXPECT_EQ(rx.get(), 3);
  // What is unseen outlives the sender: the first call still reports 3, and only this one reports
  // the end.
  EXPECT_FALSE(rx.changed_blocking());
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, SenderKnowsWhenNoReceiverIsLeft) {
  auto [tx, rx] = qz_base::watch_channel<std::string>("a");
  auto rx2 = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  rx = {};
  EXPECT_TRUE(tx.send("b"));
  rx2 = {};
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_TRUE(tx.is_closed());
  // False says that nobody was there to see the value, not that it was discarded; the subscriber
  // below reads it.
  EXPECT_FALSE(tx.send("c"));
  // The value is still stored: a new subscriber reads it, counted as seen.
  auto late = tx.subscribe();
  EXPECT_EQ(late.get(), "c");
  EXPECT_FALSE(late.has_changed());
  // Closed here means having no receiver at the moment, so a new subscription opens the channel
  // again.
  EXPECT_FALSE(tx.is_closed());
}

asio::awaitable<std::optional<int>> wait_above(qz_base::WatchReceiver<int> rx, int limit) {
  // Empty when the sender went and no value above the limit was found.
  co_return co_await rx.wait_for([limit](const int& v) { return v > limit; });
}

TEST(Watch, WaitForAValueThatPasses) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::watch_channel<int>(0);
  auto h = rt.spawn("wait", wait_above(rx, 5));
  qz_base::Thread writer("qz-writer", [tx = std::move(tx)] {
    // Receivers see the newest value, not each one, so the coroutine may find 7 or 9 depending on
    // when it looks. The check below asks for more than 5 for that reason.
    for (int v : {1, 4, 7, 9}) tx.send(v);
  });
  writer.join();  // the sender is gone now
  auto got = rt.block_on(h.join());
  ASSERT_TRUE(got);
  EXPECT_GT(*got, 5);
  // The last value, 9, stays below the limit and the sender is gone, so the wait must end empty
  // instead of hanging.
  EXPECT_EQ(rt.block_on(wait_above(rx, 100)), std::nullopt);
}

// ----- broadcast

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto [tx, rx1] = qz_base::broadcast_channel<int>(8);
  // send returns the number of receivers it reached: 1 here, and 2 once rx2 has subscribed.
  EXPECT_EQ(tx.send(1), 1u);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);

  EXPECT_EQ(rx1.try_recv().value, 1);
  EXPECT_EQ(rx1.try_recv().value, 2);
  EXPECT_EQ(rx1.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(rx2.try_recv().value, 2);  // 1 came before it subscribed
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Empty);
}

// Three values are kept, so after five sends 1 and 2 are lost to the slow receiver. It is told of
// 2 missed values and goes on with 3, while the fast one, reading after each send, loses nothing.
TEST(Broadcast, ReceiverThatFellBehindIsToldHowManyItLost) {
  auto [tx, slow] = qz_base::broadcast_channel<int>(3);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv().value, i);
  }
  auto lag = slow.try_recv();
  EXPECT_EQ(lag.status, RecvStatus::Lagged);
  EXPECT_EQ(lag.missed, 2u);
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(slow.try_recv().value, i);  // from the oldest kept one
  EXPECT_EQ(slow.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, NoReceiverMeansNothingIsStored) {
  auto [tx, rx] = qz_base::broadcast_channel<std::shared_ptr<int>>(4);
  rx = {};
  auto value = std::make_shared<int>(1);
  EXPECT_EQ(tx.send(value), 0u);
  // A stored copy would raise the count to 2. With no receiver the value is dropped, and a later
  // subscriber starts empty.
  EXPECT_EQ(value.use_count(), 1);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);
}

asio::awaitable<std::vector<std::string>> collect(qz_base::BroadcastReceiver<int> rx) {
  std::vector<std::string> events;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.status == RecvStatus::Closed) break;
    // A lag is recorded as an entry of its own and does not end the loop; the next receive
    // continues with the oldest value still kept.
    events.push_back(r.status == RecvStatus::Lagged ? "lagged " + std::to_string(r.missed) : std::to_string(*r.value));
  }
  co_return events;
}

TEST(Broadcast, CoroutineReceiverGetsLagThenValuesThenTheEnd) {
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::broadcast_channel<int>(2);
  for (int i = 1; i <= 4; ++i) tx.send(i);
  // The second sender keeps the channel open when the first is dropped. With two kept values,
  // sending 5 leaves 4 and 5, so the receiver has missed 1, 2 and 3.
  auto tx2 = tx;
  tx = {};
  tx2.send(5);
  auto h = rt.spawn("collect", collect(std::move(rx)));
  tx2 = {};
  EXPECT_EQ(rt.block_on(h.join()), (std::vector<std::string>{"lagged 3", "4", "5"}));
}

// Two subscriptions waited on together, every round with a value already waiting in each, then
// taken: whichever wait wins, both values are still there to take.
asio::awaitable<std::vector<int>> wait_both_then_take(qz_base::BroadcastSender<int>* a_tx,
                                                      qz_base::BroadcastReceiver<int>& a,
                                                      qz_base::BroadcastSender<int>* b_tx,
                                                      qz_base::BroadcastReceiver<int>& b, int rounds) {
  std::vector<int> taken;
  for (int i = 0; i < rounds; ++i) {
    // A null sender means that nothing is sent on that side, so the caller can wait for an outside
    // event instead.
    if (a_tx) a_tx->send(i);
    if (b_tx) b_tx->send(1000 + i);
    auto woke = co_await (a.readable() || b.readable());
    (void)woke;
    // Both receivers are tried whichever woke the wait, a before b, so round 3 yields 3 and then
    // 1003.
    for (auto* rx : {&a, &b}) {
      auto r = rx->try_recv();
      if (r.status == RecvStatus::Value) taken.push_back(*r.value);
    }
  }
  co_return taken;
}

TEST(Broadcast, TwoSubscriptionsWaitedOnTogetherLoseNoValue) {
  auto rt = test_runtime();
  auto [geometry_tx, geometry_rx] = qz_base::broadcast_channel<int>(16);
  auto [stats_tx, stats_rx] = qz_base::broadcast_channel<int>(16);
  constexpr int kRounds = 200;
  auto taken =
      rt.block_on(rt.spawn("both", wait_both_then_take(&geometry_tx, geometry_rx, &stats_tx, stats_rx, kRounds)).join());
  std::vector<int> expected;
  // Each round empties both channels, so 16 slots are enough for 200 rounds without lag. A value
  // consumed by the losing wait would be missing from this list.
  for (int i = 0; i < kRounds; ++i) expected.insert(expected.end(), {i, 1000 + i});
  EXPECT_EQ(taken, expected);
  // readable() waits for a value, and for the end of the channel, taking neither.
  auto h = rt.spawn("one", wait_both_then_take(nullptr, geometry_rx, nullptr, stats_rx, 1));
  EXPECT_FALSE(h.is_finished());
  stats_tx.send(7);
  EXPECT_EQ(rt.block_on(h.join()), std::vector<int>{7});
  auto closed = rt.spawn("closed", wait_both_then_take(nullptr, geometry_rx, nullptr, stats_rx, 1));
  geometry_tx = {};
  // The closing of one channel ends the combined wait although the other is open and silent;
  // nothing was queued, so nothing is taken.
  EXPECT_TRUE(rt.block_on(closed.join()).empty());
  EXPECT_EQ(geometry_rx.try_recv().status, RecvStatus::Closed);
}

// A task that was cancelled while it waited and goes on to receive: the receive ends at once
// with the cancellation and takes nothing.
asio::awaitable<void> receive_after_cancel(qz_base::BroadcastReceiver<int>& rx, qz_base::Clock& clock,
                                           std::string& seen) {
  // The abort ends this sleep with an error that is swallowed on purpose, so that the coroutine
  // reaches the receive while its cancellation is still in force.
  try {
    co_await qz_base::sleep_for(clock, 1h);
  } catch (const boost::system::system_error&) {
  }
  try {
    auto r = co_await rx.recv();
    seen = r.value ? "took " + std::to_string(*r.value) : std::string("no value");
  } catch (const boost::system::system_error& e) {
    seen = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

TEST(Broadcast, ACancelledReceiveTakesNothing) {
  ManualClock clock;
  auto rt = test_runtime();
  auto [tx, rx] = qz_base::broadcast_channel<int>(4);
  // The value is queued before the task starts, so a receive that ignored the cancellation would
  // succeed and record "took 7".
  tx.send(7);
  std::string seen;
  auto h = rt.spawn("late", receive_after_cancel(rx, clock, seen));
  // Aborting only once the task sleeps makes sure that the cancellation arrives inside the first
  // try block.
  clock.wait_for_sleepers(1);
  h.abort();
  try {
    // Joining an aborted task may throw, which does not matter here: the outcome is in seen, which
    // is read after the task has ended.
    rt.block_on(h.join());
  } catch (const std::exception&) {
  }
  EXPECT_EQ(seen, "aborted");
  EXPECT_EQ(rx.try_recv().value, 7);
}

TEST(Broadcast, ValuesFromAThreadReachAWaitingCoroutine) {
  auto rt = test_runtime();
  // The capacity exceeds the 100 values sent, so even a coroutine that starts late gets each value
  // and no lag entry.
  auto [tx, rx] = qz_base::broadcast_channel<int>(1024);
  auto h = rt.spawn("collect", collect(std::move(rx)));
  qz_base::Thread sender("qz-control", [tx = tx] {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  sender.join();
  // collect runs until the channel closes, so the test's own sender has to go before the join, or
  // block_on would wait for an end that does not come.
  tx = {};
  auto events = rt.block_on(h.join());
  ASSERT_EQ(events.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], std::to_string(i));
}

}  // namespace
