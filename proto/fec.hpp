// Reed-Solomon parity over GF(2^8) for the shard datagrams, shared by the host's packetizer and
// the viewer's assembler so that both use exactly one code.
//
// The code: arithmetic in GF(2^8) with the polynomial 0x11D. For a block of d data and p parity
// shards, V is the (d + p) x d Vandermonde matrix V[r][c] = r^c (0^0 = 1) and T its top d x d
// square; the encoding matrix is E = V x T^-1, whose top d rows are the identity, so data shards
// travel unchanged and any d of the d + p shards rebuild the rest. The byte loops run in ISA-L
// (ec_init_tables + ec_encode_data), fed with this matrix; ISA-L's own matrix generators build a
// different code and are not used. Decode tables are built once per loss pattern and cached,
// because inverting a d x d matrix costs far more than the repair itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proto/packet.hpp"

namespace qz_proto::fec {

// The host's shard length.
inline constexpr std::size_t kShardLen = 1024;

// One coder for one block shape: 1 to 254 data shards, 1 to 127 parity shards, at most 255 in all.
class ReedSolomon {
 public:
  // Throws qz_base::Error for a shape outside those bounds.
  ReedSolomon(std::size_t data, std::size_t parity);
  ~ReedSolomon();
  ReedSolomon(const ReedSolomon&) = delete;
  ReedSolomon& operator=(const ReedSolomon&) = delete;

  std::size_t data_shards() const { return data_; }
  std::size_t parity_shards() const { return parity_; }
  // Rows d .. d+p-1 of E, row after row (p x d bytes).
  std::span<const std::uint8_t> parity_rows() const { return rows_; }

  // Computes the p parity shards of `len` bytes each from the d data shards.
  void encode(const std::uint8_t* const* data, std::uint8_t* const* parity, std::size_t len) const;

  // Rebuilds the missing data shards of one block. `shards` holds d + p pointers, data first;
  // `present[i]` says whether shard i holds its `len` bytes. The pointers of missing data shards
  // must point to `len` writable bytes, which receive the rebuilt data. Missing parity shards
  // are left alone. Throws qz_base::Error when fewer than d shards are present.
  void reconstruct(std::span<std::uint8_t* const> shards, std::span<const bool> present, std::size_t len) const;

  // Loss patterns whose decode tables are kept (the least recently used one goes first).
  static constexpr std::size_t kDecodeCacheSize = 64;
  // Decode tables built so far (misses of the cache); for tests and statistics.
  std::size_t decode_tables_built() const;

 private:
  struct DecodePlan {
    std::vector<std::size_t> sources;  // the d shards read, in order
    std::vector<std::size_t> targets;  // the missing data shards written
    std::vector<std::uint8_t> tables;  // ISA-L tables, 32 x d x targets
  };
  using PatternKey = std::array<std::uint64_t, 4>;
  std::shared_ptr<const DecodePlan> plan_for(const PatternKey& key, std::span<const bool> present) const;

  std::size_t data_;
  std::size_t parity_;
  std::vector<std::uint8_t> rows_;    // parity rows of E
  std::vector<std::uint8_t> tables_;  // ISA-L encode tables for rows_

  mutable std::mutex mutex_;
  mutable std::list<std::pair<PatternKey, std::shared_ptr<const DecodePlan>>> lru_;  // most recent first
  mutable std::map<PatternKey, decltype(lru_)::iterator> index_;
  mutable std::size_t built_ = 0;
};

// Coders by block shape, least recently used dropped first. Thread-safe: the lookup runs under a
// mutex, the returned coder is shared and used outside it.
class CoderCache {
 public:
  explicit CoderCache(std::size_t capacity = 256) : capacity_(capacity == 0 ? 1 : capacity) {}
  std::shared_ptr<const ReedSolomon> get(std::size_t data, std::size_t parity);
  std::size_t size() const;
  // Coders built so far (misses).
  std::size_t built() const;

