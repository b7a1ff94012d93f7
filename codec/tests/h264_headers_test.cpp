/*
 * Tests the H.264 level choice and the packed SPS, PPS and slice headers. Bad configurations and
 * out-of-range fields must give fixed error messages, and header lengths are compared bit by bit.
 * The strongest check appends hand-made macroblock data to the headers and lets libavcodec decode
 * the result, so a wrong field shows up as a wrong size, property or pixel. Those decoder tests
 * feed pictures in order to a single decoder, because later P pictures depend on references left
 * by earlier ones.
 */
#include "codec/h264_headers.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace hh = qz_codec_vaapi::h264_headers;
using qz_codec_vaapi::H264Level;

// The coded size is 3x2 macroblocks, small enough for raw samples. The visible 46x26 cuts off 2
// columns and 6 rows, so cropping is exercised in both directions.
hh::HeaderConfig small(bool cabac = false) {
  hh::HeaderConfig c;
  c.coded_width = 48;
  c.coded_height = 32;
  c.width = 46;
  c.height = 26;
  c.fps = 30;
  c.level_idc = 40;
  c.cabac = cabac;
  return c;
}

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(H264Level, TableRows) {
  struct Case {
    std::uint32_t w, h, fps, bitrate;
    int level;  // -1: refused
  };
  // The paired rows sit on each side of a limit: at 1280x720 and 30 FPS, 20'000'000 bps still
  // gives level 4, and one bit more gives 4.1. 1080 rows round up to 68 macroblock rows, hence 120
  // * 68 = 8160.
  const Case cases[] = {
      {1920, 1080, 60, 12'000'000, 42},   // 8160 MBs, 489600 MB/s
      {1920, 1080, 60, 60'000'000, 50},   // bitrate above 4.2
      {3840, 2160, 60, 12'000'000, 52},
      {1280, 720, 30, 20'000'000, 40},    {1280, 720, 30, 20'000'001, 41},
      {1920, 1080, 30, 240'000'000, 51},  {1920, 1080, 30, 240'000'001, -1},
      {7680, 4320, 30, 12'000'000, -1},   // 129600 MBs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps << " " << c.bitrate);
    if (c.level < 0) {
      EXPECT_EQ(message_of([&] { qz_codec_vaapi::h264_level(c.w, c.h, c.fps, c.bitrate); }),
                fmt::format("{}x{} at {} FPS / {} bps exceeds H.264 level 5.2", c.w, c.h, c.fps, c.bitrate));
    } else {
      EXPECT_EQ(static_cast<int>(qz_codec_vaapi::h264_level(c.w, c.h, c.fps, c.bitrate)), c.level);
    }
  }
  EXPECT_EQ(qz_codec_vaapi::to_string(H264Level::L4), "L4");
  EXPECT_EQ(qz_codec_vaapi::to_string(H264Level::L4_2), "L4_2");
  EXPECT_EQ(qz_codec_vaapi::to_string(H264Level::L5_2), "L5_2");
}

