#include "proto/frame_payload.hpp"
#include "proto/packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace qz_proto;
using packet::Block;
using packet::Geometry;
using packet::ShardHeader;
using Bytes = std::vector<std::uint8_t>;

TEST(ShardHeader, GoldenBytes) {
  ShardHeader h{.flags = 0x01, .frame_id = 0x0102030405060708, .frame_len = 300000, .parity_pct = 5,
                .block_index = 1, .shard_index = 7, .shard_len = 1024};
  Bytes out = {0xEE};  // appends after what is there
  h.write_to(out);
  const Bytes golden = {0xEE, 0x5A, 0x53, 0x01, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                        0x01, 0xE0, 0x93, 0x04, 0x00, 0x05, 0x01, 0x07, 0x00, 0x04};
  EXPECT_EQ(out, golden);
}

TEST(ShardHeader, ReaderAcceptsOnlyWellFormedShards) {
  ShardHeader h{.flags = 0, .frame_id = 9, .frame_len = 10, .parity_pct = 5, .block_index = 0, .shard_index = 0,
                .shard_len = 4};
  Bytes good;
  h.write_to(good);
  good.resize(good.size() + 4, 0xAB);
  ASSERT_EQ(ShardHeader::parse(good), h);

  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case corrupt[] = {
      {"magic", 0, 0x5B}, {"version", 2, 2}, {"percent 101", 16, 101}, {"frame length 0", 12, 0},
      {"shard length disagrees with the body", 19, 5}, {"shard length 0", 19, 0},
  };
  for (const Case& c : corrupt) {
    Bytes d = good;
    if (c.at == 12) {
      d[12] = d[13] = d[14] = d[15] = 0;
    } else {
      d[c.at] = c.value;
    }
    EXPECT_FALSE(ShardHeader::parse(d)) << c.name;
  }
  EXPECT_FALSE(ShardHeader::parse(std::span(good).first(20))) << "20 bytes";
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ShardHeader::parse(longer)) << "a trailing byte";
}

std::vector<Block> blocks_of(std::uint32_t len, std::uint16_t shard, std::uint8_t pct) {
  auto g = Geometry::derive(len, shard, pct);
  return g ? g->blocks() : std::vector<Block>{};
}

TEST(Geometry, WorkedExamples) {
  EXPECT_EQ(blocks_of(3000, 1024, 5), (std::vector<Block>{{3, 1}}));
  EXPECT_EQ(blocks_of(5000, 1024, 30), (std::vector<Block>{{5, 2}}));
  EXPECT_EQ(blocks_of(300000, 1024, 5), (std::vector<Block>{{147, 8}, {146, 8}}));
  EXPECT_EQ(blocks_of(1, 1024, 5), (std::vector<Block>{{1, 1}}));
  EXPECT_EQ(blocks_of(2048, 1024, 0), (std::vector<Block>{{2, 1}}));  // exact multiple, percent 0
  auto g = Geometry::derive(300000, 1024, 5);
  EXPECT_EQ(g->global_start(0), 0u);
  EXPECT_EQ(g->global_start(1), 155u);
  EXPECT_EQ(g->total_shards(), 309u);
}

