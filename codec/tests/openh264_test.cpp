/*
 * Tests the software H.264 encoder by decoding its output with libavcodec and comparing the result
 * with the picture that went in. A BGRA picture goes through the encoder, its AVCC output is
 * turned into Annex B, the decoder returns I420, and psnr compares that with a direct conversion
 * of the same input. Other tests pin the error texts, the frame counting and the bitrate limits.
 * The last one runs the encoder through candidate probing. Encoder and decoder both keep state
 * between frames, so units must be decoded in the order they were encoded.
 */
#include "codec/openh264.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "codec/colour.hpp"
#include "codec/core.hpp"
#include "codec/select.hpp"
#include "codec/tests/desktop_picture.hpp"

namespace {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::EncodedFrame;
using qz_codec_openh264::Encoder;

// Only the encoder's own error type is caught. Any other exception leaves the call and fails the
// test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_codec_openh264::Error& e) {
    return e.what();
  }
  return "no error";
}

// The viewer's side of the wire: AVCC units and configuration back to Annex B.
std::vector<std::uint8_t> annexb(const EncodedFrame& frame, const qz_codec_core::CodecConfig* config) {
  std::vector<std::uint8_t> out;
  auto unit = [&](qz_codec_core::ByteView nal) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  };
  // The decoder needs the parameter sets before the first slice. With a null config it goes on
  // with those from an earlier unit, so the same Decoder must have seen them.
  if (config != nullptr) {
    unit(config->sps);
    unit(config->pps);
  }
  std::size_t pos = 0;
  while (pos + 4 <= frame.data.size()) {
    // The length is four bytes, highest first: 00 00 01 02 is 258, and the next unit then starts
    // 262 bytes further on. Each length has to stay inside the data, which the first-IDR test
    // asserts before it calls this.
    const std::size_t len = (std::size_t{frame.data[pos]} << 24) | (std::size_t{frame.data[pos + 1]} << 16) |
                            (std::size_t{frame.data[pos + 2]} << 8) | frame.data[pos + 3];
    unit(qz_codec_core::ByteView(frame.data).subspan(pos + 4, len));
    pos += 4 + len;
  }
  return out;
}

// Planes are packed without row padding. U and V have half the width and half the height, so each
// holds a quarter as many samples as Y.
struct I420 {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> y, u, v;
};

// Makes the reference picture for psnr. Width and height must be even for the quarter-size planes
// to fit: 640x360 gives 230400 luma samples and 57600 in each chroma plane. The portable path
// keeps the reference independent of the machine's instruction sets.
I420 convert(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  I420 p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h), std::vector<std::uint8_t>(std::size_t{w} * h / 4),
         std::vector<std::uint8_t>(std::size_t{w} * h / 4)};
  qz_codec_colour::bgra_to_i420(bgra, w, h, p.y, p.u, p.v, qz_codec_colour::Isa::Portable);
  return p;
}

