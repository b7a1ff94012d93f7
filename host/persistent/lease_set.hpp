// The table of live authorizations behind one capture group: every participant joins on a Team
// lease (owner or non-owner control) or an attended support admission, and every part of the
// group asks here, each time it matters, whether that authorization still holds and for what.
// The set hands out participant keys, refuses a session or channel binding it has seen before,
// keeps the group inside the workspace and host of its first participant, and closes for good
// once its last participant is gone.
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
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/managed/lease.hpp"
#include "host/support/attended_view.hpp"
#include "host/worker/frame.hpp"

namespace qz_stream::persistent_authorization {

using qz_stream::windows_media_ipc::ParticipantKey;

struct ParticipantLeaseProof {
  std::string session_id;
  std::string workspace_id;
  std::string host_id;
  std::string channel_binding;  // 64 lowercase hex digits
  std::optional<std::string> user_id;
  bool clipboard = false;
  std::uint8_t kind = 0;  // 0 Team owner, 1 Team control, 2 attended
  std::chrono::nanoseconds remaining{};
  std::int64_t expires_at_ms = 0;
};

// How a participant's authorization is re-checked. Copies share the lease handles inside.
class ParticipantLeaseView {
 public:
  struct TeamOwner {
    managed_session::ManagedLeaseView lease;
  };
  struct TeamControl {
    managed_session::ManagedLeaseView lease;
  };
  struct Attended {
    support_session::AuthenticatedSupportView view;
  };

  static ParticipantLeaseView team_owner(managed_session::ManagedLeaseView lease) { return {TeamOwner{std::move(lease)}}; }
  static ParticipantLeaseView attended(support_session::AuthenticatedSupportView view) { return {Attended{std::move(view)}}; }
  // A non-owner control view; throws unless the lease proves live as exactly that.
  static ParticipantLeaseView managed_control(managed_session::ManagedLeaseView lease);

  // Throws the lease's error, or "owner control lease required" / "non-owner managed control
  // lease required" when the lease is not of the view's kind.
  ParticipantLeaseProof live_proof() const;
  bool control_matches(std::string_view session_id, std::span<const std::uint8_t, 32> binding) const;
  bool is_live_team_owner() const;

 private:
  using Variant = std::variant<TeamOwner, TeamControl, Attended>;
  ParticipantLeaseView(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

struct ParticipantAccess {
  bool input = false;
  bool clipboard = false;
};

struct ParticipantRemaining {
  ParticipantKey key;
  std::chrono::nanoseconds remaining{};
  std::int64_t expires_at_ms = 0;
};

// Purpose bytes of participant_ui_purpose.
inline constexpr std::uint8_t kPurposeNone = 0, kPurposeOwner = 1, kPurposeAttended = 2, kPurposeControl = 3;

class OwnerLeaseSetView {
 public:
  static constexpr std::size_t kMaxParticipants = 20;

  // Throws "invalid owner group generation" for a zero word and "owner group generation reused"
  // for a pair this process used before.
  static OwnerLeaseSetView new_empty(std::uint64_t machine_generation, std::uint64_t group_generation);

  std::pair<std::uint64_t, std::uint64_t> generations() const;
  // The new participant's key, or throws the view's error or one of the set's refusals.
  ParticipantKey join(const ParticipantLeaseView& view);
  bool remove(const ParticipantKey& key);
  std::vector<ParticipantKey> prune_dead();
  void close();
  bool is_closed() const;

  bool matches_binding(const ParticipantKey& key, std::string_view session_id,
                       std::span<const std::uint8_t, 32> binding) const;
  std::optional<ParticipantAccess> participant_access(const ParticipantKey& key, bool input, bool clipboard) const;
  std::optional<ParticipantRemaining> participant_remaining(const ParticipantKey& key) const;
  std::uint8_t participant_ui_purpose(const ParticipantKey& key) const;
  bool participant_tools_allowed(const ParticipantKey& key) const;
  // The longest-lived live participant; prunes the dead ones first (the handle is shared, so
  // this changes the set every clone sees).
  std::optional<ParticipantRemaining> remaining() const;

 private:
  struct Entry {
    std::string session_id;
    ParticipantLeaseView view;
  };
  struct State {
    std::mutex mutex;
    bool poisoned = false;  // a failure escaped while the lock was held
    std::optional<std::string> scope_workspace, scope_host;
    std::set<std::string> seen_sessions, seen_bindings;
    std::uint64_t machine_generation = 0, group_generation = 0;
    std::uint64_t next_participant = 0;
    std::map<std::uint64_t, Entry> participants;
    bool closed = false;
  };

  explicit OwnerLeaseSetView(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The live entry of a query's key under the held lock, or null (poisoned, closed, foreign or
  // unknown key).
  const Entry* entry_locked(const ParticipantKey& key) const;
  // The live entry's proof for a query, or none (no entry, or a failing proof).
  std::optional<ParticipantLeaseProof> live_entry_proof(const ParticipantKey& key) const;
  static std::vector<ParticipantKey> prune_locked(State& s);

  std::shared_ptr<State> state_;
};

}  // namespace qz_stream::persistent_authorization