TEST(Geometry, CapacityAndLargestFrameByPercent) {
  struct Case {
    std::uint8_t pct;
    std::size_t capacity;
    std::size_t parity;
    std::uint64_t largest_1024;
  };
  const Case cases[] = {
      {0, 254, 1, 66'584'576},   {5, 242, 13, 63'438'848},  {20, 212, 43, 55'574'528},
      {30, 196, 59, 51'380'224}, {50, 170, 85, 44'564'480}, {100, 127, 127, 33'292'288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.pct));
    EXPECT_EQ(Geometry::block_capacity(c.pct), c.capacity);
    EXPECT_EQ(Geometry::parity_for(c.capacity, c.pct), c.parity);
    auto g = Geometry::derive(static_cast<std::uint32_t>(c.largest_1024), 1024, c.pct);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->block_count(), 256u);
    EXPECT_EQ(g->blocks().back(), (Block{c.capacity, c.parity}));
    EXPECT_FALSE(Geometry::derive(static_cast<std::uint32_t>(c.largest_1024 + 1), 1024, c.pct));
  }
  // The largest frames at shard length 65535 need the full 32-bit length.
  EXPECT_TRUE(Geometry::derive(4'060'024'320u, 65535, 5));
  EXPECT_FALSE(Geometry::derive(4'060'024'321u, 65535, 5));
}

TEST(Geometry, RefusesDegenerateInputs) {
  EXPECT_FALSE(Geometry::derive(0, 1024, 5));
  EXPECT_FALSE(Geometry::derive(10, 0, 5));
  EXPECT_FALSE(Geometry::derive(10, 1024, 101));
}

TEST(Geometry, BlocksDifferByAtMostOneLargerFirst) {
  for (std::uint32_t n : {243u, 1000u, 5000u, 61951u}) {
    auto g = Geometry::derive(n * 1024, 1024, 5);
    ASSERT_TRUE(g);
    std::size_t sum = 0;
    for (std::size_t b = 0; b < g->block_count(); ++b) {
      const Block& blk = g->blocks()[b];
      sum += blk.data;
      EXPECT_GE(blk.parity, 1u);
      EXPECT_LE(blk.total(), 255u);
      if (b > 0) {
        EXPECT_LE(blk.data, g->blocks()[b - 1].data);
        EXPECT_LE(g->blocks()[0].data - blk.data, 1u);
      }
    }
    EXPECT_EQ(sum, n);
  }
}

TEST(FramePayload, GoldenBytesWithConfiguration) {
  frame_payload::ConfigBytes c{.vps = {}, .sps = {0x67, 0x42}, .pps = {0x68}, .codec = 0, .chroma = 0,
                               .nal_length_size = 4};
  Bytes au = {0, 0, 0, 1, 0x65};
  Bytes p = frame_payload::encode(1, c, au);
  const Bytes golden = {0x01, 0x0C, 0x00,                    // key, C = 9 + 0 + 2 + 1 = 12
                        0x00, 0x00, 0x04,                    // codec, chroma, NAL length size
                        0x00, 0x00,                          // VPS length 0
                        0x02, 0x00, 0x67, 0x42,              // SPS
                        0x01, 0x00, 0x68,                    // PPS
                        0x00, 0x00, 0x00, 0x01, 0x65};       // access unit
  EXPECT_EQ(p, golden);
  auto parsed = frame_payload::parse(p);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->keyframe);
  EXPECT_EQ(parsed->config, c);
  EXPECT_EQ(Bytes(parsed->access_unit.begin(), parsed->access_unit.end()), au);
  EXPECT_EQ(parsed->access_unit.data(), p.data() + 15) << "the access unit is a view, not a copy";
}

TEST(FramePayload, ParseTable) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    bool key = false;
    bool has_config = false;
    std::size_t au_len = 0;
  };
  const std::vector<Case> cases = {
      {"three bytes: key, no config, empty unit", {1, 0, 0}, true, true, false, 0},
      {"two bytes", {1, 0}, false},
      {"C = 4 never fits the three sets", {0, 4, 0, 0, 0, 4, 0}, false},
      {"C = 9 with three empty sets", {0, 9, 0, 1, 2, 4, 0, 0, 0, 0, 0, 0, 0xAA}, true, false, true, 1},
      {"C past the end", {0, 10, 0, 1, 2, 4, 0, 0, 0, 0, 0, 0}, false},
      {"set length past C", {0, 9, 0, 1, 2, 4, 1, 0, 0, 0, 0, 0, 0xAA}, false},
      {"trailing config bytes are not access unit", {0, 10, 0, 1, 2, 4, 0, 0, 0, 0, 0, 0, 0x77, 0xAA}, true, false, true, 1},
      {"only bit 0 of the key byte counts", {0xFE, 0, 0, 0x11}, true, false, false, 1},
  };
  for (const Case& c : cases) {
    auto p = frame_payload::parse(c.payload);
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->keyframe, c.key) << c.name;
    EXPECT_EQ(p->config.has_value(), c.has_config) << c.name;
    EXPECT_EQ(p->access_unit.size(), c.au_len) << c.name;
  }
}

TEST(FramePayload, LosslessStillFrameConfiguration) {
  frame_payload::ConfigBytes c{.codec = frame_payload::kLosslessCodec, .chroma = frame_payload::kLosslessChroma,
                               .nal_length_size = 0};
  Bytes pixels(2 * 2 * 4, 0x7F);
  Bytes p = frame_payload::encode(1, c, pixels);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 12), (Bytes{1, 9, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.size(), 12 + pixels.size());
}

}  // namespace
