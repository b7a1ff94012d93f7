/*
 * Packs the frame header into 13 big-endian bytes and reads it back, refusing an oversized payload
 * length both ways.
 */
#include "proto/lossless.hpp"

#include "proto/wire.hpp"

namespace qz_proto::lossless {

using namespace qz_proto::wire;

std::optional<std::array<std::uint8_t, kHeaderLen>> Header::encode() const {
  if (payload_len > kMaxPayload) return std::nullopt;
  Bytes b;
  b.reserve(kHeaderLen);
  put_be(b, frame_id);
  b.push_back(flags);
  put_be(b, static_cast<std::uint32_t>(payload_len));
  std::array<std::uint8_t, kHeaderLen> out{};
  for (std::size_t i = 0; i < kHeaderLen; ++i) out[i] = b[i];
  return out;
}

std::optional<Header> Header::decode(ByteView b) {
  if (b.size() < kHeaderLen) return std::nullopt;
  // The values follow the field order of Header, not the wire order, where flags sits at byte 8
  // before the length.
  Header h{get_be<std::uint64_t>(b, 0), get_be<std::uint32_t>(b, 9), b[8]};
  if (h.payload_len > kMaxPayload) return std::nullopt;
  return h;
}

}  // namespace qz_proto::lossless
