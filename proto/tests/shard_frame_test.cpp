// The one-buffer frame of shard datagrams: its parity reads the payload in place and only the
// tail shard is padded, so frames that end on, before and after a shard boundary are checked
// against parity computed from a separately padded copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "proto/fec.hpp"
#include "proto/packet.hpp"

namespace {

using namespace qz_proto;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& v : out) v = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(ShardFrame, ParityMatchesAPaddedCopyAtEveryBoundary) {
  constexpr std::size_t kLen = 16;
  struct Case {
    std::size_t payload;
    std::uint32_t pct;
  };
  // One byte; just short of, on and past one shard; a whole block of 254 shards; two blocks
  // ending exactly on a shard; a frame whose last shard holds one byte.
  const Case cases[] = {{1, 5}, {15, 5}, {16, 5}, {17, 30}, {254 * kLen, 0}, {400 * kLen, 5}, {300 * kLen + 1, 30}};
  fec::FecEncoder enc(kLen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload = random_bytes(c.payload, static_cast<unsigned>(c.payload));
    fec::ShardFrame frame = enc.encode_frame(9, payload, c.pct, 0);
    auto g = packet::Geometry::derive(static_cast<std::uint32_t>(c.payload), kLen, static_cast<std::uint8_t>(c.pct));
    ASSERT_TRUE(g);
    ASSERT_EQ(frame.size(), g->total_shards());
    ASSERT_EQ(frame.datagram_len(), packet::kShardHeaderLen + kLen);

    Bytes padded = payload;
    padded.resize(g->data_shards() * kLen, 0);
    std::size_t at = 0, offset = 0;
    for (std::size_t b = 0; b < g->block_count(); ++b) {
      const auto blk = g->blocks()[b];
      std::vector<const std::uint8_t*> data;
      std::vector<Bytes> parity(blk.parity, Bytes(kLen));
      std::vector<std::uint8_t*> parity_ptrs;
      for (std::size_t s = 0; s < blk.data; ++s) data.push_back(padded.data() + offset + s * kLen);
      for (auto& p : parity) parity_ptrs.push_back(p.data());
      fec::ReedSolomon(blk.data, blk.parity).encode(data.data(), parity_ptrs.data(), kLen);
      for (std::size_t s = 0; s < blk.total(); ++s, ++at) {
        auto dg = frame[at];
        auto h = packet::ShardHeader::parse(dg);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->block_index, b);
        EXPECT_EQ(h->shard_index, s);
        const std::uint8_t* want = s < blk.data ? data[s] : parity[s - blk.data].data();
        ASSERT_EQ(std::memcmp(dg.data() + packet::kShardHeaderLen, want, kLen), 0) << "block " << b << " shard " << s;
      }
      offset += blk.data * kLen;
    }
  }
}

TEST(ShardFrame, GathersDatagramsAndRefusesMixedLengths) {
  fec::FecEncoder enc(64);
  Bytes payload = random_bytes(1000, 3);
  auto separate = enc.encode_frame_full(4, payload, 30, 1);
  fec::ShardFrame gathered(separate);
  ASSERT_EQ(gathered.size(), separate.size());
  EXPECT_EQ(gathered.to_datagrams(), separate);
  fec::ShardFrame copy = gathered;
  EXPECT_EQ(copy.buffer(), gathered.buffer()) << "copies share the encoded bytes";
  EXPECT_TRUE(fec::ShardFrame(std::vector<fec::Datagram>{}).empty());

  separate.back().pop_back();
  EXPECT_THROW(fec::ShardFrame{separate}, qz_base::Error);
}

}  // namespace
