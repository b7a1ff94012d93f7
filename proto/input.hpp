// The viewer's input records as the host reads them: an input batch ("ZI", version 0, a count
// and type-length-value items) of InputMsg events.
//
// The reader is lenient item by item and strict about framing: an item of unknown type or of
// the wrong length is skipped (it still counts), but an item that runs past the batch rejects
// the whole batch. Bytes after the last counted item are ignored here; the epoch form refuses
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qz_proto::input {

inline constexpr std::uint16_t kBatchMagic = 0x495A;  // "ZI"

enum class GamepadKind : std::uint8_t { Xbox360 = 0, DualShock4 = 1 };

struct MouseMoveAbs {
  std::uint16_t x = 0, y = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const MouseMoveAbs&, const MouseMoveAbs&) = default;
};
struct MouseMoveRel {
  std::int16_t dx = 0, dy = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const MouseMoveRel&, const MouseMoveRel&) = default;
};
struct MouseButton {
  std::uint8_t button = 0;
  bool pressed = false;
  std::uint16_t x = 0, y = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseWheel {
  std::int16_t dx = 0, dy = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};
struct Pen {
  std::uint16_t x = 0, y = 0, pressure = 0;
  std::int16_t tilt_x = 0, tilt_y = 0, rotation = 0;
  bool tip = false, in_range = false, barrel = false, barrel2 = false, eraser = false;
  std::uint64_t t_us = 0;
  friend bool operator==(const Pen&, const Pen&) = default;
};
struct Key {
  std::uint16_t hid_usage = 0;
  bool pressed = false;
  std::uint64_t t_us = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
struct CursorMode {
  bool relative = false;
  std::uint16_t x = 0, y = 0;
  friend bool operator==(const CursorMode&, const CursorMode&) = default;
};
struct NextInputSource {
  std::uint64_t t_us = 0;
  friend bool operator==(const NextInputSource&, const NextInputSource&) = default;
};
struct GamepadConnect {
  std::uint8_t slot = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const GamepadConnect&, const GamepadConnect&) = default;
};
struct GamepadConnectTyped {
  std::uint8_t slot = 0;
  GamepadKind kind = GamepadKind::Xbox360;
  std::uint64_t t_us = 0;
  friend bool operator==(const GamepadConnectTyped&, const GamepadConnectTyped&) = default;
};
struct GamepadDisconnect {
  std::uint8_t slot = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const GamepadDisconnect&, const GamepadDisconnect&) = default;
};
struct GamepadReport {
  std::uint8_t slot = 0;
  std::uint16_t buttons = 0;
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  std::uint8_t lt = 0, rt = 0;
  std::uint64_t t_us = 0;
  friend bool operator==(const GamepadReport&, const GamepadReport&) = default;
};

using InputMsg = std::variant<MouseMoveAbs, MouseMoveRel, MouseButton, MouseWheel, Pen, Key, CursorMode,
                              NextInputSource, GamepadConnect, GamepadConnectTyped, GamepadDisconnect,
                              GamepadReport>;

// The events of one input batch in order, or nullopt when the batch is refused (shorter than 4
// bytes, wrong magic or version, an item header or value running past the end). A refused batch
// yields none of the events read before the fault.
std::optional<std::vector<InputMsg>> decode_batch(std::span<const std::uint8_t> batch);

// Whether a keyboard usage types text (letters, digits, punctuation, space): such keys may be
// part of a password, so traces never say which one it was.
bool is_text_usage(std::uint16_t usage);

// The readable form of an event: its kind and its fields by name ("Key { hid_usage: (text key),
// pressed: true, t_us: 5 }"); a text key's usage is not shown.
std::string debug_string(const InputMsg& msg);

// The most events one batch counts.
inline constexpr std::size_t kMaxBatchItems = 255;

// Empties `out` and writes one batch of `msgs` in order, values as they are. More than 255
// messages is a programming error: the program stops with "input batch too large".
void encode_batch(std::span<const InputMsg> msgs, std::vector<std::uint8_t>& out);

// A position in a picture of `width` x `height` as the 0..65535 pair the records carry (0 the
// left or top edge, 65535 the right or bottom edge, which is still inside), rounded half away
// from zero; none outside the picture or for an empty picture.
std::optional<std::pair<std::uint16_t, std::uint16_t>> normalize(double x, double y, double width, double height);

}  // namespace qz_proto::input
