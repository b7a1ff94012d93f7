// The host's keyboard and pointer injection into its X11 desktop through XTEST.
//
// One injector belongs to one thread: it owns its own X connection, keeps the key codes it has
// pressed (so that nothing stays held when the viewer goes) and the wheel motion below one
// notch. No reply is awaited on the input path: a record costs a few small requests and a flush.
// Pen and gamepad records are not injected here; the input thread routes them elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "proto/input.hpp"
#include "host/capture/xcb.hpp"

namespace qz_stream::inject_x11 {

using qz_proto::input::InputMsg;

// The X key code of a keyboard usage (the Linux input key code plus 8), or none for a usage
// this injector does not type.
std::optional<std::uint8_t> x_keycode(std::uint16_t hid_usage);

// The X button of a record's button index (left, right, middle, back, forward), or none.
std::optional<std::uint8_t> x_button(std::uint8_t index);

// The area of the root window the viewer sees, in root pixels.
struct Rect {
  double x0 = 0, y0 = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Root pixel of a normalised position (0..65535 on each axis) inside `rect`, rounded half away
// from zero and clamped to the 16-bit range XTEST carries.
std::pair<std::int16_t, std::int16_t> to_root(const Rect& rect, std::uint16_t x, std::uint16_t y);

// Wheel units (120 a notch) add up here; whole notches come out as button clicks.
class WheelRemainder {
 public:
  // The notches of this record on one axis: positive for the first button of the pair, negative
  // for the second. What is left below one notch waits for the next record.
  int take(std::int32_t delta);
  std::int32_t left() const { return remainder_; }
  void clear() { remainder_ = 0; }

 private:
  std::int32_t remainder_ = 0;
};

class Injector {
 public:
  // Connects to DISPLAY and checks XTEST 2.2. Errors: "connect to X server ($DISPLAY)",
  // "XTEST version request", "XTEST extension missing on this server".
  static Injector with_options(bool log_keys, bool log_input, Rect target);
  static Injector create(Rect target) { return with_options(false, false, target); }

  Injector(Injector&&) noexcept = default;
  Injector& operator=(Injector&&) noexcept = delete;
  Injector(const Injector&) = delete;
  // Releases the keys still held, unless the held state was abandoned, and waits until the
  // server has handled everything sent.
  ~Injector();

  // Applies one record; a failure is traced as "[inject] {}" and the rest of the record dropped.
  void handle(const InputMsg& msg);
  // Releases every key this injector holds.
  void release_keys();
  // Releases the eight modifier keys, whatever holds them.
  void clear_system_modifiers();
  // Forgets held keys and wheel motion without sending anything.
  void abandon_held_state();
  // Aims normalised positions at `target` and reads the root size again (a failed read keeps
  // the old size).
  void retarget_display(Rect target);
  // Waits until the server has handled everything sent so far (tests and benchmarks).
  void sync();

  std::uint32_t root_width() const { return root_width_; }
  std::uint32_t root_height() const { return root_height_; }
  const Rect& target() const { return target_; }
  const std::set<std::uint8_t>& held_keys() const { return held_; }
  bool relative_mode() const { return relative_; }
  std::int32_t wheel_left_vertical() const { return wheel_v_.left(); }
  std::int32_t wheel_left_horizontal() const { return wheel_h_.left(); }

 private:
  Injector() = default;
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y);
  void flush();
  void apply(const InputMsg& msg);

  qz_stream::x11::Display display_;
  std::uint32_t root_width_ = 0, root_height_ = 0;
  Rect target_;
  std::set<std::uint8_t> held_;
  WheelRemainder wheel_v_, wheel_h_;
  bool log_keys_ = false, log_input_ = false;
  bool relative_ = false;
  bool abandoned_ = false;
};

}  // namespace qz_stream::inject_x11