// libavcodec's H.264 decoder, one access unit in, one picture out.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    // Frame threading would hold pictures back for some packets. decode() expects the picture
    // right after its unit, hence one thread and low delay.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Makes the decoder report detected errors as failures, so a damaged stream is less likely to
    // pass as a concealed picture.
    ctx_->err_recognition = AV_EF_EXPLODE;
    open_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    // Each of these calls takes the pointer's address, accepts null and sets the pointer to null.
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool open() const { return open_; }

  // The decoded picture, or an empty one when the decoder refused the unit or gave nothing.
  I420 decode(const std::vector<std::uint8_t>& unit) {
    I420 out;
    // The packet gets its own buffer because libavcodec may read past the end of the data.
    // av_new_packet adds the padding for that, which the vector does not have.
    if (av_new_packet(packet_, static_cast<int>(unit.size())) != 0) return out;
    std::copy(unit.begin(), unit.end(), packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    // The decoder holds its own reference to whatever it still needs, so the packet can be
    // released whether or not the send worked.
    av_packet_unref(packet_);
    if (sent != 0 || avcodec_receive_frame(ctx_, frame_) != 0) return out;
    out.w = static_cast<std::uint32_t>(frame_->width);
    out.h = static_cast<std::uint32_t>(frame_->height);
    // Copies row by row because linesize may be larger than the visible width. One copy of the
    // whole plane would bring the padding along.
    auto plane = [&](int i, std::uint32_t pw, std::uint32_t ph) {
      std::vector<std::uint8_t> p(std::size_t{pw} * ph);
      for (std::uint32_t r = 0; r < ph; ++r)
        std::copy_n(frame_->data[i] + std::size_t{r} * static_cast<std::size_t>(frame_->linesize[i]), pw, p.begin() + std::size_t{r} * pw);
      return p;
    };
    // With another pixel format the size is set but the planes stay empty, and psnr then returns
    // 0.
    if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
      out.y = plane(0, out.w, out.h);
      out.u = plane(1, out.w / 2, out.h / 2);
      out.v = plane(2, out.w / 2, out.h / 2);
    }
    av_frame_unref(frame_);
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool open_ = false;
};

