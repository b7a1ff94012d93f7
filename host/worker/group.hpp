// The checks and the departure bookkeeping of a capture group's broker task: one worker shared by
// several viewers of one desktop. Every step of the task re-asks here whether the root supervisor
// still leases the group's route and whether the group, or one participant, is still authorized,
// and derives from both how long the worker may trust the group's (or the participant's) input.
// A participant is gone only once every worker that was told about it confirmed its retirement,
// or was reaped; the maps here keep that account.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/persistent/lease_set.hpp"
#include "host/worker/frame.hpp"
#include "host/worker/route.hpp"

namespace qz_stream::linux_session_ipc::group {

using persistent_authorization::OwnerLeaseSetView;
using persistent_authorization::ParticipantRemaining;
using windows_media_ipc::ParticipantKey;

// A participant's window is at most this long, half the group's.
inline constexpr auto kParticipantPermitCap = std::chrono::milliseconds(500);
inline constexpr std::size_t kMaxGroupParticipants = 20;

// The broker's route state, shared with its root reader.
struct Routes {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<RouteState> state;
};

// The live route together with the group's longest-lived participant authorization.
struct LiveGroup {
  LiveRoute route;
  ParticipantRemaining authority;
};

// What a participant gave when it joined: its session id and its connection's channel binding.
struct JoinedParticipant {
  std::string session_id;
  std::array<std::uint8_t, 32> binding{};
};
using Participants = std::map<ParticipantKey, JoinedParticipant>;

// One worker as a participant saw it. The third word is always 0.
struct WorkerTarget {
  std::uint64_t route = 0;
  std::uint64_t epoch = 0;
  std::uint64_t reserved = 0;
  std::uint32_t pid = 0;
  auto operator<=>(const WorkerTarget&) const = default;
};
using TargetSets = std::map<ParticipantKey, std::set<WorkerTarget>>;
// Workers of earlier routes: (route, pid) -> the route at which their reap was reported or expected.
using Superseded = std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t>;

// The route the supervisor names now.
std::uint64_t route_number(const Routes& routes);

// None when no participant is live or the route is not live; errors "root selector exited",
// "owner group authority ended", "root selector unavailable" and the clocks' errors.
std::optional<LiveGroup> group_root_live(const Routes& routes, int root_pid, const OwnerLeaseSetView& owners);
// The group's permit window for `route` (at most 1000 ms, never past the route lease or the
// longest participant authorization), or none; errors as group_root_live and permit_deadline.
std::optional<WorkerPermit> group_permit(const Routes& routes, int root_pid, const OwnerLeaseSetView& owners,
                                         std::uint64_t route);
// One participant's permit window for `route` (at most 500 ms), or none.
std::optional<WorkerPermit> participant_permit(const Routes& routes, int root_pid, const OwnerLeaseSetView& owners,
                                               const ParticipantKey& key, std::uint64_t route);
// The key joined and its authorization still matches what it joined with.
bool scoped_live(const OwnerLeaseSetView& owners, const Participants& participants, const ParticipantKey& key);

// The key's departure waits for nothing (true), or its announced workers now await retirement.
bool queue_left(TargetSets& announced, TargetSets& retiring, const ParticipantKey& key);
// One worker confirmed the key's retirement; true when that was the last one it waited for.
bool retire_target(TargetSets& announced, TargetSets& retiring, const ParticipantKey& key,
                   const WorkerTarget& target);
void remember_worker(TargetSets& announced, const ParticipantKey& key, const WorkerTarget& target);
// A superseded worker was reaped: every participant it knew counts it as retired. Returns the
// keys whose departure is now complete, ascending.
std::vector<ParticipantKey> retire_reaped_targets(TargetSets& announced, TargetSets& retiring,
                                                  const Superseded& superseded, std::uint64_t reaped_route,
                                                  std::uint32_t reaped_pid);
// The local user stops Team participants: 1 to 20 distinct live keys of the group, each an owner
// or a control participant (never an attended one). All or nothing; true when they were removed.
bool retire_local_company_keys(OwnerLeaseSetView& owners, const Participants& participants,
                               std::span<const ParticipantKey> keys, std::pair<std::uint64_t, std::uint64_t> group);

// What a group's worker promised in its Ready and how far its video got. Every check that fails
// here ends the group task: a worker that breaks its own stream cannot be trusted with the next
// frame either.
struct WorkerStream {
  bool ready = false;
  std::optional<std::uint8_t> codec;  // none before Ready
  std::uint8_t chroma = 0;
  windows_media_ipc::CaptureGeometry geometry;
  bool configured_keyframe = false;
  std::uint64_t last_frame_id = 0;
};

// The Ready event itself: of the task's epoch, session 0, the worker's route, a valid geometry,
// and not while stopping; else "invalid worker event".
void check_ready_event(const windows_media_ipc::Ready& ready, std::uint64_t epoch, std::uint64_t worker_route,
                       bool stopping);
// The worker of `kind` becomes ready in the format of `profile` (null: none stored yet). Errors
// "invalid worker desktop readiness", "group profile missing at Ready", "Linux group worker
// changed requested codec or chroma".
void accept_ready(WorkerStream& stream, const windows_media_ipc::Ready& ready, SessionClass kind,
                  const windows_media_ipc::WorkerConfig* profile);
// One media packet of the current epoch from a ready worker: a frame only after the configured
// key frame, which comes once, in the promised format; frame ids only grow.
void accept_media(WorkerStream& stream, const windows_media_ipc::MediaPacket& packet);

}  // namespace qz_stream::linux_session_ipc::group
