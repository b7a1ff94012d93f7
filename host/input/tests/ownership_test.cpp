// The input arbiter: what of several viewers' input reaches the desktop, and what is released
// when one of them goes. Each case is a script of commands with the records each one injects.
#include "host/input/ownership.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace qz_stream::host_input {
namespace {

namespace in = qz_proto::input;
using Out = std::vector<InputMsg>;

// The last field is 0 in the records these helpers build, so two records in a table differ just by
// the values the case names.
in::Key key(std::uint16_t usage, bool pressed) { return in::Key{usage, pressed, 0}; }
in::MouseButton button(std::uint8_t b, bool pressed, std::uint16_t x, std::uint16_t y) {
  return in::MouseButton{b, pressed, x, y, 0};
}
in::GamepadReport report(std::uint8_t slot, std::uint16_t buttons, std::int16_t lx = 0) {
  in::GamepadReport r;
  r.slot = slot;
  r.buttons = buttons;
  r.lx = lx;
  return r;
}
// Rotation is a fixed non-zero 45 so that a record rebuilt from defaults, instead of from the
// viewer's last pen record, would not compare equal.
in::Pen pen(std::uint16_t x, std::uint16_t y, bool tip) {
  in::Pen p;
  p.x = x;
  p.y = y;
  p.pressure = tip ? 30000 : 0;
  p.tip = tip;
  p.in_range = true;
  p.rotation = 45;
  return p;
}

// One command and the exact list of records it must inject. An empty list is a real expectation:
// the command must inject nothing.
struct Step {
  InputCommand command;
  Out expected;
};

// Steps build on each other. The arbiter keeps its state from one to the next, so their order is
// part of the case.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr std::uint16_t kShift = 0xE1;
// Owner ids of three plain viewers. C sends no input, which makes it the stranger whose close must
// have no effect.
constexpr std::uint64_t A = 1001, B = 1002, C = 1003;

// Cases for viewers that send Input under a bare owner id. They share one set of host pad slots, 0
// to 3, with no mapping: a report for slot 1 from A and one from B mean the same host pad.
std::vector<Case> plain_cases() {
  in::Pen a_pen = pen(100, 200, true), b_pen = pen(300, 400, false);
  // The lift expected when the last pen owner leaves: position 100, 200 and rotation 45 stay as
  // last reported, and just tip, range and pressure are cleared. Moving the position here would
  // make the pen jump as it lifts.
  in::Pen a_lifted = a_pen;
  a_lifted.tip = a_lifted.in_range = false;
  a_lifted.pressure = 0;
  // Two cases worth tracing. B presses button 1 at 10, 20, A moves the pointer to 5000, 6000, then
  // B leaves: the release carries 5000, 6000, so the pointer does not jump back. On pad 0, A
  // reports 0x0800 and B then 0x1000; when B leaves, A's stored 0x0800 is injected again, and the
  // disconnect waits until A has gone too. After a kind conflict B's reports stay blocked until B
  // itself disconnects. That disconnect injects nothing, because A still holds the slot.
  return {
      {"shift held by two viewers is released by the last",
       {{Input{A, key(kShift, true)}, {key(kShift, true)}},
        {Input{B, key(kShift, true)}, {}},
        {Input{A, key(kShift, false)}, {}},
        {Input{B, key(kShift, false)}, {key(kShift, false)}}}},
      {"a repeat of one's own press goes through, a release never pressed is dropped",
       {{Input{A, key(4, true)}, {key(4, true)}},
        {Input{A, key(4, true)}, {key(4, true)}},
        {Input{B, key(4, false)}, {}},
        {Input{A, key(4, false)}, {key(4, false)}}}},
      {"leaving with a button held releases it at the last pointer position",
       {{Input{B, button(1, true, 10, 20)}, {button(1, true, 10, 20)}},
        {Input{A, in::MouseMoveAbs{5000, 6000, 0}}, {in::MouseMoveAbs{5000, 6000, 0}}},
        {OwnerClosed{B}, {button(1, false, 5000, 6000)}}}},
      {"a button another viewer still holds is not released at a departure",
       {{Input{A, button(3, true, 1, 1)}, {button(3, true, 1, 1)}},
        {Input{B, button(3, true, 2, 2)}, {}},
        {OwnerClosed{A}, {}},
        {Input{B, button(3, false, 7, 7)}, {button(3, false, 7, 7)}}}},
      {"a departure releases the held keys nobody else holds",
       {{Input{A, key(4, true)}, {key(4, true)}},
        {Input{A, key(5, true)}, {key(5, true)}},
        {Input{B, key(5, true)}, {}},
        {OwnerClosed{A}, {key(4, false)}}}},
      {"cursor mode is dropped, motion and wheel go through",
       {{Input{A, in::CursorMode{true, 1, 2}}, {}},
        {Input{A, in::MouseWheel{0, -120, 0}}, {in::MouseWheel{0, -120, 0}}},
        {Input{B, in::MouseMoveRel{3, -4, 0}}, {in::MouseMoveRel{3, -4, 0}}}}},
      {"two viewers on pad 0: the later reporter leaving hands the pad back, the last removes it",
       {{Input{A, in::GamepadConnect{0, 0}}, {in::GamepadConnect{0, 0}}},
        {Input{B, in::GamepadConnect{0, 0}}, {}},
        {Input{A, report(0, 0x0800)}, {report(0, 0x0800)}},
        {Input{B, report(0, 0x1000)}, {report(0, 0x1000)}},
        {OwnerClosed{B}, {report(0, 0x0800)}},
        {OwnerClosed{A}, {in::GamepadDisconnect{0, 0}}}}},
      {"a pad whose only other user never reported gets a neutral report",
       {{Input{A, in::GamepadConnect{1, 0}}, {in::GamepadConnect{1, 0}}},
        {Input{B, report(1, 0x10, 500)}, {report(1, 0x10, 500)}},
        {Input{B, in::GamepadDisconnect{1, 0}}, {neutral_report(1)}},
        {Input{A, in::GamepadDisconnect{1, 0}}, {in::GamepadDisconnect{1, 0}}}}},
      {"an earlier reporter leaving injects nothing",
       {{Input{A, report(2, 1)}, {report(2, 1)}},
        {Input{B, report(2, 2)}, {report(2, 2)}},
        {OwnerClosed{A}, {}}}},
      {"the kind conflict refuses a slot until it disconnects",
       {{Input{A, in::GamepadConnect{1, 0}}, {in::GamepadConnect{1, 0}}},
        {Input{B, in::GamepadConnectTyped{1, in::GamepadKind::DualShock4, 0}}, {}},
        {Input{B, report(1, 0x0800)}, {}},
        {Input{B, in::GamepadDisconnect{1, 0}}, {}},
        {Input{B, in::GamepadConnect{1, 0}}, {}},
        {Input{B, report(1, 0x0800)}, {report(1, 0x0800)}}}},
      {"a report of another kind's slot is refused without a connect",
       {{Input{A, in::GamepadConnectTyped{3, in::GamepadKind::DualShock4, 0}},
         {in::GamepadConnectTyped{3, in::GamepadKind::DualShock4, 0}}},
        {Input{B, report(3, 1)}, {}},
        {Input{B, report(3, 2)}, {}}}},
      {"pad records for slots above 3 are dropped",
       {{Input{A, in::GamepadConnect{4, 0}}, {}},
        {Input{A, report(4, 1)}, {}},
        {Input{A, in::GamepadDisconnect{9, 0}}, {}}}},
      {"the pen owner leaving while another pen is in range injects that pen again",
       {{Input{B, b_pen}, {b_pen}},
        {Input{A, a_pen}, {a_pen}},
        {OwnerClosed{A}, {b_pen}}}},
      {"the last pen owner leaving lifts its pen where it was",
       {{Input{A, a_pen}, {a_pen}}, {OwnerClosed{A}, {a_lifted}}}},
      {"an earlier pen owner leaving injects nothing",
       {{Input{A, a_pen}, {a_pen}}, {Input{B, b_pen}, {b_pen}}, {OwnerClosed{A}, {}}}},
      {"a stranger's close injects nothing",
       {{OwnerClosed{C}, {}}}},
  };
}

// Feeds the steps to one arbiter in order. The comparison is for exact equality, so both extra
// records and a different order fail.
void run(InputOwnership& arbiter, const Case& c) {
  Out out;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    // The same vector is passed at each step without being cleared here, so apply_into has to
    // replace its contents. If it appended, the second step that injects anything would already
    // fail.
    arbiter.apply_into(c.steps[i].command, out);
    // An EXPECT lets the later steps run after a mismatch. Since they depend on the state so far,
    // the first failing step of a case is the one to look at.
    EXPECT_EQ(out, c.steps[i].expected) << c.name << ", step " << i;
  }
}

