#include "proto/input.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "proto/wire.hpp"

namespace qz_proto::input {

namespace {

using wire::get_le;
using wire::put_le;

// Value length of each item type, by type byte 1 to 12.
constexpr std::size_t kValueLen[13] = {0, 12, 12, 14, 12, 11, 5, 8, 9, 9, 21, 22, 10};

std::optional<InputMsg> read_item(std::uint8_t type, std::span<const std::uint8_t> v) {
  auto u8 = [&](std::size_t at) { return v[at]; };
  auto u16 = [&](std::size_t at) { return get_le<std::uint16_t>(v, at); };
  auto i16 = [&](std::size_t at) { return static_cast<std::int16_t>(get_le<std::uint16_t>(v, at)); };
  auto u64 = [&](std::size_t at) { return get_le<std::uint64_t>(v, at); };
  switch (type) {
    case 1: return MouseMoveAbs{u16(0), u16(2), u64(4)};
    case 2: return MouseMoveRel{i16(0), i16(2), u64(4)};
    case 3: return MouseButton{u8(0), u8(1) != 0, u16(2), u16(4), u64(6)};
    case 4: return MouseWheel{i16(0), i16(2), u64(4)};
    case 5: return Key{u16(0), u8(2) != 0, u64(3)};
    case 6: return CursorMode{u8(0) != 0, u16(1), u16(3)};
    case 7: return NextInputSource{u64(0)};
    case 8: return GamepadConnect{u8(0), u64(1)};
    case 9: return GamepadDisconnect{u8(0), u64(1)};
    case 10: return GamepadReport{u8(0), u16(1), i16(3), i16(5), i16(7), i16(9), u8(11), u8(12), u64(13)};
    case 11: {
      Pen p;
      p.x = u16(0), p.y = u16(2), p.pressure = u16(4);
      p.tilt_x = i16(6), p.tilt_y = i16(8), p.rotation = i16(10);
      p.tip = u8(12) != 0;
      const std::uint8_t flags = u8(13);
      p.in_range = (flags & 1) != 0;
      if (p.in_range) {
        p.barrel = (flags & 2) != 0;
        p.barrel2 = (flags & 4) != 0;
        p.eraser = (flags & 8) != 0;
      }
      p.t_us = u64(14);
      return p;
    }
    case 12:
      if (u8(1) > 1) return std::nullopt;
      return GamepadConnectTyped{u8(0), static_cast<GamepadKind>(u8(1)), u64(2)};
    default: return std::nullopt;
  }
}

struct Writer {
  std::vector<std::uint8_t>& out;
  void item(std::uint8_t type) {
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(kValueLen[type]));
  }
  void u8(std::uint8_t v) { out.push_back(v); }
  void b(bool v) { out.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { put_le(out, v); }
  void i16(std::int16_t v) { put_le(out, static_cast<std::uint16_t>(v)); }
  void u64(std::uint64_t v) { put_le(out, v); }

  void operator()(const MouseMoveAbs& m) { item(1), u16(m.x), u16(m.y), u64(m.t_us); }
  void operator()(const MouseMoveRel& m) { item(2), i16(m.dx), i16(m.dy), u64(m.t_us); }
  void operator()(const MouseButton& m) { item(3), u8(m.button), b(m.pressed), u16(m.x), u16(m.y), u64(m.t_us); }
  void operator()(const MouseWheel& m) { item(4), i16(m.dx), i16(m.dy), u64(m.t_us); }
  void operator()(const Key& m) { item(5), u16(m.hid_usage), b(m.pressed), u64(m.t_us); }
  void operator()(const CursorMode& m) { item(6), b(m.relative), u16(m.x), u16(m.y); }
  void operator()(const NextInputSource& m) { item(7), u64(m.t_us); }
  void operator()(const GamepadConnect& m) { item(8), u8(m.slot), u64(m.t_us); }
  void operator()(const GamepadDisconnect& m) { item(9), u8(m.slot), u64(m.t_us); }
  void operator()(const GamepadReport& m) {
    item(10), u8(m.slot), u16(m.buttons), i16(m.lx), i16(m.ly), i16(m.rx), i16(m.ry), u8(m.lt), u8(m.rt), u64(m.t_us);
  }
  void operator()(const Pen& m) {
    item(11), u16(m.x), u16(m.y), u16(m.pressure), i16(m.tilt_x), i16(m.tilt_y), i16(m.rotation), b(m.tip);
    // Out of range, the side buttons and the eraser are not sent whatever they were.
    std::uint8_t flags = 0;
    if (m.in_range) flags = 1 | (m.barrel ? 2 : 0) | (m.barrel2 ? 4 : 0) | (m.eraser ? 8 : 0);
    u8(flags), u64(m.t_us);
  }
  void operator()(const GamepadConnectTyped& m) { item(12), u8(m.slot), u8(static_cast<std::uint8_t>(m.kind)), u64(m.t_us); }
};

}  // namespace

bool is_text_usage(std::uint16_t u) {
  return (u >= 0x04 && u <= 0x27) || (u >= 0x2C && u <= 0x38) || u == 0x64 || u == 0x87 || u == 0x89;
}

std::string debug_string(const InputMsg& msg) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::visit(
      [&](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, MouseMoveAbs>) {
          return fmt::format("MouseMoveAbs {{ x: {}, y: {}, t_us: {} }}", m.x, m.y, m.t_us);
        } else if constexpr (std::is_same_v<M, MouseMoveRel>) {
          return fmt::format("MouseMoveRel {{ dx: {}, dy: {}, t_us: {} }}", m.dx, m.dy, m.t_us);
        } else if constexpr (std::is_same_v<M, MouseButton>) {
          return fmt::format("MouseButton {{ button: {}, pressed: {}, x: {}, y: {}, t_us: {} }}", m.button, b(m.pressed),
                             m.x, m.y, m.t_us);
        } else if constexpr (std::is_same_v<M, MouseWheel>) {
          return fmt::format("MouseWheel {{ dx: {}, dy: {}, t_us: {} }}", m.dx, m.dy, m.t_us);
        } else if constexpr (std::is_same_v<M, Key>) {
          const std::string usage = is_text_usage(m.hid_usage) ? "(text key)" : fmt::format("{}", m.hid_usage);
          return fmt::format("Key {{ hid_usage: {}, pressed: {}, t_us: {} }}", usage, b(m.pressed), m.t_us);
        } else if constexpr (std::is_same_v<M, CursorMode>) {
          return fmt::format("CursorMode {{ relative: {}, x: {}, y: {} }}", b(m.relative), m.x, m.y);
        } else if constexpr (std::is_same_v<M, NextInputSource>) {
          return fmt::format("NextInputSource {{ t_us: {} }}", m.t_us);
        } else if constexpr (std::is_same_v<M, GamepadConnect>) {
          return fmt::format("GamepadConnect {{ slot: {}, t_us: {} }}", m.slot, m.t_us);
        } else if constexpr (std::is_same_v<M, GamepadConnectTyped>) {
          return fmt::format("GamepadConnectTyped {{ slot: {}, kind: {}, t_us: {} }}", m.slot,
                             m.kind == GamepadKind::Xbox360 ? "Xbox360" : "DualShock4", m.t_us);
        } else if constexpr (std::is_same_v<M, GamepadDisconnect>) {
          return fmt::format("GamepadDisconnect {{ slot: {}, t_us: {} }}", m.slot, m.t_us);
        } else if constexpr (std::is_same_v<M, GamepadReport>) {
          return fmt::format("GamepadReport {{ slot: {}, buttons: {}, lx: {}, ly: {}, rx: {}, ry: {}, lt: {}, rt: {}, t_us: {} }}",
                             m.slot, m.buttons, m.lx, m.ly, m.rx, m.ry, m.lt, m.rt, m.t_us);
        } else {
          return fmt::format(
              "Pen {{ x: {}, y: {}, pressure: {}, tilt_x: {}, tilt_y: {}, rotation: {}, tip: {}, in_range: {}, barrel: {}, "
              "barrel2: {}, eraser: {}, t_us: {} }}",
              m.x, m.y, m.pressure, m.tilt_x, m.tilt_y, m.rotation, b(m.tip), b(m.in_range), b(m.barrel), b(m.barrel2),
              b(m.eraser), m.t_us);
        }
      },
      msg);
}