TEST(H264Headers, ConfigurationAndFieldChecks) {
  struct Case {
    const char* name;
    std::function<void(hh::HeaderConfig&)> change;
  };
  // Each entry breaks one rule of an otherwise valid small(). Coded width 56 is not a multiple of
  // 16, coded height 48 leaves 22 spare rows over the visible 26, and 13 + 4 gives a 17-bit
  // frame_num.
  const Case invalid[] = {
      {"zero width", [](auto& c) { c.width = 0; }},
      {"odd height", [](auto& c) { c.height = 25; }},
      {"coded not whole macroblocks", [](auto& c) { c.coded_width = 56; }},
      {"a whole spare macroblock row", [](auto& c) { c.coded_height = 48; }},
      {"coded below visible", [](auto& c) { c.width = 50; }},
      {"fps 0", [](auto& c) { c.fps = 0; }},
      {"level 3.1", [](auto& c) { c.level_idc = 31; }},
      {"frame_num 17 bits", [](auto& c) { c.log2_max_frame_num_minus4 = 13; }},
      {"no reference frames", [](auto& c) { c.max_num_ref_frames = 0; }},
      {"17 reference frames", [](auto& c) { c.max_num_ref_frames = 17; }},
  };
  for (const auto& c : invalid) {
    // A fresh copy per case keeps one broken field from hiding the next.
    auto config = small();
    c.change(config);
    // All three writers must refuse the configuration themselves, since a caller may use any of
    // them first.
    EXPECT_EQ(message_of([&] { hh::sps(config); }), hh::kInvalidConfig) << c.name;
    EXPECT_EQ(message_of([&] { hh::pps(config); }), hh::kInvalidConfig) << c.name;
    EXPECT_EQ(message_of([&] { hh::slice(config, {.idr = true}); }), hh::kInvalidConfig) << c.name;
  }

  struct Field {
    const char* name;
    hh::SliceParams params;
    bool ok;
  };
  // frame_num 255 passes and 256 does not, because the field is 8 bits wide in this configuration.
  // An IDR picture must have frame_num 0 and can be marked as long-term index 0 but no other.
  const Field fields[] = {
      {"frame_num 255", {.idr = false, .frame_num = 255}, true},
      {"frame_num 256", {.idr = false, .frame_num = 256}, false},
      {"poc 256", {.idr = false, .frame_num = 1, .poc_lsb = 256}, false},
      {"IDR with frame_num", {.idr = true, .frame_num = 1}, false},
      {"IDR id 65536", {.idr = true, .idr_pic_id = 65536}, false},
      {"IDR using a long-term reference", {.idr = true, .use_long_term = 0}, false},
      {"IDR marked long-term 0", {.idr = true, .mark_long_term = 0}, true},
      {"IDR marked long-term 1", {.idr = true, .mark_long_term = 1}, false},
      {"mark 2 of 4 frames", {.idr = false, .frame_num = 1, .mark_long_term = 2}, true},
      {"mark 3 of 4 frames", {.idr = false, .frame_num = 1, .mark_long_term = 3}, false},
      {"use 3 of 4 frames", {.idr = false, .frame_num = 1, .use_long_term = 3}, false},
  };
  auto config = small();
  // With four reference frames the usable long-term indexes are 0 to 2; index 3 is refused both
  // for marking and for use.
  config.max_num_ref_frames = 4;
  for (const auto& f : fields) {
    if (f.ok) {
      EXPECT_NO_THROW(hh::slice(config, f.params)) << f.name;
    } else {
      EXPECT_EQ(message_of([&] { hh::slice(config, f.params); }), hh::kFieldOutOfRange) << f.name;
    }
  }
}

TEST(H264Headers, SliceHeaderBitLengthIsExact) {
  // IDR, CAVLC: ue(0) ue(7) ue(0) u8(0) ue(0) u8(0) u1 u1 se(0) = 1+7+1+8+1+8+1+1+1 = 29 bits.
  auto config = small();
  const auto idr = hh::slice(config, {.idr = true});
  // The first 5 bytes are the start code and the NAL header. The 29 header bits occupy 4 more
  // bytes, so the data holds 72 bits while bit_length says 69: padding in the last byte is not
  // counted.
  EXPECT_EQ(idr.bit_length, 5 * 8 + 29u);
  EXPECT_EQ(idr.data.size(), 5u + 4u);
  EXPECT_EQ(idr.data[4], 0x65);  // nal_ref_idc 3, type 5
  // P, CABAC: ue(0) ue(5) ue(0) u8 u8 u1 u1 u1 ue(0) se(0) = 1+5+1+8+8+1+1+1+1+1 = 28 bits.
  const auto p = hh::slice(small(true), {.idr = false, .frame_num = 1, .poc_lsb = 2});
  EXPECT_EQ(p.bit_length, 5 * 8 + 28u);
  // The same nal_ref_idc 3 with type 1, a non-IDR slice; the SPS and PPS below differ in type as
  // well, 7 and 8.
  EXPECT_EQ(p.data[4], 0x61);
  EXPECT_EQ(hh::sps(config).data[4], 0x67);
  EXPECT_EQ(hh::pps(config).data[4], 0x68);
}