TEST(InputOwnership, PlainOwnersTable) {
  for (const auto& c : plain_cases()) {
    // A new arbiter for each case, because the cases reuse the same owner ids, keys and slots.
    InputOwnership arbiter;
    run(arbiter, c);
  }
}

// An identity is two shared pointers, the id text and a closed flag. Each Participant allocates
// its own pair, so two of them built with the same text still hold different pointers, while
// copies of one identity inside commands share them.
struct Participant {
  ManagedInputIdentity identity;
  explicit Participant(std::string id)
      : identity{std::make_shared<const std::string>(std::move(id)), std::make_shared<std::atomic<bool>>(false)} {}
};

TEST(InputOwnership, ManagedParticipantsTable) {
  // Both identities serve all the cases below, though each case has its own arbiter. The last case
  // opens a stream for p after an earlier one has closed p, so closing a participant in one
  // arbiter must not spoil its identity for another.
  Participant p("alice"), q("bob");
  // A participant's slots are its own numbers, and each takes the lowest free host slot: with A on
  // 0 and B on 1, p's slots 0 and 1 become 2 and 3, and its slot 2 finds no room. A participant's
  // report without a connect injects the connect first. When stream 12 replaces 10, the held Shift
  // is released and the pad gets a neutral report but stays connected. Input from 10 is then
  // dropped, and a late opening of 11 is ignored because 11 is lower than 12.
  std::vector<Case> cases = {
      {"two participants' slot 0 land on host slots 0 and 1",
       {{StreamOpened{p.identity, 10}, {}},
        {StreamOpened{q.identity, 11}, {}},
        {ManagedInput{in::GamepadConnect{0, 0}, p.identity, 10}, {in::GamepadConnect{0, 0}}},
        {ManagedInput{in::GamepadConnect{0, 0}, q.identity, 11}, {in::GamepadConnect{1, 0}}},
        {ManagedInput{report(0, 0x800), q.identity, 11}, {report(1, 0x800)}},
        {ManagedInput{report(0, 0x1000), p.identity, 10}, {report(0, 0x1000)}}}},
      {"a fifth pad among all viewers is refused",
       {{Input{A, in::GamepadConnect{0, 0}}, {in::GamepadConnect{0, 0}}},
        {Input{B, in::GamepadConnect{1, 0}}, {in::GamepadConnect{1, 0}}},
        {StreamOpened{p.identity, 10}, {}},
        {ManagedInput{in::GamepadConnect{0, 0}, p.identity, 10}, {in::GamepadConnect{2, 0}}},
        {ManagedInput{in::GamepadConnect{1, 0}, p.identity, 10}, {in::GamepadConnect{3, 0}}},
        {ManagedInput{in::GamepadConnect{2, 0}, p.identity, 10}, {}},
        {ManagedInput{report(2, 1), p.identity, 10}, {}}}},
      {"a plain owner may not drive a host slot a participant maps",
       {{StreamOpened{p.identity, 10}, {}},
        {ManagedInput{in::GamepadConnect{0, 0}, p.identity, 10}, {in::GamepadConnect{0, 0}}},
        {Input{A, in::GamepadConnect{0, 0}}, {}},
        {Input{A, report(0, 1)}, {}},
        {Input{B, report(0, 2)}, {}},
        {Input{B, report(1, 2)}, {report(1, 2)}}}},
      {"a replaced stream is neutralised, its pads stay, an older stream changes nothing",
       {{StreamOpened{p.identity, 10}, {}},
        {ManagedInput{key(kShift, true), p.identity, 10}, {key(kShift, true)}},
        {ManagedInput{report(0, 0x800, 900), p.identity, 10}, {in::GamepadConnect{0, 0}, report(0, 0x800, 900)}},
        {StreamOpened{p.identity, 12}, {key(kShift, false), neutral_report(0)}},
        {ManagedInput{key(5, true), p.identity, 10}, {}},
        {StreamOpened{p.identity, 11}, {}},
        {ManagedInput{report(0, 0x10), p.identity, 12}, {report(0, 0x10)}}}},
      {"a closed stream neutralises, the next stream keeps the mapping, closing the participant removes the pads",
       {{StreamOpened{p.identity, 10}, {}},
        {ManagedInput{in::GamepadConnect{1, 0}, p.identity, 10}, {in::GamepadConnect{0, 0}}},
        {StreamClosed{p.identity, 10}, {neutral_report(0)}},
        {StreamOpened{p.identity, 13}, {}},
        {ManagedInput{in::GamepadConnect{1, 0}, p.identity, 13}, {}},
        {ParticipantClosed{p.identity}, {in::GamepadDisconnect{0, 0}}},
        {ManagedInput{report(1, 1), p.identity, 13}, {}}}},
      {"a participant's own kind conflict refuses its slot",
       {{StreamOpened{p.identity, 10}, {}},
        {ManagedInput{in::GamepadConnect{0, 0}, p.identity, 10}, {in::GamepadConnect{0, 0}}},
        {ManagedInput{in::GamepadConnectTyped{0, in::GamepadKind::DualShock4, 0}, p.identity, 10}, {}},
        {ManagedInput{report(0, 1), p.identity, 10}, {}},
        {ManagedInput{in::GamepadDisconnect{0, 0}, p.identity, 10}, {in::GamepadDisconnect{0, 0}}}}},
  };
  for (const auto& c : cases) {
    InputOwnership arbiter;
    run(arbiter, c);
  }
}

