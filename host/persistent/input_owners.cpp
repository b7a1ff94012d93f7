#include "host/persistent/input_owners.hpp"

#include <cstdlib>

namespace qz_stream::persistent_input_owners {

using S = InputOwnerStatus;

std::optional<PersistentInputOwners> PersistentInputOwners::create(std::uint64_t machine_generation,
                                                                   std::uint64_t group_generation) {
  if (machine_generation == 0 || group_generation == 0) return std::nullopt;
  return PersistentInputOwners(machine_generation, group_generation);
}

InputOwnerStatus PersistentInputOwners::register_participant(const ParticipantKey& key) {
  if (!ours(key)) return S::WrongGroup;
  const auto p = key.participant_generation;
  if (owners_.count(p)) return S::AlreadyRegistered;
  if (p <= highest_registered_) return S::StaleParticipant;
  if (owners_.size() >= kMaxOwners) return S::Full;
  highest_registered_ = p;
  owners_.emplace(p, Owner{});
  return S::Accepted;
}

bool PersistentInputOwners::key_held_by_other(std::uint16_t usage, std::uint64_t except) const {
  for (const auto& [p, o] : owners_) {
    if (p != except && o.held_keys.count(usage)) return true;
  }
  return false;
}

bool PersistentInputOwners::button_held_by_other(std::uint8_t button, std::uint64_t except) const {
  for (const auto& [p, o] : owners_) {
    if (p != except && o.held_buttons.count(button)) return true;
  }
  return false;
}

Releases PersistentInputOwners::clear_held(std::uint64_t participant) {
  Releases out;
  auto it = owners_.find(participant);
  if (it == owners_.end()) return out;
  const auto keys = std::exchange(it->second.held_keys, {});
  const auto buttons = std::exchange(it->second.held_buttons, {});
  for (auto k : keys) {
    if (!key_held_by_other(k, participant)) out.push_back(InputEvent::key(k, false));
  }
  for (auto b : buttons) {
    if (!button_held_by_other(b, participant)) out.push_back(InputEvent::button_event(b, false));
  }
  return out;
}

Outcome<Releases> PersistentInputOwners::remove(const ParticipantKey& key) {
  if (!ours(key)) return S::WrongGroup;
  if (!owners_.count(key.participant_generation)) return S::UnknownParticipant;
  auto out = clear_held(key.participant_generation);
  owners_.erase(key.participant_generation);
  return out;
}

Outcome<std::pair<Releases, std::uint64_t>> PersistentInputOwners::begin_epoch(std::uint64_t epoch) {
  if (epoch == 0 || epoch <= epoch_) return S::StaleEpoch;
  std::set<std::uint16_t> keys;
  std::set<std::uint8_t> buttons;
  for (auto& [_, o] : owners_) {
    keys.insert(o.held_keys.begin(), o.held_keys.end());
    buttons.insert(o.held_buttons.begin(), o.held_buttons.end());
    o.held_keys.clear();
    o.held_buttons.clear();
    o.presented = false;
    o.last_seq = 0;
  }
  Releases out;
  for (auto k : keys) out.push_back(InputEvent::key(k, false));
  for (auto b : buttons) out.push_back(InputEvent::button_event(b, false));
  const auto previous = std::exchange(epoch_, epoch);
  return std::make_pair(std::move(out), previous);
}

InputOwnerStatus PersistentInputOwners::presented(const ParticipantKey& key, std::uint64_t epoch, bool flag) {
  if (!ours(key)) return S::WrongGroup;
  if (!flag || epoch_ == 0 || epoch != epoch_) return S::StaleEpoch;
  auto it = owners_.find(key.participant_generation);
  if (it == owners_.end()) return S::UnknownParticipant;
  it->second.presented = true;
  return S::Accepted;
}

Outcome<Releases> PersistentInputOwners::open_stream(const ParticipantKey& key, std::uint64_t stream) {
  if (!ours(key)) return S::WrongGroup;
  auto it = owners_.find(key.participant_generation);
  if (it == owners_.end()) return S::UnknownParticipant;
  if (stream == 0 || stream <= it->second.stream) return S::StaleStream;
  auto out = clear_held(key.participant_generation);
  it->second.stream = stream;
  it->second.open = true;
  it->second.last_seq = 0;
  return out;
}

Outcome<Releases> PersistentInputOwners::close_stream(const ParticipantKey& key, std::uint64_t stream) {
  if (!ours(key)) return S::WrongGroup;
  auto it = owners_.find(key.participant_generation);
  if (it == owners_.end()) return S::UnknownParticipant;
  if (stream == 0 || !it->second.open || stream != it->second.stream) return S::StaleStream;
  it->second.open = false;
  return clear_held(key.participant_generation);
}

Outcome<Releases> PersistentInputOwners::expire_held(const ParticipantKey& key, std::uint64_t epoch,
                                                     std::uint64_t stream) {
  if (!ours(key)) return S::WrongGroup;
  if (epoch == 0 || epoch != epoch_) return S::StaleEpoch;
  auto it = owners_.find(key.participant_generation);
  if (it == owners_.end()) return S::UnknownParticipant;
  if (stream == 0 || !it->second.open || stream != it->second.stream) return S::StaleStream;
  return clear_held(key.participant_generation);
}

Outcome<std::optional<InputEvent>> PersistentInputOwners::apply(const ParticipantKey& key, std::uint64_t stream,
                                                                std::uint64_t epoch, std::uint64_t seq,
                                                                const InputEvent& event) {
  if (!ours(key)) return S::WrongGroup;
  if (epoch_ == 0 || epoch != epoch_) return S::StaleEpoch;
  const auto p = key.participant_generation;
  auto it = owners_.find(p);
  if (it == owners_.end()) return S::UnknownParticipant;
  Owner& o = it->second;
  if (!o.presented) return S::NotPresented;
  if (stream == 0 || !o.open || stream != o.stream) return S::StaleStream;
  if (seq == 0 || seq <= o.last_seq) return S::StaleSequence;
  std::optional<InputEvent> inject;
  // The shared rule for keys and buttons: a press goes out unless somebody else already holds
  // it (a repeat of one's own press goes out); a release goes out when the last holder lets go.
  auto held = [&](auto& own, auto code, bool other) {
    const bool mine = own.count(code) != 0;
    if (event.down) {
      own.insert(code);
      if (mine || !other) inject = event;
    } else {
      own.erase(code);
      if (mine && !other) inject = event;
    }
  };
  switch (event.type) {
    case InputEvent::Type::Key:
      if (event.usage < 4 || event.usage > 231) return S::RejectedInput;
      held(o.held_keys, event.usage, key_held_by_other(event.usage, p));
      break;
    case InputEvent::Type::Button:
      if (event.button < 1 || event.button > 3) return S::RejectedInput;
      held(o.held_buttons, event.button, button_held_by_other(event.button, p));
      break;
    case InputEvent::Type::Pointer:
      inject = event;
      break;
    case InputEvent::Type::Wheel:
      if (std::abs(int{event.delta}) > 1200) return S::RejectedInput;
      inject = event;
      break;
    default:
      return S::RejectedInput;
  }
  o.last_seq = seq;
  return inject;
}

}  // namespace qz_stream::persistent_input_owners
