#include "proto/fec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace qz_proto;
using fec::AdaptiveParity;
using fec::FecEncoder;
using fec::FecError;
using fec::FecErrorKind;
using fec::ReedSolomon;
using Bytes = std::vector<std::uint8_t>;

// An independent GF(2^8) with polynomial 0x11D and generator 2, and the code built from it the
// slow way, to hold the ISA-L path to the definition.
struct RefField {
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  RefField() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
  std::uint8_t inv(std::uint8_t a) const { return exp[255 - log[a]]; }
  std::uint8_t pow(std::uint8_t a, std::size_t n) const {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
  // Parity rows of E = V x T^-1 by Gauss-Jordan elimination.
  std::vector<Bytes> parity_rows(std::size_t d, std::size_t p) const {
    std::vector<Bytes> t(d, Bytes(2 * d, 0));
    for (std::size_t r = 0; r < d; ++r) {
      for (std::size_t c = 0; c < d; ++c) t[r][c] = pow(static_cast<std::uint8_t>(r), c);
      t[r][d + r] = 1;
    }
    for (std::size_t c = 0; c < d; ++c) {
      std::size_t piv = c;
      while (t[piv][c] == 0) ++piv;
      std::swap(t[piv], t[c]);
      std::uint8_t f = inv(t[c][c]);
      for (auto& v : t[c]) v = mul(v, f);
      for (std::size_t r = 0; r < d; ++r) {
        if (r == c || t[r][c] == 0) continue;
        std::uint8_t g = t[r][c];
        for (std::size_t k = 0; k < 2 * d; ++k) t[r][k] ^= mul(g, t[c][k]);
      }
    }
    std::vector<Bytes> rows(p, Bytes(d, 0));
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t c = 0; c < d; ++c) {
        std::uint8_t acc = 0;
        for (std::size_t k = 0; k < d; ++k) acc ^= mul(pow(static_cast<std::uint8_t>(d + j), k), t[k][d + c]);
        rows[j][c] = acc;
      }
    }
    return rows;
  }
};

const RefField& ref() {
  static RefField f;
  return f;
}

TEST(ReedSolomon, MatrixIsTheSystematicVandermondeCode) {
  for (auto [d, p] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 2}, {3, 1}, {10, 4}, {32, 8}, {147, 8}, {127, 127}}) {
    SCOPED_TRACE(testing::Message() << d << "+" << p);
    ReedSolomon rs(d, p);
    auto want = ref().parity_rows(d, p);
    auto got = rs.parity_rows();
    ASSERT_EQ(got.size(), d * p);
    for (std::size_t j = 0; j < p; ++j) {
      ASSERT_EQ(Bytes(got.begin() + j * d, got.begin() + (j + 1) * d), want[j]) << "parity row " << j;
    }
  }
}

TEST(ReedSolomon, GoldenParityOfTwoDataShards) {
  // For d = 2: E rows 2 and 3 are (3, 2) and (2, 3); 0x80 x 2 = 0x1D shows the polynomial 0x11D.
  ReedSolomon rs(2, 2);
  Bytes a = {0x01, 0x80, 0x00, 0x53}, b = {0x01, 0x00, 0x80, 0xCA};
  Bytes p0(4), p1(4);
  const std::uint8_t* data[] = {a.data(), b.data()};
  std::uint8_t* parity[] = {p0.data(), p1.data()};
  rs.encode(data, parity, 4);
  const auto& f = ref();
  Bytes want0, want1;
  for (int i = 0; i < 4; ++i) {
    want0.push_back(f.mul(3, a[i]) ^ f.mul(2, b[i]));
    want1.push_back(f.mul(2, a[i]) ^ f.mul(3, b[i]));
  }
  EXPECT_EQ(p0, want0);
  EXPECT_EQ(p1, want1);
  EXPECT_EQ(p0[1], 0x9D);
  EXPECT_EQ(p1[1], 0x1D);
  EXPECT_EQ(p0[0], 0x01);
}

