/*
 * Turns gamepad records into events on virtual uinput pads and reads back the force feedback that
 * programs send to those pads. handle applies connect, disconnect and report records; a report
 * also makes the pad when its slot is empty, so a pad lost to a failed write comes back with the
 * next report. poll_feedback answers effect uploads and erasures and passes plays on as rumble.
 * Both work on slots_ without a lock, so they must not run at the same time.
 */
#include "host/input/pads.hpp"

#include <linux/input.h>

#include <algorithm>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qz_stream::inject_gamepad {

namespace in = qz_proto::input;
using uinput::Event;

namespace {

constexpr std::uint16_t kAbsX = ABS_X, kAbsY = ABS_Y, kAbsRx = ABS_RX, kAbsRy = ABS_RY;

// The device's vertical axes grow downwards, the record's upwards. Negating -32768 does not fit
// in 16 bits, so it is done in 32 and held to the axis range.
std::int32_t down_of(std::int16_t up) { return std::clamp(-static_cast<std::int32_t>(up), -32768, 32767); }

std::int32_t bit(std::uint16_t buttons, int n) { return (buttons >> n) & 1; }

}  // namespace

// The axis ranges must cover what handle emits: sticks span the signed 16-bit range, and the hat
// axes take -1, 0 or 1. ff_effects_max is the same bound that poll_feedback applies to effect ids,
// so change the two together.
uinput::DeviceSpec pad_spec(std::uint8_t slot) {
  uinput::DeviceSpec s;
  s.name = fmt::format("Quenzel Gamepad {}", slot);
  s.bus = BUS_USB;
  s.vendor = 0x045E;
  s.product = 0x028E;
  s.version = 0x0114;
  s.keys = {BTN_SOUTH, BTN_EAST,   BTN_WEST, BTN_NORTH,  BTN_TL,    BTN_TR,
            BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR};
  s.axes = {{kAbsX, -32768, 32767, 16, 128}, {kAbsY, -32768, 32767, 16, 128}, {kAbsRx, -32768, 32767, 16, 128},
            {kAbsRy, -32768, 32767, 16, 128}, {ABS_Z, 0, 255},                  {ABS_RZ, 0, 255},
            {ABS_HAT0X, -1, 1},               {ABS_HAT0Y, -1, 1}};
  s.ff = {FF_RUMBLE};
  s.ff_effects_max = kMaxEffects;
  return s;
}

void Pads::connect(std::uint8_t slot) {
  // A slot that already has a device is left alone, which lets handle call this for every accepted
  // report.
  if (slot >= kSlots || slots_[slot].device) return;
  try {
    slots_[slot].device = factory_->create(pad_spec(slot));
  } catch (const qz_base::Error& e) {
    // The slot stays empty after a failure, so later reports try again. One flag for all slots
    // keeps those retries from repeating the warning.
    if (!failure_reported_) {
      qz_base::log::warn(
          "gamepad: cannot create a virtual pad ({}). /dev/uinput needs MODE=0660 GROUP=input and this user in "
          "group input",
          e.chain());
      failure_reported_ = true;
    }
    return;
  }
  slots_[slot].effects.clear();
  qz_base::log::info("gamepad: slot {} is live (uinput)", slot);
}