// The id text alone must not decide which participant a close command means, since someone can
// come back under the same id before the old close arrives.
TEST(InputOwnership, EarlierParticipantsCloseDoesNotCloseALaterOneWithTheSameId) {
  InputOwnership arbiter;
  Out out;
  Participant first("carol");
  arbiter.apply_into(StreamOpened{first.identity, 20}, out);
  arbiter.apply_into(StreamClosed{first.identity, 20}, out);
  // The flag is set by hand before the close command goes in, because this test builds its
  // commands directly without a ManagedInputParticipant.
  first.identity.closed->store(true);
  arbiter.apply_into(ParticipantClosed{first.identity}, out);
  // The stream's close has come before, so this count shows that the participant's own entry is
  // gone too.
  EXPECT_EQ(arbiter.participant_count(), 0u);

  Participant second("carol");
  arbiter.apply_into(StreamOpened{second.identity, 21}, out);
  arbiter.apply_into(ParticipantClosed{first.identity}, out);  // late, from the first
  // Had the late close removed the second participant, its stream 21 would be unknown and this key
  // would be dropped, leaving the output empty.
  arbiter.apply_into(ManagedInput{key(4, true), second.identity, 21}, out);
  EXPECT_EQ(out, Out{key(4, true)});
}

TEST(InputOwnership, RumbleGoesToTheViewerThatDrivesThePad) {
  // Room for one message, so that a second rumble to A meets a full queue. The participant's queue
  // has room to spare.
  auto [a_tx, a_rx] = qz_base::bounded_channel<qz_proto::cursor::CursorMsg>(1);
  auto [p_tx, p_rx] = qz_base::bounded_channel<qz_proto::cursor::CursorMsg>(4);
  InputOwnership arbiter;
  Out out;
  Participant p("dave");
  arbiter.apply_into(RegisterFeedback{A, a_tx}, out);
  // A report without a connect is enough to make A the driver of host pad 0.
  arbiter.apply_into(Input{A, report(0, 1)}, out);
  arbiter.apply_into(StreamOpened{p.identity, 30}, out);
  // Feedback for a participant is registered under its stream id, 30, just as a plain viewer's is
  // under its owner id.
  arbiter.apply_into(RegisterFeedback{30, p_tx}, out);
  arbiter.apply_into(ManagedInput{in::GamepadConnect{2, 0}, p.identity, 30}, out);  // host slot 1

  struct Row {
    std::uint8_t slot;
    std::uint16_t duration;
    bool delivered;
  };
  // Row order matters. The 2500 row is refused without using up A's single place, which is what
  // lets the 2000 row in; the next row then fails because nobody has read the queue. Slot 4 is out
  // of range, and slot 3 is a valid pad that nobody drives.
  for (const Row& row : {Row{0, 2500, false}, Row{4, 100, false}, Row{3, 100, false}, Row{0, 2000, true},
                         Row{0, 100, false} /* A's queue holds one and is full */, Row{1, 300, true}}) {
    EXPECT_EQ(arbiter.send_rumble(row.slot, 200, 100, row.duration), row.delivered)
        << "slot " << int(row.slot) << " duration " << row.duration;
  }
  // This also empties A's queue, so the refusal after A's close further down cannot be put down to
  // a full queue.
  auto a_got = a_rx.try_recv();
  ASSERT_EQ(a_got.status, qz_base::RecvStatus::Value);
  EXPECT_EQ(std::get<qz_proto::cursor::Kind5>(*a_got.value), (qz_proto::cursor::Kind5{0, 200, 100, 2000}));
  auto p_got = p_rx.try_recv();
  ASSERT_EQ(p_got.status, qz_base::RecvStatus::Value);
  // The participant hears of its own slot 2, not of host slot 1.
  EXPECT_EQ(std::get<qz_proto::cursor::Kind5>(*p_got.value), (qz_proto::cursor::Kind5{2, 200, 100, 300}));

  arbiter.apply_into(OwnerClosed{A}, out);
  EXPECT_FALSE(arbiter.send_rumble(0, 1, 1, 10)) << "nobody drives pad 0 any more";
}