TEST(ReedSolomon, RebuildsAnyDOfDPlusPAndCachesDecodeTables) {
  const std::size_t d = 12, p = 4, len = 100;
  ReedSolomon rs(d, p);
  std::mt19937 rng(7);
  std::vector<Bytes> shards(d + p, Bytes(len));
  for (std::size_t i = 0; i < d; ++i)
    for (auto& v : shards[i]) v = static_cast<std::uint8_t>(rng());
  std::vector<const std::uint8_t*> data;
  std::vector<std::uint8_t*> parity;
  for (std::size_t i = 0; i < d; ++i) data.push_back(shards[i].data());
  for (std::size_t i = d; i < d + p; ++i) parity.push_back(shards[i].data());
  rs.encode(data.data(), parity.data(), len);

  for (int round = 0; round < 40; ++round) {
    std::vector<std::size_t> order(d + p);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t lose = 1 + rng() % p;
    std::vector<Bytes> work = shards;
    std::unique_ptr<bool[]> present(new bool[d + p]);
    for (std::size_t i = 0; i < d + p; ++i) present[i] = true;
    for (std::size_t k = 0; k < lose; ++k) {
      present[order[k]] = false;
      std::fill(work[order[k]].begin(), work[order[k]].end(), 0xEE);
    }
    std::vector<std::uint8_t*> ptrs;
    for (auto& s : work) ptrs.push_back(s.data());
    rs.reconstruct(ptrs, std::span<const bool>(present.get(), d + p), len);
    for (std::size_t i = 0; i < d; ++i) ASSERT_EQ(work[i], shards[i]) << "round " << round << " shard " << i;
  }
  std::size_t built = rs.decode_tables_built();
  // The same pattern again is served from the cache.
  std::vector<Bytes> work = shards;
  std::unique_ptr<bool[]> present(new bool[d + p]);
  for (std::size_t i = 0; i < d + p; ++i) present[i] = i != 3;
  std::vector<std::uint8_t*> ptrs;
  for (auto& s : work) ptrs.push_back(s.data());
  rs.reconstruct(ptrs, std::span<const bool>(present.get(), d + p), len);
  std::size_t after_first = rs.decode_tables_built();
  rs.reconstruct(ptrs, std::span<const bool>(present.get(), d + p), len);
  EXPECT_EQ(rs.decode_tables_built(), after_first);
  EXPECT_LE(after_first, built + 1);
}

TEST(ReedSolomon, RefusesTooFewShardsAndImpossibleShapes) {
  ReedSolomon rs(3, 1);
  std::vector<Bytes> work(4, Bytes(8, 1));
  std::vector<std::uint8_t*> ptrs;
  for (auto& s : work) ptrs.push_back(s.data());
  bool present[] = {true, false, false, true};
  EXPECT_THROW(rs.reconstruct(ptrs, present, 8), qz_base::Error);
  EXPECT_THROW(ReedSolomon(0, 1), qz_base::Error);
  EXPECT_THROW(ReedSolomon(200, 56), qz_base::Error);
  EXPECT_THROW(ReedSolomon(100, 128), qz_base::Error);
}

Bytes random_payload(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& v : out) v = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(FecEncoder, OneBytePayload) {
  FecEncoder enc(1024);
  Bytes payload = {0x42};
  auto d = enc.encode_frame_full(5, payload, 5, 0);
  ASSERT_EQ(d.size(), 2u);
  for (const auto& dg : d) EXPECT_EQ(dg.size(), 21u + 1024u);
  EXPECT_EQ(d[0][21], 0x42);
  EXPECT_TRUE(std::all_of(d[0].begin() + 22, d[0].end(), [](std::uint8_t v) { return v == 0; }));
  EXPECT_EQ(Bytes(d[1].begin() + 21, d[1].end()), Bytes(d[0].begin() + 21, d[0].end()))
      << "the parity of a one-data-shard block is the data shard";
}

TEST(FecEncoder, HeadersAndParityMatchTheDefinition) {
  FecEncoder enc(1024);
  Bytes payload = random_payload(300000, 1);
  auto d = enc.encode_frame_full(77, payload, 5, 1);
  ASSERT_EQ(d.size(), 309u);
  auto geometry = packet::Geometry::derive(300000, 1024, 5);
  std::size_t at = 0, offset = 0;
  for (std::size_t b = 0; b < geometry->block_count(); ++b) {
    const auto blk = geometry->blocks()[b];
    auto rows = ref().parity_rows(blk.data, blk.parity);
    for (std::size_t s = 0; s < blk.total(); ++s, ++at) {
      auto h = packet::ShardHeader::parse(d[at]);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->frame_id, 77u);
      EXPECT_EQ(h->frame_len, 300000u);
      EXPECT_EQ(h->parity_pct, 5);
      EXPECT_EQ(h->flags, 1);
      EXPECT_EQ(h->block_index, b);
      EXPECT_EQ(h->shard_index, s);
      // Headers differ only in bytes 17 and 18.
      for (int k = 0; k < 21; ++k) {
        if (k != 17 && k != 18) {
          ASSERT_EQ(d[at][k], d[0][k]);
        }
      }
    }
    // Spot-check the first and last byte column of every parity shard against the definition.
    for (std::size_t col : {std::size_t{0}, std::size_t{1023}}) {
      for (std::size_t j = 0; j < blk.parity; ++j) {
        std::uint8_t acc = 0;
        for (std::size_t c = 0; c < blk.data; ++c) {
          std::size_t pos = offset + c * 1024 + col;
          std::uint8_t byte = pos < payload.size() ? payload[pos] : 0;
          acc ^= ref().mul(rows[j][c], byte);
        }
        ASSERT_EQ(d[at - blk.parity + j][21 + col], acc) << "block " << b << " parity " << j;
      }
    }
    offset += blk.data * 1024;
  }
  // The last data shard of block 1 holds 952 payload bytes... of the frame's tail, then zeros.
  const auto& last_data = d[155 + 145];
  std::size_t tail = 300000 - 292 * 1024;
  EXPECT_EQ(Bytes(last_data.begin() + 21, last_data.begin() + 21 + static_cast<long>(tail)),
            Bytes(payload.end() - static_cast<long>(tail), payload.end()));
  EXPECT_TRUE(std::all_of(last_data.begin() + 21 + static_cast<long>(tail), last_data.end(), [](auto v) { return v == 0; }));
}