// Pools the squared error of all three planes, so luma weighs four times as much as one chroma
// plane. Different plane sizes or empty pictures give 0, which fails the 35 dB checks, and
// identical pictures give 99 instead of a division by zero. 35 dB corresponds to a mean squared
// error of about 20.6, or roughly 4.5 levels per sample.
double psnr(const I420& a, const I420& b) {
  double se = 0;
  std::size_t n = 0;
  for (auto [pa, pb] : {std::pair{&a.y, &b.y}, {&a.u, &b.u}, {&a.v, &b.v}}) {
    if (pa->size() != pb->size()) return 0;
    for (std::size_t i = 0; i < pa->size(); ++i) {
      const double d = double((*pa)[i]) - double((*pb)[i]);
      se += d * d;
    }
    n += pa->size();
  }
  if (n == 0) return 0;
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

TEST(OpenH264, CreationChecksFormatAndSize) {
  struct Case {
    Codec codec;
    Chroma chroma;
    std::uint32_t w, h;
    const char* error;  // null: accepted
  };
  // When codec and chroma are both wrong, the codec is reported, so it is checked first. Zero is
  // refused although it is even. 2x2 passes here, because the library's own size limits only apply
  // at the first frame.
  const Case cases[] = {
      {Codec::Hevc, Chroma::Yuv420_8, 64, 64, "openh264: this encoder only produces H.264 (use --codec h264)"},
      {Codec::H264, Chroma::Yuv444_8, 64, 64, "openh264: this encoder only produces 4:2:0 8-bit (use --chroma 420)"},
      {Codec::Hevc, Chroma::Yuv444_8, 64, 64, "openh264: this encoder only produces H.264 (use --codec h264)"},
      {Codec::H264, Chroma::Yuv420_8, 1, 2, "openh264: bad dimensions 1x2 (must be even)"},
      {Codec::H264, Chroma::Yuv420_8, 0, 2, "openh264: bad dimensions 0x2 (must be even)"},
      {Codec::H264, Chroma::Yuv420_8, 64, 33, "openh264: bad dimensions 64x33 (must be even)"},
      {Codec::H264, Chroma::Yuv420_8, 2, 2, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = error_of([&] { Encoder::new_with_chroma(c.codec, c.chroma, c.w, c.h, 30, 1'000'000); });
    EXPECT_EQ(got, c.error ? c.error : "no error") << c.w << "x" << c.h;
  }
}

// The probe an encoder must pass: a synthetic desktop becomes an IDR access unit with its
// parameter sets that libavcodec decodes back to the picture that went in.
TEST(OpenH264, FirstOutputIsAnIdrThatDecodesBackToThePicture) {
  constexpr std::uint32_t w = 640, h = 360;
  auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, w, h, 30, 6'000'000);
  Decoder dec;
  ASSERT_TRUE(dec.open());

  const auto picture = qz_codec_test::desktop(w, h, 0);
  auto out = enc.encode_bgra(picture, true);
  ASSERT_EQ(out.size(), 1u);
  const EncodedFrame& first = out[0];
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(first.pts, 0u);
  ASSERT_TRUE(first.config.has_value());
  EXPECT_EQ(first.config->codec, Codec::H264);
  EXPECT_EQ(first.config->chroma, Chroma::Yuv420_8);
  EXPECT_EQ(first.config->nal_length_size, 4);
  EXPECT_TRUE(first.config->vps.empty());
  // The low five bits of a unit's first byte are its H.264 type: 0x67 gives 7, a sequence
  // parameter set, and 8 is a picture parameter set. VPS is empty because H.264 has none.
  EXPECT_EQ(first.config->sps.at(0) & 0x1F, 7);
  EXPECT_EQ(first.config->pps.at(0) & 0x1F, 8);

  // The body is an exact AVCC sequence with an IDR slice and no parameter sets.
  bool idr = false;
  // The position must land exactly on the end of the data, so leftover bytes fail one of the
  // asserts. A zero length has to be refused before the type byte is read, as there would be no
  // such byte.
  for (std::size_t pos = 0; pos < first.data.size();) {
    ASSERT_LE(pos + 4, first.data.size());
    const std::size_t len = (std::size_t{first.data[pos]} << 24) | (std::size_t{first.data[pos + 1]} << 16) |
                            (std::size_t{first.data[pos + 2]} << 8) | first.data[pos + 3];
    ASSERT_GT(len, 0u);
    ASSERT_LE(pos + 4 + len, first.data.size());
    const int type = first.data[pos + 4] & 0x1F;
    EXPECT_NE(type, 7);
    EXPECT_NE(type, 8);
    // Type 5 is a slice of an IDR picture. One is enough, since a picture may be split into
    // several slices.
    idr = idr || type == 5;
    pos += 4 + len;
  }
  EXPECT_TRUE(idr);

  const I420 decoded = dec.decode(annexb(first, &*first.config));
  ASSERT_EQ(decoded.w, w);
  ASSERT_EQ(decoded.h, h);
  const double db = psnr(decoded, convert(picture, w, h));
  EXPECT_GT(db, 35.0);
  RecordProperty("first_idr_psnr_db", std::to_string(db));
}

// Later frames: no configuration while the parameter sets stay the same (also for a forced IDR,
// whose re-emitted SPS is identical), pts counts frames, and every unit decodes in sequence.
TEST(OpenH264, SequenceCarriesConfigOnlyWhenNeededAndDecodes) {
  constexpr std::uint32_t w = 320, h = 192;
  auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, w, h, 30, 3'000'000);
  Decoder dec;
  ASSERT_TRUE(dec.open());
  struct Step {
    bool force;
    bool keyframe;
  };
  // Frame 0 is a keyframe without being asked for, and frame 3 only because it is forced.
  const Step steps[] = {{false, true}, {false, false}, {false, false}, {true, true}, {false, false}};
  std::uint64_t expected_pts = 0;
  std::vector<std::uint8_t> picture;
  for (std::uint32_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    qz_codec_test::fill_desktop(picture, w, h, i);
    auto out = enc.encode_bgra(picture, steps[i].force);
    ASSERT_EQ(out.size(), 1u) << "frame skipping is off, so every frame gives a unit";
    EXPECT_EQ(out[0].pts, expected_pts++);
    EXPECT_EQ(out[0].keyframe, steps[i].keyframe);
    EXPECT_EQ(out[0].config.has_value(), i == 0);
    // The same decoder takes all five units, since the frames between keyframes are predicted from
    // earlier pictures. From frame 1 on it gets no parameter sets, not even for the forced IDR.
    const I420 decoded = dec.decode(annexb(out[0], out[0].config ? &*out[0].config : nullptr));
    EXPECT_GT(psnr(decoded, convert(picture, w, h)), 35.0);
  }
  EXPECT_EQ(enc.frames_submitted(), std::size(steps));
}

