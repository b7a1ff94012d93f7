// The input thread's arbiter: which of the viewers' records reach the desktop, and what is let go
// when an input stream ends.
//
// This build serves one input stream at a time: the first owner that speaks holds the desktop's
// input until its stream ends; a second owner's records are dropped with one line. Keys and
// buttons its stream still held are released when it ends, so nothing stays down on the host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "host/input/owner.hpp"

namespace qz_stream::host_input {

class InputOwnership {
 public:
  // Empties `out` and appends the records to inject for `command`, in order.
  void apply_into(InputCommand command, std::vector<InputMsg>& out);
  // Gamepad rumble back to the viewer that drives the pad; false when none takes it (this build
  // makes no pads).
  bool send_rumble(std::uint8_t slot, std::uint8_t strong, std::uint8_t weak, std::uint16_t duration_ms);

  bool key_held(std::uint16_t usage) const;
  bool button_held(std::uint8_t button) const;
  // The normalised position of the latest injected pointer record.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_pointer() const { return last_pointer_; }

 private:
  void event(std::uint64_t owner, const InputMsg& msg, std::vector<InputMsg>& out);
  void end(std::uint64_t owner, std::vector<InputMsg>& out);

  std::optional<std::uint64_t> current_;  // the owner whose input reaches the desktop
  std::set<std::uint64_t> refused_;       // further owners already told about
  std::set<std::uint16_t> held_keys_;
  std::map<std::uint8_t, std::pair<std::uint16_t, std::uint16_t>> held_buttons_;
  std::map<std::uint64_t, FeedbackSender> feedback_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_pointer_;
};

}  // namespace qz_stream::host_input
