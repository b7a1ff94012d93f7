// The viewer's input dispatcher: the gates (session, activation, phase), the full queue's
// merging and fault, releases on pause, capture-epoch fences and the writer's batches.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/input/dispatch.hpp"

namespace {

namespace id = qz_stream::input_dispatch;
namespace in = qz_proto::input;
using id::SendOutcome;

// Rethrows the error of a failed send, so a test that expects an outcome ends with the
// dispatcher's own message.
SendOutcome outcome(const std::variant<SendOutcome, id::InputError>& r) {
  if (const auto* e = std::get_if<id::InputError>(&r)) throw *e;
  return std::get<SendOutcome>(r);
}

// Gives "" when the send had an outcome, so a comparison with a message also proves that the send
// failed.
std::string error_of(const std::variant<SendOutcome, id::InputError>& r) {
  const auto* e = std::get_if<id::InputError>(&r);
  return e ? e->what() : "";
}

qz_base::Runtime runtime() { return qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2}); }

// Takes one batch through the writer's interface and blocks the test until it has it. `s` reaches
// the coroutine by reference, which holds because block_on returns only after the task is done.
std::vector<id::QueuedInput> take(qz_base::Runtime& rt, const id::InputSession& s, std::size_t max = 1000) {
  auto task = [](const id::InputSession& s, std::size_t max) -> boost::asio::awaitable<std::vector<id::QueuedInput>> {
    // The writer must name the session's mode, with or without capture epochs, or the call throws.
    // Reading the mode from the session lets one helper serve both kinds. An error thrown here
    // comes out of `take`.
    co_return co_await s.next_queued_batch(max, s.capture_epoch().has_value());
  };
  return rt.block_on(rt.spawn("take", task(s, max)).join());
}

TEST(Dispatcher, NothingIsQueuedBeforeASessionIsActiveUnderItsActivation) {
  id::InputDispatcher d;
  EXPECT_EQ(outcome(d.send(in::Key{4, true, 0})), SendOutcome::Dropped);
  auto s = d.begin_session(1);
  EXPECT_EQ(outcome(d.send(in::Key{4, true, 0})), SendOutcome::Dropped);  // pending
  EXPECT_FALSE(d.active_epoch());
  // Session 2 does not exist yet, and a wrong session number gives false and leaves session 1
  // pending.
  EXPECT_FALSE(d.activate(2));
  ASSERT_TRUE(d.activate(1));
  const auto token = *d.active_epoch();
  EXPECT_EQ(outcome(d.send_for_active_epoch(token, in::Key{4, true, 0})), SendOutcome::Queued);
  // No activation has the token `token + 1`, so the record is dropped although the session is
  // active.
  EXPECT_EQ(outcome(d.send_for_active_epoch(token + 1, in::Key{5, true, 0})), SendOutcome::Dropped);
  // A pause makes a new activation; records of the old one are dropped from then on.
  ASSERT_TRUE(d.pause_and_release(1));
  // The session number is the same as before, so only the token can tell the two activations
  // apart.
  ASSERT_TRUE(d.activate(1));
  EXPECT_NE(*d.active_epoch(), token);
  EXPECT_EQ(outcome(d.send_for_active_epoch(token, in::Key{6, true, 0})), SendOutcome::Dropped);
  // A new session replaces the old: its handle finds itself replaced.
  auto rt = runtime();
  auto s2 = d.begin_session(2);
  EXPECT_THROW(s.capture_epoch(), id::InputError);
  // wait_stopped gives the error as its result instead of throwing it. The text is copied into the
  // string before the temporary error goes.
  auto task = [](const id::InputSession& s) -> boost::asio::awaitable<std::string> {
    co_return (co_await s.wait_stopped()).what();
  };
  EXPECT_EQ(rt.block_on(rt.spawn("stopped", task(s)).join()), "input session replaced");
}

