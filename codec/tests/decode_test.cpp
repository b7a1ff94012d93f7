// The viewer's software decoders against streams made at test time, and the helpers they share.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/annexb.hpp"
#include "codec/decoded_frame.hpp"
#include "codec/ffmpeg.hpp"
#include "codec/openh264_decode.hpp"
#include "codec/tests/stream_fixture.hpp"

namespace {

using qz_codec_core::Black;
using qz_codec_core::Bytes;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::CodecConfig;
using qz_codec_core::DecodedFrame;

// Sees qz_base::Error and what derives from it, including the OpenH264 decoder's errors; other
// exceptions pass through and fail the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

// Declares the variable in the caller's scope and expands to two statements, so it cannot be the
// body of an unbraced if or loop. GTEST_SKIP returns from the enclosing function, so a skip inside
// a loop drops the remaining cases as well. A spec containing commas needs parentheses around it,
// because the preprocessor does not treat braces as grouping.
#define REQUIRE_FIXTURE(fx, spec)                                                        \
  auto fx = qz_codec_test::make_fixture(spec);                                           \
  if (!fx) GTEST_SKIP() << "the ffmpeg command line cannot make this stream here";

TEST(AvccToAnnexB, ConvertsLengthPrefixedUnits) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint8_t n;
    Bytes out;
    std::string error;
  };
  // The number after the input is the size of the length prefix in bytes. {0, 3, ...} with size 2
  // reads length 3. A zero length is refused with the same text as one that is too long, while {0,
  // 1, 9, 0} leaves one byte where a two-byte prefix should start and gets the truncation text.
  const std::vector<Case> cases = {
      {"two-byte lengths", {0, 3, 0x41, 0x42, 0x43}, 2, {0, 0, 0, 1, 0x41, 0x42, 0x43}, ""},
      {"one-byte, two units", {1, 9, 2, 7, 8}, 1, {0, 0, 0, 1, 9, 0, 0, 0, 1, 7, 8}, ""},
      {"four-byte length", {0, 0, 0, 1, 5}, 4, {0, 0, 0, 1, 5}, ""},
      {"empty access unit", {}, 4, {}, ""},
      {"zero length", {0, 0}, 2, {}, "NAL length runs past the end of the buffer"},
      {"too long", {0, 4, 1, 2, 3}, 2, {}, "NAL length runs past the end of the buffer"},
      {"zero length after a unit", {1, 9, 0}, 1, {}, "NAL length runs past the end of the buffer"},
      {"truncated prefix", {0, 1, 9, 0}, 2, {}, "truncated NAL length prefix"},
      {"size 0", {1, 7}, 0, {}, "nal_length_size must be 1..=4"},
      {"size 5", {1, 7}, 5, {}, "nal_length_size must be 1..=4"},
  };
  for (const auto& c : cases) {
    // The marker byte shows that the function appends and leaves earlier content in place, on
    // success and on failure.
    Bytes out = {0xEE};
    std::string err = error_of([&] { qz_codec_core::avcc_to_annexb(c.in, c.n, out); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "no error") << c.name;
      Bytes want = {0xEE};
      want.insert(want.end(), c.out.begin(), c.out.end());
      EXPECT_EQ(out, want) << c.name;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
      EXPECT_EQ(out.front(), 0xEE) << c.name;
    }
  }
}

TEST(AvccToAnnexB, KeepsWhatWasAppendedBeforeAFault) {
  Bytes out;
  // Length 1 and unit 9 are converted first; the following zero length then throws. The start code
  // and the 9 remain, so a caller that catches the error and reuses the buffer has to deal with
  // partial output.
  EXPECT_EQ(error_of([&] { qz_codec_core::avcc_to_annexb(Bytes{1, 9, 0}, 1, out); }),
            "NAL length runs past the end of the buffer");
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 9}));
}

TEST(AvccToAnnexB, ConfigSkipsEmptySetsInFieldOrder) {
  CodecConfig c;
  // With vps left empty, no bare start code may appear for it. Once it is filled below, it comes
  // out first even though it was assigned last, because the order is fixed as VPS, SPS, PPS.
  c.sps = {7, 7};
  c.pps = {8};
  Bytes out;
  qz_codec_core::config_to_annexb(c, out);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 7, 7, 0, 0, 0, 1, 8}));
  c.vps = {32};
  out.clear();
  qz_codec_core::config_to_annexb(c, out);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 32, 0, 0, 0, 1, 7, 7, 0, 0, 0, 1, 8}));
}

