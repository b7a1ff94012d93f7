#include "proto/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qz_proto::control;
using B = std::vector<std::uint8_t>;

B bytes(std::initializer_list<int> v) {
  B out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

B cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HostGeometry, GoldenBytesAndRoundTrip) {
  HostGeometry g{.width_px = 1920, .height_px = 1080, .width_pt = 1280, .height_pt = 720, .display_index = 1,
                 .display_count = 2, .display_sizes = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}};
  const B golden = bytes({0x5A, 0x47, 0x01, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 0x00, 0x05, 0, 0, 0xD0, 0x02, 0, 0,
                          0x01, 0x02,                                              //
                          0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04,                      //
                          0x80, 0x07, 0, 0, 0x00, 0x05, 0x00, 0x04});
  EXPECT_EQ(g.encode(), golden);
  EXPECT_EQ(HostGeometry::parse(golden), g);
  HostGeometry bare = g;
  bare.display_sizes.clear();
  EXPECT_EQ(bare.encode().size(), 21u);
}

TEST(HostGeometry, CountDisagreeingWithEntriesIsRefusedByBothSides) {
  HostGeometry g{.width_px = 8, .height_px = 8, .width_pt = 8, .height_pt = 8, .display_index = 0, .display_count = 3,
                 .display_sizes = {{0, 0, 8, 8}}};
  EXPECT_THROW(g.encode(), GeometryMismatch);
  g.display_count = 1;
  B one = g.encode();
  one[20] = 2;  // claims two entries, carries one
  EXPECT_FALSE(HostGeometry::parse(one));
}

TEST(HostGeometry, ReaderTable) {
  HostGeometry g{.width_px = 8, .height_px = 6, .width_pt = 4, .height_pt = 3, .display_index = 0, .display_count = 2,
                 .display_sizes = {{0, 0, 8, 6}, {8, 0, 8, 6}}};
  B whole = g.encode();
  ASSERT_EQ(whole.size(), 37u);
  B head(whole.begin(), whole.begin() + 21);
  auto parsed = HostGeometry::parse(head);
  ASSERT_TRUE(parsed) << "a 21-byte head parses with an empty list";
  EXPECT_TRUE(parsed->display_sizes.empty());
  EXPECT_EQ(HostGeometry::record_len(head), 37u);
  EXPECT_FALSE(HostGeometry::fill_sizes(*parsed, std::span(whole).subspan(21, 15)));
  EXPECT_TRUE(parsed->display_sizes.empty());
  EXPECT_TRUE(HostGeometry::fill_sizes(*parsed, std::span(whole).subspan(21)));
  EXPECT_EQ(*parsed, g);
  for (std::size_t at : {3u, 7u, 11u, 15u}) {
    B zero = head;
    zero[at] = zero[at + 1] = zero[at + 2] = zero[at + 3] = 0;
    EXPECT_FALSE(HostGeometry::parse(zero)) << "size at " << at;
  }
  EXPECT_FALSE(HostGeometry::parse(std::span(head).first(20)));
  B v2 = head;
  v2[2] = 2;
  EXPECT_FALSE(HostGeometry::parse(v2));
}

TEST(HostIdentity, GoldenBytesAndCutAt64Bytes) {
  EXPECT_EQ(HostIdentity{"box"}.encode(), bytes({0x5A, 0x49, 0x01, 0x03, 'b', 'o', 'x'}));
  EXPECT_EQ(HostIdentity{""}.encode(), bytes({0x5A, 0x49, 0x01, 0x00}));
  B long_name = HostIdentity{std::string(100, 'x')}.encode();
  EXPECT_EQ(long_name.size(), 68u);
  EXPECT_EQ(long_name[3], 64);
  // The cut is by bytes: a 3-byte letter at byte 63 is split.
  std::string korean;
  for (int i = 0; i < 22; ++i) korean += "\xEA\xB0\x80";
  B cut = HostIdentity{korean}.encode();
  EXPECT_EQ(cut.size(), 68u);
  EXPECT_EQ(HostIdentity::parse(cut)->name, korean.substr(0, 64));
  B wrong = cut;
  wrong[3] = 65;
  EXPECT_FALSE(HostIdentity::parse(wrong));
}

