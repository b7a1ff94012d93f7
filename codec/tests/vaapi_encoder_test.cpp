/*
 * Drives the HEVC and H.264 encoders against FakeVa, which gives scripted driver answers and
 * records calls, live objects and the buffers rendered for each picture. A test sets those
 * answers, encodes a few synthetic NV12 or BGRA pictures, then compares the returned bytes or the
 * parameter buffers stored under the picture's index. Indexes follow the order of the encode
 * calls, and what one call leaves behind (reference, bitrate, level) decides what the next must
 * contain. Failures are checked by their exact text, often together with the objects still alive.
 * The last test has libavcodec's parsers read the packed headers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/tests/fake_va.hpp"
#include "codec/vaapi.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace va = qz_codec_vaapi;
using qz_test::FakeVa;

// Only va::Error becomes text; another exception type leaves the helper and fails the test. A call
// that succeeds yields "no error", so an expected failure that does not happen shows up as a text
// mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const va::Error& e) {
    return e.what();
  }
  return "no error";
}

// The luma plane takes w * h bytes of value y and the interleaved chroma half of that again,
// filled with the neutral 128. A 64x64 picture has 4096 + 2048 = 6144 bytes. Both sides must be
// even for the plane sizes to come out whole.
std::vector<std::uint8_t> nv12(std::uint32_t w, std::uint32_t h, std::uint8_t y = 80) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 3 / 2, 128);
  std::fill(v.begin(), v.begin() + std::size_t{w} * h, y);
  return v;
}

// Every byte, the fourth one of each pixel included, has the same value, so the picture is a flat
// grey.
std::vector<std::uint8_t> bgra(std::uint32_t w, std::uint32_t h, std::uint8_t v = 100) {
  return std::vector<std::uint8_t>(std::size_t{w} * h * 4, v);
}

TEST(HevcEncoder, CreationRefusesDriversWithoutWhatTheStreamNeeds) {
  struct Case {
    const char* name;
    // Changes the fake before the encoder is built, because the constructor asks for entry points
    // and attributes at once.
    std::function<void(FakeVa&)> driver;
    std::uint32_t width;
    const char* error;
  };
  // Each case breaks one requirement and leaves the rest as the fake answers by default. The value
  // 0x3 offers packed sequence and picture headers but not the slice bit. Width 65530 would round
  // up to 65536, one more than a 16-bit field holds.
  const Case cases[] = {
      {"no encode entry point", [](FakeVa& f) { f.entrypoints[VAProfileHEVCMain] = {VAEntrypointVLD}; }, 64,
       "VA-API: HEVC Main encode entrypoint unavailable"},
      {"no 4:2:0 targets", [](FakeVa& f) { f.attributes[VAConfigAttribRTFormat] = VA_RT_FORMAT_YUV444; }, 64,
       "VA-API: HEVC Main encoder does not accept YUV420 render targets"},
      {"no CBR", [](FakeVa& f) { f.attributes[VAConfigAttribRateControl] = VA_RC_VBR; }, 64,
       "VA-API: HEVC Main encoder does not support CBR rate control"},
      {"no packed slice header", [](FakeVa& f) { f.attributes[VAConfigAttribEncPackedHeaders] = 0x3; }, 64,
       "VA-API: HEVC Main encoder lacks required sequence/picture/slice packed headers"},
      {"coded width past 16 bits", [](FakeVa&) {}, 65530, "VA-API: HEVC coded width exceeds u16"},
      {"context refused", [](FakeVa& f) { f.fail["create_context"] = 3; }, 64, "VA-API: fake status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeVa>();
    c.driver(*fake);
    // The encoder is a temporary: if construction did succeed, it would be destroyed at the end of
    // the statement and the text would be "no error".
    EXPECT_EQ(error_of([&] { va::hevc::HevcEncoder(fake, c.width, 64, 60, 1000000); }), c.error);
    // Whatever was made before the failing step is released again.
    EXPECT_EQ(fake->live_configs, 0);
    EXPECT_EQ(fake->live_contexts, 0);
  }
}

// 1920x1080 at 60 gives 124416000 samples a second, above the 66846720 of level 4.1, so the answer
// is 150 (level 5). 1280x720 at 30 gives 27648000 and stays in the first row. 8192x4320 at 60
// gives 2123366400, which only the last row admits, and 130 Mbit/s is beyond that row's 120
// Mbit/s.
TEST(HevcEncoder, LevelRule) {
  EXPECT_EQ(va::hevc::hevc_level_idc(1920, 1080, 60, 20000000), 150);
  EXPECT_EQ(va::hevc::hevc_level_idc(1280, 720, 30, 5000000), 120);
  EXPECT_EQ(va::hevc::hevc_level_idc(8192, 4320, 60, 100000000), 183);
  EXPECT_EQ(error_of([] { va::hevc::hevc_level_idc(8192, 4320, 60, 130000000); }),
            "VA-API: 8192x4320 at 60 FPS / 130000000 bps exceeds supported HEVC Main-tier limits");
}

// Encodes an IDR picture, a predicted one and a forced IDR picture, then looks at the buffers each
// submitted. The run is repeated with a driver that wants bi-predictive slices, where only the
// slice type and the second reference list may differ.
TEST(HevcEncoder, BuffersReferencesAndIdrPictures) {
  for (bool low_delay_b : {false, true}) {
    SCOPED_TRACE(low_delay_b ? "low-delay B" : "P slices");
    auto fake = std::make_shared<FakeVa>();
    if (low_delay_b) fake->attributes[VAConfigAttribPredictionDirection] = VA_PREDICTION_DIRECTION_BI_NOT_EMPTY | 1;
    fake->surfaces_per_call = 2;  // the encoder keeps the last surface and destroys the other
    va::hevc::HevcEncoder enc(fake, 1366, 768, 60, 8000000);
    // 1366 is not a multiple of 8, so the coded width becomes (1366 + 7) / 8 * 8 = 1368, while 768
    // stays. The difference keeps visible and coded size apart in the checks below.
    EXPECT_EQ(enc.coded_width(), 1368u);
    EXPECT_EQ(enc.low_delay_b(), low_delay_b);
    EXPECT_NE(std::find(fake->calls.begin(), fake->calls.end(), "create_context 1368x768 1"), fake->calls.end());
    EXPECT_EQ(fake->live_configs, 0);  // released once the context exists

    const auto picture = nv12(1366, 768);
    auto [n0, out0] = enc.encode(picture, false);
    auto [n1, out1] = enc.encode(picture, false);
    auto [n2, out2] = enc.encode(picture, true);
    EXPECT_EQ(n0, 0u);
    EXPECT_EQ(n1, 1u);
    EXPECT_EQ(n2, 2u);
    // Only the reference stays alive between frames.
    EXPECT_EQ(fake->live_surfaces.size(), 1u);
    EXPECT_EQ(fake->buffers.size(), 0u);

    using T = std::vector<VABufferType>;
    // Buffer types in render order for an IDR picture: sequence, picture, three rate-related
    // buffers, slice, then a parameter and data pair for each of VPS, SPS, PPS and slice header.
    const T idr = {VAEncSequenceParameterBufferType, VAEncPictureParameterBufferType, VAEncMiscParameterBufferType,
                   VAEncMiscParameterBufferType, VAEncMiscParameterBufferType, VAEncSliceParameterBufferType,
                   VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderDataBufferType,
                   VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderDataBufferType,
                   VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderDataBufferType,
                   VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderDataBufferType};
    // A predicted picture repeats no sequence parameters and no parameter sets. The rate buffers
    // are still there, which is how a changed bitrate reaches the driver without an IDR picture.
    const T inter = {VAEncPictureParameterBufferType, VAEncMiscParameterBufferType, VAEncMiscParameterBufferType,
                     VAEncMiscParameterBufferType, VAEncSliceParameterBufferType,
                     VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderDataBufferType};
    EXPECT_EQ(fake->types(0), idr);
    EXPECT_EQ(fake->types(1), inter);
    EXPECT_EQ(fake->types(2), idr);  // forced

    const auto packed0 = fake->params<VAEncPackedHeaderParameterBuffer>(0, VAEncPackedHeaderParameterBufferType);
    // The four entries are indexed next, so a wrong count has to stop the test here.
    ASSERT_EQ(packed0.size(), 4u);
    // VPS and SPS are both announced with the sequence type; the PPS uses the picture type.
    EXPECT_EQ(packed0[0].type, unsigned{VAEncPackedHeaderSequence});
    EXPECT_EQ(packed0[1].type, unsigned{VAEncPackedHeaderSequence});
    EXPECT_EQ(packed0[2].type, unsigned{VAEncPackedHeaderPicture});
    EXPECT_EQ(packed0[3].type, unsigned{VAEncPackedHeaderSlice});

    const auto seq = fake->params<VAEncSequenceParameterBufferHEVC>(0, VAEncSequenceParameterBufferType).at(0);
    EXPECT_EQ(seq.general_level_idc, enc.level());
    EXPECT_EQ(seq.pic_width_in_luma_samples, 1368);
    EXPECT_EQ(seq.bits_per_second, 8000000u);
    EXPECT_EQ(seq.vui_time_scale, 60u);

    const auto pic0 = fake->params<VAEncPictureParameterBufferHEVC>(0, VAEncPictureParameterBufferType).at(0);
    const auto pic1 = fake->params<VAEncPictureParameterBufferHEVC>(1, VAEncPictureParameterBufferType).at(0);
    // NAL type 20 is an IDR picture without leading pictures and 1 a trailing picture that others
    // may reference. Index 255 means that there is no collocated picture.
    EXPECT_EQ(pic0.nal_unit_type, 20);
    EXPECT_EQ(pic0.collocated_ref_pic_index, 255);
    EXPECT_EQ(pic0.reference_frames[0].picture_id, VA_INVALID_SURFACE);
    EXPECT_EQ(pic1.nal_unit_type, 1);
    EXPECT_EQ(pic1.pic_fields.bits.coding_type, 2u);
    EXPECT_EQ(pic1.decoded_curr_pic.pic_order_cnt, 1);
    // The second picture predicts from the first one's reconstruction.
    EXPECT_EQ(pic1.reference_frames[0].picture_id, pic0.decoded_curr_pic.picture_id);
    EXPECT_EQ(pic1.reference_frames[0].pic_order_cnt, 0);
    EXPECT_EQ(pic1.reference_frames[0].flags, unsigned{VA_PICTURE_HEVC_RPS_ST_CURR_BEFORE});

    const auto slice1 = fake->params<VAEncSliceParameterBufferHEVC>(1, VAEncSliceParameterBufferType).at(0);
    // Coding tree units are 64x64 and partial ones count: 1368 / 64 rounds up to 22 and 768 / 64
    // is 12, so the single slice covers 264 units.
    EXPECT_EQ(slice1.num_ctu_in_slice, 22u * 12u);
    // HEVC slice types are 0 for B, 1 for P and 2 for I. The low-delay B slice has the same past
    // picture in both lists; a P slice must leave list 1 invalid.
    EXPECT_EQ(slice1.slice_type, low_delay_b ? 0 : 1);
    EXPECT_EQ(slice1.ref_pic_list0[0].picture_id, pic0.decoded_curr_pic.picture_id);
    EXPECT_EQ(slice1.ref_pic_list1[0].picture_id, low_delay_b ? pic0.decoded_curr_pic.picture_id : VA_INVALID_SURFACE);

    const auto hrd = fake->misc<VAEncMiscParameterHRD>(1, VAEncMiscParameterTypeHRD).at(0);
    // The HRD buffer holds two seconds: 2 * 8000000 bits.
    EXPECT_EQ(hrd.buffer_size, 16000000u);
    const auto rc = fake->misc<VAEncMiscParameterRateControl>(1, VAEncMiscParameterTypeRateControl).at(0);
    EXPECT_EQ(rc.rc_flags.bits.disable_frame_skip, 1u);
    EXPECT_EQ(rc.max_qp, 51u);

    // The output starts with the packed VPS (NAL type 32) on an IDR picture.
    ASSERT_GE(out0.size(), 6u);
    // Four start code bytes come first, so byte 4 is the first NAL header byte. HEVC keeps the
    // six-bit type above the lowest bit, hence the shift before the mask.
    EXPECT_EQ((out0[4] >> 1) & 0x3F, 32);
    EXPECT_EQ((out1[4] >> 1) & 0x3F, 1);
  }
}

// Lets the driver return unusable coded data after one good picture. Each failure must leave the
// reference and the picture number alone, release the input and reconstructed surfaces, and unmap
// the coded buffer.
TEST(HevcEncoder, ABadSegmentKeepsTheLastGoodReference) {
  auto fake = std::make_shared<FakeVa>();
  va::hevc::HevcEncoder enc(fake, 64, 64, 30, 1000000);
  const auto picture = nv12(64, 64);
  enc.encode(picture, false);
  const auto good = enc.reference();

  struct Case {
    std::vector<FakeVa::Segment> segments;
    const char* error;
  };
  // The second case puts the bad status into the second segment, so the walk has to go past a good
  // first one. Its text shows the whole status, 0x200 | 0x5 = 0x205, and not just the bit that
  // caused the refusal.
  const Case cases[] = {
      {{{0x8000, 0}}, "VA-API: HEVC coded buffer reported status 0x8000"},
      {{{0, 0}, {0x200 | 0x5, 0}}, "VA-API: HEVC coded buffer reported status 0x205"},
      {{{0, 3}}, "VA-API: HEVC coded segment has a nonzero bit offset"},
  };
  for (const auto& c : cases) {
    fake->next_segments = c.segments;
    EXPECT_EQ(error_of([&] { enc.encode(picture, false); }), c.error);
    EXPECT_EQ(enc.reference(), good);
    // One picture has succeeded so far, and the number advances only after the coded data was read
    // without error.
    EXPECT_EQ(enc.frame_number(), 1u);
    EXPECT_EQ(fake->live_surfaces.size(), 1u);
    EXPECT_EQ(fake->mapped_coded, 0);
  }
  fake->next_segments.clear();
  auto [n, out] = enc.encode(picture, false);
  EXPECT_EQ(n, 1u);
  // The refused pictures had been submitted as well before their data was read, so the new one is
  // looked up as the last entry and not as index 1.
  const auto pic = fake->params<VAEncPictureParameterBufferHEVC>(fake->pictures.size() - 1, VAEncPictureParameterBufferType).at(0);
  EXPECT_EQ(pic.reference_frames[0].picture_id, *good);
}

// Covers what is refused before an encoder exists: the request itself, the H.264 level, packed
// headers, the entry point and the device path. It also shows that the low-power entry point is
// taken when the driver offers no other.
TEST(VaapiEncoder, ConstructorChecks) {
  struct Case {
    bool hevc, other_format;
    std::uint32_t w, h, fps, bitrate;
    const char* error;
  };
  const Case cases[] = {
      {false, true, 64, 64, 30, 1000000, "VA-API: only H.264/HEVC 4:2:0 8-bit is supported"},
      {false, false, 63, 64, 30, 1000000, "VA-API: width and height must be nonzero and even; FPS and bitrate must be nonzero"},
      {true, false, 64, 64, 0, 1000000, "VA-API: width and height must be nonzero and even; FPS and bitrate must be nonzero"},
      {false, false, 7680, 4320, 30, 1000000, "VA-API: 7680x4320 at 30 FPS / 1000000 bps exceeds H.264 level 5.2"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeVa>();
    // The path is only stored by new_on_display; no device is opened here.
    EXPECT_EQ(error_of([&] { va::Encoder::new_on_display(fake, "/dev/dri/renderD128", c.hevc, c.other_format, c.w, c.h, c.fps, c.bitrate); }),
              c.error);
  }
  {
    // Our H.264 stream writes its own headers: a driver without packed slice headers is refused.
    auto no_packed = std::make_shared<FakeVa>();
    no_packed->attributes[VAConfigAttribEncPackedHeaders] = VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE;
    EXPECT_EQ(error_of([&] { va::Encoder::new_on_display(no_packed, "n", false, false, 64, 64, 30, 1000000); }),
              "VA-API: H.264 Main encoder lacks required sequence/picture/slice packed headers");
    // The attributes are checked before a config is created, so there is nothing to release.
    EXPECT_EQ(no_packed->live_configs, 0);
  }
  auto fake = std::make_shared<FakeVa>();
  fake->entrypoints[VAProfileH264Main] = {VAEntrypointEncSliceLP};
  auto lp = va::Encoder::new_on_display(fake, "n", false, false, 64, 64, 30, 1000000);
  EXPECT_EQ(fake->config_entrypoint, VAEntrypointEncSliceLP);
  fake->entrypoints[VAProfileH264Main] = {};
  EXPECT_EQ(error_of([&] { va::Encoder::new_on_display(fake, "n", false, false, 64, 64, 30, 1000000); }),
            "VA-API: H.264 Main encode entrypoint unavailable");
  // The request is valid, so it gets past the argument checks and fails at open(), whose errno
  // text ends the message.
  EXPECT_EQ(error_of([] { va::Encoder::new_on_device("/nonexistent/renderD128", false, false, 64, 64, 30, 1000000); }),
            "VA-API: cannot open DRM device: No such file or directory");
}

TEST(VaapiEncoder, H264FlowConfigurationKeyFramesAndBitrate) {
  auto fake = std::make_shared<FakeVa>();
  auto enc = va::Encoder::new_on_display(fake, "n", false, false, 1920, 1080, 60, 12000000);
  // 1920x1080 is 120 x 68 = 8160 macroblocks, or 489600 a second at 60 FPS. That is more than
  // level 4.1 allows (245760) and fits level 4.2 (522240).
  EXPECT_EQ(enc.signalled_level(), va::H264Level::L4_2);
  const auto frame = bgra(1920, 1080);

  auto f0 = enc.encode_bgra(frame, false);
  auto f1 = enc.encode_bgra(frame, false);
  auto f2 = enc.encode_bgra(frame, true);
  ASSERT_EQ(f0.size(), 1u);
  EXPECT_TRUE(f0[0].keyframe);
  ASSERT_TRUE(f0[0].config.has_value());
  EXPECT_EQ(f0[0].config->codec, qz_codec_core::Codec::H264);
  // In H.264 the low five bits of the first byte are the NAL type: 7 for the SPS, 8 for the PPS.
  // The sets are stored without a start code, so the type is in byte 0.
  EXPECT_EQ(f0[0].config->sps[0] & 0x1F, 7);
  EXPECT_EQ(f0[0].config->pps[0] & 0x1F, 8);
  EXPECT_EQ(f0[0].pts, 0u);
  EXPECT_FALSE(f1[0].keyframe);
  EXPECT_FALSE(f1[0].config.has_value());
  EXPECT_EQ(f1[0].pts, 1u);
  // A forced IDR picture whose parameter sets did not change carries no configuration.
  EXPECT_TRUE(f2[0].keyframe);
  EXPECT_FALSE(f2[0].config.has_value());
  // AVCC: 4-byte length, then the slice NAL (type 5 for the IDR picture).
  EXPECT_EQ(f0[0].data[4] & 0x1F, 5);
  EXPECT_EQ(f1[0].data[4] & 0x1F, 1);

  const auto pic0 = fake->params<VAEncPictureParameterBufferH264>(0, VAEncPictureParameterBufferType).at(0);
  const auto pic1 = fake->params<VAEncPictureParameterBufferH264>(1, VAEncPictureParameterBufferType).at(0);
  EXPECT_EQ(pic1.ReferenceFrames[0].picture_id, pic0.CurrPic.picture_id);
  EXPECT_EQ(pic1.frame_num, 1);
  const auto seq = fake->params<VAEncSequenceParameterBufferH264>(0, VAEncSequenceParameterBufferType).at(0);
  EXPECT_EQ(seq.level_idc, 42);
  // The height is coded in whole macroblocks: 1080 rounds up to 1088, or 68 rows. The 8 extra
  // lines are cropped in steps of two, so the offset is 4.
  EXPECT_EQ(seq.picture_height_in_mbs, 68);
  EXPECT_EQ(seq.frame_cropping_flag, 1);
  EXPECT_EQ(seq.frame_crop_bottom_offset, 4u);
  EXPECT_EQ(fake->params<VAEncSequenceParameterBufferH264>(1, VAEncSequenceParameterBufferType).size(), 0u);

  // 50 Mbit/s still fits the signalled level 4.2, so the stream goes on. 60 Mbit/s needs level 5,
  // which a running H.264 stream does not switch to; the call throws and the 50 Mbit/s stay in
  // force.
  EXPECT_NO_THROW(enc.set_bitrate(50000000));
  EXPECT_EQ(error_of([&] { enc.set_bitrate(60000000); }),
            "VA-API: bitrate 60000000 bps needs H.264 level L5, but the active stream signals L4_2");
  EXPECT_EQ(enc.bitrate(), 50000000u);
  EXPECT_EQ(error_of([&] { enc.set_bitrate(0); }), "VA-API: bitrate must be nonzero");
  enc.encode_bgra(frame, false);
  // Index 3 is the picture just encoded. It was not forced, and its rate-control buffer already
  // has the new bitrate.
  EXPECT_EQ(fake->misc<VAEncMiscParameterRateControl>(3, VAEncMiscParameterTypeRateControl).at(0).bits_per_second,
            50000000u);

  // A frame one byte short encodes nothing and leaves the counter.
  const std::vector<std::uint8_t> short_frame(frame.size() - 1, 0);
  EXPECT_EQ(error_of([&] { enc.encode_bgra(short_frame, false); }),
            "VA-API: expected 8294400 BGRA bytes, got 8294399");
  EXPECT_EQ(enc.frame_counter(), 4u);
  EXPECT_EQ(fake->pictures.size(), 4u);
}

// At 1080p60, 20 Mbit/s fits level 5 (limit 25 Mbit/s) and 30 Mbit/s needs level 5.1. Unlike
// H.264, the HEVC path accepts the higher level and starts over with an IDR picture, although the
// caller asked for no key frame.
TEST(VaapiEncoder, HevcLevelChangeBringsAnIdrWithNewParameterSets) {
  auto fake = std::make_shared<FakeVa>();
  auto enc = va::Encoder::new_on_display(fake, "n", true, false, 1920, 1080, 60, 20000000);
  const auto frame = bgra(1920, 1080);
  auto f0 = enc.encode_bgra(frame, false);
  ASSERT_TRUE(f0[0].config.has_value());
  EXPECT_FALSE(f0[0].config->vps.empty());
  EXPECT_TRUE(f0[0].keyframe);
  auto f1 = enc.encode_bgra(frame, false);
  EXPECT_FALSE(f1[0].keyframe);
  enc.set_bitrate(30000000);  // level 5 -> 5.1
  auto f2 = enc.encode_bgra(frame, false);
  EXPECT_TRUE(f2[0].keyframe);
  ASSERT_TRUE(f2[0].config.has_value());
  EXPECT_NE(f2[0].config->sps, f0[0].config->sps);
  EXPECT_EQ(fake->params<VAEncSequenceParameterBufferHEVC>(2, VAEncSequenceParameterBufferType).at(0).general_level_idc, 153);
}

// Calls package directly on a new encoder, which has no parameter sets yet. The first input has no
// start code, so no NAL is found; the second is a lone IDR slice (0x65, type 5) without SPS or
// PPS.
TEST(VaapiEncoder, PackagingNeedsParameterSetsAndVideo) {
  auto fake = std::make_shared<FakeVa>();
  auto enc = va::Encoder::new_on_display(fake, "n", false, false, 64, 64, 30, 1000000);
  EXPECT_EQ(error_of([&] { enc.package(0, std::vector<std::uint8_t>{1, 2, 3}); }),
            "VA-API: encoded access unit has no Annex B NALs");
  EXPECT_EQ(error_of([&] { enc.package(0, std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88}); }),
            "VA-API: encoded frame lacks parameter sets or video NALs");
}

// Limited-range values: black is luma 16, white 235, neutral chroma 128. Grey 128 gives (220 * 128
// + 128) >> 8 = 110, plus 16 is 126. Pure blue gives luma 16 + 16 = 32 and the highest Cb, 240.
TEST(VaapiEncoder, Bt709Nv12Conversion) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, cb, cr;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {128, 128, 128, ((220 * 128 + 128) >> 8) + 16, 128, 128},
      {255, 0, 0, 16 + ((16 * 255 + 128) >> 8), 240, 118},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 4; ++i) px.insert(px.end(), {c.b, c.g, c.r, 0});
    std::vector<std::uint8_t> out;
    va::bgra_to_nv12(px, 2, 2, out);
    // A 2x2 picture is four luma bytes and one Cb, Cr pair, so the chroma is at indexes 4 and 5.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], c.y);
    EXPECT_EQ(out[4], c.cb);
    EXPECT_EQ(out[5], c.cr);
  }
}

// Without requests, both streams come back to an IDR picture after 32768 pictures (H.264: the
// low-delay frame count wraps; HEVC: the POC would pass 32767).
TEST(VaapiEncoder, UnrequestedIdrPicturesEvery32768Frames) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "HEVC" : "H.264");
    auto fake = std::make_shared<FakeVa>();
    auto enc = va::Encoder::new_on_display(fake, "n", hevc, false, 16, 16, 30, 100000);
    const auto frame = bgra(16, 16);
    std::vector<std::uint64_t> keys;
    // The upper bound 32773 is 5 + 32768, the picture at which the HEVC stream is due.
    for (std::uint64_t i = 0; i <= 32773; ++i) {
      auto out = enc.encode_bgra(frame, i == 5);
      if (out.at(0).keyframe) keys.push_back(i);
      // The fake's logs grow with each picture and are not looked at here, so they are emptied to
      // keep memory flat over the long run.
      fake->calls.clear();
      fake->pictures.clear();
    }
    // The forced picture at 5 restarts the HEVC count, so its next IDR picture is at 32773. The
    // H.264 frame count goes on through a forced one and wraps at 32768.
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 5, hevc ? 5u + 32768u : 32768u}));
  }
}

// libavcodec's own parsers read the headers the encoders hand to the driver (the packed SPS, PPS,
// VPS and slice headers as rendered) and find the stream's size, picture types and key frames.
struct Parsed {
  // -1 differs from both values the test expects, 0 and 1, so a key flag that was never set is
  // noticed.
  int width = 0, height = 0, pict_type = 0, key_frame = -1;
};

// Runs one access unit through libavcodec's parser without opening the decoder. The results are
// copied out before the parser is closed, since they are its fields.
Parsed parse_with_libavcodec(AVCodecID id, const std::vector<std::uint8_t>& au) {
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(id);
  // Tells the parser that the input is one whole picture, so it does not wait for the next start
  // code to find the end.
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::vector<std::uint8_t> padded(au);
  // libavcodec may read past the end of its input and asks for zeroed padding there. The size
  // handed over below is still the unpadded one.
  padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser, ctx, &out, &out_size, padded.data(), static_cast<int>(au.size()), AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  Parsed p{parser->width, parser->height, parser->pict_type, parser->key_frame};
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return p;
}

// 1366x766 is coded as 1368x768 in HEVC and 1376x768 in H.264. The parser reports the visible size
// only if the cropping written into the SPS is right.
TEST(VaapiEncoder, LibavcodecReadsTheWrittenHeaders) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "HEVC" : "H.264");
    auto fake = std::make_shared<FakeVa>();
    auto enc = va::Encoder::new_on_display(fake, "n", hevc, false, 1366, 766, 60, 8000000);
    const auto frame = bgra(1366, 766);
    for (int i = 0; i < 3; ++i) enc.encode_bgra(frame, false);
    const int types[] = {AV_PICTURE_TYPE_I, AV_PICTURE_TYPE_P, AV_PICTURE_TYPE_P};
    std::vector<std::vector<std::uint8_t>> pieces[3];
    for (int i = 0; i < 3; ++i) {
      for (const auto& b : fake->pictures.at(i)) {
        // Packed data keeps its render order, so the last piece of a picture is its slice header
        // and, for the IDR picture, the ones before it are the parameter sets.
        if (b.type == VAEncPackedHeaderDataBufferType) pieces[i].push_back(b.data);
      }
    }
    for (int i = 0; i < 3; ++i) {
      // The parameter sets of the IDR picture, then this picture's slice header and some bytes
      // standing for the driver's slice data.
      std::vector<std::uint8_t> au;
      for (std::size_t k = 0; k + 1 < pieces[0].size(); ++k) au.insert(au.end(), pieces[0][k].begin(), pieces[0][k].end());
      ASSERT_FALSE(pieces[i].empty());
      au.insert(au.end(), pieces[i].back().begin(), pieces[i].back().end());
      au.insert(au.end(), {0xA5, 0x5A, 0xA5, 0x5A, 0x80});
      const auto p = parse_with_libavcodec(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, au);
      EXPECT_EQ(p.width, 1366) << i;
      EXPECT_EQ(p.height, 766) << i;
      EXPECT_EQ(p.pict_type, types[i]) << i;
      EXPECT_EQ(p.key_frame, i == 0 ? 1 : 0) << i;
    }
  }
}

}  // namespace