// The next command on the queue, or nothing.
std::optional<InputCommand> next(CommandReceiver& rx) {
  std::optional<InputCommand> out;
  // A wait of zero takes what is already queued and returns at once; with nothing there the
  // optional stays empty.
  rx.recv_for(std::chrono::nanoseconds(0), out);
  return out;
}

// The handles are checked by the commands they leave on the queue, with no arbiter involved.
TEST(InputOwnership, HandlesSendCommandsAndCloseOnDestruction) {
  auto [tx, rx] = command_channel();
  std::uint64_t id = 0;
  {
    auto owner = InputOwner::create(tx);
    // Saved now, because the handle is gone by the time the queue is read.
    id = owner.id();
    EXPECT_TRUE(owner.send(key(4, true)));
    // Both objects are destroyed at the end of this scope, but the moved-to one alone may announce
    // the close.
    auto moved = std::move(owner);
  }
  auto first = next(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Input>(*first).owner, id);
  auto second = next(rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<OwnerClosed>(*second).owner, id) << "a moved-from owner sends no second close";
  EXPECT_FALSE(next(rx));

  // Creating a participant queues nothing by itself: the first command found afterwards is the
  // opening of its stream.
  auto participant = ManagedInputParticipant::create(tx, "erin");
  {
    auto stream = participant->new_stream();
    auto opened = next(rx);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::get<StreamOpened>(*opened).stream, stream.id());
    EXPECT_TRUE(stream.send(key(5, true)));
    auto input = next(rx);
    ASSERT_TRUE(input);
    EXPECT_EQ(std::get<ManagedInput>(*input).stream, stream.id()) << "a participant's stream sends managed input";
  }
  EXPECT_TRUE(std::holds_alternative<StreamClosed>(*next(rx)));
  // Closing twice must be harmless and send one command. The queue is checked while the
  // participant is still alive, so its destructor plays no part.
  participant->close();
  participant->close();
  EXPECT_TRUE(std::holds_alternative<ParticipantClosed>(*next(rx)));
  EXPECT_FALSE(next(rx)) << "one close command only";
  try {
    (void)participant->new_stream();
    ADD_FAILURE() << "a closed participant opened a stream";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "input participant closed");
  }
}

