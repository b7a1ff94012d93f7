/*
 * Tracks who belongs to one owner group and turns host commands into worker messages through
 * links_.write and session events through links_.emit. A key enters at join, gets input through
 * enable_input, and leaves through leave, or through revoke_dead when its binding stops matching.
 * Its ParticipantLeft may have to wait until worker_retired or worker_reaped settles the workers
 * that were told about it. Permissions are not cached: methods that hand out permits look up the
 * route, the group root and the participant permit again each time. Epoch and route comparisons
 * against GroupNow drop commands meant for an earlier worker.
 */
#include "host/worker/participants.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_stream::linux_session_ipc::group {

namespace wmi = windows_media_ipc;
namespace cmd = windows_media_ipc::host_command;
namespace ev = windows_media_ipc::session_event;
using persistent_input_owners::InputOwnerStatus;

// The input scope is built from both halves of the group pair. The null check here is what lets
// the other methods dereference input_owners_ without testing it.
GroupParticipants::GroupParticipants(OwnerLeaseSetView owners, GenerationPair group, Links links)
    : owners_(std::move(owners)),
      group_(group),
      links_(std::move(links)),
      input_owners_(persistent_input_owners::PersistentInputOwners::create(group.first, group.second)) {
  if (!input_owners_) qz_base::fail("invalid owner group input scope");
}

void GroupParticipants::write_permit(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream,
                                     const WorkerPermit& permit, bool control) {
  links_.write(wmi::ParticipantPermit{key, epoch, stream, {permit.from_ms, permit.until_ms, permit.deadline_unix_ms},
                                      control});
}

// Without a worker there is nobody to tell, so nothing is written. The message carries the
// worker's own epoch rather than now.epoch, because the two can differ; enable_input tests for
// exactly that.
void GroupParticipants::revoke_at_worker(const ParticipantKey& key, const GroupNow& now, std::uint64_t stream) {
  if (now.worker) links_.write(wmi::RevokeParticipant{key, now.worker->epoch, stream});
}

// Announces the departure only if queue_left reports that no worker still has to confirm it.
// Otherwise the key stays with the retiring bookkeeping, and worker_retired or worker_reaped emits
// the event later.
void GroupParticipants::depart_if_done(const ParticipantKey& key) {
  if (queue_left(announced_, retiring_, key)) {
    departed_.insert(key);
    links_.emit(ev::ParticipantLeft{key});
  }
}

// A refused join returns silently with no event; the leave that follows for that key is then
// completed by the last branch of leave. The tests run before any state changes, and
// register_participant comes last because it is the first step with an effect.
void GroupParticipants::join(const cmd::JoinParticipant& join, const GroupNow& now) {
  const ParticipantKey& key = join.key;
  if (now.stopping || !ours(key) || participants_.size() >= kMaxGroupParticipants) return;
  // Nothing in these methods takes a key out of departed_, so a key that has left cannot join
  // again.
  if (participants_.contains(key) || departed_.contains(key) || retiring_.contains(key)) return;
  if (!owners_.matches_binding(key, join.session_id, join.binding)) return;
  if (input_owners_->register_participant(key) != InputOwnerStatus::Accepted) return;
  participants_[key] = JoinedParticipant{join.session_id, join.binding};
  if (now.worker) {
    const std::uint8_t purpose = owners_.participant_ui_purpose(key);
    if (purpose != persistent_authorization::kPurposeNone) {
      links_.write(wmi::RegisterParticipant{key, now.worker->epoch, purpose});
    }
    // The target is remembered even when the purpose was kPurposeNone and no RegisterParticipant
    // was written, so the later departure accounts for this worker too.
    remember_worker(announced_, key, now.worker->target());
  }
  links_.emit(ev::ParticipantJoined{key});
}

