/*
 * Tests the packed HEVC VPS, SPS, PPS and slice headers at several depths. Complete units are
 * compared with fixed byte strings, single SPS fields are read back with a small bit reader after
 * the escapes are removed, and libavcodec must accept the parameter sets and report the configured
 * stream properties. Other tests cover the level table, rejected configurations, POC limits,
 * Exp-Golomb codes and emulation prevention. Most cases start from the configuration in
 * reference() and change one thing.
 */
#include "codec/hevc_headers.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace hh = qz_codec_vaapi::hevc_headers;

// A valid baseline: 1088 coded rows against 1080 visible ones force a conformance window, and 4 +
// 4 gives an 8-bit POC field.
hh::HeaderConfig reference() {
  hh::HeaderConfig c;
  c.coded_width = 1920;
  c.coded_height = 1088;
  c.width = 1920;
  c.height = 1080;
  c.fps = 60;
  c.bitrate = 12'000'000;
  c.poc_lsb_bits_minus4 = 4;
  return c;
}

std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char ch : text) {
    if (ch != ' ') digits += ch;
  }
  // Blanks are already gone, so each pair of digits is one byte; a leftover single digit would be
  // dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The RBSP of a written NAL unit: start code and NAL header dropped, escapes removed.
std::vector<std::uint8_t> unescape(const std::vector<std::uint8_t>& nal) {
  std::vector<std::uint8_t> rbsp;
  int zeros = 0;
  // Starts at 6 to pass the 4-byte start code and the 2-byte NAL header.
  for (std::size_t i = 6; i < nal.size(); ++i) {
    // A 3 after two zeros is an escape and is dropped. The count restarts there, so 00 00 03 00
    // becomes 00 00 00 with one zero counted towards the next escape.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// Holds a reference, so the byte vector must outlive the reader.
struct BitReader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t pos = 0;
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    // Bits are taken from the top of each byte: position 9 is byte 1 shifted right by 6. at()
    // throws when a read runs past the end.
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((bytes.at(pos / 8) >> (7 - pos % 8)) & 1);
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0) ++zeros;
    // The loop has already consumed the leading 1. For 00111 it counted two zeros, so the result
    // is (4 - 1) + 3 = 6.
    return ((1u << zeros) - 1) + u(zeros);
  }
};

// Catches HeaderError alone, so an error of another type fails the test rather than matching a
// message.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const hh::HeaderError& e) {
    return e.what();
  }
  return "no error";
}