TEST(OpenH264, WrongInputLengthChangesNothing) {
  auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, 16, 16, 30, 500'000);
  // One byte short of 16 x 16 x 4 = 1024. The length is checked before the frame is counted, so
  // the next valid frame still gets pts 0 and the configuration.
  const std::vector<std::uint8_t> short_frame(16 * 16 * 4 - 1);
  EXPECT_EQ(error_of([&] { enc.encode_bgra(short_frame, false); }), "openh264: frame is 1023 bytes, expected 1024 (16x16x4)");
  EXPECT_EQ(enc.frames_submitted(), 0u);
  // Still usable, and still at its first frame.
  auto out = enc.encode_bgra(qz_codec_test::desktop(16, 16), false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].pts, 0u);
  EXPECT_TRUE(out[0].config.has_value());
}

TEST(OpenH264, FpsZeroRunsAtOneFrameASecond) {
  auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, 32, 32, 0, 200'000);
  EXPECT_EQ(enc.fps(), 1u);
  const auto picture = qz_codec_test::desktop(32, 32);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto out = enc.encode_bgra(picture, false);
    // Unlike in the sequence test, an empty output is accepted here. The frame counts all the
    // same, so a later output carries the pts of its own input.
    if (!out.empty()) {
      EXPECT_EQ(out[0].pts, i);
    }
  }
  EXPECT_EQ(enc.frames_submitted(), 3u);
}

TEST(OpenH264, BitrateChangesBeforeAndWhileRunning) {
  const auto picture = qz_codec_test::desktop(64, 64);
  {
    // Before the first frame the encoder is configured afresh with the new rate.
    auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, 64, 64, 30, 1'000'000);
    enc.set_bitrate(2'000'000);
    EXPECT_EQ(enc.encode_bgra(picture, false).size(), 1u);
    // Running: lower, higher, above the library's signed range (capped), and back down; every
    // change is taken and the encoder keeps encoding.
    bool first = true;
    // 3000000000 lies above 2147483647, the largest signed 32-bit value. A running encoder caps
    // it, while the same kind of rate set before the first frame makes that frame fail, as the
    // next block shows.
    for (std::uint32_t rate : {300'000u, 8'000'000u, 3'000'000'000u, 500'000u}) {
      SCOPED_TRACE(rate);
      EXPECT_NO_THROW(enc.set_bitrate(rate));
      // Forces a keyframe on the first pass only. The later rates must work on a running sequence
      // without one.
      auto out = enc.encode_bgra(picture, first);
      first = false;
      ASSERT_EQ(out.size(), 1u);
    }
  }
  {
    // A rate the library cannot represent, given before the first frame, fails that frame.
    auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, 64, 64, 30, 1'000'000);
    // This is 2 to the power of 31, one more than the signed range holds. The call itself accepts
    // it, and the error comes from the next encode_bgra.
    enc.set_bitrate(2'147'483'648u);
    EXPECT_NE(error_of([&] { enc.encode_bgra(picture, false); }).find("openh264: bitrate 2147483648"), std::string::npos);
    EXPECT_EQ(enc.frames_submitted(), 1u) << "the frame reached the encoder and counts";
  }
}