HostLinkStats sample_stats() {
  return HostLinkStats{.encode_us = 0x01020304, .frame_age_us = 5, .sent_kbps = 12000, .target_kbps = 12000,
                       .rfi_resyncs = 7, .idr_frames = 2, .bwe_backoffs = 3, .frames = 60, .slow = 0, .codec = 1,
                       .chroma = 3, .lossless_state = 2, .lossless_age_ms = 1500, .lossless_bytes = 0xAABBCCDD};
}

TEST(HostLinkStats, GoldenBytesFullAndLegacy) {
  HostLinkStats s = sample_stats();
  const B golden = bytes({0x5A, 0x53, 0x01, 48, 0x04, 0x03, 0x02, 0x01, 5, 0, 0, 0, 0xE0, 0x2E, 0, 0, 0xE0, 0x2E, 0, 0,
                          7, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 60, 0, 0, 0, 1, 3, 2, 0, 0xDC, 0x05, 0, 0, 0xDD, 0xCC,
                          0xBB, 0xAA});
  auto full = s.encode();
  EXPECT_EQ(B(full.begin(), full.end()), golden);
  auto legacy = s.encode_legacy();
  B want_legacy(golden.begin(), golden.begin() + 36);
  want_legacy[3] = 36;
  EXPECT_EQ(B(legacy.begin(), legacy.end()), want_legacy);
  EXPECT_EQ(HostLinkStats::parse(golden), s);
}

TEST(HostLinkStats, ReaderTable) {
  HostLinkStats s = sample_stats();
  auto full = s.encode();
  auto legacy = s.encode_legacy();
  B f(full.begin(), full.end()), l(legacy.begin(), legacy.end());
  auto short_read = HostLinkStats::parse(l);
  ASSERT_TRUE(short_read);
  EXPECT_EQ(short_read->codec, 255);
  EXPECT_EQ(short_read->chroma, 255);
  EXPECT_EQ(short_read->lossless_state, 255);
  EXPECT_EQ(short_read->lossless_bytes, 0u);
  EXPECT_EQ(short_read->bwe_backoffs, 3u) << "read with the writer's layout";
  B zero_len = l;
  zero_len[3] = 0;
  EXPECT_TRUE(HostLinkStats::parse(zero_len));
  B l48 = l;
  l48[3] = 48;
  EXPECT_FALSE(HostLinkStats::parse(l48)) << "36 bytes claiming 48";
  B f36 = f;
  f36[3] = 36;
  EXPECT_FALSE(HostLinkStats::parse(f36)) << "48 bytes claiming 36";
  EXPECT_EQ(HostLinkStats::frames_field(70000), 65535);
  EXPECT_EQ(HostLinkStats::slow_field(15001, 0), 1);
  EXPECT_EQ(HostLinkStats::slow_field(15000, 15000), 0);
  EXPECT_EQ(HostLinkStats::slow_field(0, 15001), 1);
}