TEST(InputOwnership, HandleErrors) {
  // The pair lives on the heap so that the receiver can be destroyed in the middle of the test,
  // while the copied sender and the handles made from it live on.
  auto channel = std::make_unique<std::pair<CommandSender, CommandReceiver>>(command_channel());
  CommandSender tx = channel->first;
  auto owner = InputOwner::create(tx);
  auto participant = ManagedInputParticipant::create(tx, "frank");
  channel.reset();  // the input thread goes
  // With the receiver gone, sending input reports false, whereas opening a stream throws. The
  // owner is destroyed at the end of the test, so its closing send meets the dead queue as well.
  EXPECT_FALSE(owner.send(key(4, true)));
  try {
    (void)participant->new_stream();
    ADD_FAILURE() << "a stream opened without an input thread";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "input injector stopped");
  }
  // With the counter at the largest 64-bit value, create must throw instead of handing that value
  // out or wrapping round to ids already used.
  detail::set_next_owner_id(std::numeric_limits<std::uint64_t>::max());
  try {
    (void)InputOwner::create(tx);
    ADD_FAILURE() << "an id past the end was handed out";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "input owner identifiers exhausted");
  }
  // The counter outlives this test, so it is set back to a usable value; otherwise creating an
  // owner later in the same process would throw.
  detail::set_next_owner_id(1u << 20);
}

}  // namespace
}  // namespace qz_stream::host_input