TEST(DecodedFrame, FromI420InterleavesChroma) {
  // 5 x 3: one chroma row of two pairs; the odd column and row are dropped.
  const Bytes y(5 * 3, 9);
  const Bytes u = {1, 2, 99, 50, 51, 52};  // stride 3: row 0 is 1 2 99
  const Bytes v = {3, 4, 98, 60, 61, 62};
  // The last two arguments are the luma and chroma strides in bytes. Width 5 gives 5 / 2 = 2 pairs
  // and height 3 gives one chroma row, so uv_stride is 4, and neither 99 and 98 nor the second
  // rows may show up in the result.
  DecodedFrame f = DecodedFrame::from_i420(5, 3, y, u, v, 5, 3);
  EXPECT_EQ(f.uv_stride, 4u);
  EXPECT_EQ(f.uv, (Bytes{1, 3, 2, 4}));
  EXPECT_EQ(f.y, y);
  EXPECT_EQ(f.y_stride, 5u);
  EXPECT_EQ(f.format, DecodedFrame::kNv12);
  // 8 x 4 needs 32 luma bytes, but y holds 15, and the three-byte chroma planes are short as well.
  // The sizes have to be checked before rows are copied.
  EXPECT_EQ(error_of([&] { DecodedFrame::from_i420(8, 4, y, Bytes(3), Bytes(3), 8, 4); }),
            "I420 plane too short for its rows");
}

// Builds a frame of one luma and one chroma value, stored little-endian without row padding. 4:2:2
// has half as many pairs per row but two samples in each, so both planes hold w * h samples: 16
// bytes each for 4 x 2.
DecodedFrame p210(std::uint32_t w, std::uint32_t h, std::uint16_t luma, std::uint16_t chroma) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = f.uv_stride = w * 2;
  f.format = DecodedFrame::kP210;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    f.y.push_back(static_cast<std::uint8_t>(luma & 0xff));
    f.y.push_back(static_cast<std::uint8_t>(luma >> 8));
    f.uv.push_back(static_cast<std::uint8_t>(chroma & 0xff));
    f.uv.push_back(static_cast<std::uint8_t>(chroma >> 8));
  }
  return f;
}

TEST(DecodedFrame, P210Black) {
  struct Case {
    const char* name;
    DecodedFrame frame;
    Black want;
  };
  std::vector<Case> cases;
  // These are the 10-bit video-range values for black, 64 and 512, moved up six bits: 64 * 64 =
  // 4096 and 512 * 64 = 32768.
  cases.push_back({"black", p210(4, 2, 4096, 32768), Black::Black});
  cases.push_back({"chroma off", p210(4, 2, 4096, 32769), Black::NotBlack});
  // Luma below 4096 is not proof of picture content, so it gives Undecided, whereas a single
  // sample above 4096 settles on NotBlack.
  cases.push_back({"all below black", p210(4, 2, 4000, 32768), Black::Undecided});
  {
    DecodedFrame f = p210(4, 2, 4096, 32768);
    f.y[6] = 0x01;  // sample 3 = 4097
    cases.push_back({"one luma sample 4097", f, Black::NotBlack});
  }
  {
    DecodedFrame f = p210(4, 2, 4000, 32768);
    // 4000 is 0x0FA0, so both bytes of sample 7 must change to make 0x1001. The answer is
    // NotBlack, so a scan must not stop with Undecided at the first low sample.
    f.y[14] = 0x01;
    f.y[15] = 0x10;  // last sample 4097 after samples below black
    cases.push_back({"below then above", f, Black::NotBlack});
  }
  {
    DecodedFrame f = p210(4, 2, 4096, 32768);
    f.format = DecodedFrame::kNv12;
    cases.push_back({"nv12", f, Black::Undecided});
  }
  cases.push_back({"odd width", p210(3, 2, 4096, 32768), Black::Undecided});
  {
    DecodedFrame f = p210(4, 2, 4096, 32768);
    // Leaves 15 of the 16 bytes needed. Buffers that do not fit the stated geometry give
    // Undecided, not an error.
    f.uv.pop_back();
    cases.push_back({"short chroma", f, Black::Undecided});
  }
  {
    DecodedFrame f = p210(4, 2, 4096, 32768);
    // A row of four 16-bit samples takes 8 bytes, so a stride of 6 would make rows overlap.
    f.y_stride = 6;
    cases.push_back({"stride below row", f, Black::Undecided});
  }
  for (const auto& c : cases) EXPECT_EQ(c.frame.p210_black(), c.want) << c.name;
}

