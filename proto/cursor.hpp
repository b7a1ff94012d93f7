// Cursor messages of the cursor stream: an 8-byte header ("ZK", version 0, kind, u32 big-endian
// body length) and a body, one after another with no other framing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace qz_proto::cursor {

inline constexpr std::uint16_t kCursorMagic = 0x4B5A;
inline constexpr std::size_t kHeaderLen = 8;
inline constexpr std::size_t kMaxShapeBody = 16 + 256 * 256 * 4;

struct Shape {  // kind 1: RGBA pixels, row by row
  std::uint64_t id = 0;
  std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const Shape&, const Shape&) = default;
};
struct KnownShape {  // kind 2: a shape sent before
  std::uint64_t id = 0;
  friend bool operator==(const KnownShape&, const KnownShape&) = default;
};
struct Hidden {  // kind 3
  friend bool operator==(const Hidden&, const Hidden&) = default;
};
struct Kind4 {  // kind 4: flag and two u16 values
  bool flag = false;
  std::uint16_t a = 0, b = 0;
  friend bool operator==(const Kind4&, const Kind4&) = default;
};
struct Kind5 {  // kind 5: value 0..3, two u8 values, u16 value 0..2000
  std::uint8_t a = 0, b = 0, c = 0;
  std::uint16_t d = 0;
  friend bool operator==(const Kind5&, const Kind5&) = default;
};
struct Mode {  // kind 6: cursor mode 0..3
  std::uint8_t mode = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

using CursorMsg = std::variant<Shape, KnownShape, Hidden, Kind4, Kind5, Mode>;

// Empties `out` and writes one message; checks nothing.
void encode(const CursorMsg& msg, std::vector<std::uint8_t>& out);
// The message `bytes` starts with (bytes after its body are ignored), or nullopt. Neither the hot
// spot nor the identifier is checked against the shape: receivers that trust them check them.
std::optional<CursorMsg> decode(std::span<const std::uint8_t> bytes);
// The body length of the message whose 8-byte header this is (for stream readers).
std::uint32_t body_len(std::span<const std::uint8_t, kHeaderLen> header);

// SipHash-1-3, keys 0, over width, height, hot x, hot y (u16 LE), the pixel byte count (u64 LE)
// and the pixels.
std::uint64_t shape_id(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                       std::span<const std::uint8_t> pixels);

// SipHash-1-3 with the given keys, exposed for its test vectors.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace qz_proto::cursor
