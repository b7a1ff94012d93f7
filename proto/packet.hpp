// The shard header in front of every video datagram, and the block geometry that host and viewer
// derive identically from (frame length, shard length, parity percent). The geometry is never
// sent: both sides must compute it bit for bit the same way.
//
// Shard header, 21 bytes, little-endian:
//   0  u16 magic 0x535A ("ZS")    2  version 1           3  flags
//   4  u64 frame id               12 u32 frame length    16 parity percent (0..100)
//   17 block index                18 shard index in block (data first, then parity)
//   19 u16 shard length (the body bytes that follow)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qz_proto::packet {

inline constexpr std::uint16_t kShardMagic = 0x535A;
inline constexpr std::uint8_t kShardVersion = 1;
inline constexpr std::size_t kShardHeaderLen = 21;
inline constexpr std::size_t kMaxBlocks = 256;

// Flag bits of the shard header.
inline constexpr std::uint8_t kFlagRecoveryPoint = 0x01;  // key frame or recovery frame
inline constexpr std::uint8_t kFlagRepair = 0x02;         // filed apart from the ordered stream

struct ShardHeader {
  std::uint8_t flags = 0;
  std::uint64_t frame_id = 0;
  std::uint32_t frame_len = 0;
  std::uint8_t parity_pct = 0;
  std::uint8_t block_index = 0;
  std::uint8_t shard_index = 0;
  std::uint16_t shard_len = 0;

  // Appends the 21 header bytes.
  void write_to(std::vector<std::uint8_t>& out) const;
  // Writes the 21 header bytes at `at`.
  void write_at(std::uint8_t* at) const;

  // The header of a shard datagram, when the datagram is one: at least 21 bytes, magic, version
  // 1, percent at most 100, nonzero frame length and shard length, and exactly 21 + shard
  // length bytes in all.
  static std::optional<ShardHeader> parse(std::span<const std::uint8_t> datagram);

  friend bool operator==(const ShardHeader&, const ShardHeader&) = default;
};

struct Block {
  std::size_t data = 0;
  std::size_t parity = 0;
  std::size_t total() const { return data + parity; }
  friend bool operator==(const Block&, const Block&) = default;
};

// The frame's blocks in order. Invariants: 1 to 256 blocks; each has at least one data and one
// parity shard and at most 255 in all; data counts differ by at most one, larger first.
class Geometry {
 public:
  static std::optional<Geometry> derive(std::uint32_t frame_len, std::uint16_t shard_len, std::uint8_t parity_pct);

  const std::vector<Block>& blocks() const { return blocks_; }
  std::size_t block_count() const { return blocks_.size(); }
  // Shards (data plus parity) in all blocks before `block` (callers pass at most block_count()).
  std::size_t global_start(std::size_t block) const { return starts_[block]; }
  std::size_t total_shards() const { return starts_.back(); }
  std::size_t data_shards() const { return data_; }

  // parity(k) = max(1, ceil(k * pct / 100)).
  static std::size_t parity_for(std::size_t data, unsigned pct);
  // The largest k from 254 down to 2 with k + parity(k) <= 255, else 1.
  static std::size_t block_capacity(unsigned pct);

 private:
  std::vector<Block> blocks_;
  std::vector<std::size_t> starts_;  // block_count() + 1 running totals
  std::size_t data_ = 0;
};

}  // namespace qz_proto::packet