TEST(OpenH264, PictureSizesOutsideTheLibrarysRangeAreRefusedAtTheFirstFrame) {
  struct Case {
    std::uint32_t w, h;
    const char* error;  // "no error": encoded
  };
  // The limits apply to the longer and the shorter side, not to width and height: 16x3840 is
  // accepted upright, while 2162x2162 fails because its shorter side is above 2160.
  const Case cases[] = {
      {3842, 16, "openh264: picture 3842x16 is larger than 3840x2160"},
      {2162, 2162, "openh264: picture 2162x2162 is larger than 3840x2160"},
      {14, 720, "openh264: picture 14x720 is smaller than 16x16"},
      {1280, 14, "openh264: picture 1280x14 is smaller than 16x16"},
      {16, 3840, "no error"},
      {3840, 2160, "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto enc = Encoder::new_with_chroma(Codec::H264, Chroma::Yuv420_8, c.w, c.h, 30, 1'000'000);
    // All zero bytes, but of the exact length. Otherwise the length check would answer in place of
    // the size check.
    const std::vector<std::uint8_t> picture(std::size_t{c.w} * c.h * 4);
    EXPECT_EQ(error_of([&] { (void)enc.encode_bgra(picture, true); }), c.error);
  }
}

// The probe as the host runs it: a hardware candidate that cannot be built, then the software
// encoder, which must turn the captured picture into a first output that validates and decodes.
class SoftwareProbe : public qz_codec_core::selection::ProbeTarget {
 public:
  explicit SoftwareProbe(std::vector<std::uint8_t> frame) : frame_(std::move(frame)) {}
  void build(const qz_codec_core::selection::Candidate& c) override {
    // Stands in for missing hardware: any other backend fails to build, and the probe has to move
    // on to the next candidate.
    if (c.key.backend != "openh264") throw qz_base::Error("no such device");
    encoder_.emplace(Encoder::new_with_chroma(c.key.codec, c.key.chroma, c.key.width, c.key.height, c.key.frame_rate, 6'000'000));
  }
  // Needs a successful build first, since encoder_ is dereferenced without a test. Forcing a
  // keyframe makes the probe output decodable on its own.
  std::vector<EncodedFrame> encode_probe() override { return encoder_->encode_bgra(frame_, true); }
  void drop() override { encoder_.reset(); }
  // Public so that the test can go on with the selected encoder after the probe has returned.
  std::optional<Encoder> encoder_;

 private:
  std::vector<std::uint8_t> frame_;
};

TEST(OpenH264, ProbeSelectsTheSoftwareEncoderWithAValidatedIdr) {
  namespace sel = qz_codec_core::selection;
  constexpr std::uint32_t w = 640, h = 360;
  auto make = [&](std::string device, std::string backend, std::uint8_t tier) {
    // The picture size is given twice, and the codec and chroma at the end are those that build()
    // hands to the encoder.
    sel::CandidateKey k{std::move(device), "session", std::move(backend), "authorized-bgra", w, h, w, h, 0, 0, 30,
                        Codec::H264, Chroma::Yuv420_8};
    return sel::Candidate{k, tier == 3 ? 1u : 0u, 1, tier};
  };
  const auto picture = qz_codec_test::desktop(w, h, 3);
  SoftwareProbe probe(picture);
  qz_base::ManualClock clock;
  // The nvenc candidate cannot be built, so openh264 has to win whichever of the two is tried
  // first.
  const auto result = sel::probe_candidates({make("cpu", "openh264", 3), make("cuda:0:GPU", "nvenc", 0)}, {}, {}, probe, clock);
  EXPECT_EQ(result.selected.candidate.key.backend, "openh264");
  // The probe must leave the winner built. If drop() came last, there would be no encoder left for
  // the session.
  ASSERT_TRUE(probe.encoder_.has_value());
  ASSERT_EQ(result.frames.size(), 1u);
  EXPECT_TRUE(sel::validate_first_output(result.selected.candidate, result.frames[0]));
  Decoder dec;
  const I420 decoded = dec.decode(annexb(result.frames[0], &*result.frames[0].config));
  EXPECT_GT(psnr(decoded, convert(picture, w, h)), 35.0);
  // The selected encoder goes on with the session: the next frame needs no configuration.
  auto next = probe.encoder_->encode_bgra(qz_codec_test::desktop(w, h, 4), false);
  // The probe frame was this encoder's first, so this is its second. A configuration or a keyframe
  // here would mean that the encoder had been rebuilt after the selection.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].config.has_value());
  EXPECT_FALSE(next[0].keyframe);
}

}  // namespace
