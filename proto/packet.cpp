/*
 * Reads and writes the shard header and works out how a frame is cut into blocks of data and
 * parity shards. Geometry::derive takes the largest allowed block from block_capacity and each
 * block's parity count from parity_for.
 */
#include "proto/packet.hpp"

#include <algorithm>

#include "proto/wire.hpp"

namespace qz_proto::packet {

using namespace qz_proto::wire;

void ShardHeader::write_at(std::uint8_t* at) const {
  store_le<std::uint16_t>(at, kShardMagic);
  at[2] = kShardVersion;
  at[3] = flags;
  store_le<std::uint64_t>(at + 4, frame_id);
  store_le<std::uint32_t>(at + 12, frame_len);
  at[16] = parity_pct;
  at[17] = block_index;
  at[18] = shard_index;
  store_le<std::uint16_t>(at + 19, shard_len);
}

void ShardHeader::write_to(Bytes& out) const {
  std::size_t at = out.size();
  out.resize(at + kShardHeaderLen);
  write_at(out.data() + at);
}

std::optional<ShardHeader> ShardHeader::parse(ByteView d) {
  if (d.size() < kShardHeaderLen) return std::nullopt;
  if (get_le<std::uint16_t>(d, 0) != kShardMagic || d[2] != kShardVersion) return std::nullopt;
  ShardHeader h;
  h.flags = d[3];
  h.frame_id = get_le<std::uint64_t>(d, 4);
  h.frame_len = get_le<std::uint32_t>(d, 12);
  h.parity_pct = d[16];
  h.block_index = d[17];
  h.shard_index = d[18];
  h.shard_len = get_le<std::uint16_t>(d, 19);
  if (h.parity_pct > 100 || h.frame_len == 0 || h.shard_len == 0) return std::nullopt;
  if (d.size() != kShardHeaderLen + h.shard_len) return std::nullopt;
  return h;
}

std::size_t Geometry::parity_for(std::size_t data, unsigned pct) {
  std::size_t p = (data * pct + 99) / 100;
  return std::max<std::size_t>(1, p);
}

std::size_t Geometry::block_capacity(unsigned pct) {
  // At 20 percent, 212 data shards take 43 parity shards and total 255, while 213 would make 256,
  // so 212 is returned.
  for (std::size_t k = 254; k >= 2; --k) {
    if (k + parity_for(k, pct) <= 255) return k;
  }
  return 1;
}

std::optional<Geometry> Geometry::derive(std::uint32_t frame_len, std::uint16_t shard_len, std::uint8_t parity_pct) {
  if (frame_len == 0 || shard_len == 0 || parity_pct > 100) return std::nullopt;
  // Adding shard_len - 1 to frame_len first could overflow 32 bits, so the remainder is tested
  // instead.
  std::uint32_t n = frame_len / shard_len + (frame_len % shard_len != 0 ? 1 : 0);
  std::size_t k = block_capacity(parity_pct);
  std::size_t b = (n + k - 1) / k;
  // block_index is one byte in the header, so more than 256 blocks couldn't be numbered.
  if (b > kMaxBlocks) return std::nullopt;
  Geometry g;
  g.blocks_.reserve(b);
  g.starts_.reserve(b + 1);
  g.starts_.push_back(0);
  // 213 shards at 20 percent need two blocks; base is 106 and extra is 1, giving 107 and 106.
  std::size_t base = n / b, extra = n % b;
  for (std::size_t i = 0; i < b; ++i) {
    std::size_t d = base + (i < extra ? 1 : 0);
    g.blocks_.push_back({d, parity_for(d, parity_pct)});
    g.starts_.push_back(g.starts_.back() + g.blocks_.back().total());
  }
  g.data_ = n;
  return g;
}

}  // namespace qz_proto::packet
