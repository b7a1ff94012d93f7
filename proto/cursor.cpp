#include "proto/cursor.hpp"

#include <type_traits>

#include "proto/wire.hpp"

namespace qz_proto::cursor {

using namespace qz_proto::wire;

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// A streaming SipHash with C compression and D finalisation rounds.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL} {}

  void write(ByteView data) {
    for (std::uint8_t b : data) {
      tail_ |= static_cast<std::uint64_t>(b) << (8 * (len_ % 8));
      ++len_;
      if (len_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    std::uint64_t b = (static_cast<std::uint64_t>(len_) << 56) | tail_;
    compress(b);
    s_.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  void compress(std::uint64_t m) {
    s_.v3 ^= m;
    for (int i = 0; i < C; ++i) s_.round();
    s_.v0 ^= m;
  }
  Sip s_;
  std::uint64_t tail_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipHasher<1, 3> h(k0, k1);
  h.write(data);
  return h.finish();
}

std::uint64_t shape_id(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                       ByteView pixels) {
  Bytes prefix;
  prefix.reserve(16);
  put_le(prefix, width);
  put_le(prefix, height);
  put_le(prefix, hot_x);
  put_le(prefix, hot_y);
  put_le(prefix, static_cast<std::uint64_t>(pixels.size()));
  SipHasher<1, 3> h(0, 0);
  h.write(prefix);
  h.write(pixels);
  return h.finish();
}

void encode(const CursorMsg& msg, Bytes& out) {
  out.clear();
  put_le(out, kCursorMagic);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(msg.index() + 1));
  put_be<std::uint32_t>(out, 0);  // body length, filled in below
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Shape>) {
          put_le(out, m.id);
          put_le(out, m.width);
          put_le(out, m.height);
          put_le(out, m.hot_x);
          put_le(out, m.hot_y);
          out.insert(out.end(), m.pixels.begin(), m.pixels.end());
        } else if constexpr (std::is_same_v<T, KnownShape>) {
          put_le(out, m.id);
        } else if constexpr (std::is_same_v<T, Kind4>) {
          out.push_back(m.flag ? 1 : 0);
          put_le(out, m.a);
          put_le(out, m.b);
        } else if constexpr (std::is_same_v<T, Kind5>) {
          out.push_back(m.a);
          out.push_back(m.b);
          out.push_back(m.c);
          put_le(out, m.d);
        } else if constexpr (std::is_same_v<T, Mode>) {
          out.push_back(m.mode);
        }
      },
      msg);
  auto body = static_cast<std::uint32_t>(out.size() - kHeaderLen);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(body >> (8 * (3 - i)));
}

std::uint32_t body_len(std::span<const std::uint8_t, kHeaderLen> header) { return get_be<std::uint32_t>(header, 4); }

std::optional<CursorMsg> decode(ByteView b) {
  if (b.size() < kHeaderLen || get_le<std::uint16_t>(b, 0) != kCursorMagic || b[2] != 0) return std::nullopt;
  const std::uint64_t len = get_be<std::uint32_t>(b, 4);
  if (len + kHeaderLen > b.size()) return std::nullopt;
  ByteView body = b.subspan(kHeaderLen, len);
  switch (b[3]) {
    case 1: {
      if (len < 16 || len > kMaxShapeBody) return std::nullopt;
      Shape s;
      s.id = get_le<std::uint64_t>(body, 0);
      s.width = get_le<std::uint16_t>(body, 8);
      s.height = get_le<std::uint16_t>(body, 10);
      s.hot_x = get_le<std::uint16_t>(body, 12);
      s.hot_y = get_le<std::uint16_t>(body, 14);
      if (s.width == 0 || s.height == 0) return std::nullopt;
      if (std::uint64_t{s.width} * s.height * 4 != len - 16) return std::nullopt;
      s.pixels.assign(body.begin() + 16, body.end());
      return s;
    }
    case 2:
      if (len != 8) return std::nullopt;
      return KnownShape{get_le<std::uint64_t>(body, 0)};
    case 3:
      if (len != 0) return std::nullopt;
      return Hidden{};
    case 4:
      if (len != 5) return std::nullopt;
      return Kind4{body[0] != 0, get_le<std::uint16_t>(body, 1), get_le<std::uint16_t>(body, 3)};
    case 5: {
      if (len != 5) return std::nullopt;
      Kind5 k{body[0], body[1], body[2], get_le<std::uint16_t>(body, 3)};
      if (k.a > 3 || k.d > 2000) return std::nullopt;
      return k;
    }
    case 6:
      if (len != 1 || body[0] > 3) return std::nullopt;
      return Mode{body[0]};
    default:
      return std::nullopt;
  }
}

}  // namespace qz_proto::cursor