// Each block has a dispatcher of its own, because a fault or a full queue would carry over into
// the next case.
TEST(Dispatcher, AFullQueueMergesMotionsAndFaultsWhenNothingMerges) {
  auto rt = runtime();
  {
    id::InputDispatcher d;
    auto s = d.begin_session(1);
    d.activate(1);
    // All 256 moves count as Queued although neighbours could merge: merging starts only when the
    // queue is full.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(outcome(d.send(in::MouseMoveAbs{std::uint16_t(i), 0, 0})), SendOutcome::Queued);
    // The 257th move merges into the last record, so the length stays at 256 and the newest
    // position is kept.
    EXPECT_EQ(outcome(d.send(in::MouseMoveAbs{999, 7, 1})), SendOutcome::Coalesced);
    EXPECT_EQ(d.queued(), 256u);
    // `take` asks for up to 1000 records, so the 255 comes from the session's own limit and one
    // record stays behind.
    auto batch = take(rt, s);
    ASSERT_EQ(batch.size(), 255u) << "a batch holds at most 255";
    batch = take(rt, s);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(std::get<in::MouseMoveAbs>(batch[0].msg), (in::MouseMoveAbs{999, 7, 1}));
    // The records were numbered 1 to 256. The merged one takes the number of the newer move, 257,
    // so numbers may skip but still rise.
    EXPECT_EQ(batch[0].sequence, 257u);
  }
  {
    // Keys never merge: the 257th faults the session, and the writer learns it.
    id::InputDispatcher d;
    auto s = d.begin_session(1);
    d.activate(1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(outcome(d.send(in::Key{std::uint16_t(i), true, 0})), SendOutcome::Queued);
    EXPECT_EQ(error_of(d.send(in::Key{300, true, 0})), "input session faulted after queue overflow");
    // A fault stays: even a motion, which could have merged in a full queue, now gets the same
    // error.
    EXPECT_EQ(error_of(d.send(in::MouseMoveAbs{})), "input session faulted after queue overflow");
    EXPECT_EQ(*d.phase(), id::Phase::Faulted);
    EXPECT_THROW(take(rt, s), id::InputError);
  }
  {
    // Neighbouring relative moves merge only while their sum fits.
    id::QueuedInput a{in::MouseMoveRel{30000, 0, 1}, 0, 1}, b{in::MouseMoveRel{30000, 0, 2}, 0, 2};
    // 30000 + 30000 = 60000 is above 32767, the most a 16-bit signed field holds. The refused
    // merge must leave `a` as it was, since the next merge starts from its 30000.
    EXPECT_FALSE(id::compact_adjacent(a, b));
    b.msg = in::MouseMoveRel{-100, 5, 3};
    ASSERT_TRUE(id::compact_adjacent(a, b));
    // The distances add up, 30000 - 100 = 29900 and 0 + 5 = 5, while the time and the sequence
    // come from the later record.
    EXPECT_EQ(std::get<in::MouseMoveRel>(a.msg), (in::MouseMoveRel{29900, 5, 3}));
    EXPECT_EQ(a.sequence, 2u);
    // The sum would fit here; the epoch, 9 against 0, is what forbids the merge.
    id::QueuedInput other_epoch{in::MouseMoveRel{1, 1, 4}, 9, 3};
    EXPECT_FALSE(id::compact_adjacent(a, other_epoch));
  }
}

// Key 7 is pressed and let go, so it is not held at the pause. Keys 225 and 4 and mouse button 0
// are.
TEST(Dispatcher, PauseReleasesWhatIsHeldInOrderOnce) {
  auto rt = runtime();
  id::InputDispatcher d;
  auto s = d.begin_session(1);
  d.activate(1);
  d.send(in::Key{225, true, 1});
  d.send(in::Key{4, true, 2});
  d.send(in::MouseButton{0, true, 10, 20, 3});
  d.send(in::MouseMoveAbs{30, 40, 4});
  d.send(in::Key{7, true, 5});
  d.send(in::Key{7, false, 6});
  // Emptying the queue first leaves the releases alone in the next batch.
  ASSERT_EQ(take(rt, s).size(), 6u);
  ASSERT_TRUE(d.pause_and_release(1));
  auto releases = take(rt, s);
  ASSERT_EQ(releases.size(), 3u);
  // Key 4 is released before 225 although it was pressed after it: the releases do not follow the
  // order of the presses.
  EXPECT_EQ(std::get<in::Key>(releases[0].msg), (in::Key{4, false, 0}));
  EXPECT_EQ(std::get<in::Key>(releases[1].msg), (in::Key{225, false, 0}));
  // The button went down at 10, 20, but its release carries the last known position, 30, 40.
  // Releases have the time 0.
  EXPECT_EQ(std::get<in::MouseButton>(releases[2].msg), (in::MouseButton{0, false, 30, 40, 0}));
  // A second pause succeeds and queues nothing, because the first one already forgot what was
  // held.
  EXPECT_TRUE(d.pause_and_release(1));
  EXPECT_EQ(d.queued(), 0u);
  // While paused only a pad's disconnect goes on.
  EXPECT_EQ(outcome(d.send(in::Key{4, true, 0})), SendOutcome::Dropped);
  EXPECT_EQ(outcome(d.send(in::GamepadDisconnect{2, 0})), SendOutcome::Queued);
  // Suspended is final: nothing is released, pausing fails.
  EXPECT_TRUE(d.suspend(1));
  EXPECT_THROW(d.pause_and_release(1), id::InputError);
  // The disconnect queued above is gone too: suspending also empties the queue.
  EXPECT_EQ(d.queued(), 0u);
}

TEST(Dispatcher, CaptureEpochFencesOnlyMoveForwardAndNumberFromOne) {
  auto rt = runtime();
  id::InputDispatcher d;
  auto s = d.begin_session(1);
  d.activate(1);
  d.send(in::Key{4, true, 0});
  // Epoch 0 is refused with an error, while an unknown session, as in the next call, only gives
  // false.
  EXPECT_THROW(d.fence_capture_epoch(1, 0), id::InputError);
  EXPECT_FALSE(d.fence_capture_epoch(2, 5));
  ASSERT_TRUE(d.fence_capture_epoch(1, 5));
  EXPECT_EQ(d.queued(), 0u) << "the fence drops what was queued for the old picture";
  EXPECT_FALSE(d.activate(1)) << "a session with capture epochs is activated for its epoch";
  // The fence stands at 5, so both the same epoch and an older one must be refused.
  for (std::uint64_t stale : {5, 4}) {
    try {
      d.fence_capture_epoch(1, stale);
      ADD_FAILURE() << stale;
    } catch (const id::InputError& e) {
      EXPECT_STREQ(e.what(), "invalid capture epoch");
    }
  }
  EXPECT_FALSE(d.activate_capture_epoch(1, 4));
  // The fence alone does not open the session: until its epoch is activated, input is dropped.
  EXPECT_EQ(outcome(d.send(in::Key{4, true, 0})), SendOutcome::Dropped);
  ASSERT_TRUE(d.activate_capture_epoch(1, 5));
  d.send(in::Key{4, true, 0});
  d.send(in::Key{4, false, 0});
  auto batch = take(rt, s);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].epoch, 5u);
  // The key queued before the fence does not count: numbering starts again at 1 within the new
  // epoch.
  EXPECT_EQ(batch[0].sequence, 1u);
  EXPECT_EQ(batch[1].sequence, 2u);
  ASSERT_TRUE(d.fence_capture_epoch(1, 6));
  // A higher fence takes an active session back to Pending, and it needs another activation for
  // epoch 6.
  EXPECT_EQ(*d.phase(), id::Phase::Pending);
}

