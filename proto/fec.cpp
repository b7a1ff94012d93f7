#include "proto/fec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <isa-l/erasure_code.h>

#include "base/log.hpp"

namespace qz_proto::fec {

namespace {

std::uint8_t gf_pow(std::uint8_t a, std::size_t n) {
  std::uint8_t r = 1;  // a^0 = 1, also for a = 0
  for (std::size_t i = 0; i < n; ++i) r = gf_mul(r, a);
  return r;
}

// Inverts the n x n matrix `m` (row-major); gf_invert_matrix works on its input, so it gets a copy.
bool invert(const std::vector<std::uint8_t>& m, std::vector<std::uint8_t>& out, std::size_t n) {
  std::vector<std::uint8_t> work = m;
  out.assign(n * n, 0);
  return gf_invert_matrix(work.data(), out.data(), static_cast<int>(n)) == 0;
}

}  // namespace

ReedSolomon::ReedSolomon(std::size_t data, std::size_t parity) : data_(data), parity_(parity) {
  if (data < 1 || data > 254 || parity < 1 || parity > 127 || data + parity > 255) {
    qz_base::fail("no Reed-Solomon code for {} data and {} parity shards", data, parity);
  }
  const std::size_t d = data, p = parity;
  // T: the top d x d square of V, T[r][c] = r^c.
  std::vector<std::uint8_t> top(d * d);
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t c = 0; c < d; ++c) top[r * d + c] = gf_pow(static_cast<std::uint8_t>(r), c);
  }
  std::vector<std::uint8_t> inv;
  if (!invert(top, inv, d)) qz_base::fail("Vandermonde square of {} rows is singular", d);
  // Parity rows of E = V x T^-1.
  rows_.assign(p * d, 0);
  std::vector<std::uint8_t> vrow(d);
  for (std::size_t j = 0; j < p; ++j) {
    auto r = static_cast<std::uint8_t>(d + j);
    for (std::size_t k = 0; k < d; ++k) vrow[k] = gf_pow(r, k);
    for (std::size_t c = 0; c < d; ++c) {
      std::uint8_t acc = 0;
      for (std::size_t k = 0; k < d; ++k) acc ^= gf_mul(vrow[k], inv[k * d + c]);
      rows_[j * d + c] = acc;
    }
  }
  tables_.assign(32 * d * p, 0);
  ec_init_tables(static_cast<int>(d), static_cast<int>(p), rows_.data(), tables_.data());
}

ReedSolomon::~ReedSolomon() = default;

void ReedSolomon::encode(const std::uint8_t* const* data, std::uint8_t* const* parity, std::size_t len) const {
  if (len == 0) return;
  // ISA-L's signature is not const-correct; it only reads the data shards and the tables.
  ec_encode_data(static_cast<int>(len), static_cast<int>(data_), static_cast<int>(parity_),
                 const_cast<unsigned char*>(tables_.data()), const_cast<unsigned char**>(data),
                 const_cast<unsigned char**>(parity));
}

std::size_t ReedSolomon::decode_tables_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::shared_ptr<const ReedSolomon::DecodePlan> ReedSolomon::plan_for(const PatternKey& key,
                                                                     std::span<const bool> present) const {
  {
    std::lock_guard lock(mutex_);
    auto hit = index_.find(key);
    if (hit != index_.end()) {
      lru_.splice(lru_.begin(), lru_, hit->second);
      return hit->second->second;
    }
  }
  const std::size_t d = data_;
  auto plan = std::make_shared<DecodePlan>();
  for (std::size_t i = 0; i < d + parity_ && plan->sources.size() < d; ++i) {
    if (present[i]) plan->sources.push_back(i);
  }
  for (std::size_t i = 0; i < d; ++i) {
    if (!present[i]) plan->targets.push_back(i);
  }
  // Rows of E for the shards read: identity rows for data, parity rows for parity.
  std::vector<std::uint8_t> sub(d * d, 0);
  for (std::size_t r = 0; r < d; ++r) {
    std::size_t s = plan->sources[r];
    if (s < d) {
      sub[r * d + s] = 1;
    } else {
      std::memcpy(&sub[r * d], &rows_[(s - d) * d], d);
    }
  }
  std::vector<std::uint8_t> inv;
  if (!invert(sub, inv, d)) qz_base::fail("shards of this block do not rebuild it");
  std::vector<std::uint8_t> decode_rows(plan->targets.size() * d);
  for (std::size_t t = 0; t < plan->targets.size(); ++t) {
    std::memcpy(&decode_rows[t * d], &inv[plan->targets[t] * d], d);
  }
  plan->tables.assign(32 * d * plan->targets.size(), 0);
  ec_init_tables(static_cast<int>(d), static_cast<int>(plan->targets.size()), decode_rows.data(), plan->tables.data());

  std::lock_guard lock(mutex_);
  auto hit = index_.find(key);
  if (hit != index_.end()) return hit->second->second;  // another thread built it meanwhile
  ++built_;
  lru_.emplace_front(key, plan);
  index_[key] = lru_.begin();
  if (lru_.size() > kDecodeCacheSize) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return plan;
}