// Three cases: a current member is cleaned up and revoked at the worker, a member already dropped
// by revoke_dead only needs its departure finished, and an unknown key departs at once. The first
// test makes a repeated leave harmless, so ParticipantLeft is not emitted twice.
void GroupParticipants::leave(const ParticipantKey& key, const GroupNow& now) {
  if (!ours(key) || departed_.contains(key) || retiring_.contains(key)) return;
  if (participants_.erase(key) != 0) {
    suspended_.erase(key);
    input_enabled_.erase(key);
    // Unlike in revoke_dead, a failed removal is an error here, since the group would otherwise
    // report a departure while input state for the key remained.
    if (!std::holds_alternative<persistent_input_owners::Releases>(input_owners_->remove(key))) {
      qz_base::fail("participant cleanup failed");
    }
    input_streams_.erase(key);
    input_sequences_.erase(key);
    revoke_at_worker(key, now);
    depart_if_done(key);
  } else if (revoked_.erase(key) != 0) {
    depart_if_done(key);
  } else {
    // A key the group never took: its join was refused, or came after its authorization had
    // already ended (the participant left while the join was still queued). No worker knows
    // it, so its departure is complete now; the group holds the capture until it hears it.
    departed_.insert(key);
    links_.emit(ev::ParticipantLeft{key});
  }
}

void GroupParticipants::secure_attention(const cmd::ParticipantSecureAttention& command, const GroupNow& now) {
  // Linux workers offer no secure attention sequence: a participant that asks loses its input.
  if (command.epoch != now.epoch || !live(command.key)) return;
  // The insert doubles as a once-only guard: a second request finds the key already suspended and
  // emits no further ParticipantFailed. The key remains a member, but enable_input, renew_permits
  // and tool_call pass it over until leave or revoke_dead clears the suspension.
  if (!suspended_.insert(command.key).second) return;
  input_enabled_.erase(command.key);
  revoke_at_worker(command.key, now);
  links_.emit(ev::ParticipantFailed{command.key});
}

void GroupParticipants::feedback(const cmd::ParticipantFeedback& command, const GroupNow& now) {
  if (!live(command.key) || command.epoch != now.epoch || now.stopping || !now.worker) return;
  const auto group = group_root_live(links_.routes, links_.root_pid, owners_);
  // The route seen by the caller, the worker's route and the live group root's route must all
  // agree, so feedback for one session never tunes the encoder of another.
  if (!group || now.route != now.worker->route || now.route != group->route.route) return;
  links_.write(wmi::Feedback{now.epoch, command.target_bitrate, static_cast<std::uint8_t>(command.keyframe_request)});
}

// Enabling again is allowed: an existing stream keeps its number and sequence, and only the permit
// is written anew. The first time, stream 1 is opened with its sequence at 0.
void GroupParticipants::enable_input(const cmd::EnableParticipantInput& command, const GroupNow& now) {
  const ParticipantKey& key = command.key;
  // The command carries the viewer's sequence instead of a flag; 0 never enables.
  if (!live(key) || suspended_.contains(key) || command.sequence == 0 || command.epoch != now.epoch) return;
  if (now.stopping || !now.worker_current() || now.worker->epoch != command.epoch) return;
  const auto group = group_root_live(links_.routes, links_.root_pid, owners_);
  if (!group || group->route.route != now.route || group->route.pid != now.worker->pid) return;
  const auto permit = participant_permit(links_.routes, links_.root_pid, owners_, key, now.route);
  if (!permit) return;
  if (input_owners_->presented(key, command.epoch, true) != InputOwnerStatus::Accepted) return;
  std::uint64_t stream = 1;
  if (auto it = input_streams_.find(key); it != input_streams_.end()) {
    stream = it->second;
  } else {
    if (!std::holds_alternative<persistent_input_owners::Releases>(input_owners_->open_stream(key, 1))) return;
    input_streams_[key] = 1;
    input_sequences_[key] = 0;
  }
  // Set only after the stream and sequence entries exist, so an enabled key has both; input and
  // tool_call rely on this pairing.
  input_enabled_.insert(key);
  write_permit(key, now.epoch, stream, *permit, true);
}