TEST(HevcHeaders, ReferenceVectors) {
  struct Case {
    const char* name;
    bool low_delay_b;
    std::function<hh::PackedHeader(const hh::HeaderConfig&)> write;
    const char* data;
  };
  const Case cases[] = {
      {"VPS", false, hh::vps, "00 00 00 01 40 01 0C 01 FF FF 01 40 00 00 03 00 B0 00 00 03 00 00 03 00 96 2C 09"},
      {"SPS", false, hh::sps,
       "00 00 00 01 42 01 01 01 40 00 00 03 00 B0 00 00 03 00 00 03 00 96 A0 03 C0 80 11 07 CB 94 B9 24 6D 22 6A 02 02 "
       "02 08 00 00 03 00 08 00 00 03 01 E0 40"},
      {"PPS", false, hh::pps, "00 00 00 01 44 01 C0 72 4C 08 90"},
      {"IDR slice", false, [](const hh::HeaderConfig& c) { return hh::slice(c, true, 0); }, "00 00 00 01 28 01 AF 80"},
      {"P slice", false, [](const hh::HeaderConfig& c) { return hh::slice(c, false, 1); }, "00 00 00 01 02 01 D0 09 77 80"},
      {"B slice", true, [](const hh::HeaderConfig& c) { return hh::slice(c, false, 1); }, "00 00 00 01 02 01 E0 25 CF"},
      // Low-delay B changes only the non-IDR slice header.
      {"VPS low-delay B", true, hh::vps, "00 00 00 01 40 01 0C 01 FF FF 01 40 00 00 03 00 B0 00 00 03 00 00 03 00 96 2C 09"},
      {"PPS low-delay B", true, hh::pps, "00 00 00 01 44 01 C0 72 4C 08 90"},
      {"IDR low-delay B", true, [](const hh::HeaderConfig& c) { return hh::slice(c, true, 0); }, "00 00 00 01 28 01 AF 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = reference();
    config.low_delay_b = c.low_delay_b;
    const auto out = c.write(config);
    const auto want = hex(c.data);
    EXPECT_EQ(out.data, want);
    // These units end on a byte boundary, so the bit length covers every byte, including the start
    // code and the escapes.
    EXPECT_EQ(out.bit_length, want.size() * 8);
    EXPECT_TRUE(out.has_emulation_bytes);
  }
  auto config = reference();
  config.low_delay_b = true;
  // The SPS must not depend on low_delay_b.
  EXPECT_EQ(hh::sps(config).data, hh::sps(reference()).data);
}

TEST(HevcHeaders, LevelTable) {
  struct Case {
    std::uint32_t w, h, fps, bitrate;
    int level;  // -1: refused
  };
  // The expected values are 30 times the level number: 120 is level 4, 123 is 4.1 and 150 is 5.
  // The two accepted 1280x720 rows differ in bitrate alone, which raises the level from 120 to
  // 123.
  const Case cases[] = {
      {1920, 1088, 60, 12'000'000, 150},  // half MaxLumaSr keeps 1080p60 out of level 4.1
      {1280, 720, 30, 5'000'000, 120},    {1280, 720, 30, 15'000'000, 123},
      {1280, 720, 30, 130'000'000, -1},   {7680, 4320, 60, 12'000'000, 183},
      {7680, 4320, 120, 12'000'000, -1},  {3840, 2160, 60, 40'000'000, 156},
  };
  for (const auto& c : cases) {
    hh::HeaderConfig config{c.w, c.h, c.w, c.h, c.fps, c.bitrate, 4, false};
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps << " " << c.bitrate);
    if (c.level < 0) {
      EXPECT_EQ(message_of([&] { hh::level_idc(config); }), hh::kLevelExceeded);
      // The SPS and VPS writers must refuse as well, since both carry the level.
      EXPECT_EQ(message_of([&] { hh::sps(config); }), hh::kLevelExceeded);
      EXPECT_EQ(message_of([&] { hh::vps(config); }), hh::kLevelExceeded);
    } else {
      EXPECT_EQ(hh::level_idc(config), c.level);
      // general_level_idc ends profile_tier_level: RBSP byte 12 of the SPS.
      const auto rbsp = unescape(hh::sps(config).data);
      // One byte precedes the 12 bytes of profile_tier_level, so its last byte has index 12. The
      // assertion guards the index below.
      ASSERT_GT(rbsp.size(), 12u);
      EXPECT_EQ(rbsp[12], c.level);
    }
  }
}