// libavcodec decodes whole pictures built from our headers: slice data of I_PCM macroblocks
// (raw samples, no entropy coding needed) or all-skipped P macroblocks, so every header field
// the decoder relies on (sizes, cropping, frame_num, POC, reference marking, list modification)
// shows in the pictures it returns.
struct Decoder {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();

  Decoder() {
    ctx = avcodec_alloc_context3(codec);
    // Makes the decoder report damaged syntax as an error instead of concealing it and returning a
    // picture anyway.
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_CRCCHECK;
    // Frame threading would delay output, and decode() expects the picture right after its packet.
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  }
  ~Decoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  // Decodes one access unit; returns false when no picture came out at once.
  bool decode(const std::vector<std::uint8_t>& au) {
    std::vector<std::uint8_t> padded(au);
    // libavcodec may read beyond the end of a packet, so zeroed padding is added while
    // packet->size keeps the true length.
    padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    // The packet borrows this local vector without a reference count, so the decoder has to copy
    // what it keeps and av_packet_free does not release the bytes.
    packet->data = padded.data();
    packet->size = static_cast<int>(au.size());
    if (avcodec_send_packet(ctx, packet) != 0) return false;
    return avcodec_receive_frame(ctx, frame) == 0;
  }
};

// Luma value `y` and chroma 128 in every macroblock.
std::vector<std::uint8_t> pcm_slice(const hh::HeaderConfig& c, const hh::SliceParams& p, std::uint8_t y) {
  // The data is written in CAVLC form, so the configuration must have cabac off.
  hh::Bits b = hh::slice_header_bits(c, p);
  const std::uint32_t mbs = (c.coded_width / 16) * (c.coded_height / 16);
  for (std::uint32_t m = 0; m < mbs; ++m) {
    // In a P slice each coded macroblock is preceded by a count of skipped ones, here zero.
    if (!p.idr) b.ue(0);      // mb_skip_run
    b.ue(p.idr ? 25 : 30);    // mb_type I_PCM
    while (b.position() % 8 != 0) b.bit(false);
    // Raw samples must start on a byte boundary, hence the zero bits before them. Then come 256
    // luma samples and two 8x8 chroma blocks, 128 samples together.
    for (int i = 0; i < 256; ++i) b.u(y, 8);
    for (int i = 0; i < 128; ++i) b.u(128, 8);
  }
  return hh::nal_unit(std::move(b), 3, p.idr ? 5 : 1, true).data;
}

