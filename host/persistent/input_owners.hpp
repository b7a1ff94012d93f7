// Which participant of a capture group holds which keys and buttons on the shared desktop. A key
// or button stays down while at least one participant holds it, is released when the last holder
// lets go, and is released for good when a participant's stream or epoch ends. The worker's group
// input thread injects what the table lets through; the table itself injects nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "host/worker/frame.hpp"

namespace qz_stream::persistent_input_owners {

using qz_stream::windows_media_ipc::InputEvent;
using qz_stream::windows_media_ipc::ParticipantKey;

enum class InputOwnerStatus : std::uint8_t {
  WrongGroup,
  AlreadyRegistered,
  StaleParticipant,
  Full,
  UnknownParticipant,
  StaleEpoch,
  StaleStream,
  NotPresented,
  StaleSequence,
  RejectedInput,
  Accepted,
};

// Releases to inject, keys first (ascending usage), then buttons (ascending number).
using Releases = std::vector<InputEvent>;
template <class T>
using Outcome = std::variant<T, InputOwnerStatus>;

class PersistentInputOwners {
 public:
  static constexpr std::size_t kMaxOwners = 20;

  // None when either word is 0.
  static std::optional<PersistentInputOwners> create(std::uint64_t machine_generation,
                                                     std::uint64_t group_generation);

  InputOwnerStatus register_participant(const ParticipantKey& key);
  Outcome<Releases> remove(const ParticipantKey& key);
  // The releases and the previous epoch.
  Outcome<std::pair<Releases, std::uint64_t>> begin_epoch(std::uint64_t epoch);
  InputOwnerStatus presented(const ParticipantKey& key, std::uint64_t epoch, bool flag);
  Outcome<Releases> open_stream(const ParticipantKey& key, std::uint64_t stream);
  Outcome<Releases> close_stream(const ParticipantKey& key, std::uint64_t stream);
  Outcome<Releases> expire_held(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream);
  // The event to inject (none: nothing to inject) or a refusal.
  Outcome<std::optional<InputEvent>> apply(const ParticipantKey& key, std::uint64_t stream, std::uint64_t epoch,
                                           std::uint64_t seq, const InputEvent& event);
  Releases clear_held(std::uint64_t participant);

  std::uint64_t epoch() const { return epoch_; }

 private:
  struct Owner {
    std::uint64_t stream = 0;
    std::uint64_t last_seq = 0;
    std::set<std::uint16_t> held_keys;
    std::set<std::uint8_t> held_buttons;
    bool open = false;
    bool presented = false;
  };
  PersistentInputOwners(std::uint64_t m, std::uint64_t g) : machine_(m), group_(g) {}
  bool ours(const ParticipantKey& key) const {
    return key.machine_generation == machine_ && key.group_generation == group_;
  }
  bool key_held_by_other(std::uint16_t usage, std::uint64_t except) const;
  bool button_held_by_other(std::uint8_t button, std::uint64_t except) const;

  std::uint64_t machine_ = 0, group_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t highest_registered_ = 0;
  std::map<std::uint64_t, Owner> owners_;
};

}  // namespace qz_stream::persistent_input_owners