TEST(HevcHeaders, ConfigurationAndPocChecks) {
  struct Case {
    const char* name;
    std::function<void(hh::HeaderConfig&)> change;
  };
  // Each entry breaks one rule: 1079 and 1921 are odd, 1072 coded rows cannot hold 1080 visible
  // ones, 1924 is not a multiple of 8, and 13 + 4 would make a 17-bit POC field.
  const Case invalid[] = {
      {"zero width", [](auto& c) { c.width = 0; }},
      {"odd height", [](auto& c) { c.height = 1079; }},
      {"width 1921", [](auto& c) { c.width = 1921; }},
      {"coded below visible", [](auto& c) { c.coded_height = 1072; }},
      {"coded not multiple of 8", [](auto& c) { c.coded_width = 1924; }},
      {"coded width 65536", [](auto& c) { c.coded_width = 65536; }},
      {"fps 0", [](auto& c) { c.fps = 0; }},
      {"bitrate 0", [](auto& c) { c.bitrate = 0; }},
      {"POC width 17", [](auto& c) { c.poc_lsb_bits_minus4 = 13; }},
  };
  for (const auto& c : invalid) {
    auto config = reference();
    c.change(config);
    // The three writers share one signature, which lets the list deduce a single function pointer
    // type. slice takes further arguments and is checked separately.
    for (auto write : {hh::vps, hh::sps, hh::pps}) {
      EXPECT_EQ(message_of([&] { write(config); }), hh::kInvalidConfig) << c.name;
    }
    EXPECT_EQ(message_of([&] { hh::slice(config, true, 0); }), hh::kInvalidConfig) << c.name;
  }

  struct Poc {
    std::uint8_t minus4;
    bool idr;
    std::uint32_t poc;
    bool ok;
  };
  // A 4-bit field holds 0 to 15 and a 16-bit field up to 65535, so both sides of each limit are
  // tried. An IDR picture accepts POC 0 alone, and the last row shows that a huge value is
  // refused, not truncated.
  const Poc pocs[] = {
      {0, false, 15, true}, {0, false, 16, false}, {12, false, 65535, true}, {12, false, 65536, false},
      {4, true, 0, true},   {4, true, 1, false},   {12, false, 0xFFFF'FFFFu, false},
  };
  for (const auto& p : pocs) {
    auto config = reference();
    config.poc_lsb_bits_minus4 = p.minus4;
    // Adding 4 also promotes the 8-bit value to int, so it prints as a number and not as a
    // character.
    SCOPED_TRACE(testing::Message() << "bits " << p.minus4 + 4 << " poc " << p.poc << " idr " << p.idr);
    if (p.ok) {
      EXPECT_NO_THROW(hh::slice(config, p.idr, p.poc));
    } else {
      EXPECT_EQ(message_of([&] { hh::slice(config, p.idr, p.poc); }), hh::kPocOutOfRange);
    }
  }
}

TEST(HevcHeaders, ExpGolombAndEmulationPrevention) {
  struct Case {
    std::uint32_t value;
    const char* bits;
  };
  // The code is value + 1 in binary, preceded by one zero fewer than it has digits: 6 becomes 7,
  // or 111, written as 00111.
  const Case cases[] = {{0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {6, "00111"}, {7, "0001000"}};
  for (const auto& c : cases) {
    hh::Bits b;
    b.ue(c.value);
    std::string got;
    for (std::uint64_t i = 0; i < b.position(); ++i) got += ((b.bytes()[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    EXPECT_EQ(got, c.bits) << c.value;
  }
  hh::Bits big;
  big.ue(0xFFFF'FFFFu);  // needs 33 bits for v + 1: 32 zeros, then 1 and 32 zeros
  EXPECT_EQ(big.position(), 65u);

  // 00 00 0x for x <= 3 gets an escape; the escape restarts the zero count; 00 00 04 does not.
  hh::Bits b;
  // The third zero gets an escape before it and then counts as the first of a new run. The fourth
  // makes two, so 01 is escaped too, while 04 after two zeros is not.
  for (std::uint8_t byte : {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04}) b.u(byte, 8);
  const auto out = b.finish(1);
  // The start code stays unescaped. finish(1) puts NAL type 1 in the two header bytes 02 01, and
  // the closing 80 is the stop bit with its alignment zeros.
  EXPECT_EQ(out.data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x02, 0x01, 0, 0, 3, 0, 0, 3, 1, 0, 0, 4, 0x80}));
  EXPECT_EQ(out.bit_length, out.data.size() * 8);
}

TEST(HevcHeaders, ConformanceWindowOnlyWhenCropping) {
  struct Case {
    std::uint32_t cw, ch, w, h;
    bool flag;
    std::uint32_t right, bottom;
  };
  // Window offsets count in units of two luma samples for 4:2:0: 1088 - 1080 = 8 rows gives 4, and
  // 1368 - 1366 = 2 columns gives 1.
  const Case cases[] = {{1920, 1088, 1920, 1080, true, 0, 4}, {1920, 1080, 1920, 1080, false, 0, 0}, {1368, 768, 1366, 766, true, 1, 1}};
  for (const auto& c : cases) {
    const auto rbsp = unescape(hh::sps({c.cw, c.ch, c.w, c.h, 30, 1'000'000, 4, false}).data);
    BitReader r{rbsp, 13 * 8};  // past the first byte and profile_tier_level
    EXPECT_EQ(r.ue(), 0u);       // sps_seq_parameter_set_id
    EXPECT_EQ(r.ue(), 1u);       // chroma_format_idc
    EXPECT_EQ(r.ue(), c.cw);
    EXPECT_EQ(r.ue(), c.ch);
    ASSERT_EQ(r.u(1), c.flag ? 1u : 0u);
    if (c.flag) {
      EXPECT_EQ(r.ue(), 0u);
      EXPECT_EQ(r.ue(), c.right);
      EXPECT_EQ(r.ue(), 0u);
      EXPECT_EQ(r.ue(), c.bottom);
    }
    // Reading on past the window proves its length: a missing or extra field would shift these
    // values.
    EXPECT_EQ(r.ue(), 0u);  // bit_depth_luma_minus8
    EXPECT_EQ(r.ue(), 0u);  // bit_depth_chroma_minus8
    EXPECT_EQ(r.ue(), 4u);  // log2_max_pic_order_cnt_lsb_minus4
  }
}

// libavcodec's HEVC decoder reads the parameter sets as extradata and exports the stream
// parameters from the SPS; with AV_EF_EXPLODE any syntax it refuses fails the open.
struct Decoded {
  // The defaults are zero or unspecified, so a property the decoder never exported cannot match an
  // expected value by accident.
  int open_result = 0;
  int width = 0, height = 0, profile = 0, level = 0;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic trc = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  AVRational framerate{0, 1};
};

Decoded open_with(const std::vector<std::uint8_t>& extradata) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (codec == nullptr) {
    d.open_result = -1;
    return d;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_CRCCHECK;
  // Allocated with libavutil because avcodec_free_context releases extradata. The zeroed padding
  // is there for reads beyond the end.
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, extradata.data(), extradata.size());
  ctx->extradata_size = static_cast<int>(extradata.size());
  d.open_result = avcodec_open2(ctx, codec, nullptr);
  // The properties are copied out before the context is freed, and also after a failed open, so
  // callers check open_result first.
  d.width = ctx->width;
  d.height = ctx->height;
  d.profile = ctx->profile;
  d.level = ctx->level;
  d.primaries = ctx->color_primaries;
  d.trc = ctx->color_trc;
  d.space = ctx->colorspace;
  d.range = ctx->color_range;
  d.pix_fmt = ctx->pix_fmt;
  d.framerate = ctx->framerate;
  avcodec_free_context(&ctx);
  return d;
}

TEST(HevcHeaders, LibavcodecAcceptsTheParameterSets) {
  struct Case {
    hh::HeaderConfig config;
    int level;
  };
  // The second and third rows use the narrowest and widest POC fields, 4 and 16 bits; the third
  // also turns on low-delay B.
  const Case cases[] = {
      {reference(), 150},
      {{1368, 768, 1366, 766, 30, 5'000'000, 0, false}, 120},
      {{3840, 2160, 3840, 2160, 60, 40'000'000, 12, true}, 156},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.config.width << "x" << c.config.height);
    std::vector<std::uint8_t> extradata;
    // Written in dependency order, since the SPS refers to the VPS and the PPS to the SPS.
    for (const auto& unit : {hh::vps(c.config), hh::sps(c.config), hh::pps(c.config)}) {
      extradata.insert(extradata.end(), unit.data.begin(), unit.data.end());
    }
    const Decoded d = open_with(extradata);
    // Stops here on failure, because the properties below mean nothing if the open did not
    // succeed.
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.width, static_cast<int>(c.config.width));  // the conformance window applied
    EXPECT_EQ(d.height, static_cast<int>(c.config.height));
    EXPECT_EQ(d.profile, FF_PROFILE_HEVC_MAIN);
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(d.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(d.trc, AVCOL_TRC_BT709);
    EXPECT_EQ(d.space, AVCOL_SPC_BT709);
    EXPECT_EQ(d.range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(d.framerate.num, static_cast<int>(c.config.fps));
    EXPECT_EQ(d.framerate.den, 1);
  }
  // The check has teeth: a damaged SPS (pic_width field broken) fails the open.
  auto broken = hh::vps(reference()).data;
  auto sps = hh::sps(reference()).data;
  sps[24] = 0xFF;
  broken.insert(broken.end(), sps.begin(), sps.end());
  // The VPS and PPS stay intact, so the failure can be put down to the altered SPS byte.
  const auto pps = hh::pps(reference()).data;
  broken.insert(broken.end(), pps.begin(), pps.end());
  EXPECT_NE(open_with(broken).open_result, 0);
}

}  // namespace
