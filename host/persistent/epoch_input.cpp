/*
 * Picks a persistent viewer's codec and turns its input and feedback into commands that leave one
 * queue slot at a time. accept_batch expands a viewer's batch into pending commands, the two ticks
 * fill a single feedback entry, and dispatch empties both. begin_epoch has to run first, since
 * epoch 0 stops the ticks; after that, input also needs the InputEnabled phase and feedback a
 * known format. Wishes for a key frame gather in one flag, which stays set until the schedule
 * grants one or a new epoch starts.
 */
#include "host/persistent/epoch_input.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/error.hpp"
#include "host/persistent/exit.hpp"
#include "proto/input.hpp"

namespace qz_host::linux_persistent::persistent {

namespace hc = qz_stream::windows_media_ipc::host_command;
namespace in = qz_proto::input;
using qz_stream::windows_media_ipc::InputEvent;

namespace {

constexpr std::pair<std::uint8_t, std::uint8_t> kH264{0, 0}, kHevc{1, 0};

// An absent list matches nothing, so a viewer that sent none ends up with H.264.
bool lists(const FormatList& formats, std::pair<std::uint8_t, std::uint8_t> pair) {
  return formats && std::find(formats->begin(), formats->end(), pair) != formats->end();
}

// The positions travel as the record's 0..65535 values; the worker command keeps their bits.
std::int16_t position(std::uint16_t v) { return static_cast<std::int16_t>(v); }

void expand(const in::InputMsg& msg, std::vector<InputEvent>& out) {
  if (const auto* m = std::get_if<in::MouseMoveAbs>(&msg)) {
    out.push_back(InputEvent::pointer(position(m->x), position(m->y)));
  } else if (const auto* b = std::get_if<in::MouseButton>(&msg)) {
    if (b->button > 2) return;
    // The pointer moves first, so the press lands at the button record's own position.
    out.push_back(InputEvent::pointer(position(b->x), position(b->y)));
    out.push_back(InputEvent::button_event(static_cast<std::uint8_t>(b->button + 1), b->pressed));
  } else if (const auto* w = std::get_if<in::MouseWheel>(&msg)) {
    if (w->dy == 0) return;
    // Clamped before the narrowing cast: a dy of 5000 goes out as 1200 instead of wrapping.
    out.push_back(InputEvent::wheel(static_cast<std::int16_t>(std::clamp<int>(w->dy, -1200, 1200))));
  } else if (const auto* k = std::get_if<in::Key>(&msg)) {
    if (allowed_key_usage(k->hid_usage)) out.push_back(InputEvent::key(k->hid_usage, k->pressed));
  } else if (std::holds_alternative<in::NextInputSource>(msg)) {
    // The keyboard's LANG1 key switches the desktop's input source.
    out.push_back(InputEvent::key(0x90, true));
    out.push_back(InputEvent::key(0x90, false));
  }
  // Relative motion, pen, cursor mode and game controllers have no worker event.
}

}  // namespace

VideoChoice negotiate_persistent_format(std::uint8_t codec, bool chroma_422, const FormatList& formats,
                                        bool codec_chosen) {
  if (chroma_422) throw qz_base::Error("protected video supports 4:2:0 8-bit; HEVC 4:2:2 is unsupported");
  if (formats && !lists(formats, kH264)) throw qz_base::Error("protected viewer must support H.264 4:2:0 fallback");
  const std::uint8_t chosen = codec != 0 && lists(formats, kHevc) ? 1 : 0;
  // With only H.264 listed, a codec setting of 1 falls back to 0; that is an error only if the
  // setting was explicit.
  if (codec_chosen && codec != chosen) throw qz_base::Error("explicit protected codec is unsupported by this viewer");
  return {chosen, 0};
}

bool protected_hevc_opt_in(const FormatList& formats) { return lists(formats, kH264) && lists(formats, kHevc); }

bool allowed_key_usage(std::uint16_t u) {
  // Usage 102, Power in the USB HID keyboard table, falls in the gap after 101.
  return (u >= 4 && u <= 101) || (u >= 104 && u <= 111) || (u >= 127 && u <= 129) || u == 135 ||
         (u >= 137 && u <= 139) || u == 144 || u == 145 || (u >= 224 && u <= 231);
}

PendingInputBatch PendingInputBatch::decode(const qz_proto::desktop_epoch::EpochInputBatch& batch,
                                            std::uint64_t& sequence, qz_base::Instant now) {
  auto msgs = in::decode_batch(batch.batch);
  if (!msgs) throw qz_base::Error("invalid input batch");
  std::vector<InputEvent> events;
  for (const auto& msg : *msgs) expand(msg, events);
  PendingInputBatch out;
  out.epoch = batch.epoch;
  // One deadline covers the whole batch and is not renewed as its commands leave.
  out.deadline = now + kQueueDeadline;
  // Numbering runs on a copy, so a throw leaves the caller's counter alone. From 7, three events
  // become 8, 9 and 10.
  std::uint64_t next = sequence;
  for (const auto& event : events) {
    if (next == std::numeric_limits<std::uint64_t>::max()) throw qz_base::Error("input sequence exhausted");
    ++next;
    out.commands.push_back(InputCommand{batch.epoch, next, event});
  }
  if (out.commands.size() > kMaxBatchCommands) throw qz_base::Error("input batch expansion exceeded bound");
  sequence = next;
  return out;
}

bool RecoverySchedule::eligible(std::uint64_t e, qz_base::Instant now) const {
  // Epoch 0 means none has begun; without this test it would match a default schedule.
  if (e == 0 || e != epoch) return false;
  if (!last_granted) return true;
  // A clock that went backwards counts as no time passed.
  const auto elapsed = now > *last_granted ? now - *last_granted : qz_base::Duration::zero();
  return elapsed >= kRecoverySpacing;
}

// A refusal leaves the pending flag set, so the wish survives for a later call.
bool RecoverySchedule::request(std::uint64_t e, qz_base::Instant now, bool& pending, bool forced) {
  if (!eligible(e, now) || !(forced || pending)) return false;
  pending = false;
  last_granted = now;
  return true;
}

void queue_feedback(std::optional<QueuedFeedback>& slot, std::uint64_t epoch, std::uint32_t bitrate, bool recovery,
                    qz_base::Instant now) {
  if (!slot || slot->epoch != epoch) {
    slot = QueuedFeedback{now + kQueueDeadline, epoch, bitrate, recovery};
    return;
  }
  // The deadline is left as it was; if each periodic update renewed it, a stalled queue would
  // never reach the limit.
  slot->bitrate = bitrate;
  slot->recovery = slot->recovery || recovery;
}

std::uint32_t feedback_bitrate(std::uint64_t target_rate) {
  // Clamping comes before the cast to 32 bits: 0 becomes 250000 and 5000000000 becomes 100000000.
  return static_cast<std::uint32_t>(std::clamp(target_rate, kMinFeedbackBitrate, kMaxFeedbackBitrate));
}

void EpochInput::begin_epoch(std::uint64_t epoch) {
  epoch_ = epoch;
  phase_ = Phase::Pending;
  format_known_ = false;
  last_batch_sequence_ = 0;
  input_sequence_ = 0;
  pending_.reset();
  feedback_.reset();
  recovery_wanted_ = false;
  // With no grant recorded, the new epoch's first recovery is eligible at once, whatever the last
  // epoch used.
  schedule_ = RecoverySchedule{epoch, std::nullopt};
  key_frame_offered_.reset();
}

void EpochInput::accept_batch(std::span<const std::uint8_t> bytes, qz_base::Instant now) {
  if (pending_) qz_base::fail("an epoch input batch arrived while one is pending");
  auto decoded = qz_proto::desktop_epoch::EpochInputBatch::decode(bytes);
  const auto* batch = std::get_if<qz_proto::desktop_epoch::EpochInputBatch>(&decoded);
  if (!batch) throw qz_base::Error("invalid epoch input");
  // Decoding has already happened, so a malformed record throws even before input is enabled.
  // After sequence 5, a batch ending at 5 or lower is dropped.
  if (phase_ != Phase::InputEnabled || batch->epoch != epoch_ || batch->last_sequence == 0 ||
      batch->last_sequence <= last_batch_sequence_) {
    return;
  }
  last_batch_sequence_ = batch->last_sequence;
  auto expanded = PendingInputBatch::decode(*batch, input_sequence_, now);
  // An empty expansion is not stored, because dispatch takes the front command without checking
  // for one.
  if (!expanded.commands.empty()) pending_ = std::move(expanded);
}

std::optional<qz_base::Instant> EpochInput::stall_deadline() const {
  std::optional<qz_base::Instant> at;
  if (pending_) at = pending_->deadline;
  if (feedback_ && (!at || feedback_->deadline < *at)) at = feedback_->deadline;
  return at;
}

void EpochInput::dispatch(qz_stream::persistent_capture::CommandSlot slot, bool capture_live, bool closing,
                          qz_base::Instant now) {
  // Checked before the capture state, so an expired item is reported as a stalled queue even when
  // the capture has gone too.
  if ((pending_ && now >= pending_->deadline) || (feedback_ && now >= feedback_->deadline)) {
    slot.give_back();
    throw PersistentExit(ExitKind::BrokerCommand, qz_base::Error("persistent input command queue stalled"));
  }
  if (!capture_live || closing) {
    slot.give_back();
    throw PersistentExit(ExitKind::AuthorityRevoked);
  }
  auto send = [&](qz_stream::windows_media_ipc::HostCommand command) {
    if (!slot.send(std::move(command))) {
      throw PersistentExit(ExitKind::BrokerCommand, qz_base::Error("persistent command queue closed"));
    }
  };
  if (feedback_) {
    const QueuedFeedback fb = *feedback_;
    feedback_.reset();
    // Stale feedback is dropped and its slot returned; a pending batch then waits for the next
    // slot.
    if (fb.epoch != epoch_ || !format_known_) {
      slot.give_back();
      return;
    }
    // Wishes raised since the feedback was queued are merged in here. The schedule decides at
    // sending time; if it refuses, the bitrate still goes out and the wish is written back for a
    // later feedback.
    bool wanted = fb.recovery || recovery_wanted_;
    const bool granted = schedule_.request(fb.epoch, now, wanted, false);
    recovery_wanted_ = wanted;
    send(hc::Feedback{fb.epoch, fb.bitrate, granted});
    return;
  }
  if (pending_) {
    if (pending_->epoch != epoch_ || phase_ != Phase::InputEnabled) {
      pending_.reset();
      slot.give_back();
      return;
    }
    InputCommand first = pending_->commands.front();
    pending_->commands.pop_front();
    // Clearing the drained batch lets accept_batch take the next one and stops wants_slot from
    // asking for a slot.
    if (pending_->commands.empty()) pending_.reset();
    send(first);
    return;
  }
  slot.give_back();
}

void EpochInput::request_recovery_for(std::uint64_t frame) {
  // With key frame 40 offered, a report for frame 39 is ignored, while 40 or 41 asks for recovery.
  if (!key_frame_offered_ || frame >= *key_frame_offered_) recovery_wanted_ = true;
}

void EpochInput::recovery_tick(bool epoch_live, std::uint64_t target_rate, qz_base::Instant now) {
  // This only tests eligibility; the grant is recorded in dispatch, so time spent waiting in the
  // queue does not count towards the spacing.
  if (epoch_ == 0 || !format_known_ || !epoch_live || !recovery_wanted_ || !schedule_.eligible(epoch_, now)) return;
  queue_feedback(feedback_, epoch_, feedback_bitrate(target_rate), true, now);
}

void EpochInput::periodic_tick(bool awaiting_key_frame_idle, std::uint64_t target_rate, qz_base::Instant now) {
  if (epoch_ == 0 || !format_known_) return;
  queue_feedback(feedback_, epoch_, feedback_bitrate(target_rate), recovery_wanted_ || awaiting_key_frame_idle, now);
}

}  // namespace qz_host::linux_persistent::persistent