std::vector<std::uint8_t> skip_slice(const hh::HeaderConfig& c, const hh::SliceParams& p) {
  hh::Bits b = hh::slice_header_bits(c, p);
  // For small() this is a run of 6. Skipped macroblocks carry no residual or motion, so the
  // picture repeats its first reference.
  b.ue((c.coded_width / 16) * (c.coded_height / 16));  // mb_skip_run over the whole picture
  return hh::nal_unit(std::move(b), 3, 1, true).data;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Rows are linesize bytes apart, which may be more than the visible width.
int luma_at(const AVFrame* f, int x, int y) { return f->data[0][y * f->linesize[0] + x]; }

TEST(H264Headers, LibavcodecDecodesPicturesBuiltOnTheHeaders) {
  const auto c = small();
  Decoder d;
  // The parameter sets travel ahead of the first slice in the same packet; later packets rely on
  // the decoder having kept them.
  ASSERT_TRUE(d.decode(cat({hh::sps(c).data, hh::pps(c).data, pcm_slice(c, {.idr = true}, 100)})));
  EXPECT_EQ(d.ctx->profile, FF_PROFILE_H264_MAIN);
  EXPECT_EQ(d.ctx->level, 40);
  EXPECT_EQ(d.frame->width, 46);  // cropped to the visible size
  EXPECT_EQ(d.frame->height, 26);
  EXPECT_EQ(d.frame->key_frame, 1);
  EXPECT_EQ(d.ctx->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(d.ctx->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(d.ctx->color_range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(d.ctx->framerate.num, 30);
  EXPECT_EQ(d.ctx->framerate.den, 1);
  // The last visible pixel, so the crop did not cut into the picture.
  EXPECT_EQ(luma_at(d.frame, 45, 25), 100);

  // P with new samples, then a skipped P that copies it.
  ASSERT_TRUE(d.decode(pcm_slice(c, {.idr = false, .frame_num = 1, .poc_lsb = 2}, 180)));
  EXPECT_EQ(d.frame->key_frame, 0);
  EXPECT_EQ(luma_at(d.frame, 0, 0), 180);
  // Every picture here is a reference, so frame_num grows by one, while the POC grows by two, one
  // step per field.
  ASSERT_TRUE(d.decode(skip_slice(c, {.idr = false, .frame_num = 2, .poc_lsb = 4})));
  EXPECT_EQ(luma_at(d.frame, 10, 10), 180);
}

TEST(H264Headers, LongTermReferenceIsMarkedAndUsed) {
  auto c = small();
  c.max_num_ref_frames = 3;  // long-term slots 0 and 1 plus the previous picture
  Decoder d;
  // IDR (luma 50) marked long-term 0; P1 (luma 90) marked long-term 1; P2 new (luma 200);
  // skipped P3 on long-term 0 shows 50; skipped P4 on long-term 1 shows 90; plain P5 shows P4.
  ASSERT_TRUE(d.decode(cat({hh::sps(c).data, hh::pps(c).data, pcm_slice(c, {.idr = true, .mark_long_term = 0}, 50)})));
  ASSERT_TRUE(d.decode(pcm_slice(c, {.idr = false, .frame_num = 1, .poc_lsb = 2, .mark_long_term = 1}, 90)));
  ASSERT_TRUE(d.decode(pcm_slice(c, {.idr = false, .frame_num = 2, .poc_lsb = 4}, 200)));
  // The newest picture has luma 200, so without the list modification a skipped picture would show
  // 200 instead of 50.
  ASSERT_TRUE(d.decode(skip_slice(c, {.idr = false, .frame_num = 3, .poc_lsb = 6, .use_long_term = 0})));
  EXPECT_EQ(luma_at(d.frame, 5, 5), 50);
  ASSERT_TRUE(d.decode(skip_slice(c, {.idr = false, .frame_num = 4, .poc_lsb = 8, .use_long_term = 1})));
  EXPECT_EQ(luma_at(d.frame, 5, 5), 90);
  ASSERT_TRUE(d.decode(skip_slice(c, {.idr = false, .frame_num = 5, .poc_lsb = 10})));
  EXPECT_EQ(luma_at(d.frame, 5, 5), 90);
}

TEST(H264Headers, LibavcodecDecodesLargeSizes) {
  struct Case {
    std::uint32_t cw, ch, w, h, fps;
    std::uint8_t level;
  };
  // 1088 is 68 * 16, so the first size needs 8 rows cropped; 720 and 2160 are already multiples of
  // 16.
  const Case cases[] = {{1920, 1088, 1920, 1080, 60, 42}, {1280, 720, 1280, 720, 30, 40}, {3840, 2160, 3840, 2160, 60, 52}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h);
    // Positional values follow the member order of HeaderConfig, so reordering its fields would
    // change these cases.
    hh::HeaderConfig c{k.cw, k.ch, k.w, k.h, k.fps, k.level, 4, 4, 1, false};
    Decoder d;
    ASSERT_TRUE(d.decode(cat({hh::sps(c).data, hh::pps(c).data, pcm_slice(c, {.idr = true}, 77)})));
    EXPECT_EQ(d.frame->width, static_cast<int>(k.w));
    EXPECT_EQ(d.frame->height, static_cast<int>(k.h));
    EXPECT_EQ(d.ctx->level, k.level);
    EXPECT_EQ(luma_at(d.frame, static_cast<int>(k.w) - 1, static_cast<int>(k.h) - 1), 77);

  }
  // A damaged SPS (profile byte turned into an unknown profile with missing fields) is refused.
  auto sps = hh::sps(small()).data;
  // Bytes 0 to 3 are the start code and byte 4 the NAL header, so byte 5 is the profile.
  sps[5] = 100;  // High profile reads chroma_format_idc etc. that are not there
  Decoder broken;
  EXPECT_FALSE(broken.decode(cat({sps, hh::pps(small()).data, pcm_slice(small(), {.idr = true}, 60)})));
}

}  // namespace
