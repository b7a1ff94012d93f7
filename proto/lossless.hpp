// The header of the reliable frame stream that carries a lossless still frame: one stream per
// frame, written as the tag byte 4, these 13 bytes and the frame payload, then finished.
// Unlike the datagram records its fields are big-endian:
//   u64 frame id, flags (as in the shard header), u32 payload length (at most 256 MiB)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qz_proto::lossless {

inline constexpr std::uint8_t kStreamTag = 4;
inline constexpr std::size_t kMaxPayload = 268'435'456;
inline constexpr std::size_t kHeaderLen = 13;

struct Header {
  std::uint64_t frame_id = 0;
  std::size_t payload_len = 0;
  std::uint8_t flags = 0;

  // Nullopt when the payload is longer than 256 MiB.
  std::optional<std::array<std::uint8_t, kHeaderLen>> encode() const;
  static std::optional<Header> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Header&, const Header&) = default;
};

}  // namespace qz_proto::lossless