TEST(FecEncoder, FrameIdChangesOnlyHeaderBytes) {
  FecEncoder enc(256);
  Bytes payload = random_payload(5000, 2);
  auto a = enc.encode_frame_full(1, payload, 30, 0);
  auto b = enc.encode_frame_full(2, payload, 30, 0);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(Bytes(a[i].begin() + 21, a[i].end()), Bytes(b[i].begin() + 21, b[i].end()));
    EXPECT_NE(a[i], b[i]);
  }
}

TEST(FecEncoder, Errors) {
  FecEncoder enc(1024);
  try {
    enc.encode_frame_full(1, {}, 5, 0);
    FAIL();
  } catch (const FecError& e) {
    EXPECT_EQ(e.kind(), FecErrorKind::EmptyFrame);
    EXPECT_STREQ(e.what(), "empty frame");
  }
  // 256 x K x shard length is the largest frame; at percent 250 (taken as 100) K is 127.
  FecEncoder small(16);
  Bytes largest(256 * 127 * 16, 1);
  EXPECT_EQ(small.encode_frame_full(1, largest, 250, 0).size(), 256u * 254u);
  largest.push_back(1);
  try {
    small.encode_frame_full(1, largest, 250, 0);
    FAIL();
  } catch (const FecError& e) {
    EXPECT_EQ(e.kind(), FecErrorKind::FrameTooLarge);
    EXPECT_EQ(e.message(), "frame of 520193 bytes exceeds the 256-block limit");
  }
  auto clamped = small.encode_frame_full(1, Bytes(10, 1), 250, 0);
  EXPECT_EQ(clamped[0][16], 100) << "the header carries the clamped percent";
}

TEST(FecEncoder, CoderCacheDropsTheLeastRecentlyUsedShape) {
  fec::CoderCache cache(3);
  auto a = cache.get(3, 1);
  cache.get(4, 1);
  cache.get(5, 1);
  EXPECT_EQ(cache.get(3, 1), a) << "a hit moves the shape to the back";
  cache.get(6, 1);  // drops (4, 1), the least recently used
  EXPECT_EQ(cache.size(), 3u);
  std::size_t built = cache.built();
  EXPECT_EQ(cache.get(3, 1), a);
  EXPECT_EQ(cache.built(), built);
  cache.get(4, 1);
  EXPECT_EQ(cache.built(), built + 1) << "(4, 1) is rebuilt";
}

TEST(AdaptiveParity, WorkedExamples) {
  AdaptiveParity p(5, 50);
  EXPECT_EQ(p.pct(), 5u);
  p.report(90, 100);
  EXPECT_EQ(p.pct(), 13u);
  p.report(100, 100);
  EXPECT_EQ(p.pct(), 13u) << "the 0.1 stays in the history";
  for (int i = 0; i < 63; ++i) p.report(100, 100);
  EXPECT_EQ(p.pct(), 5u) << "64 clean reports push it out";

  AdaptiveParity ten(5, 50);
  for (int i = 0; i < 10; ++i) ten.report(70, 100);
  EXPECT_NEAR(ten.smoothed(), 0.1954, 1e-4);
  EXPECT_EQ(ten.pct(), 40u);

  AdaptiveParity total(5, 50);
  total.report(0, 255);
  EXPECT_EQ(total.pct(), 50u);

  AdaptiveParity small(5, 50);
  small.report(250, 255);
  EXPECT_EQ(small.pct(), 5u) << "2.45 rounds up to 3, raised to the floor";
  AdaptiveParity nofloor(0, 50);
  nofloor.report(250, 255);
  EXPECT_EQ(nofloor.pct(), 3u);
}

TEST(AdaptiveParity, IgnoresEmptyReportsAndHoldsBounds) {
  AdaptiveParity p(5, 50);
  p.report(0, 0);
  p.report(300, 200);  // more than expected is no loss
  EXPECT_EQ(p.pct(), 5u);
  EXPECT_EQ(p.smoothed(), 0.0);
  AdaptiveParity fixed(5, 5), off(0, 0);
  for (int i = 0; i < 5; ++i) {
    fixed.report(1, 100);
    off.report(1, 100);
  }
  EXPECT_EQ(fixed.pct(), 5u);
  EXPECT_EQ(off.pct(), 0u);
}

}  // namespace
