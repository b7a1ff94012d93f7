#include "proto/input.hpp"

#include <cstddef>

#include "proto/wire.hpp"

namespace qz_proto::input {

namespace {

using wire::get_le;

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

}  // namespace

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
