// What a capture group's broker task does for each participant: it accepts joins, withdraws
// participants whose authorization ended, keeps every live participant's worker permit fresh,
// opens and forwards each one's input with the task's own per-stream sequence, and keeps the
// account of which workers must still confirm that a leaving participant is gone. Everything
// runs on the group task; a worker write or an event that fails throws, which ends the task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "host/persistent/capture_ipc.hpp"
#include "host/persistent/input_owners.hpp"
#include "host/tools/bridge.hpp"
#include "host/worker/group.hpp"

namespace qz_stream::linux_session_ipc::group {

using windows_media_ipc::GenerationPair;
using windows_media_ipc::SessionEvent;
using windows_media_ipc::WorkerCommand;

// The attached worker as the participant steps see it.
struct GroupWorker {
  std::uint64_t route = 0;
  std::uint64_t epoch = 0;
  std::uint32_t pid = 0;
  SessionClass kind = SessionClass::User;
  bool ready = false;
  bool configured_keyframe = false;
  WorkerTarget target() const { return {route, epoch, 0, pid}; }
};

// The group task's state that each step reads.
struct GroupNow {
  const GroupWorker* worker = nullptr;  // null: none attached
  bool stopping = false;
  std::uint64_t epoch = 0;
  std::uint64_t route = 0;
  // Attached, ready, past its configured key frame, serving the task's route in its epoch.
  bool worker_current() const {
    return worker && worker->ready && worker->configured_keyframe && worker->route == route && worker->epoch == epoch;
  }
};

class GroupParticipants {
 public:
  using Write = std::function<void(WorkerCommand)>;
  using Emit = std::function<void(SessionEvent)>;
  struct Links {
    Routes routes;
    int root_pid = 0;
    Write write;  // one command to the attached worker
    Emit emit;    // one event to the group, without waiting
  };

  // "invalid owner group input scope" when the input owners refuse the pair.
  GroupParticipants(OwnerLeaseSetView owners, GenerationPair group, Links links);

  // A refused join is silent, but the key's leave still completes: every leave of a key of the
  // group ends in exactly one ParticipantLeft, which the group waits for before its stop.
  void join(const windows_media_ipc::host_command::JoinParticipant& join, const GroupNow& now);
  void leave(const ParticipantKey& key, const GroupNow& now);
  void secure_attention(const windows_media_ipc::host_command::ParticipantSecureAttention& command,
                        const GroupNow& now);
  void feedback(const windows_media_ipc::host_command::ParticipantFeedback& command, const GroupNow& now);
  void enable_input(const windows_media_ipc::host_command::EnableParticipantInput& command, const GroupNow& now);
  void input(const windows_media_ipc::host_command::ParticipantInput& command, const GroupNow& now);
  // The first step of every tick: participants whose lease ended get ParticipantFailed and are
  // withdrawn from the worker.
  void revoke_dead(const GroupNow& now);
  // The last step of a tick with a worker attached and not stopping. Unavailable: the route or
  // the group's authority is gone, and the caller fences the worker.
  enum class Renewal { Renewed, RouteChanged, Unavailable };
  Renewal renew_permits(const GroupNow& now);
  // A session-tool call of a participant. Only a live Team owner with open input, on a current
  // user-session worker of a live route, is served; every other call is answered "session tool
  // authority unavailable". The group answers the participants request itself; any other call
  // that passes is handed back for the worker.
  std::optional<linux_session_tools::ToolCall> tool_call(linux_session_tools::ToolCall call, const GroupNow& now);
  // Whether a worker's reply for `key` may still reach its caller.
  bool tool_reply_allowed(const ParticipantKey& key) const {
    return owners_.participant_tools_allowed(key) && live(key) && input_enabled_.contains(key);
  }
  // The participants request's answer: live Team participants with open input, ascending.
  std::vector<session_tools::Participant> participant_list() const;

  // A worker confirmed stream 0 of `key`, or a superseded worker was reaped: departures that
  // complete now are reported (ParticipantLeft).
  void worker_retired(const ParticipantKey& key, const WorkerTarget& target);
  void worker_reaped(const Superseded& superseded, std::uint64_t reaped_route, std::uint32_t reaped_pid);
  // A newly attached worker was told about every participant.
  void announce_all(const WorkerTarget& target) {
    for (const auto& [key, joined] : participants_) remember_worker(announced_, key, target);
  }
  // A new capture epoch: everyone must enable input again.
  void clear_input() { input_enabled_.clear(); }

  bool live(const ParticipantKey& key) const { return scoped_live(owners_, participants_, key); }
  const Participants& participants() const { return participants_; }
  const TargetSets& announced() const { return announced_; }
  const TargetSets& retiring() const { return retiring_; }
  const std::set<ParticipantKey>& departed() const { return departed_; }
  bool input_enabled(const ParticipantKey& key) const { return input_enabled_.contains(key); }
  bool suspended(const ParticipantKey& key) const { return suspended_.contains(key); }
  persistent_input_owners::PersistentInputOwners& input_owners() { return *input_owners_; }

 private:
  bool ours(const ParticipantKey& key) const {
    return key.machine_generation == group_.first && key.group_generation == group_.second;
  }
  void depart_if_done(const ParticipantKey& key);
  void revoke_at_worker(const ParticipantKey& key, const GroupNow& now, std::uint64_t stream = 0);
  void write_permit(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream, const WorkerPermit& permit,
                    bool control);

  OwnerLeaseSetView owners_;
  GenerationPair group_;
  Links links_;
  std::optional<persistent_input_owners::PersistentInputOwners> input_owners_;
  Participants participants_;
  std::set<ParticipantKey> revoked_, departed_, suspended_, input_enabled_;
  TargetSets announced_, retiring_;
  std::map<ParticipantKey, std::uint64_t> input_streams_, input_sequences_;
};

}  // namespace qz_stream::linux_session_ipc::group
