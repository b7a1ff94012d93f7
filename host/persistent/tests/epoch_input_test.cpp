#include "host/persistent/epoch_input.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "host/persistent/exit.hpp"
#include "host/persistent/tests/exit_names.hpp"
#include "proto/input.hpp"

namespace {

namespace pp = qz_host::linux_persistent::persistent;
namespace wm = qz_stream::windows_media_ipc;
namespace in = qz_proto::input;
namespace de = qz_proto::desktop_epoch;
using namespace std::chrono_literals;
using Event = wm::InputEvent;

std::string error_of(auto&& body) {
  try {
    body();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "";
}

std::vector<std::uint8_t> inner(const std::vector<in::InputMsg>& msgs) {
  std::vector<std::uint8_t> out;
  in::encode_batch(msgs, out);
  return out;
}

std::vector<std::uint8_t> record(std::uint64_t epoch, std::uint64_t sequence, const std::vector<in::InputMsg>& msgs) {
  auto batch = inner(msgs);
  std::vector<std::uint8_t> out;
  const de::EpochInputBatch record{batch, epoch, sequence};
  EXPECT_FALSE(record.encode(out).has_value());
  return out;
}

std::vector<Event> events_of(const std::vector<in::InputMsg>& msgs) {
  auto bytes = inner(msgs);
  std::uint64_t seq = 0;
  auto batch = pp::PendingInputBatch::decode({bytes, 1, 1}, seq, qz_base::Instant{});
  std::vector<Event> out;
  for (const auto& c : batch.commands) out.push_back(c.event);
  return out;
}

TEST(PersistentFormat, NegotiatesTheProtectedCodecFromTheViewersList) {
  using List = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  struct Row {
    std::uint8_t codec;
    bool chroma_422;
    pp::FormatList formats;
    bool chosen;
    std::string result;  // "0", "1" or the error
  };
  const std::vector<Row> rows = {
      {0, false, std::nullopt, false, "0"},
      {1, false, std::nullopt, false, "0"},
      {1, false, std::nullopt, true, "explicit protected codec is unsupported by this viewer"},
      {1, false, List{{1, 0}}, false, "protected viewer must support H.264 4:2:0 fallback"},
      {0, false, List{}, false, "protected viewer must support H.264 4:2:0 fallback"},
      {1, false, List{{0, 0}, {1, 0}}, false, "1"},
      {1, false, List{{0, 0}, {1, 0}}, true, "1"},
      {0, false, List{{0, 0}, {1, 0}}, false, "0"},
      {0, false, List{{0, 0}, {1, 0}}, true, "0"},
      {1, false, List{{0, 0}, {1, 1}}, false, "0"},  // HEVC 4:2:2 alone does not count
      {0, true, List{{0, 0}}, false, "protected video supports 4:2:0 8-bit; HEVC 4:2:2 is unsupported"},
  };
  for (const auto& r : rows) {
    std::string got;
    try {
      auto choice = pp::negotiate_persistent_format(r.codec, r.chroma_422, r.formats, r.chosen);
      EXPECT_EQ(choice.chroma, 0);
      got = std::to_string(choice.codec);
    } catch (const qz_base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r.result) << "codec " << int(r.codec) << " chosen " << r.chosen;
  }
  EXPECT_TRUE(pp::protected_hevc_opt_in(List{{1, 0}, {0, 0}}));
  EXPECT_FALSE(pp::protected_hevc_opt_in(List{{1, 0}}));
  EXPECT_FALSE(pp::protected_hevc_opt_in(std::nullopt));
}

TEST(PersistentInputBatch, ExpandsEachMessageIntoItsWorkerEvents) {
  struct Row {
    const char* what;
    in::InputMsg msg;
    std::vector<Event> events;
  };
  const std::vector<Row> rows = {
      {"absolute move", in::MouseMoveAbs{100, 200}, {Event::pointer(100, 200)}},
      {"relative move", in::MouseMoveRel{5, 5}, {}},
      {"left button", in::MouseButton{0, true, 7, 8}, {Event::pointer(7, 8), Event::button_event(1, true)}},
      {"middle release", in::MouseButton{2, false, 1, 2}, {Event::pointer(1, 2), Event::button_event(3, false)}},
      {"back button", in::MouseButton{3, true, 7, 8}, {}},
      {"wheel up far", in::MouseWheel{0, 5000}, {Event::wheel(1200)}},
      {"wheel down far", in::MouseWheel{0, -5000}, {Event::wheel(-1200)}},
      {"wheel notch", in::MouseWheel{0, -120}, {Event::wheel(-120)}},
      {"horizontal only", in::MouseWheel{300, 0}, {}},
      {"letter a", in::Key{4, true}, {Event::key(4, true)}},
      {"last keypad key", in::Key{101, false}, {Event::key(101, false)}},
      {"power key", in::Key{102, true}, {}},
      {"keypad equals", in::Key{103, true}, {}},
      {"F13", in::Key{104, true}, {Event::key(104, true)}},
      {"execute", in::Key{116, true}, {}},
      {"mute", in::Key{127, true}, {Event::key(127, true)}},
      {"international 1", in::Key{135, true}, {Event::key(135, true)}},
      {"international 2", in::Key{136, true}, {}},
      {"LANG2", in::Key{145, true}, {Event::key(145, true)}},
      {"LANG3", in::Key{146, true}, {}},
      {"left control", in::Key{224, true}, {Event::key(224, true)}},
      {"right meta", in::Key{231, true}, {Event::key(231, true)}},
      {"past the modifiers", in::Key{232, true}, {}},
      {"next input source", in::NextInputSource{}, {Event::key(0x90, true), Event::key(0x90, false)}},
      {"pen", in::Pen{}, {}},
      {"cursor mode", in::CursorMode{}, {}},
      {"game pad", in::GamepadReport{}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(events_of({r.msg}), r.events) << r.what;
}

TEST(PersistentInputBatch, NumbersCommandsOnAcrossBatchesAndKeepsToItsBounds) {
  std::uint64_t seq = 0;
  auto bytes = inner({in::NextInputSource{}});
  auto first = pp::PendingInputBatch::decode({bytes, 4, 9}, seq, qz_base::Instant{});
  ASSERT_EQ(first.commands.size(), 2u);
  EXPECT_EQ(first.commands[0].sequence, 1u);
  EXPECT_EQ(first.commands[1].sequence, 2u);
  EXPECT_EQ(first.commands[1].epoch, 4u);
  EXPECT_EQ(first.deadline, qz_base::Instant{} + 2s);
  EXPECT_EQ(seq, 2u);

  // 255 button messages make exactly the most one batch may expand to.
  std::vector<in::InputMsg> buttons(255, in::MouseButton{0, true, 1, 1});
  auto full = inner(buttons);
  EXPECT_EQ(pp::PendingInputBatch::decode({full, 4, 9}, seq, qz_base::Instant{}).commands.size(), 510u);
  EXPECT_EQ(seq, 512u);

  // A sequence that would wrap fails, and the connection's sequence is left alone.
  seq = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(error_of([&] { pp::PendingInputBatch::decode({bytes, 4, 9}, seq, qz_base::Instant{}); }),
            "input sequence exhausted");
  EXPECT_EQ(seq, std::numeric_limits<std::uint64_t>::max() - 1);

  const std::vector<std::uint8_t> garbage = {0x5A, 0x49, 9, 9};
  EXPECT_EQ(error_of([&] { pp::PendingInputBatch::decode({garbage, 4, 9}, seq, qz_base::Instant{}); }),
            "invalid input batch");
}

struct Queue {
  qz_base::Sender<wm::HostCommand> tx;
  qz_base::Receiver<wm::HostCommand> rx;
  explicit Queue(std::size_t n = 8) { std::tie(tx, rx) = qz_base::bounded_channel<wm::HostCommand>(n); }
  qz_stream::persistent_capture::CommandSlot slot() { return std::move(*tx.try_reserve().reservation); }
  std::vector<wm::HostCommand> drain() {
    std::vector<wm::HostCommand> out;
    for (auto r = rx.try_recv(); r.status == qz_base::RecvStatus::Value; r = rx.try_recv()) out.push_back(*r.value);
    return out;
  }
};

TEST(PersistentEpochInput, TakesOnlyFreshBatchesOfThePresentedEpoch) {
  const qz_base::Instant now{std::chrono::hours(1)};
  pp::EpochInput state;
  state.begin_epoch(3);
  const std::vector<in::InputMsg> key = {in::Key{4, true}};

  // Before the viewer presented the epoch, input is dropped without a word.
  state.accept_batch(record(3, 1, key), now);
  EXPECT_FALSE(state.pending());
  state.set_phase(pp::Phase::InputEnabled);

  struct Row {
    const char* what;
    std::uint64_t epoch, sequence;
    std::vector<in::InputMsg> msgs;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"another epoch", 2, 5, key, false},
      {"fresh", 3, 5, key, true},
      {"replayed", 3, 5, key, false},
      {"older", 3, 4, key, false},
      {"only disallowed keys", 3, 6, {in::Key{102, true}}, false},
      {"newer after an empty one", 3, 7, key, true},
  };
  for (const auto& r : rows) {
    state.accept_batch(record(r.epoch, r.sequence, r.msgs), now);
    EXPECT_EQ(state.pending().has_value(), r.taken) << r.what;
    if (!r.taken) continue;
    EXPECT_EQ(state.pending()->commands.front().epoch, 3u);
    // The body reads no batch while one is pending: send it before the next row.
    Queue q;
    while (state.pending()) state.dispatch(q.slot(), true, false, now);
  }
  EXPECT_EQ(state.last_batch_sequence(), 7u);

  // A malformed record ends the connection; an oversized inner batch is malformed too.
  pp::EpochInput other;
  other.begin_epoch(3);
  other.set_phase(pp::Phase::InputEnabled);
  std::vector<std::uint8_t> short_record = {0x5A, 0x45, 1, 0};
  EXPECT_EQ(error_of([&] { other.accept_batch(short_record, now); }), "invalid epoch input");
  auto bad = record(3, 1, key);
  bad[2] = 2;  // version
  EXPECT_EQ(error_of([&] { other.accept_batch(bad, now); }), "invalid epoch input");
}

pp::ExitKind exit_of(auto&& body) {
  try {
    body();
  } catch (const pp::PersistentExit& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no exit";
  return pp::ExitKind::QueueTimeout;
}

TEST(PersistentEpochInput, SendsFeedbackBeforeInputOneSlotAtATime) {
  qz_base::Instant now{std::chrono::hours(1)};
  Queue q;
  pp::EpochInput state;
  state.begin_epoch(2);
  state.set_format_known(true);
  state.set_phase(pp::Phase::InputEnabled);
  state.accept_batch(record(2, 1, {in::NextInputSource{}}), now);
  state.request_key_frame();
  state.periodic_tick(false, 12'000'000, now);
  ASSERT_TRUE(state.wants_slot());
  EXPECT_EQ(state.stall_deadline(), now + 2s);

  for (int i = 0; i < 3; ++i) state.dispatch(q.slot(), true, false, now);
  EXPECT_FALSE(state.wants_slot());
  state.dispatch(q.slot(), true, false, now);  // nothing to send: the slot goes back
  EXPECT_EQ(q.tx.free_slots(), 5u);
  auto sent = q.drain();
  ASSERT_EQ(sent.size(), 3u);
  const auto& fb = std::get<wm::host_command::Feedback>(sent[0]);
  EXPECT_EQ(fb.epoch, 2u);
  EXPECT_EQ(fb.target_bitrate, 12'000'000u);
  EXPECT_TRUE(fb.keyframe_request);
  EXPECT_FALSE(state.recovery_wanted());
  EXPECT_EQ(std::get<wm::host_command::Input>(sent[1]).sequence, 1u);
  EXPECT_EQ(std::get<wm::host_command::Input>(sent[2]).event, Event::key(0x90, false));
}

TEST(PersistentEpochInput, RecoveryIsGrantedAtMostOnceEvery50Milliseconds) {
  qz_base::Instant now{std::chrono::hours(1)};
  Queue q;
  pp::EpochInput state;
  state.begin_epoch(1);
  state.set_format_known(true);
  auto feedback = [&] {
    state.dispatch(q.slot(), true, false, now);
    auto sent = q.drain();
    EXPECT_EQ(sent.size(), 1u);
    return std::get<wm::host_command::Feedback>(sent.at(0));
  };
  state.request_key_frame();
  state.recovery_tick(true, 0, now);
  EXPECT_TRUE(feedback().keyframe_request);
  EXPECT_FALSE(state.recovery_wanted());

  now += 30ms;
  state.request_key_frame();
  state.recovery_tick(true, 0, now);
  EXPECT_FALSE(state.queued_feedback()) << "the 20 ms tick waits for the schedule";
  state.periodic_tick(false, 0, now);
  auto second = feedback();
  EXPECT_FALSE(second.keyframe_request);
  EXPECT_EQ(second.target_bitrate, 250'000u) << "the rate is raised to its floor";
  EXPECT_TRUE(state.recovery_wanted()) << "a refused recovery stays wanted";

  now += 20ms;
  state.recovery_tick(true, 200'000'000, now);
  auto third = feedback();
  EXPECT_TRUE(third.keyframe_request);
  EXPECT_EQ(third.target_bitrate, 100'000'000u);

  // A loss older than the key frame already offered wants no recovery; a newer one does.
  state.note_key_frame_offered(40);
  state.request_recovery_for(39);
  EXPECT_FALSE(state.recovery_wanted());
  state.request_recovery_for(40);
  EXPECT_TRUE(state.recovery_wanted());

  // A clock that went backwards counts as no time passed.
  pp::RecoverySchedule schedule{1, now};
  EXPECT_FALSE(schedule.eligible(1, now - 1s));
  EXPECT_FALSE(schedule.eligible(2, now + 1s));
  EXPECT_FALSE(pp::RecoverySchedule{}.eligible(0, now));
}

TEST(PersistentEpochInput, DropsStaleItemsAndEndsOnStallOrRevocation) {
  const qz_base::Instant now{std::chrono::hours(1)};
  // Feedback for an epoch whose format is not known yet is dropped and the slot comes back.
  {
    Queue q;
    pp::EpochInput state;
    state.begin_epoch(1);
    state.periodic_tick(false, 1, now);
    EXPECT_FALSE(state.queued_feedback()) << "no feedback before the format is known";
    state.set_format_known(true);
    state.periodic_tick(false, 1, now);
    state.set_format_known(false);
    state.dispatch(q.slot(), true, false, now);
    EXPECT_TRUE(q.drain().empty());
    EXPECT_EQ(q.tx.free_slots(), 8u);
  }
  // A batch whose input was withdrawn before its slot came is dropped whole.
  {
    Queue q;
    pp::EpochInput state;
    state.begin_epoch(1);
    state.set_phase(pp::Phase::InputEnabled);
    state.accept_batch(record(1, 1, {in::NextInputSource{}}), now);
    state.set_phase(pp::Phase::FloorAnnounced);
    state.dispatch(q.slot(), true, false, now);
    EXPECT_FALSE(state.pending());
    EXPECT_TRUE(q.drain().empty());
  }
  struct Row {
    const char* what;
    qz_base::Duration later;
    bool live, closing;
    pp::ExitKind kind;
  };
  const std::vector<Row> rows = {
      {"waited 2 s", 2s, true, false, pp::ExitKind::BrokerCommand},
      {"capture gone", 1s, false, false, pp::ExitKind::AuthorityRevoked},
      {"connection closing", 1s, true, true, pp::ExitKind::AuthorityRevoked},
  };
  for (const auto& r : rows) {
    Queue q;
    pp::EpochInput state;
    state.begin_epoch(1);
    state.set_phase(pp::Phase::InputEnabled);
    state.accept_batch(record(1, 1, {in::Key{4, true}}), now);
    EXPECT_EQ(exit_of([&] { state.dispatch(q.slot(), r.live, r.closing, now + r.later); }), r.kind) << r.what;
    EXPECT_EQ(q.tx.free_slots(), 8u) << r.what;
  }
  Queue q;
  pp::EpochInput state;
  state.begin_epoch(1);
  state.set_phase(pp::Phase::InputEnabled);
  state.accept_batch(record(1, 1, {in::Key{4, true}}), now);
  try {
    state.dispatch(q.slot(), true, false, now + 2s);
  } catch (const pp::PersistentExit& e) {
    EXPECT_STREQ(e.what(), "persistent capture ended: persistent input command queue stalled");
    EXPECT_EQ(pp::close_reason(e), "persistent capture unavailable");
  }
}

TEST(PersistentFeedbackQueue, MergesWithinAnEpochAndReplacesAcrossEpochs) {
  const qz_base::Instant t0{std::chrono::hours(1)};
  std::optional<pp::QueuedFeedback> slot;
  pp::queue_feedback(slot, 1, 100, true, t0);
  pp::queue_feedback(slot, 1, 200, false, t0 + 1s);
  EXPECT_EQ(slot->bitrate, 200u);
  EXPECT_TRUE(slot->recovery);
  EXPECT_EQ(slot->deadline, t0 + 2s) << "the first deadline stays";
  pp::queue_feedback(slot, 2, 300, false, t0 + 1s);
  EXPECT_EQ(slot->epoch, 2u);
  EXPECT_FALSE(slot->recovery);
  EXPECT_EQ(slot->deadline, t0 + 3s);
}

TEST(PersistentExitReason, ChoosesTheCloseReasonByTheExitInTheChain) {
  const std::vector<std::pair<pp::ExitKind, std::string>> rows = {
      {pp::ExitKind::QueueTimeout, "persistent queue timeout"},
      {pp::ExitKind::InputControl, "persistent input/control ended"},
      {pp::ExitKind::BrokerMedia, "persistent broker media ended"},
      {pp::ExitKind::BrokerEvents, "persistent broker events ended"},
      {pp::ExitKind::EncoderRecoveryExhausted, "persistent encoder recovery exhausted"},
      {pp::ExitKind::AuthorityRevoked, "persistent capture unavailable"},
      {pp::ExitKind::SenderClosed, "persistent capture unavailable"},
  };
  for (const auto& [kind, reason] : rows) {
    const qz_base::Error wrapped = pp::PersistentExit(kind).context("serve viewer");
    EXPECT_EQ(pp::close_reason(wrapped), reason) << pp::exit_name(kind);
  }
  EXPECT_EQ(pp::close_reason(qz_base::Error("boom")), "persistent capture unavailable");
  EXPECT_STREQ(pp::PersistentExit(pp::ExitKind::BrokerMedia).what(), "persistent capture ended");
}

}  // namespace