void ReedSolomon::reconstruct(std::span<std::uint8_t* const> shards, std::span<const bool> present,
                              std::size_t len) const {
  const std::size_t n = data_ + parity_;
  if (shards.size() != n || present.size() != n) {
    qz_base::fail("a block of {} shards was handed {} shard slots", n, shards.size());
  }
  std::size_t have = 0;
  bool data_missing = false;
  PatternKey key{};
  for (std::size_t i = 0; i < n; ++i) {
    if (!present[i]) {
      if (i < data_) data_missing = true;
      continue;
    }
    // Only the first d present shards are read, so only they make up the pattern.
    if (have < data_) key[i / 64] |= std::uint64_t{1} << (i % 64);
    ++have;
  }
  if (!data_missing) return;
  if (have < data_) qz_base::fail("{} of {} shards cannot rebuild a block of {} data shards", have, n, data_);
  auto plan = plan_for(key, present);
  if (len == 0) return;
  std::vector<unsigned char*> src(data_), dst(plan->targets.size());
  for (std::size_t i = 0; i < data_; ++i) src[i] = shards[plan->sources[i]];
  for (std::size_t t = 0; t < plan->targets.size(); ++t) dst[t] = shards[plan->targets[t]];
  ec_encode_data(static_cast<int>(len), static_cast<int>(data_), static_cast<int>(dst.size()),
                 const_cast<unsigned char*>(plan->tables.data()), src.data(), dst.data());
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<const ReedSolomon> CoderCache::get(std::size_t data, std::size_t parity) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->data == data && it->parity == parity) {
      Entry e = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(e));
      return entries_.back().coder;
    }
  }
  // Building under the lock keeps two threads from building one shape twice; the shapes of
  // consecutive frames repeat, so misses are rare.
  auto coder = std::make_shared<const ReedSolomon>(data, parity);
  ++built_;
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back({data, parity, coder});
  return coder;
}

std::size_t CoderCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t CoderCache::built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

// ---------------------------------------------------------------------------------------------

FecError::FecError(FecErrorKind kind, std::size_t length)
    : ErrorType(kind == FecErrorKind::EmptyFrame ? std::string("empty frame")
                                                 : fmt::format("frame of {} bytes exceeds the 256-block limit", length)),
      kind_(kind),
      length_(length) {}

FecEncoder::FecEncoder(std::size_t shard_len) : shard_len_(shard_len) {
  if (shard_len < 1 || shard_len > 65535) {
    qz_base::log::warn("FEC shard length {} is outside 1..65535", shard_len);
    std::abort();
  }
}

namespace {
struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
}  // namespace

ShardFrame::ShardFrame(std::size_t count, std::size_t len, std::size_t body_offset) : count_(count), len_(len) {
  lead_ = (kAlign - body_offset % kAlign) % kAlign;
  stride_ = (len + lead_ + kAlign - 1) / kAlign * kAlign;
  if (count == 0) return;
  // Not zero-filled: every byte of every datagram is written by the encoder or the gatherer.
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, std::max(count * stride_, kAlign)));
  if (p == nullptr) throw std::bad_alloc();
  buf_ = std::shared_ptr<std::uint8_t[]>(p, AlignedFree{});
}

ShardFrame::ShardFrame(const std::vector<Datagram>& datagrams) {
  if (datagrams.empty()) return;
  const std::size_t len = datagrams.front().size();
  for (const Datagram& d : datagrams) {
    if (d.size() != len) qz_base::fail("shard datagrams of {} and {} bytes cannot share one frame", len, d.size());
  }
  ShardFrame f(datagrams.size(), len, 0);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (len != 0) std::memcpy(f.at(i), datagrams[i].data(), len);
  }
  *this = std::move(f);
}

std::vector<Datagram> ShardFrame::to_datagrams() const {
  std::vector<Datagram> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    auto d = (*this)[i];
    out.emplace_back(d.begin(), d.end());
  }
  return out;
}

