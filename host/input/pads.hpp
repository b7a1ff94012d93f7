// The host's virtual game pads: four slots, each a uinput pad with the identity of a wired Xbox
// 360 controller while a viewer drives it. Every report writes the pad's whole state; the rumble
// that games ask of a pad is read back and handed to input ownership, which routes it to the
// viewer whose controller drives that pad.
#pragma once

#include <array>
#include <map>
#include <memory>

#include "host/input/ownership.hpp"
#include "host/input/uinput.hpp"
#include "proto/input.hpp"

namespace qz_stream::inject_gamepad {

inline constexpr std::size_t kSlots = 4;
inline constexpr std::size_t kMaxEffects = 16;
inline constexpr std::int32_t kInvalid = -22;  // -EINVAL, the answer to an effect we cannot play

uinput::DeviceSpec pad_spec(std::uint8_t slot);

class Pads {
 public:
  explicit Pads(std::shared_ptr<uinput::Factory> factory) : factory_(std::move(factory)) {}

  // Applies one gamepad record (host slots); other records are ignored.
  void handle(const qz_proto::input::InputMsg& msg);
  // Makes the pad of `slot` when the slot is 0..3 and empty.
  void connect(std::uint8_t slot);
  // Reads the pending force-feedback traffic of every live pad, forwarding rumble.
  void poll_feedback(host_input::InputOwnership& ownership);

  bool live(std::uint8_t slot) const { return slot < kSlots && slots_[slot].device != nullptr; }

 private:
  struct Rumble {
    std::uint8_t strong = 0, weak = 0;
    std::uint16_t duration_ms = 0;
  };
  struct Slot {
    std::unique_ptr<uinput::Device> device;
    std::map<std::uint16_t, Rumble> effects;
  };
  std::shared_ptr<uinput::Factory> factory_;
  std::array<Slot, kSlots> slots_;
  std::array<bool, kSlots> unsupported_{};
  bool failure_reported_ = false;
};

}  // namespace qz_stream::inject_gamepad