 private:
  struct Entry {
    std::size_t data;
    std::size_t parity;
    std::shared_ptr<const ReedSolomon> coder;
  };
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // most recently used at the back
  std::size_t built_ = 0;
};

enum class FecErrorKind { EmptyFrame, FrameTooLarge };

// "empty frame" or "frame of {} bytes exceeds the 256-block limit".
class FecError : public qz_base::ErrorType<FecError> {
 public:
  FecError(FecErrorKind kind, std::size_t length);
  FecErrorKind kind() const { return kind_; }
  std::size_t length() const { return length_; }

 private:
  FecErrorKind kind_;
  std::size_t length_;
};

using Datagram = std::vector<std::uint8_t>;

// One frame's shard datagrams, all of one length, in a single buffer: a frame of a hundred
// datagrams costs one allocation instead of a hundred. The encoder places each datagram in a slot
// of whole cache lines so that its shard body starts on a 64-byte boundary (1045-byte datagrams
// in 1088-byte slots): copies and parity stores never split a line, and the bodies the parity
// reads are spread over all cache sets. The bytes never change after encoding, so copies share
// the buffer.
class ShardFrame {
 public:
  static constexpr std::size_t kAlign = 64;

  ShardFrame() = default;
  // Gathers separately held datagrams (tools and tests build frames this way). Throws
  // qz_base::Error when their lengths differ.
  ShardFrame(const std::vector<Datagram>& datagrams);  // NOLINT: implicit on purpose

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t datagram_len() const { return len_; }
  // Callers pass i < size().
  std::span<const std::uint8_t> operator[](std::size_t i) const { return {buf_.get() + lead_ + i * stride_, len_}; }
  std::span<const std::uint8_t> front() const { return (*this)[0]; }
  // The buffer every copy of this frame shares.
  const std::uint8_t* buffer() const { return buf_.get(); }
  std::vector<Datagram> to_datagrams() const;

 private:
  friend class FecEncoder;
  // Datagrams of `len` bytes whose bytes from `body_offset` on start on a kAlign boundary.
  ShardFrame(std::size_t count, std::size_t len, std::size_t body_offset);
  std::uint8_t* at(std::size_t i) { return buf_.get() + lead_ + i * stride_; }

  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t count_ = 0;
  std::size_t len_ = 0;
  std::size_t stride_ = 0;
  std::size_t lead_ = 0;
};

// Turns one frame payload into its ordered shard datagrams: block 0's data shards, block 0's
// parity shards, block 1's data shards, and so on; each 21 + shard length bytes.
class FecEncoder {
 public:
  // The shard length must be 1 to 65535; any other value stops the program (a caller's bug).
  explicit FecEncoder(std::size_t shard_len);

  // `pct` above 100 is taken as 100. Throws FecError. May be called from several threads.
  ShardFrame encode_frame(std::uint64_t frame_id, std::span<const std::uint8_t> payload, std::uint32_t pct,
                          std::uint8_t flags) const;
  // The same datagrams, each in a vector of its own.
  std::vector<Datagram> encode_frame_full(std::uint64_t frame_id, std::span<const std::uint8_t> payload,
                                          std::uint32_t pct, std::uint8_t flags) const;

  std::size_t shard_len() const { return shard_len_; }
  const CoderCache& cache() const { return cache_; }

 private:
  std::size_t shard_len_;
  mutable CoderCache cache_;
};

// The parity percent for ordinary frames, from the viewer's per-frame loss reports: the larger
// of 1.25 x the worst of the last 64 losses and twice their smoothed average, held to
// [floor, ceiling]. Not synchronised: one owner.
class AdaptiveParity {
 public:
  AdaptiveParity(std::uint32_t floor, std::uint32_t ceiling);

  // One frame's report; expected 0 is ignored and received above expected is no loss.
  void report(std::uint64_t received, std::uint64_t expected);
  std::uint32_t pct() const;

  double smoothed() const { return smoothed_; }

 private:
  std::array<double, 64> history_{};
  double smoothed_ = 0.0;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::uint32_t floor_;
  std::uint32_t ceiling_;
};

}  // namespace qz_proto::fec