B batch(int count, std::initializer_list<B> items) {
  B out = bytes({0x5A, 0x43, 0x01, count});
  for (const B& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

B u64le(std::uint64_t v) {
  B out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

TEST(ControlBatch, DecodeTable) {
  const B ack = cat({bytes({1, 8}), u64le(42)});
  const B ready_epoch = cat({bytes({16, 17}), u64le(3), bytes({1}), u64le(9)});
  struct Case {
    const char* name;
    B input;
    std::optional<std::vector<ControlMsg>> expected;
  };
  const std::vector<Case> cases = {
      {"empty batch", batch(0, {}), std::vector<ControlMsg>{}},
      {"three bytes", bytes({0x5A, 0x43, 0x01}), std::nullopt},
      {"wrong magic", bytes({0x5A, 0x44, 0x01, 0}), std::nullopt},
      {"version 2", bytes({0x5A, 0x43, 0x02, 0}), std::nullopt},
      {"count above the items present", batch(2, {ack}), std::nullopt},
      {"count below the items present", batch(1, {ack, ack}), std::vector<ControlMsg>{FrameAck{42}}},
      {"value past the end", batch(1, {bytes({1, 8, 0, 0})}), std::nullopt},
      {"type 0 and 18 skipped", batch(3, {bytes({0, 1, 9}), bytes({18, 0}), ack}), std::vector<ControlMsg>{FrameAck{42}}},
      {"wrong length skipped, next kept", batch(2, {bytes({1, 7, 0, 0, 0, 0, 0, 0, 0}), ack}),
       std::vector<ControlMsg>{FrameAck{42}}},
      {"frame report", batch(1, {cat({bytes({2, 11}), u64le(5), bytes({9, 12, 1})})}),
       std::vector<ControlMsg>{FrameReport{5, 9, 12, true}}},
      {"timing (kind 7)", batch(1, {cat({bytes({7, 16}), u64le(5), bytes({0x10, 0x27, 0, 0, 0x00, 0x04, 0, 0})})}),
       std::vector<ControlMsg>{Kind7{5, 10000, 1024}}},
      {"keyframe request", batch(1, {bytes({4, 0})}), std::vector<ControlMsg>{KeyframeRequest{}}},
      {"formats, count 17 skipped", batch(1, {cat({bytes({10, 35, 17}), B(34, 0)})}), std::vector<ControlMsg>{}},
      {"formats, count 0", batch(1, {bytes({10, 1, 0})}), std::vector<ControlMsg>{VideoFormats{}}},
      {"formats, two pairs", batch(1, {bytes({10, 5, 2, 1, 0, 1, 3})}),
       std::vector<ControlMsg>{VideoFormats{{{1, 0}, {1, 3}}}}},
      {"formats, length 0 skipped", batch(1, {bytes({10, 0})}), std::vector<ControlMsg>{}},
      {"switch 2 skipped", batch(1, {bytes({15, 1, 2})}), std::vector<ControlMsg>{}},
      {"name with a tab skipped", batch(1, {bytes({14, 3, 'a', '\t', 'b'})}), std::vector<ControlMsg>{}},
      {"name with a leading space skipped", batch(1, {bytes({14, 2, ' ', 'b'})}), std::vector<ControlMsg>{}},
      {"name", batch(1, {bytes({14, 2, 'a', 'b'})}), std::vector<ControlMsg>{ViewerName{"ab"}}},
      {"epoch ready", batch(1, {ready_epoch}),
       std::vector<ControlMsg>{CaptureEpochState{3, CaptureEpochPhase::Ready, 9}}},
      {"epoch item of length 16 refuses the batch", batch(2, {ack, cat({bytes({16, 16}), u64le(3), u64le(9)})}),
       std::nullopt},
      {"epoch ready with floor 0", batch(1, {cat({bytes({16, 17}), u64le(3), bytes({1}), u64le(0)})}), std::nullopt},
      {"epoch pending with floor 5", batch(1, {cat({bytes({16, 17}), u64le(3), bytes({0}), u64le(5)})}), std::nullopt},
      {"epoch 0", batch(1, {cat({bytes({16, 17}), u64le(0), bytes({0}), u64le(0)})}), std::nullopt},
      {"epoch phase 2", batch(1, {cat({bytes({16, 17}), u64le(3), bytes({2}), u64le(5)})}), std::nullopt},
      {"epoch ack", batch(1, {cat({bytes({17, 16}), u64le(3), u64le(9)})}), std::vector<ControlMsg>{CaptureEpochAck{3, 9}}},
      {"epoch ack with floor 0", batch(1, {cat({bytes({17, 16}), u64le(3), u64le(0)})}), std::nullopt},
      {"epoch ack with epoch 0", batch(1, {cat({bytes({17, 16}), u64le(0), u64le(4)})}), std::nullopt},
      {"epoch ack of length 15", batch(1, {cat({bytes({17, 15}), u64le(3), B(7, 1)})}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_batch(c.input), c.expected) << c.name;
}

TEST(ControlBatch, NameLimits) {
  EXPECT_TRUE(valid_viewer_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_viewer_name(std::string(65, 'a')));
  EXPECT_FALSE(valid_viewer_name(""));
  std::string korean;
  for (int i = 0; i < 21; ++i) korean += "\xED\x95\x9C";
  EXPECT_TRUE(valid_viewer_name(korean + "a")) << "64 bytes of Korean letters and one ASCII letter";
  EXPECT_FALSE(valid_viewer_name("name\xC2\xA0")) << "trailing no-break space";
  EXPECT_FALSE(valid_viewer_name("\xE3\x80\x80name")) << "leading ideographic space";
  EXPECT_FALSE(valid_viewer_name("a\xC2\x85" "b")) << "U+0085 inside";
  EXPECT_FALSE(valid_viewer_name("a\x7F" "b"));
  EXPECT_FALSE(valid_viewer_name("a\xC0\xAF")) << "overlong UTF-8";
  EXPECT_FALSE(valid_viewer_name("a\xED\xA0\x80")) << "a surrogate";
  EXPECT_TRUE(valid_viewer_name("a b"));
}

TEST(ControlBatch, WriterGoldenBytes) {
  B out = {9, 9};
  encode_batch({}, out);
  EXPECT_EQ(out, bytes({0x5A, 0x43, 0x01, 0x00}));
  std::vector<ControlMsg> key = {KeyframeRequest{}};
  encode_batch(key, out);
  EXPECT_EQ(out, bytes({0x5A, 0x43, 0x01, 0x01, 0x04, 0x00}));

  std::vector<ControlMsg> opening = {
      VideoFormats{{{1, 0}}}, ViewerName{"ab"}, Capabilities{132}, Kind15{1},
      FrameReport{7, 128, 255, false}, RecoveryRequest{7, 7}, Kind8{1280, 720},
      CaptureEpochAck{2, 11}};
  encode_batch(opening, out);
  const B golden = cat({bytes({0x5A, 0x43, 0x01, 8}), bytes({10, 3, 1, 1, 0}), bytes({14, 2, 'a', 'b'}),
                        bytes({12, 4, 132, 0, 0, 0}), bytes({15, 1, 1}), cat({bytes({2, 11}), u64le(7), bytes({128, 255, 0})}),
                        cat({bytes({3, 16}), u64le(7), u64le(7)}), bytes({8, 4, 0x00, 0x05, 0xD0, 0x02}),
                        cat({bytes({17, 16}), u64le(2), u64le(11)})});
  EXPECT_EQ(out, golden);
  EXPECT_EQ(decode_batch(out), opening) << "the host reads back exactly what the viewer wrote";

  VideoFormats twenty;
  for (int i = 0; i < 20; ++i) twenty.formats.emplace_back(1, static_cast<std::uint8_t>(i % 5));
  std::vector<ControlMsg> formats = {twenty};
  encode_batch(formats, out);
  EXPECT_EQ(out[5], 33) << "value length of 16 pairs";
  EXPECT_EQ(out[6], 16);
}

TEST(ControlBatch, WriterRefusesBrokenRulesAndWritesNothing) {
  struct Case {
    ControlMsg item;
    const char* message;
  };
  const std::vector<Case> cases = {
      {ViewerName{" lead"}, "invalid viewer name"},
      {ViewerName{std::string(65, 'n')}, "invalid viewer name"},
      {CaptureEpochState{0, CaptureEpochPhase::Pending, 0}, "capture epoch must be nonzero"},
      {CaptureEpochState{4, CaptureEpochPhase::Ready, 0}, "invalid capture epoch phase/frame floor"},
      {CaptureEpochState{4, CaptureEpochPhase::Pending, 3}, "invalid capture epoch phase/frame floor"},
      {CaptureEpochAck{0, 3}, "invalid capture epoch ack"},
  };
  for (const Case& c : cases) {
    B out = {1, 2, 3};
    std::vector<ControlMsg> items = {FrameAck{1}, c.item};
    try {
      encode_batch(items, out);
      ADD_FAILURE() << c.message;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(out.empty()) << c.message;
  }
  std::vector<ControlMsg> many(256, FrameAck{1});
  B out;
  EXPECT_THROW(encode_batch(many, out), qz_base::Error);
}

}  // namespace