void encode_batch(std::span<const InputMsg> msgs, std::vector<std::uint8_t>& out) {
  if (msgs.size() > kMaxBatchItems) {
    std::fputs("input batch too large\n", stderr);
    std::abort();
  }
  out.clear();
  put_le(out, kBatchMagic);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(msgs.size()));
  Writer w{out};
  for (const auto& m : msgs) std::visit(w, m);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> normalize(double x, double y, double width, double height) {
  // Written so that NaN fails every test too.
  if (!(x >= 0 && y >= 0 && width > 0 && height > 0 && x <= width && y <= height)) return std::nullopt;
  auto scale = [](double v, double full) {
    const double r = std::round(v / full * 65535.0);
    return static_cast<std::uint16_t>(std::clamp(r, 0.0, 65535.0));
  };
  return std::make_pair(scale(x, width), scale(y, height));
}

std::optional<std::vector<InputMsg>> decode_batch(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || get_le<std::uint16_t>(b, 0) != kBatchMagic || b[2] != 0) return std::nullopt;
  const std::size_t count = b[3];
  std::vector<InputMsg> out;
  std::size_t at = 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (b.size() - at < 2) return std::nullopt;
    const std::uint8_t type = b[at];
    const std::size_t len = b[at + 1];
    at += 2;
    if (b.size() - at < len) return std::nullopt;
    const auto value = b.subspan(at, len);
    at += len;
    if (type < 1 || type > 12 || len != kValueLen[type]) continue;
    if (auto msg = read_item(type, value)) out.push_back(*msg);
  }
  return out;
}

}  // namespace qz_proto::input