ShardFrame FecEncoder::encode_frame(std::uint64_t frame_id, std::span<const std::uint8_t> payload, std::uint32_t pct,
                                    std::uint8_t flags) const {
  using packet::kShardHeaderLen;
  if (payload.empty()) throw FecError(FecErrorKind::EmptyFrame, 0);
  auto clamped = static_cast<std::uint8_t>(std::min<std::uint32_t>(pct, 100));
  // Payloads of 2^32 bytes or more cannot be described by the header's 32-bit length.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw FecError(FecErrorKind::FrameTooLarge, payload.size());
  }
  auto frame_len = static_cast<std::uint32_t>(payload.size());
  auto geometry = packet::Geometry::derive(frame_len, static_cast<std::uint16_t>(shard_len_), clamped);
  if (!geometry) throw FecError(FecErrorKind::FrameTooLarge, payload.size());

  ShardFrame out(geometry->total_shards(), kShardHeaderLen + shard_len_, kShardHeaderLen);
  packet::ShardHeader h;
  h.flags = flags;
  h.frame_id = frame_id;
  h.frame_len = frame_len;
  h.parity_pct = clamped;
  h.shard_len = static_cast<std::uint16_t>(shard_len_);
  // Headers differ only in the block and shard index bytes: write one, copy it, patch those two.
  std::array<std::uint8_t, kShardHeaderLen> header;
  h.write_at(header.data());
  // A block has at most 255 shards, so the pointer lists live on the stack.
  std::array<const std::uint8_t*, 255> data_ptrs;
  std::array<std::uint8_t*, 255> parity_ptrs;
  std::size_t offset = 0;
  std::size_t next = 0;
  const auto& blocks = geometry->blocks();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const packet::Block& blk = blocks[b];
    for (std::size_t s = 0; s < blk.total(); ++s, ++next) {
      std::uint8_t* dg = out.at(next);
      std::memcpy(dg, header.data(), kShardHeaderLen);
      dg[17] = static_cast<std::uint8_t>(b);
      dg[18] = static_cast<std::uint8_t>(s);
      std::uint8_t* body = dg + kShardHeaderLen;
      if (s >= blk.data) {
        parity_ptrs[s - blk.data] = body;  // written whole by the encode below
        continue;
      }
      std::size_t from = offset + s * shard_len_;
      std::size_t n = from < payload.size() ? std::min(shard_len_, payload.size() - from) : 0;
      if (n != 0) std::memcpy(body, payload.data() + from, n);
      if (n != shard_len_) std::memset(body + n, 0, shard_len_ - n);  // the frame's tail, zero-padded
      // The parity reads the copies, not the payload: payload shards lie exactly 1024 bytes
      // apart, so one column of a block falls into a handful of cache sets and the loads of a
      // wide block keep evicting each other (a fifth of the encode time at 100 KB). The datagram
      // slots are 17 cache lines apart and spread over every set.
      data_ptrs[s] = body;
    }
    cache_.get(blk.data, blk.parity)->encode(data_ptrs.data(), parity_ptrs.data(), shard_len_);
    offset += blk.data * shard_len_;
  }
  return out;
}

std::vector<Datagram> FecEncoder::encode_frame_full(std::uint64_t frame_id, std::span<const std::uint8_t> payload,
                                                    std::uint32_t pct, std::uint8_t flags) const {
  return encode_frame(frame_id, payload, pct, flags).to_datagrams();
}

// ---------------------------------------------------------------------------------------------

AdaptiveParity::AdaptiveParity(std::uint32_t floor, std::uint32_t ceiling) : floor_(floor), ceiling_(ceiling) {}

void AdaptiveParity::report(std::uint64_t received, std::uint64_t expected) {
  if (expected == 0) return;
  double x = static_cast<double>(std::min(received, expected)) / static_cast<double>(expected);
  double loss = 1.0 - x;
  smoothed_ = smoothed_ * (1.0 - 0.1) + 0.1 * loss;
  history_[next_] = loss;
  next_ = (next_ + 1) % history_.size();
  count_ = std::min(count_ + 1, history_.size());
}

std::uint32_t AdaptiveParity::pct() const {
  double peak = 0.0;
  if (count_ > 0) peak = 1.25 * *std::max_element(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(count_));
  double v = std::max(peak, 2.0 * smoothed_);
  double p = std::ceil(100.0 * v);
  std::uint32_t value;
  if (!(p > 0.0)) {
    value = 0;
  } else if (p >= 4294967295.0) {
    value = std::numeric_limits<std::uint32_t>::max();
  } else {
    value = static_cast<std::uint32_t>(p);
  }
  return std::clamp(value, floor_, std::max(floor_, ceiling_));
}

}  // namespace qz_proto::fec