Bytes le16(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (auto v : values) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

TEST(PackP210, ShiftsAndInterleaves) {
  // 2 x 2 with padded strides.
  const Bytes y = le16({0, 1023, 77, 77, 5, 6, 77, 77});
  const Bytes u = le16({1, 77, 2, 77});
  const Bytes v = le16({3, 77, 4, 77});
  // Strides are in bytes, not samples: 8 for luma and 4 for each chroma plane.
  DecodedFrame f = qz_codec_ffmpeg::pack_p210(2, 2, y, u, v, 8, 4, 4);
  EXPECT_EQ(f.format, DecodedFrame::kP210);
  EXPECT_EQ(f.y_stride, 4u);
  EXPECT_EQ(f.uv_stride, 4u);
  // A 10-bit sample moves up six bits, so 1023 becomes 65472. In the chroma plane, row 0 pairs u 1
  // with v 3 and row 1 pairs u 2 with v 4, since 4:2:2 keeps full chroma height.
  EXPECT_EQ(f.y, le16({0, 65472, 5 * 64, 6 * 64}));
  EXPECT_EQ(f.uv, le16({64, 3 * 64, 2 * 64, 4 * 64}));
}

TEST(PackP210, RefusesBadInput) {
  // Both planes fit a 2 x 2 picture exactly at strides 4 and 2, so losing one byte is enough to
  // fail.
  const Bytes y = le16({1, 2, 3, 4});
  const Bytes c = le16({1, 2});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // 1024 is the first value outside 10 bits; shifted by six it would be 65536, which no longer
  // fits 16 bits. The 8194 case also has planes that are too short but must report its dimensions,
  // so those are checked first. In the overflow case two strides already reach SIZE_MAX - 1,
  // leaving no room for a third row of four bytes.
  const std::vector<Case> cases = {
      {"sample 1024", [&] { qz_codec_ffmpeg::pack_p210(2, 2, le16({1, 1024, 3, 4}), c, c, 4, 2, 2); },
       "invalid HEVC 10-bit sample"},
      {"chroma 1024", [&] { qz_codec_ffmpeg::pack_p210(2, 2, y, le16({1, 1024}), c, 4, 2, 2); },
       "invalid HEVC 10-bit sample"},
      {"odd width", [&] { qz_codec_ffmpeg::pack_p210(1, 2, y, c, c, 4, 2, 2); }, "invalid HEVC 4:2:2 dimensions"},
      {"zero height", [&] { qz_codec_ffmpeg::pack_p210(2, 0, y, c, c, 4, 2, 2); }, "invalid HEVC 4:2:2 dimensions"},
      {"8194 wide", [&] { qz_codec_ffmpeg::pack_p210(8194, 1, y, c, c, 4, 2, 2); }, "invalid HEVC 4:2:2 dimensions"},
      {"short luma", [&] { qz_codec_ffmpeg::pack_p210(2, 2, Bytes(7), c, c, 4, 2, 2); }, "truncated HEVC 4:2:2 plane"},
      {"stride below row", [&] { qz_codec_ffmpeg::pack_p210(2, 2, y, c, c, 3, 2, 2); }, "truncated HEVC 4:2:2 plane"},
      {"short v", [&] { qz_codec_ffmpeg::pack_p210(2, 2, y, c, Bytes(3), 4, 2, 2); }, "truncated HEVC 4:2:2 plane"},
      {"stride overflow", [&] { qz_codec_ffmpeg::pack_p210(2, 3, y, c, c, SIZE_MAX / 2, 2, 2); },
       "HEVC plane size overflow"},
  };
  for (const auto& t : cases) EXPECT_EQ(error_of(t.call), t.error) << t.name;
}

// Every picture of a fixture through a decoder, against the command line's reference decode.
template <class Dec>
void expect_fixture_decodes(Dec& dec, const qz_codec_test::Fixture& fx, std::uint8_t format) {
  // An empty fixture would skip the loop and pass without checking a picture. A failed ASSERT
  // returns from this helper, not from the test that called it.
  ASSERT_FALSE(fx.access_units.empty());
  for (std::size_t i = 0; i < fx.access_units.size(); ++i) {
    // Each unit must return its own picture at once. Pictures are matched to the reference by
    // index, so a decoder that held one back would fail here.
    auto pic = dec.decode(fx.access_units[i]);
    ASSERT_TRUE(pic.has_value()) << "picture " << i;
    EXPECT_EQ(pic->format, format);
    EXPECT_EQ(pic->width, fx.width);
    EXPECT_EQ(pic->height, fx.height);
    EXPECT_EQ(qz_codec_test::sums_of(*pic), qz_codec_test::reference_sums(fx, i)) << "picture " << i;
  }
}

TEST(FfmpegHevcDecoder, DecodesFixturesToTheirChecksums) {
  struct Case {
    Chroma chroma;
    std::uint8_t format;
  };
  for (const Case c : {Case{Chroma::Yuv420_8, DecodedFrame::kNv12}, Case{Chroma::Yuv422_10, DecodedFrame::kP210}}) {
    SCOPED_TRACE(std::string(qz_codec_core::to_string(c.chroma)));
    REQUIRE_FIXTURE(fx, (qz_codec_test::FixtureSpec{Codec::Hevc, c.chroma}));
    auto dec = qz_codec_ffmpeg::native::Decoder::create(fx->config);
    expect_fixture_decodes(dec, *fx, c.format);
    if (c.format == DecodedFrame::kP210) {
      // Every sample keeps its 10-bit value in the upper bits.
      auto again = qz_codec_ffmpeg::native::Decoder::create(fx->config);
      // Uses a second decoder because the first has already run through the whole stream, and
      // decoding has to begin at unit 0.
      auto pic = again.decode(fx->access_units[0]);
      ASSERT_TRUE(pic);
      // Samples are little-endian, so even offsets hold the low byte. Its lower six bits must be
      // zero: 1023 is stored as 0xFFC0, low byte 0xC0.
      for (std::size_t i = 0; i < pic->y.size(); i += 2) ASSERT_EQ(pic->y[i] & 0x3f, 0) << i;
      EXPECT_EQ(pic->y_stride, fx->width * 2);
    }
  }
}

TEST(FfmpegHevcDecoder, RefusesConfigurationsItCannotServe) {
  // The one-byte sets are not real parameter sets; they just have to be non-empty. Each case
  // changes a single field of this base, so the expected error can be traced to that field.
  CodecConfig ok;
  ok.codec = Codec::Hevc;
  ok.vps = {1};
  ok.sps = {2};
  ok.pps = {3};
  struct Case {
    const char* name;
    CodecConfig config;
    std::string error;
  };
  std::vector<Case> cases;
  {
    CodecConfig c = ok;
    c.codec = Codec::H264;
    cases.push_back({"h264", c, "FFmpeg viewer backend accepts HEVC 4:2:0 8-bit or 4:2:2 10-bit"});
  }
  {
    CodecConfig c = ok;
    c.chroma = Chroma::Yuv444_8;
    cases.push_back({"444", c, "FFmpeg viewer backend accepts HEVC 4:2:0 8-bit or 4:2:2 10-bit"});
  }
  {
    CodecConfig c = ok;
    c.vps.clear();
    cases.push_back({"no vps", c, "missing HEVC parameter sets"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { qz_codec_ffmpeg::native::Decoder::create(c.config); }), c.error) << c.name;
  }
  EXPECT_TRUE(qz_codec_ffmpeg::native::Decoder::available());
}

TEST(FfmpegHevcDecoder, TenBitStreamUnderAnEightBitConfigurationNamesBothFormats) {
  qz_codec_test::FixtureSpec spec{Codec::Hevc, Chroma::Yuv420_8};
  spec.frames = 2;
  // The stream is 4:2:0 10-bit although the configuration says 8-bit.
  spec.extra = "-pix_fmt yuv420p10le -profile:v main10";
  REQUIRE_FIXTURE(fx, spec);
  // Creation has to succeed here: the mismatch comes out at the first decode, when the stream
  // delivers its real pixel format.
  auto dec = qz_codec_ffmpeg::native::Decoder::create(fx->config);
  EXPECT_EQ(error_of([&] { dec.decode(fx->access_units[0]); }), "unexpected FFmpeg HEVC output YUV420P10LE for Yuv420_8");
}

TEST(FfmpegHevcDecoder, ReorderedStreamBreaksTheContractButLeavesTheDecoderUsable) {
  qz_codec_test::FixtureSpec spec{Codec::Hevc, Chroma::Yuv420_8};
  spec.frames = 8;
  REQUIRE_FIXTURE(plain, spec);
  // Three B-frames in a row with adaptive placement off make the encoder send pictures in a
  // different order from the one they are shown in, so a unit can no longer yield exactly its own
  // picture.
  spec.extra = "-x265-params log-level=error:bframes=3:b-adapt=0:keyint=1000:scenecut=0:frame-threads=1:pools=none";
  REQUIRE_FIXTURE(fx, spec);
  auto dec = qz_codec_ffmpeg::native::Decoder::create(fx->config);
  int violations = 0;
  for (const auto& au : fx->access_units) {
    // The loop goes on after an error, so decode must remain callable once it has thrown. Just the
    // contract message is counted, and the exact number is left open.
    std::string err = error_of([&] { dec.decode(au); });
    if (err == "HEVC stream violates the single-picture, no-reorder desktop contract") ++violations;
  }
  EXPECT_GT(violations, 0);
  // The contract is the stream's, not the decoder's: a plain stream decodes as before.
  auto fresh = qz_codec_ffmpeg::native::Decoder::create(plain->config);
  expect_fixture_decodes(fresh, *plain, DecodedFrame::kNv12);
}

TEST(OpenH264Decoder, DecodesFixtureToItsChecksums) {
  REQUIRE_FIXTURE(fx, (qz_codec_test::FixtureSpec{Codec::H264, Chroma::Yuv420_8}));
  qz_codec_openh264::Decoder dec(fx->config);
  expect_fixture_decodes(dec, *fx, DecodedFrame::kNv12);
}

TEST(OpenH264Decoder, ParameterSetsAloneGiveNoPicture) {
  REQUIRE_FIXTURE(fx, (qz_codec_test::FixtureSpec{Codec::H264, Chroma::Yuv420_8, 160, 96, 2}));
  qz_codec_openh264::Decoder dec(fx->config);
  // An empty unit is neither an error nor a picture.
  EXPECT_FALSE(dec.decode({}).has_value());
  // The parameter sets went with the empty unit; the pictures still decode.
  expect_fixture_decodes(dec, *fx, DecodedFrame::kNv12);
}

TEST(OpenH264Decoder, ARefusedFirstUnitDoesNotUseUpTheParameterSets) {
  REQUIRE_FIXTURE(fx, (qz_codec_test::FixtureSpec{Codec::H264, Chroma::Yuv420_8, 160, 96, 2}));
  qz_codec_openh264::Decoder dec(fx->config);
  // Read as a four-byte length, 9 is more than the single byte that follows. The conversion fails
  // before anything is decoded, so the pending parameter sets must not be marked as sent by then;
  // otherwise the fixture below could not start. The decoder puts its own prefix before the
  // conversion's text.
  EXPECT_EQ(error_of([&] { dec.decode(Bytes{0, 0, 0, 9, 1}); }), "openh264: NAL length runs past the end of the buffer");
  // The sets go in front of the next unit instead.
  expect_fixture_decodes(dec, *fx, DecodedFrame::kNv12);
}

TEST(OpenH264Decoder, AUnitWhoseReferenceNeverCameGivesNoPictureAndSaysSo) {
  REQUIRE_FIXTURE(fx, (qz_codec_test::FixtureSpec{Codec::H264, Chroma::Yuv420_8, 160, 96, 6}));
  qz_codec_openh264::Decoder dec(fx->config);
  ASSERT_TRUE(dec.decode(fx->access_units[0]).has_value());
  EXPECT_FALSE(dec.reference_lost());
  // Unit 1 is lost on the way; unit 2 is predicted from it.
  std::optional<DecodedFrame> picture;
  // A missing reference is not reported by throwing, so a caller that watches for errors alone
  // would not notice it.
  EXPECT_EQ(error_of([&] { picture = dec.decode(fx->access_units[2]); }), "no error");
  EXPECT_FALSE(picture.has_value());
  // An empty result by itself is ambiguous, since an empty unit gives the same; this flag tells
  // the two apart.
  EXPECT_TRUE(dec.reference_lost());
}

TEST(OpenH264Decoder, RefusesHevcAndBadUnits) {
  CodecConfig hevc;
  hevc.codec = Codec::Hevc;
  // Written out instead of using error_of because the concrete error type is part of the check.
  // The refusal must come from the constructor, before any unit is passed in.
  try {
    qz_codec_openh264::Decoder dec(hevc);
    ADD_FAILURE() << "HEVC accepted";
  } catch (const qz_codec_openh264::Error& e) {
    EXPECT_STREQ(e.what(), "openh264: this decoder handles H.264 only, not Hevc (NVDEC covers HEVC)");
  }
  // A default configuration without parameter sets is enough to construct the decoder, and
  // malformed units are still refused.
  CodecConfig h264;
  qz_codec_openh264::Decoder dec(h264);
  EXPECT_EQ(error_of([&] { dec.decode(Bytes{0, 0, 0, 9, 1}); }), "openh264: NAL length runs past the end of the buffer");
}

}  // namespace
