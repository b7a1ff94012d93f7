/*
 * Turns a route lease and participant authorizations into short permits, tracks which workers a
 * departing participant still waits for, and checks what a worker sends. The permit functions read
 * the authorization first and then the lease, under the routes mutex. A worker target moves from
 * the announced map to the retiring map when its participant leaves, and is dropped once it
 * confirms or is reaped. The stream checks expect Ready first, then one configured keyframe, then
 * frames.
 */
#include "host/worker/group.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "proto/frame_payload.hpp"

namespace qz_stream::linux_session_ipc::group {

namespace {

// A process whose parent exits is given another parent, so a changed parent pid shows that the
// root process is gone.
void require_root(int root_pid) {
  if (::getppid() != root_pid) qz_base::fail("root selector exited");
}

bool in_group(const ParticipantKey& key, std::pair<std::uint64_t, std::uint64_t> group) {
  return key.machine_generation == group.first && key.group_generation == group.second;
}

}  // namespace

std::uint64_t route_number(const Routes& routes) {
  std::lock_guard lock(*routes.mutex);
  return routes.state->route;
}

std::optional<LiveGroup> group_root_live(const Routes& routes, int root_pid, const OwnerLeaseSetView& owners) {
  require_root(root_pid);
  const std::optional<ParticipantRemaining> authority = owners.remaining();
  if (!authority) return std::nullopt;
  if (authority->remaining <= std::chrono::nanoseconds::zero()) qz_base::fail("owner group authority ended");
  const std::uint64_t now_unix = unix_ms();
  // The sign is tested before the cast, since a negative expiry would become a huge unsigned
  // number and pass as far in the future.
  if (authority->expires_at_ms < 0 || static_cast<std::uint64_t>(authority->expires_at_ms) <= now_unix) {
    qz_base::fail("owner group authority ended");
  }
  std::lock_guard lock(*routes.mutex);
  // Read after the lock is taken, so that a wait for the mutex cannot leave the lease judged by an
  // old time.
  const std::uint64_t now = boot_ms();
  if (routes.state->closed) qz_base::fail("root selector unavailable");
  try {
    return LiveGroup{routes.state->live(now), *authority};
  } catch (const qz_base::Error&) {
    // A lease that is not live is an ordinary state here and gives none, while a closed route
    // state above is an error. Exceptions of other types still pass through.
    return std::nullopt;
  }
}

std::optional<WorkerPermit> group_permit(const Routes& routes, int root_pid, const OwnerLeaseSetView& owners,
                                         std::uint64_t route) {
  // Read before the checks, so the time they take is not added to the start of the window.
  const std::uint64_t now = boot_ms();
  const std::optional<LiveGroup> live = group_root_live(routes, root_pid, owners);
  if (!live || live->route.route != route) return std::nullopt;
  return permit_deadline(now, live->route.deadline_ms, live->authority.remaining,
                         static_cast<std::uint64_t>(live->authority.expires_at_ms));
}

// Unlike the group's check, a missing or expired authorization gives none instead of an error, so
// one participant's end does not fail the caller. A changed parent process still throws.
std::optional<WorkerPermit> participant_permit(const Routes& routes, int root_pid, const OwnerLeaseSetView& owners,
                                               const ParticipantKey& key, std::uint64_t route) {
  require_root(root_pid);
  const std::optional<ParticipantRemaining> mine = owners.participant_remaining(key);
  if (!mine || mine->key != key || mine->remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const std::uint64_t now_unix = unix_ms();
  if (mine->expires_at_ms < 0 || static_cast<std::uint64_t>(mine->expires_at_ms) <= now_unix) return std::nullopt;
  const std::uint64_t now = boot_ms();
  std::optional<LiveRoute> lease;
  {
    std::lock_guard lock(*routes.mutex);
    lease = routes.state->available(now);
  }
  if (!lease || lease->route != route) return std::nullopt;
  // The shorter limit wins: 800 ms of authorization gives a window of 500 ms, 300 ms gives 300.
  // The lease deadline and the wall-clock expiry are passed on separately.
  const std::chrono::nanoseconds window = std::min<std::chrono::nanoseconds>(mine->remaining, kParticipantPermitCap);
  return permit_deadline(now, lease->deadline_ms, window, static_cast<std::uint64_t>(mine->expires_at_ms));
}

bool scoped_live(const OwnerLeaseSetView& owners, const Participants& participants, const ParticipantKey& key) {
  auto it = participants.find(key);
  return it != participants.end() && owners.matches_binding(key, it->second.session_id, it->second.binding);
}

bool queue_left(TargetSets& announced, TargetSets& retiring, const ParticipantKey& key) {
  auto it = announced.find(key);
  if (it == announced.end()) return true;
  // The set is moved out before the erase, which destroys the map entry that holds it.
  std::set<WorkerTarget> targets = std::move(it->second);
  announced.erase(it);
  if (targets.empty()) return true;
  retiring[key] = std::move(targets);
  return false;
}

// With workers A and B awaited, A's confirmation returns false and B's returns true; a repeat of B
// returns false because the key is gone. The target also leaves the announced map, so a
// participant still present will not wait for it when it leaves later.
bool retire_target(TargetSets& announced, TargetSets& retiring, const ParticipantKey& key,
                   const WorkerTarget& target) {
  if (auto it = announced.find(key); it != announced.end()) {
    it->second.erase(target);
    if (it->second.empty()) announced.erase(it);
  }
  auto it = retiring.find(key);
  if (it == retiring.end() || it->second.erase(target) == 0) return false;
  if (!it->second.empty()) return false;
  retiring.erase(it);
  return true;
}

void remember_worker(TargetSets& announced, const ParticipantKey& key, const WorkerTarget& target) {
  announced[key].insert(target);
}

// If superseded maps (3, 700) to 4, a reap of pid 700 at route 4 retires targets with route 3 and
// pid 700. A target with route 5 and the same pid stays unless it has an entry of its own that
// names route 4.
std::vector<ParticipantKey> retire_reaped_targets(TargetSets& announced, TargetSets& retiring,
                                                  const Superseded& superseded, std::uint64_t reaped_route,
                                                  std::uint32_t reaped_pid) {
  if (superseded.empty()) return {};
  std::vector<std::pair<ParticipantKey, WorkerTarget>> hits;
  // Only a worker whose reap was expected at this route retires: a pid reused by a later
  // worker of another route must not count as the reap of the one a participant knew.
  auto collect = [&](const TargetSets& sets) {
    for (const auto& [key, targets] : sets) {
      for (const WorkerTarget& target : targets) {
        if (target.pid != reaped_pid) continue;
        auto it = superseded.find({target.route, reaped_pid});
        if (it != superseded.end() && it->second == reaped_route) hits.emplace_back(key, target);
      }
    }
  };
  // Hits are gathered from both maps before anything is retired, because retire_target erases from
  // the very sets the loops walk.
  collect(announced);
  collect(retiring);
  // The same pair can stand in both maps, and one retire_target call clears it from both. Sorting
  // brings such duplicates together for unique and also puts the returned keys in ascending order.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  std::vector<ParticipantKey> done;
  for (const auto& [key, target] : hits) {
    if (retire_target(announced, retiring, key, target)) done.push_back(key);
  }
  return done;
}

bool retire_local_company_keys(OwnerLeaseSetView& owners, const Participants& participants,
                               std::span<const ParticipantKey> keys, std::pair<std::uint64_t, std::uint64_t> group) {
  if (keys.empty() || keys.size() > kMaxGroupParticipants) return false;
  // A repeated key makes the set smaller than the list, and the whole request is refused.
  std::set<ParticipantKey> distinct(keys.begin(), keys.end());
  if (distinct.size() != keys.size()) return false;
  for (const ParticipantKey& key : keys) {
    if (!in_group(key, group) || !scoped_live(owners, participants, key)) return false;
    const std::uint8_t purpose = owners.participant_ui_purpose(key);
    if (purpose != persistent_authorization::kPurposeOwner && purpose != persistent_authorization::kPurposeControl) {
      return false;
    }
  }
  // Removal starts only after every key has passed, so a refusal at the last key leaves the
  // earlier ones in place.
  for (const ParticipantKey& key : keys) (void)owners.remove(key);
  return true;
}

void check_ready_event(const windows_media_ipc::Ready& ready, std::uint64_t epoch, std::uint64_t worker_route,
                       bool stopping) {
  if (ready.epoch != epoch || ready.session != 0 || ready.route != worker_route ||
      !windows_media_ipc::valid_geometry(ready.geometry) || stopping) {
    qz_base::fail("invalid worker event");
  }
}

// The wire value is the session class plus one, so class 0 must arrive as 1. A second Ready is
// refused, and the stream is written only after all checks pass.
void accept_ready(WorkerStream& stream, const windows_media_ipc::Ready& ready, SessionClass kind,
                  const windows_media_ipc::WorkerConfig* profile) {
  if (ready.session_kind != static_cast<std::uint8_t>(kind) + 1 || stream.ready) {
    qz_base::fail("invalid worker desktop readiness");
  }
  if (!profile) qz_base::fail("group profile missing at Ready");
  if (ready.codec != profile->codec || ready.chroma != profile->chroma) {
    qz_base::fail("Linux group worker changed requested codec or chroma");
  }
  stream.ready = true;
  stream.codec = ready.codec;
  stream.chroma = ready.chroma;
  stream.geometry = ready.geometry;
}

void accept_media(WorkerStream& stream, const windows_media_ipc::MediaPacket& packet) {
  namespace wmi = windows_media_ipc;
  std::uint64_t frame_id = 0;
  bool configured = false;
  // Cursor packets carry no frame id into this account and may come before the configured
  // keyframe.
  if (std::holds_alternative<wmi::CursorPacket>(packet)) return;
  if (const auto* frame = std::get_if<wmi::VideoFrame>(&packet)) {
    if (!stream.configured_keyframe) qz_base::fail("worker media before configured keyframe");
    frame_id = frame->frame_id;
  } else {
    const auto& key = std::get<wmi::ConfiguredKeyframe>(packet);
    // Requiring a codec here means Ready was accepted, and it makes the dereference of
    // stream.codec below valid.
    if (stream.configured_keyframe || !stream.codec || key.geometry != stream.geometry) {
      qz_base::fail("invalid initial worker geometry");
    }
    const auto parsed = qz_proto::frame_payload::parse(key.payload);
    if (!parsed) qz_base::fail("invalid configured worker frame");
    if (!parsed->config) qz_base::fail("configured worker frame missing codec");
    if (!parsed->keyframe || parsed->config->codec != *stream.codec || parsed->config->chroma != stream.chroma) {
      qz_base::fail("invalid configured worker keyframe");
    }
    frame_id = key.frame_id;
    configured = true;
  }
  // The last id starts at 0, so a first frame with id 0 is refused. Gaps are fine: after 7, 12
  // passes and 7 does not.
  if (frame_id <= stream.last_frame_id) qz_base::fail("nonmonotonic worker frame");
  stream.last_frame_id = frame_id;
  // Set only after the id check, so a rejected keyframe does not open the stream to plain frames.
  if (configured) stream.configured_keyframe = true;
}

}  // namespace qz_stream::linux_session_ipc::group