void Pads::handle(const in::InputMsg& msg) {
  if (const auto* c = std::get_if<in::GamepadConnect>(&msg)) {
    if (c->slot < kSlots) unsupported_[c->slot] = false;
    connect(c->slot);
  } else if (const auto* t = std::get_if<in::GamepadConnectTyped>(&msg)) {
    if (t->kind == in::GamepadKind::Xbox360) {
      if (t->slot < kSlots) unsupported_[t->slot] = false;
      connect(t->slot);
      return;
    }
    qz_base::log::warn("gamepad: Linux host does not support {} virtual pads", "DualShock4");
    // The mark makes the report branch drop this slot's reports. Without it the connect call there
    // would create an Xbox 360 pad for a controller that was just refused.
    if (t->slot < kSlots) unsupported_[t->slot] = true;
  } else if (const auto* d = std::get_if<in::GamepadDisconnect>(&msg)) {
    if (d->slot >= kSlots) return;
    unsupported_[d->slot] = false;
    // Assigning an empty Slot drops the device and its stored effects together.
    slots_[d->slot] = Slot{};
    qz_base::log::info("gamepad: slot {} removed", d->slot);
  } else if (const auto* r = std::get_if<in::GamepadReport>(&msg)) {
    if (r->slot >= kSlots || unsupported_[r->slot]) return;
    connect(r->slot);
    Slot& slot = slots_[r->slot];
    // connect reports no result, so a failed creation shows only as a missing device.
    if (!slot.device) return;
    const std::uint16_t b = r->buttons;
    // Button bits become key events, and opposite direction bits are subtracted to form a hat
    // axis: bit 3 alone gives X = 1, bit 2 alone gives -1, both or neither give 0. The closing
    // SYN_REPORT makes readers take the batch as one state.
    const Event events[] = {{EV_KEY, BTN_SOUTH, bit(b, 11)},
                            {EV_KEY, BTN_EAST, bit(b, 12)},
                            {EV_KEY, BTN_WEST, bit(b, 13)},
                            {EV_KEY, BTN_NORTH, bit(b, 14)},
                            {EV_KEY, BTN_TL, bit(b, 8)},
                            {EV_KEY, BTN_TR, bit(b, 9)},
                            {EV_KEY, BTN_SELECT, bit(b, 5)},
                            {EV_KEY, BTN_START, bit(b, 4)},
                            {EV_KEY, BTN_MODE, bit(b, 10)},
                            {EV_KEY, BTN_THUMBL, bit(b, 6)},
                            {EV_KEY, BTN_THUMBR, bit(b, 7)},
                            {EV_ABS, kAbsX, r->lx},
                            {EV_ABS, kAbsY, down_of(r->ly)},
                            {EV_ABS, kAbsRx, r->rx},
                            {EV_ABS, kAbsRy, down_of(r->ry)},
                            {EV_ABS, ABS_Z, r->lt},
                            {EV_ABS, ABS_RZ, r->rt},
                            {EV_ABS, ABS_HAT0X, bit(b, 3) - bit(b, 2)},
                            {EV_ABS, ABS_HAT0Y, bit(b, 1) - bit(b, 0)},
                            {EV_SYN, SYN_REPORT, 0}};
    try {
      slot.device->emit(events);
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("gamepad: emit failed: {}", e.chain());
      slot = Slot{};
    }
  }
}

void Pads::poll_feedback(host_input::InputOwnership& ownership) {
  for (std::uint8_t n = 0; n < kSlots; ++n) {
    Slot& slot = slots_[n];
    // Drains this pad's queue until a read gives nothing or fails; an empty slot is skipped.
    while (slot.device) {
      std::optional<uinput::Feedback> request;
      try {
        request = slot.device->read_feedback();
      } catch (const qz_base::Error& e) {
        qz_base::log::warn("gamepad: feedback read failed: {}", e.chain());
        break;
      }
      if (!request) break;
      if (auto* up = std::get_if<uinput::FfUpload>(&*request)) {
        std::int16_t id = up->effect_id;
        // A negative id asks for a new effect, which gets the lowest free one: with 0, 1 and 3 in
        // use it becomes 2. With all 16 taken the id stays negative and is refused below.
        if (id < 0) {
          for (std::int16_t free = 0; free < static_cast<std::int16_t>(kMaxEffects); ++free) {
            if (!slot.effects.count(static_cast<std::uint16_t>(free))) {
              id = free;
              break;
            }
          }
        }
        if (id < 0 || id >= static_cast<std::int16_t>(kMaxEffects) || !up->rumble) {
          slot.device->answer_upload(*up, up->effect_id, kInvalid);
          continue;
        }
        // Dividing by 257 scales 16 bits to 8: 65535 becomes 255 and 32768 becomes 127. The length
        // is capped at 2000 ms, and an upload to an id in use replaces the stored effect.
        slot.effects[static_cast<std::uint16_t>(id)] =
            Rumble{static_cast<std::uint8_t>(up->strong / 257), static_cast<std::uint8_t>(up->weak / 257),
                   std::min<std::uint16_t>(up->length_ms, 2000)};
        slot.device->answer_upload(*up, id, 0);
      } else if (auto* er = std::get_if<uinput::FfErase>(&*request)) {
        slot.effects.erase(static_cast<std::uint16_t>(er->effect_id));
        slot.device->answer_erase(*er, 0);
      } else if (auto* play = std::get_if<uinput::FfPlay>(&*request)) {
        auto it = slot.effects.find(static_cast<std::uint16_t>(play->effect_id));
        if (it == slot.effects.end()) continue;
        // Any non-zero value sends the stored rumble once, without passing the count on; zero
        // sends all zeros to stop it.
        if (play->value != 0) {
          ownership.send_rumble(n, it->second.strong, it->second.weak, it->second.duration_ms);
        } else {
          ownership.send_rumble(n, 0, 0, 0);
        }
      }
    }
  }
}

}  // namespace qz_stream::inject_gamepad
