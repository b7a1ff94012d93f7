// Input ownership among the viewers of one desktop.
//
// Every viewer input stream holds an InputOwner and sends its records as commands to the session's
// input thread, where the one InputOwnership merges them: pointer motion, wheel, pen samples and
// pad reports go through as they come (the latest sender wins at each moment), while key and
// button presses are counted per owner, so a key stays down while any viewer holds it and nothing
// a departing viewer held is left stuck. The pen and every pad fall back to the state of the
// viewer who used them before, and rumble from a game goes back to the viewer whose controller
// drives the pad.
//
// A Team participant (ManagedInputParticipant) may replace its input stream by a newer one; its
// pads keep their host slots across streams, and its viewer slots are translated so that two
// participants can both use their slot 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "host/input/owner.hpp"

namespace qz_stream::host_input {

// The arbiter; touched by the input thread alone.
class InputOwnership {
 public:
  // Clears `out` and appends the records to inject, in order.
  void apply_into(InputCommand command, std::vector<InputMsg>& out);
  // Queues a rumble message towards the viewer that drives host pad `slot`, without waiting.
  // False when it is refused (duration over 2000 ms, slot above 3) or cannot be delivered.
  bool send_rumble(std::uint8_t slot, std::uint8_t strong, std::uint8_t weak, std::uint16_t duration_ms);

  bool key_held(std::uint16_t usage) const;
  bool button_held(std::uint8_t button) const;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_pointer() const { return last_pointer_; }
  std::size_t owner_count() const { return owners_.size(); }
  std::size_t participant_count() const { return participants_.size(); }

 private:
  struct OwnerState {
    std::optional<qz_proto::input::Pen> last_pen;
    std::set<std::uint16_t> keys;
    std::map<std::uint8_t, std::pair<std::uint16_t, std::uint16_t>> buttons;
    std::map<std::uint8_t, std::optional<qz_proto::input::GamepadReport>> pads;
    std::set<std::uint8_t> refused_pads;
  };
  struct ParticipantState {
    std::shared_ptr<std::atomic<bool>> flag;
    std::optional<std::uint64_t> current;
    std::uint64_t latest = 0;
    std::map<std::uint8_t, std::uint8_t> pad_map;  // viewer slot -> host slot
    std::map<std::uint8_t, qz_proto::input::GamepadKind> pad_kinds;
    std::set<std::uint8_t> connected, refused;
    bool closed = false;
  };

  void event(std::uint64_t owner, const InputMsg& msg);
  void end(std::uint64_t owner);
  void release_pad(std::uint64_t owner, std::uint8_t slot);
  bool slot_used_by_owner(std::uint8_t slot) const;
  bool slot_mapped_by_participant(std::uint8_t slot) const;
  std::optional<std::uint8_t> managed_pad_slot(ParticipantState& p, std::uint8_t viewer_slot,
                                               qz_proto::input::GamepadKind kind);
  void managed_gamepad(ParticipantState& p, const InputMsg& msg);
  void neutralize_managed_stream(ParticipantState& p, std::uint64_t stream);
  void disconnect_managed_pads(ParticipantState& p);
  void forget_closed_participant(const std::string& id);
  ParticipantState* participant_of(const ManagedInputIdentity& who);
  void inject(InputMsg msg) { out_->push_back(std::move(msg)); }

  std::map<std::uint64_t, OwnerState> owners_;
  std::vector<std::uint64_t> pen_order_;
  std::map<std::uint8_t, std::vector<std::uint64_t>> pad_order_;
  std::map<std::uint8_t, qz_proto::input::GamepadKind> slot_kinds_;
  std::map<std::uint64_t, FeedbackSender> feedback_;
  std::map<std::string, ParticipantState> participants_;
  std::map<std::uint64_t, std::string> streams_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_pointer_;
  std::vector<InputMsg>* out_ = nullptr;
};

// A report of every button released and every stick and trigger at rest.
qz_proto::input::GamepadReport neutral_report(std::uint8_t slot);

}  // namespace qz_stream::host_input
