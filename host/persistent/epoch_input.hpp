// What a persistent viewer may make the desktop do, and what its connection asks of the capture:
// the video format it gets, its epoch input batches turned into worker input commands, and the
// bitrate and key-frame feedback, rate-limited per capture epoch. Input and feedback share the
// capture's bounded command queue one slot at a time, feedback first, so a slow capture
// back-pressures the viewer instead of queuing without bound.
//
// Everything here runs inside the connection body's task and never waits; the body owns the
// reservation of the queue slot and hands the slot to dispatch().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "host/persistent/capture_ipc.hpp"
#include "host/persistent/command_queue.hpp"
#include "proto/desktop_epoch.hpp"

namespace qz_host::linux_persistent::persistent {

using FormatList = std::optional<std::vector<std::pair<std::uint8_t, std::uint8_t>>>;

struct VideoChoice {
  std::uint8_t codec = 0;   // 0 H.264, 1 HEVC
  std::uint8_t chroma = 0;  // always 4:2:0 8-bit
  bool operator==(const VideoChoice&) const = default;
};

// The codec a persistent viewer gets from the host's codec setting and the viewer's format list.
// Throws "protected video supports 4:2:0 8-bit; HEVC 4:2:2 is unsupported", "protected viewer
// must support H.264 4:2:0 fallback" or "explicit protected codec is unsupported by this viewer".
VideoChoice negotiate_persistent_format(std::uint8_t codec, bool chroma_422, const FormatList& formats,
                                        bool codec_chosen);
// The viewer lists both H.264 4:2:0 and HEVC 4:2:0.
bool protected_hevc_opt_in(const FormatList& formats);

// Whether a keyboard usage may reach the desktop from a persistent viewer: ordinary keys,
// modifiers and a few language keys; system, media and vendor usages never do.
bool allowed_key_usage(std::uint16_t usage);

inline constexpr std::size_t kMaxBatchCommands = 510;  // 255 messages, at most two events each
inline constexpr auto kQueueDeadline = std::chrono::seconds(2);
inline constexpr std::uint64_t kMinFeedbackBitrate = 250'000, kMaxFeedbackBitrate = 100'000'000;
inline constexpr auto kRecoverySpacing = std::chrono::milliseconds(50);

using InputCommand = qz_stream::windows_media_ipc::host_command::Input;

// The worker input commands of one accepted batch, still to be sent, one queue slot each.
struct PendingInputBatch {
  std::deque<InputCommand> commands;
  std::uint64_t epoch = 0;
  qz_base::Instant deadline{};

  // Expands the batch's input messages into commands numbered on from `sequence`, which is
  // advanced only on success. Throws "invalid input batch", "input sequence exhausted" or
  // "input batch expansion exceeded bound".
  static PendingInputBatch decode(const qz_proto::desktop_epoch::EpochInputBatch& batch, std::uint64_t& sequence,
                                  qz_base::Instant now);
};

// At most one key-frame recovery per 50 ms in each epoch.
struct RecoverySchedule {
  std::uint64_t epoch = 0;
  std::optional<qz_base::Instant> last_granted;

  bool eligible(std::uint64_t e, qz_base::Instant now) const;
  // Grants (and clears `pending`) when eligible and either forced or pending.
  bool request(std::uint64_t e, qz_base::Instant now, bool& pending, bool forced);
};

// One feedback command waiting for a queue slot.
struct QueuedFeedback {
  qz_base::Instant deadline{};
  std::uint64_t epoch = 0;
  std::uint32_t bitrate = 0;
  bool recovery = false;
};

// A new epoch (or none queued) replaces the feedback; the same epoch updates its bitrate and
// adds the recovery flag, keeping the first deadline.
void queue_feedback(std::optional<QueuedFeedback>& slot, std::uint64_t epoch, std::uint32_t bitrate, bool recovery,
                    qz_base::Instant now);

// The viewer sender's target rate (bits per second) as a feedback bitrate.
std::uint32_t feedback_bitrate(std::uint64_t target_rate);

enum class Phase : std::uint8_t { Pending, FloorAnnounced, InputEnabled };

// The connection's input and recovery state within its current capture epoch.
class EpochInput {
 public:
  // A new epoch: everything pending or queued is dropped and the sequences start again.
  void begin_epoch(std::uint64_t epoch);
  void set_phase(Phase phase) { phase_ = phase; }
  void set_format_known(bool known) { format_known_ = known; }
  void note_key_frame_offered(std::uint64_t frame) { key_frame_offered_ = frame; }

  // One framed epoch input record from the viewer. A malformed record throws "invalid epoch
  // input"; a stale, early or replayed batch is dropped silently. Must not be called while a
  // batch is pending (the body reads no input then).
  void accept_batch(std::span<const std::uint8_t> bytes, qz_base::Instant now);

  // The earlier deadline of the pending batch and the queued feedback; none when neither exists
  // (then no slot is needed).
  std::optional<qz_base::Instant> stall_deadline() const;
  bool wants_slot() const { return pending_.has_value() || feedback_.has_value(); }

  // Uses one reserved slot: feedback before input. Throws PersistentExit BrokerCommand when an
  // item waited past its deadline or the queue refused, AuthorityRevoked when the capture is gone
  // or the connection is closing. An unused slot is given back.
  void dispatch(qz_stream::persistent_capture::CommandSlot slot, bool capture_live, bool closing,
                qz_base::Instant now);

  // The viewer reported a lost or damaged frame: recovery is wanted unless the frame is older
  // than the key frame already offered in this epoch.
  void request_recovery_for(std::uint64_t frame);
  // The viewer asked for a key frame outright.
  void request_key_frame() { recovery_wanted_ = true; }

  // The 20 ms tick: recovery feedback when one is wanted and the schedule allows it.
  void recovery_tick(bool epoch_live, std::uint64_t target_rate, qz_base::Instant now);
  // The 200 ms tick: the periodic bitrate feedback, asking for a key frame when one is wanted or
  // the viewer still waits for one and none is in flight.
  void periodic_tick(bool awaiting_key_frame_idle, std::uint64_t target_rate, qz_base::Instant now);

  std::uint64_t epoch() const { return epoch_; }
  Phase phase() const { return phase_; }
  bool recovery_wanted() const { return recovery_wanted_; }
  const std::optional<PendingInputBatch>& pending() const { return pending_; }
  const std::optional<QueuedFeedback>& queued_feedback() const { return feedback_; }
  std::uint64_t last_batch_sequence() const { return last_batch_sequence_; }

 private:
  std::uint64_t epoch_ = 0;
  Phase phase_ = Phase::Pending;
  bool format_known_ = false;
  std::uint64_t last_batch_sequence_ = 0, input_sequence_ = 0;
  std::optional<PendingInputBatch> pending_;
  std::optional<QueuedFeedback> feedback_;
  bool recovery_wanted_ = false;
  RecoverySchedule schedule_;
  std::optional<std::uint64_t> key_frame_offered_;
};

}  // namespace qz_host::linux_persistent::persistent