void GroupParticipants::input(const cmd::ParticipantInput& command, const GroupNow& now) {
  const ParticipantKey& key = command.key;
  if (!live(key) || command.epoch != now.epoch || !input_enabled_.contains(key) || now.stopping) return;
  // Items that arrive before the worker is ready and has its configured keyframe are dropped, not
  // queued.
  if (!now.worker || !now.worker->ready || !now.worker->configured_keyframe || now.worker->route != now.route) return;
  const auto group = group_root_live(links_.routes, links_.root_pid, owners_);
  if (!group || group->route.route != now.route) return;
  const auto permit = participant_permit(links_.routes, links_.root_pid, owners_, key, now.route);
  if (!permit) return;
  auto current = input_streams_.find(key);
  // Stream numbers only move forward. With stream 2 current, an item for 1 is dropped, one for 2
  // continues, and one for 3 opens a new stream.
  if (current != input_streams_.end() && command.stream < current->second) return;
  if (current == input_streams_.end() || command.stream > current->second) {
    if (!std::holds_alternative<persistent_input_owners::Releases>(input_owners_->open_stream(key, command.stream))) {
      return;
    }
    // The old stream is revoked only after the new one opened; a refused open returns above with
    // both maps unchanged.
    if (current != input_streams_.end()) links_.write(wmi::RevokeParticipant{key, now.epoch, current->second});
    input_streams_[key] = command.stream;
    input_sequences_[key] = 0;
  }
  // Every forwarded item renews the participant's permit first.
  write_permit(key, now.epoch, command.stream, *permit, true);
  // The worker's own input owners decide what is injected; a refusal here only drops the item.
  if (!std::holds_alternative<std::optional<wmi::InputEvent>>(
          input_owners_->apply(key, command.stream, command.epoch, command.sequence, command.event))) {
    return;
  }
  auto sequence = input_sequences_.find(key);
  if (sequence == input_sequences_.end()) qz_base::fail("worker sequence missing");
  // Tested before the increment, because wrapping to 0 would break the rising order.
  if (sequence->second == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("worker input sequence exhausted");
  // The worker gets the group's own numbering, not the viewer's. Refused items return before this
  // point and use no number, so if the first and third of three items are accepted they go out as
  // 1 and 2.
  ++sequence->second;
  links_.write(wmi::ParticipantInput{key, now.epoch, command.stream, sequence->second, command.event});
}

void GroupParticipants::revoke_dead(const GroupNow& now) {
  (void)owners_.prune_dead();
  // Collected first, because erasing from participants_ inside the loop over it would invalidate
  // the iterator.
  std::vector<ParticipantKey> dead;
  for (const auto& [key, joined] : participants_) {
    if (!owners_.matches_binding(key, joined.session_id, joined.binding)) dead.push_back(key);
  }
  for (const ParticipantKey& key : dead) {
    participants_.erase(key);
    input_enabled_.erase(key);
    (void)input_owners_->remove(key);
    links_.emit(ev::ParticipantFailed{key});
    // Remembering the key here lets the later leave take its second branch and finish the
    // departure instead of treating the key as unknown.
    revoked_.insert(key);
  }
  for (const ParticipantKey& key : dead) {
    suspended_.erase(key);
    input_streams_.erase(key);
    input_sequences_.erase(key);
    revoke_at_worker(key, now);
  }
}

// The route is compared before the group root is looked up, so a switch is reported as
// RouteChanged and not as Unavailable. The group permit is written first, then one per
// participant.
GroupParticipants::Renewal GroupParticipants::renew_permits(const GroupNow& now) {
  if (route_number(links_.routes) != now.route) return Renewal::RouteChanged;
  const auto group = group_root_live(links_.routes, links_.root_pid, owners_);
  if (!group || group->route.route != now.route) return Renewal::Unavailable;
  const auto permit = group_permit(links_.routes, links_.root_pid, owners_, now.route);
  if (!permit) return Renewal::Unavailable;
  const std::uint64_t worker_epoch = now.worker ? now.worker->epoch : now.epoch;
  links_.write(wmi::Permit{worker_epoch, {permit->from_ms, permit->until_ms, permit->deadline_unix_ms}, false});
  for (const auto& [key, joined] : participants_) {
    if (suspended_.contains(key) || !live(key)) continue;
    auto stream = input_streams_.find(key);
    const auto mine = participant_permit(links_.routes, links_.root_pid, owners_, key, now.route);
    if (!mine) {
      // Losing one participant's permit revokes only that participant; the others are still
      // renewed and the result stays Renewed.
      links_.write(wmi::RevokeParticipant{key, worker_epoch, 0});
      continue;
    }
    const bool control = input_enabled_.contains(key) && stream != input_streams_.end();
    // A participant with no stream yet is renewed under stream 1, the number enable_input would
    // open, and with control false.
    write_permit(key, worker_epoch, stream != input_streams_.end() ? stream->second : 1, *mine, control);
  }
  return Renewal::Renewed;
}

// Returns the call only when the caller still has to carry it out. An empty result means the reply
// was already sent here, either the refusal or the participant list, so it must not be answered
// again.
std::optional<linux_session_tools::ToolCall> GroupParticipants::tool_call(linux_session_tools::ToolCall call,
                                                                          const GroupNow& now) {
  namespace lst = linux_session_tools;
  const ParticipantKey key = call.participant;
  auto authorized = [&] {
    if (!call.scope || !(*call.scope)() || call.reply.is_closed()) return false;
    if (!live(key) || !owners_.participant_tools_allowed(key) || suspended_.contains(key)) return false;
    if (!input_enabled_.contains(key) || !input_streams_.contains(key)) return false;
    if (route_number(links_.routes) != now.route) return false;
    const auto group = group_root_live(links_.routes, links_.root_pid, owners_);
    // Both the route and, below, the worker must be of class User; tools are refused in any other
    // kind of session.
    if (!group || group->route.route != now.route || group->route.kind != SessionClass::User) return false;
    if (!participant_permit(links_.routes, links_.root_pid, owners_, key, now.route)) return false;
    return now.worker_current() && now.worker->kind == SessionClass::User;
  };
  if (!authorized()) {
    if (call.request.is<session_tools::action::WhiteboardV2>()) {
      lst::whiteboard_diagnostic("stage=broker_reject allowed=false");
    }
    (void)call.reply.send(lst::Outcome(qz_base::Error("session tool authority unavailable")));
    return std::nullopt;
  }
  if (call.request.is<session_tools::action::Participants>()) {
    (void)call.reply.send(lst::Outcome(session_tools::Reply::participants(participant_list())));
    return std::nullopt;
  }
  return call;
}

// Lists only participants that currently hold input. For example, an owner with
// participant_generation 7 appears as "Owner participant 7" with the role "owner_controller";
// purposes other than owner and control are left out.
std::vector<session_tools::Participant> GroupParticipants::participant_list() const {
  std::vector<session_tools::Participant> out;
  for (const auto& [key, joined] : participants_) {
    if (!live(key) || suspended_.contains(key) || !input_enabled_.contains(key)) continue;
    const std::uint8_t purpose = owners_.participant_ui_purpose(key);
    if (purpose == persistent_authorization::kPurposeOwner) {
      out.push_back({fmt::format("{} participant {}", "Owner", key.participant_generation), "owner_controller"});
    } else if (purpose == persistent_authorization::kPurposeControl) {
      out.push_back({fmt::format("{} participant {}", "Control", key.participant_generation), "control"});
    }
  }
  return out;
}

void GroupParticipants::worker_retired(const ParticipantKey& key, const WorkerTarget& target) {
  // retire_target must run first because it updates the bookkeeping; the insert then ensures that
  // a key already departed produces no second event.
  if (retire_target(announced_, retiring_, key, target) && departed_.insert(key).second) {
    links_.emit(ev::ParticipantLeft{key});
  }
}

void GroupParticipants::worker_reaped(const Superseded& superseded, std::uint64_t reaped_route,
                                      std::uint32_t reaped_pid) {
  // One reaped worker can settle several keys at once, and each is announced only if it was not
  // yet in departed_.
  for (const ParticipantKey& key : retire_reaped_targets(announced_, retiring_, superseded, reaped_route, reaped_pid)) {
    if (departed_.insert(key).second) links_.emit(ev::ParticipantLeft{key});
  }
}

}  // namespace qz_stream::linux_session_ipc::group