TEST(Dispatcher, DualShockPadsPassOnlyWhereTheHostMakesThem) {
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink([&](bool, const std::string& l) { lines.push_back(l); });
  id::InputDispatcher d;
  d.set_requested_gamepad_kind(in::GamepadKind::DualShock4);
  auto s = d.begin_session(1);
  d.activate(1);
  // The host has not yet said what it can make, so the connect is held back even though the
  // session is active.
  EXPECT_EQ(outcome(d.send(in::GamepadConnect{0, 0})), SendOutcome::Dropped);
  d.gamepad_capability_timeout(1);
  d.gamepad_capability_timeout(1);
  // Two timeouts and then an answer without DualShock 4 support all reach the same verdict, which
  // must be logged once.
  d.set_gamepad_types(1, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"gamepad: host did not advertise DualShock 4 support; no controller input will be sent"});
  EXPECT_EQ(d.gamepad_status(), "DualShock 4 unavailable on this host. Controller input is disabled.");
  // A host that makes them: a connect becomes the typed form, and the activation is renewed.
  auto s2 = d.begin_session(2);
  d.activate(2);
  // Read before the host's answer, since that answer renews the activation.
  const auto before = *d.active_epoch();
  d.set_gamepad_types(2, 3);
  // The gamepad reader announces its pads again when the token changes, so pads whose connect was
  // dropped earlier get another chance.
  EXPECT_NE(*d.active_epoch(), before);
  EXPECT_EQ(outcome(d.send(in::GamepadConnect{1, 0})), SendOutcome::Queued);
  EXPECT_FALSE(d.gamepad_status());
}

// Neither call may wait for input: the session is not active and nothing is queued, so a check
// made after the wait would leave block_on hanging.
TEST(Dispatcher, BatchLimits) {
  auto rt = runtime();
  id::InputDispatcher d;
  auto s = d.begin_session(1);
  // Catches the error inside the coroutine and returns its text; "" would mean that nothing was
  // thrown.
  auto zero = [](const id::InputSession& s) -> boost::asio::awaitable<std::string> {
    try {
      // The mode is right for a session without capture epochs, so only the size 0 can be at
      // fault.
      co_await s.next_queued_batch(0, false);
    } catch (const id::InputError& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(rt.block_on(rt.spawn("zero", zero(s)).join()), "input batch size must be positive");
  auto mismatch = [](const id::InputSession& s) -> boost::asio::awaitable<std::string> {
    try {
      // Here the size is valid and the mode is wrong: this session was never fenced.
      co_await s.next_queued_batch(1, true);
    } catch (const id::InputError& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(rt.block_on(rt.spawn("mode", mismatch(s)).join()), "input writer mode does not match session");
}

}  // namespace
