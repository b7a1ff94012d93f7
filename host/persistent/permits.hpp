// The session worker's table of participant permits in a capture group. The broker keeps granting
// each participant a short permit (at most 1.5 s) bound to a capture epoch, one input stream and a
// wall-clock deadline; the worker acts on a participant's input, tools and display entry only
// while that permit holds. Input is authorized and dispatched in two steps, each re-checking the
// permit, so a revocation stops input already queued. The revoker shares the revocation state so
// that another task can cut a participant off without holding the gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/worker/frame.hpp"

namespace qz_stream::persistent_worker_permits {

using qz_stream::windows_media_ipc::ParticipantKey;

struct PermitWindow {
  std::uint64_t valid_from_ms = 0;
  std::uint64_t valid_until_ms = 0;
  std::uint64_t deadline_unix_ms = 0;

  bool valid_at(std::uint64_t now_boot_ms, std::uint64_t now_unix_ms) const;
  bool operator==(const PermitWindow&) const = default;
};

// Created live; once dead never revived.
struct PermitToken {
  std::atomic<bool> live{true};
};

struct StreamKey {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;
  bool operator==(const StreamKey&) const = default;
};

struct DisplayedParticipant {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  bool operator==(const DisplayedParticipant&) const = default;
};

struct InputPermit {
  std::shared_ptr<PermitToken> token;
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
};

namespace detail {
struct TokenSlot {
  std::shared_ptr<PermitToken> token;
  std::uint64_t stream = 0;
  std::uint64_t revoked_through = 0;
  bool revoked = false;
};
struct RevocationState {
  std::mutex mutex;
  bool poisoned = false;
  std::uint64_t epoch = 0;
  std::map<std::uint64_t, TokenSlot> tokens;
};
std::shared_ptr<PermitToken> dead_token();
}  // namespace detail

class ParticipantPermitRevoker {
 public:
  bool begin_epoch(std::uint64_t epoch) const;
  bool revoke(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream) const;

 private:
  friend class ParticipantPermitGate;
  ParticipantPermitRevoker(std::shared_ptr<detail::RevocationState> s, std::uint64_t g1, std::uint64_t g2)
      : state_(std::move(s)), machine_(g1), group_(g2) {}
  std::shared_ptr<detail::RevocationState> state_;
  std::uint64_t machine_ = 0, group_ = 0;
};

class ParticipantPermitGate {
 public:
  static constexpr std::size_t kMaxParticipants = 20;

  // "invalid worker group generation" when either word is 0.
  ParticipantPermitGate(std::uint64_t machine_generation, std::uint64_t group_generation);

  bool begin_epoch(std::uint64_t epoch);
  bool register_at(const ParticipantKey& key, std::uint64_t epoch);
  bool install(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream, const PermitWindow& window,
               bool input, std::uint64_t now_boot_ms, std::uint64_t now_unix_ms);
  std::optional<InputPermit> authorize_input(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream,
                                             std::uint64_t seq, std::uint64_t now_boot_ms, std::uint64_t now_unix_ms);
  bool dispatch(InputPermit permit, std::uint64_t now_boot_ms, std::uint64_t now_unix_ms,
                const std::function<void(const InputPermit&)>& action);
  bool participant_live(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t now_boot_ms,
                        std::uint64_t now_unix_ms) const;
  std::vector<StreamKey> expired_current_streams(std::uint64_t now_boot_ms, std::uint64_t now_unix_ms);
  bool revoke(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream);
  std::vector<DisplayedParticipant> display_participants(std::uint64_t now_boot_ms, std::uint64_t now_unix_ms) const;

  ParticipantPermitRevoker revoker() const { return revoker_; }
  std::uint64_t epoch() const { return epoch_; }
  bool failed() const { return failed_; }

 private:
  struct PermitSlot {
    bool installed = false;
    PermitWindow window;
    std::uint64_t stream = 0;
    std::uint64_t revoked_through = 0;
    std::uint64_t generation = 1;
    std::uint64_t authorized_seq = 0;
    std::uint64_t dispatched_seq = 0;
    bool input = false;
  };
  bool ours(const ParticipantKey& key) const {
    return key.machine_generation == machine_ && key.group_generation == group_;
  }
  bool register_checked(const ParticipantKey& key);

  ParticipantPermitRevoker revoker_;
  std::uint64_t machine_ = 0, group_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t highest_registered_ = 0;
  std::map<std::uint64_t, PermitSlot> slots_;
  bool failed_ = false;
};

}  // namespace qz_stream::persistent_worker_permits
