/*
 * Drives the NVENC encoder against a fake driver and a fake CUDA library, so that its requests,
 * errors and clean-up can be checked without a GPU. Environment variables tell the fakes which
 * call fails or what a query answers, and hooks in the fakes return a log of calls, the last
 * structures passed in and counts of live objects. The fakes are loaded once and shared by the
 * tests, so the fixture resets them before each test and checks afterwards that nothing is left
 * alive. A script variable must be unset before the next case, or it would steer that case too.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/colour.hpp"
#include "codec/nvenc.hpp"

namespace {

namespace nv = qz_codec_nvenc;
namespace sys = qz_codec_nvenc::sys;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;

const std::string kFakes = QZ_HWENC_FAKES;
const std::string kMain = kFakes + "/main/libnvidia-encode.so.1";
const std::string kCuda = kFakes + "/main/libcuda.so.1";

// The fake driver loaded once for these tests, and its test hooks.
struct Fake {
  // Must stay the first member: members are initialised in order of declaration, and the next one
  // only finds a library that this load has already brought in.
  nv::EncodeAPI api = nv::EncodeAPI::load(std::vector<std::string>{kMain});
  // RTLD_NOLOAD returns a handle only to a library already in the process, so the hooks looked up
  // through it act on the same instance, and the same log, that the encoder API calls.
  void* lib = dlopen(kMain.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  void* cuda = dlopen(kCuda.c_str(), RTLD_LAZY);
  const char* (*log)() = reinterpret_cast<const char* (*)()>(dlsym(lib, "qz_fake_nvenc_log"));
  void (*reset)() = reinterpret_cast<void (*)()>(dlsym(lib, "qz_fake_nvenc_reset"));
  const void* (*last)(const char*) = reinterpret_cast<const void* (*)(const char*)>(dlsym(lib, "qz_fake_nvenc_last"));
  int (*live)(const char*) = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "qz_fake_nvenc_live"));
  int (*cuda_live)() = reinterpret_cast<int (*)()>(dlsym(cuda, "qz_fake_cuda_live_contexts"));
  // The platform points at this object's api, so an encoder made from it relies on the Fake
  // staying alive. The fake CUDA library is its only candidate, which keeps an installed one out
  // of the tests.
  nv::Platform platform() const { return nv::Platform{&api, {kCuda}}; }
  // Copies the structure that the fake keeps under this name, so later driver calls cannot change
  // the result. T must be the very type stored there, because the copy takes sizeof(T) bytes
  // unchecked.
  template <class T>
  T get(const char* what) const {
    T v;
    std::memcpy(static_cast<void*>(&v), last(what), sizeof v);
    return v;
  }
  int count(const std::string& line) const {
    const std::string l = log();
    int n = 0;
    // The newline in the search text ties a match to the end of a log line, so a longer line with
    // the same ending counts as well. Stepping by line.size() stops on that newline: in
    // "eos\neos\n" the search resumes at 3 and finds the second entry at 4.
    for (std::size_t at = 0; (at = l.find(line + "\n", at)) != std::string::npos; at += line.size()) ++n;
    return n;
  }
};
// Built on first use and kept until the process ends, so the libraries and hook pointers stay
// valid for every test.
Fake& fake() {
  static Fake f;
  return f;
}

// Sets the fakes' variables for one scope and unsets them at its end, also when an assertion or
// exception leaves the scope early. Where a check needs normal driver behaviour again, the scope
// has to close first.
class Script {
 public:
  Script(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      setenv(k, v, 1);
      names_.push_back(k);
    }
  }
  ~Script() {
    for (const auto& k : names_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::string> names_;
};

class NvencEncoder : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so a fake that lacks its hooks
    // is reported here and not as a call through a null pointer.
    ASSERT_NE(fake().log, nullptr);
    fake().reset();
  }
  // Runs after the test body has returned, when its local encoders are already destroyed; whatever
  // is still counted as live has therefore leaked.
  void TearDown() override {
    // Nothing of the driver or of CUDA outlives an encoder.
    EXPECT_EQ(fake().live("encoders"), 0);
    EXPECT_EQ(fake().live("buffers"), 0);
    EXPECT_EQ(fake().live("bitstreams"), 0);
    EXPECT_EQ(fake().live("locks"), 0);
    EXPECT_EQ(fake().cuda_live(), 0);
  }
  // Creates an encoder on CUDA device 0 of the fake platform. The defaults are a small valid
  // picture, so a test names only the values it cares about.
  std::unique_ptr<nv::Encoder> make(Codec codec, Chroma chroma, std::uint32_t w = 64, std::uint32_t h = 64,
                                    std::uint32_t fps = 60, std::uint32_t bitrate = 8000000) {
    return nv::Encoder::new_with_chroma_on_device(codec, chroma, w, h, fps, bitrate, 0, fake().platform());
  }
  // An encoder that is created after all is destroyed at once, and the result is "no error".
  std::string creation_error(Codec codec, Chroma chroma, std::uint32_t w = 64, std::uint32_t h = 64) {
    try {
      make(codec, chroma, w, h);
    } catch (const nv::Error& e) {
      return e.what();
    }
    return "no error";
  }
};

std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
  // The width is widened before multiplying, so the byte count is not computed in 32 bits.
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

TEST_F(NvencEncoder, CreationRefusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> script;
    Codec codec;
    Chroma chroma;
    std::uint32_t w, h;
    std::string error;
  };
  // The cases follow creation step by step. When both open and destroy fail, the error of the
  // destroy call is the one reported. With one GUID filled, HEVC counts as not offered although
  // the driver announced more entries. The caps string gives minimum and maximum width, then
  // minimum and maximum height, so 1920 lies outside 16 to 1280. Text from the driver's last error
  // follows the status name, as in "InvalidParam: bad preset".
  const std::vector<Case> cases = {
      {"4:2:2", {}, Codec::Hevc, Chroma::Yuv422_10, 64, 64, "nvenc: NVENC supports 420, 420-10, 444, or 444-10 input"},
      {"4:4:4 H.264", {}, Codec::H264, Chroma::Yuv444_8, 64, 64, "nvenc: 10-bit and 4:4:4 input require HEVC"},
      {"odd", {}, Codec::H264, Chroma::Yuv420_8, 1920, 1081, "nvenc: bad dimensions 1920x1081 (must be even)"},
      {"context", {{"QZ_FAKE_CUDA_CTX_STATUS", "101"}}, Codec::H264, Chroma::Yuv420_8, 64, 64,
       "nvenc: CUDA device 0: CUDA_ERROR_INVALID_DEVICE"},
      {"open", {{"QZ_FAKE_NVENC_FAIL", "nvEncOpenEncodeSessionEx=4"}}, Codec::H264, Chroma::Yuv420_8, 64, 64,
       "nvenc: open NVENC session: InvalidDevice"},
      {"open and destroy", {{"QZ_FAKE_NVENC_FAIL", "nvEncOpenEncodeSessionEx=4,nvEncDestroyEncoder=3"}}, Codec::H264,
       Chroma::Yuv420_8, 64, 64, "nvenc: open NVENC session: InvalidEncoderDevice"},
      {"codec", {{"QZ_FAKE_NVENC_CODECS", "h264"}}, Codec::Hevc, Chroma::Yuv420_8, 64, 64,
       "nvenc: this GPU's NVENC does not offer Hevc"},
      {"fewer GUIDs filled than counted", {{"QZ_FAKE_NVENC_GUIDS_FILLED", "1"}}, Codec::Hevc, Chroma::Yuv420_8, 64, 64,
       "nvenc: this GPU's NVENC does not offer Hevc"},
      {"resolution", {{"QZ_FAKE_NVENC_CAPS", "16,1280,16,8192"}}, Codec::H264, Chroma::Yuv420_8, 1920, 1080,
       "nvenc: NVENC resolution 1920x1080 outside supported width 16..=1280, height 16..=8192"},
      {"input format", {{"QZ_FAKE_NVENC_FORMATS", "0x1000000"}}, Codec::Hevc, Chroma::Yuv420_10, 64, 64,
       "nvenc: this GPU does not offer NV_ENC_BUFFER_FORMAT_ARGB10 input for Hevc"},
      {"profile", {{"QZ_FAKE_NVENC_PROFILES", "main10"}}, Codec::Hevc, Chroma::Yuv444_8, 64, 64,
       "nvenc: this GPU does not offer HEVC FRExt (4:4:4)"},
      {"initialise", {{"QZ_FAKE_NVENC_FAIL", "nvEncInitializeEncoder=8"}, {"QZ_FAKE_NVENC_LAST_ERROR", "bad preset"}},
       Codec::H264, Chroma::Yuv420_8, 64, 64, "nvenc: initialize encoder: InvalidParam: bad preset"},
      {"bitstream", {{"QZ_FAKE_NVENC_FAIL", "nvEncCreateBitstreamBuffer=10"}}, Codec::H264, Chroma::Yuv420_8, 64, 64,
       "nvenc: create bitstream: OutOfMemory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.script) setenv(k, v, 1);
    EXPECT_EQ(creation_error(c.codec, c.chroma, c.w, c.h), c.error);
    for (const auto& [k, v] : c.script) unsetenv(k);
    // Checked for each case as well as in TearDown, so that a leak is reported under the name of
    // the refusal that caused it.
    EXPECT_EQ(fake().live("encoders"), 0);
    EXPECT_EQ(fake().live("buffers"), 0);
    EXPECT_EQ(fake().cuda_live(), 0);
  }
  {
    // Dimension caps that cannot be read only warn; the encoder is still built.
    Script s{{"QZ_FAKE_NVENC_FAIL", "nvEncGetEncodeCaps=12"}};
    // Capturing has to begin before creation, because the warning is written while the encoder is
    // being built.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(make(Codec::H264, Chroma::Yuv420_8));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "NVENC H264 dimension caps unavailable on CUDA device 0: UnsupportedParam"),
              std::string::npos);
  }
  // The driver API works here but the only CUDA path does not exist, so the failure must come from
  // loading CUDA.
  const nv::Platform no_cuda{&fake().api, {kFakes + "/absent/libcuda.so.1"}};
  try {
    nv::Encoder::new_with_chroma_on_device(Codec::H264, Chroma::Yuv420_8, 64, 64, 60, 1, 0, no_cuda);
    ADD_FAILURE();
  } catch (const nv::Error& e) {
    EXPECT_STREQ(e.what(), "nvenc: CUDA driver library unavailable");
  }
}

TEST_F(NvencEncoder, DimensionQueryChecksTheDriversAnswers) {
  struct Case {
    const char* caps;
    std::string error;
    int queries;
  };
  // The last number is how many caps are asked for before the error. A bad minimum width stops
  // after one query and a bad maximum after two. In the third case each value is acceptable by
  // itself, so all four are read before 4096 is found to exceed 4095.
  const Case cases[] = {
      {"16,0,16,8192", "Generic: NVENC returned invalid NV_ENC_CAPS_WIDTH_MAX value 0", 2},
      {"-3,64,16,8192", "Generic: NVENC returned invalid NV_ENC_CAPS_WIDTH_MIN value -3", 1},
      {"4096,4095,16,8192", "Generic: NVENC returned inconsistent dimensions: width 4096..=4095, height 16..=8192", 4},
  };
  for (const auto& c : cases) {
    Script s{{"QZ_FAKE_NVENC_CAPS", c.caps}};
    auto ctx = nv::create_cuda_context(std::vector<std::string>{kCuda}, 0);
    auto enc = nv::binding::Encoder::initialize_with_cuda(ctx, &fake().api);
    // Clears what opening the session logged, so that each remaining line stands for one caps
    // query.
    fake().reset();
    try {
      enc.get_encode_dimensions(sys::kCodecH264);
      ADD_FAILURE();
    } catch (const nv::EncodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    const std::string log = fake().log();
    EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), c.queries) << log;
  }
}

TEST_F(NvencEncoder, ConfigurationFromThePreset) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> script;
    std::uint32_t fps, bitrate;
    std::uint32_t multi_pass, vbv, delay;
  };
  // A single-frame VBV is the bitrate divided by the frame rate, rounded up: 20000000 / 60 gives
  // 333334. A rate of 0 fps counts as 1, so the buffer is then the whole 20000000. Otherwise the
  // preset's 5000000 and 4000000 stay, and "1 " with its trailing space does not count as set.
  const std::vector<Case> cases = {
      {"preset defaults", {}, 60, 20000000, 1, 5000000, 4000000},
      {"single pass needs exactly 1", {{"QZ_NVENC_SINGLE_PASS", "1 "}}, 60, 20000000, 1, 5000000, 4000000},
      {"single pass", {{"QZ_NVENC_SINGLE_PASS", "1"}}, 60, 20000000, 0, 5000000, 4000000},
      {"single-frame VBV", {{"QZ_NVENC_SINGLE_FRAME_VBV", "1"}}, 60, 20000000, 1, 333334, 333334},
      {"single-frame VBV at 0 fps", {{"QZ_NVENC_SINGLE_FRAME_VBV", "1"}}, 0, 20000000, 1, 20000000, 20000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.script) setenv(k, v, 1);
    // The configuration line is printed during creation, so the capture encloses just that call.
    testing::internal::CaptureStdout();
    auto enc = make(Codec::H264, Chroma::Yuv420_8, 64, 64, c.fps, c.bitrate);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const auto& [k, v] : c.script) unsetenv(k);
    const auto init = fake().get<sys::InitializeParams>("init");
    const auto cfg = fake().get<sys::Config>("init_config");
    EXPECT_EQ(init.encode_guid, sys::kCodecH264);
    EXPECT_EQ(init.preset_guid, sys::kPresetP4);
    EXPECT_EQ(init.frame_rate_num, std::max(c.fps, 1u));
    EXPECT_EQ(init.frame_rate_den, 1u);
    // With the driver's own picture type decision off, the encoder has to state a type for each
    // picture; together with the infinite GOP, key frames come on request and not at an interval.
    EXPECT_EQ(init.enable_ptd, 0u);
    EXPECT_EQ(init.tuning_info, sys::kTuningUltraLowLatency);
    EXPECT_EQ(cfg.gop_length, sys::kInfiniteGop);
    EXPECT_EQ(cfg.frame_interval_p, 1);
    EXPECT_EQ(cfg.rc_params.rate_control_mode, sys::kRcCbr);
    EXPECT_EQ(cfg.rc_params.average_bit_rate, c.bitrate);
    EXPECT_EQ(cfg.rc_params.multi_pass, c.multi_pass);
    EXPECT_EQ(cfg.rc_params.vbv_buffer_size, c.vbv);
    EXPECT_EQ(cfg.rc_params.vbv_initial_delay, c.delay);
    EXPECT_EQ(cfg.codec.h264.idr_period, sys::kInfiniteGop);
    // Only these two bits are compared, so other flags that the preset brings along do not matter.
    EXPECT_EQ(cfg.codec.h264.flags & (sys::kH264RepeatSpsPps | sys::kH264EnableLtr),
              sys::kH264RepeatSpsPps | sys::kH264EnableLtr);
    EXPECT_EQ(cfg.codec.h264.ltr_num_frames, 4u);
    EXPECT_NE(out.find("[nvenc config] P4 ULL H264/Yuv420_8 64x64"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("buffer={}bits initial_delay={}bits", c.vbv, c.delay)), std::string::npos) << out;
  }
  auto hevc = make(Codec::Hevc, Chroma::Yuv444_10);
  const auto cfg = fake().get<sys::Config>("init_config");
  EXPECT_EQ(cfg.profile_guid, sys::kHevcProfileFrext);
  // In HEVC, chroma format 3 is 4:4:4, and the depth field holds the bits above eight, which is 2
  // for 10-bit.
  EXPECT_EQ((cfg.codec.hevc.flags & sys::kHevcChromaMask) >> sys::kHevcChromaShift, 3u);
  EXPECT_EQ((cfg.codec.hevc.flags & sys::kHevcDepthMask) >> sys::kHevcDepthShift, 2u);
  EXPECT_EQ(cfg.codec.hevc.vui.colour_matrix, 1u);
  EXPECT_EQ(fake().get<sys::InitializeParams>("init").encode_guid, sys::kCodecHevc);
}

TEST_F(NvencEncoder, H264FlowSlotsKeyFramesAndLongTermReferences) {
  auto enc = make(Codec::H264, Chroma::Yuv420_8);
  const auto pixels = frame(64, 64);
  struct Step {
    bool force;
    nv::LtrMode ltr;
    bool key, config;
    std::uint32_t poc, flags, ltr_value;
  };
  // The picture order count starts at 1, rises by one per picture and returns to 0 at the forced
  // key frame. The value for Mark is a single index, while for Use it is a bitmap: 5 is binary 101
  // and allows long-term frames 0 and 2.
  const Step steps[] = {
      {false, {}, true, true, 1, 0, 0},                         // the driver's first picture is an IDR
      {false, {nv::LtrMode::Mark, 2}, false, false, 2, sys::kPicLtrMark, 2},
      {false, {}, false, false, 3, 0, 0},
      {false, {nv::LtrMode::Use, 5}, false, false, 4, sys::kPicLtrUse, 5},
      {true, {nv::LtrMode::Use, 5}, true, true, 0, 0, 0},  // a forced key frame carries no request
      {false, {}, false, false, 1, 0, 0},
  };
  void* slot_input[2] = {nullptr, nullptr};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    auto out = enc->encode_bgra_ltr(pixels, s.force, s.ltr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pts, i);
    // Taken from what the driver produced, not from what was asked: the first picture is submitted
    // as a P picture and still comes back as a key frame.
    EXPECT_EQ(out[0].keyframe, s.key);
    EXPECT_EQ(out[0].config.has_value(), s.config);
    const auto pic = fake().get<sys::PicParams>("pic");
    EXPECT_EQ(pic.input_time_stamp, i);
    EXPECT_EQ(pic.picture_type, s.force ? sys::kPicTypeIdr : sys::kPicTypeP);
    EXPECT_EQ(pic.encode_pic_flags, s.force ? sys::kPicFlagForceIdr : 0u);
    EXPECT_EQ(pic.codec_pic_params.h264.display_poc_syntax, s.poc);
    EXPECT_EQ(pic.codec_pic_params.h264.ref_pic_flag, 1u);
    EXPECT_EQ(pic.codec_pic_params.h264.flags, s.flags);
    if (s.flags == sys::kPicLtrMark) {
      EXPECT_EQ(pic.codec_pic_params.h264.ltr_mark_frame_idx, s.ltr_value);
    }
    if (s.flags == sys::kPicLtrUse) {
      EXPECT_EQ(pic.codec_pic_params.h264.ltr_use_frame_bitmap, s.ltr_value);
    }
    // The input pitch is the pitch of the buffer's latest lock, and the rows land at it.
    EXPECT_EQ(pic.input_pitch, 64u * 4 + 64);
    const auto* mem = static_cast<const std::uint8_t*>(fake().last("input"));
    EXPECT_EQ(std::memcmp(mem + pic.input_pitch * 5, pixels.data() + 64 * 4 * 5, 64 * 4), 0);
    // Slots are used in turn.
    if (i < 2) {
      // The first two pictures record which input buffer each slot uses; from the third on,
      // picture i must return to the buffer of slot i % 2.
      slot_input[i] = pic.input_buffer;
    } else {
      EXPECT_EQ(pic.input_buffer, slot_input[i % 2]);
    }
  }
  EXPECT_NE(slot_input[0], slot_input[1]);
  EXPECT_EQ(enc->frame_number(), 6u);
  EXPECT_EQ(enc->in_flight(), 0u);
}

TEST_F(NvencEncoder, HevcRecoversWithKeyFramesAndPlanesLandAtThePitch) {
  auto enc = make(Codec::Hevc, Chroma::Yuv444_8, 32, 16);
  const auto pixels = frame(32, 16);
  auto first = enc->encode_bgra_ltr(pixels, false, {});
  ASSERT_TRUE(first.at(0).config.has_value());
  EXPECT_FALSE(first[0].config->vps.empty());
  EXPECT_EQ(first[0].config->chroma, Chroma::Yuv444_8);
  // The three planes follow one another, plane k from row k x height, at the lock's pitch.
  std::vector<std::uint8_t> planar;
  nv::yuv444::bgra8_to_yuv444(pixels, false, planar);
  const auto* mem = static_cast<const std::uint8_t*>(fake().last("input"));
  // One byte per sample plus the fake's padding gives 96, where the packed planes have 32.
  const std::size_t pitch = 32 + 64;
  for (int k = 0; k < 3; ++k) {
    // A step of 5 visits rows 0, 5, 10 and 15, so the first and last row of each plane are
    // covered. The last one checked is row 47 of the buffer, at byte 4512.
    for (int r = 0; r < 16; r += 5) {
      EXPECT_EQ(std::memcmp(mem + (k * 16 + r) * pitch, planar.data() + (k * 16 + r) * 32, 32), 0) << k << " " << r;
    }
  }
  EXPECT_FALSE(enc->encode_bgra_ltr(pixels, false, {}).at(0).keyframe);
  // For HEVC a request to use a long-term reference is answered with a forced key frame, which
  // also lets the receiver recover. Marking has no such substitute and is refused.
  auto recovered = enc->encode_bgra_ltr(pixels, false, {nv::LtrMode::Use, 1});
  EXPECT_TRUE(recovered.at(0).keyframe);
  EXPECT_EQ(fake().get<sys::PicParams>("pic").encode_pic_flags, sys::kPicFlagForceIdr);
  try {
    enc->encode_bgra_ltr(pixels, false, {nv::LtrMode::Mark, 0});
    ADD_FAILURE();
  } catch (const nv::Error& e) {
    EXPECT_STREQ(e.what(), "nvenc: HEVC NVENC long-term reference marking is unsupported");
  }
  // The refused marking request takes no frame number; only the three encoded pictures count.
  EXPECT_EQ(enc->frame_number(), 3u);
}

TEST_F(NvencEncoder, SubmissionAndReceptionFailures) {
  auto enc = make(Codec::H264, Chroma::Yuv420_8);
  const auto pixels = frame(64, 64);
  auto error = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const nv::Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::vector<std::uint8_t> short_frame(pixels.size() - 1);
  EXPECT_EQ(error([&] { enc->encode_bgra_ltr(short_frame, false, {}); }),
            "nvenc: frame is 16383 bytes, expected 16384 (64x64x4)");
  {
    Script s{{"QZ_FAKE_NVENC_FAIL", "nvEncEncodePicture=20"}, {"QZ_FAKE_NVENC_LAST_ERROR", "engine hung"}};
    EXPECT_EQ(error([&] { enc->encode_bgra_ltr(pixels, false, {}); }), "nvenc: encode: Generic: engine hung");
  }
  {
    Script s{{"QZ_FAKE_NVENC_PITCH_PAD", "0"}};
    EXPECT_EQ(fake().live("locks"), 0);
  }
  // Neither the short frame nor the failed encode may use up a number or a slot. The timestamps 0
  // and 1 received further down depend on this.
  EXPECT_EQ(enc->frame_number(), 0u);
  EXPECT_EQ(enc->in_flight(), 0u);

  // Two pictures may wait; a third is refused.
  enc->submit_bgra_ltr(pixels, false, {});
  enc->submit_bgra_ltr(pixels, false, {});
  EXPECT_EQ(error([&] { enc->submit_bgra_ltr(pixels, false, {}); }), "nvenc: NVENC input/output slots are full");
  // A synchronous encode hands back the output of its own picture, which it cannot do while older
  // pictures wait ahead of it.
  EXPECT_EQ(error([&] { enc->encode_bgra_ltr(pixels, false, {}); }),
            "nvenc: synchronous encode cannot run with queued NVENC frames");
  {
    // A mismatched timestamp keeps the picture in flight.
    Script s{{"QZ_FAKE_NVENC_TS_SKEW", "1"}};
    EXPECT_EQ(error([&] { enc->receive_oldest(); }), "nvenc: NVENC output timestamp 1 did not match submitted frame 0");
    EXPECT_EQ(enc->in_flight(), 2u);
  }
  {
    Script s{{"QZ_FAKE_NVENC_FAIL", "nvEncLockBitstream=8"}};
    // Compares only the beginning of the message, since the driver's own error text may follow it.
    EXPECT_EQ(error([&] { enc->receive_oldest(); }).rfind("nvenc: lock bitstream: InvalidParam", 0), 0u);
    EXPECT_EQ(enc->in_flight(), 2u);
  }
  // Both pictures still arrive, in order, after the two failed receptions: an error while
  // receiving must leave the queue as it was, so that the call can be repeated.
  EXPECT_EQ(enc->receive_oldest()->pts, 0u);
  EXPECT_EQ(enc->receive_oldest()->pts, 1u);
  // An empty queue gives an empty result, not an error.
  EXPECT_FALSE(enc->receive_oldest().has_value());

  auto bare = make(Codec::Hevc, Chroma::Yuv420_8);
  // Makes the fake produce a bitstream without parameter sets. The first key frame needs them for
  // its configuration, so the encode fails; unlike the failures above, the picture has been taken
  // from the driver and no longer counts as in flight.
  Script s{{"QZ_FAKE_NVENC_BARE", "1"}};
  EXPECT_EQ(error([&] { bare->encode_bgra_ltr(pixels, false, {}); }), "nvenc: bitstream produced no SPS/PPS");
  EXPECT_EQ(bare->in_flight(), 0u);
}

TEST_F(NvencEncoder, BitrateChangesKeepOrReplaceTheVbv) {
  auto enc = make(Codec::H264, Chroma::Yuv420_8, 64, 64, 60, 8000000);
  fake().reset();
  enc->set_bitrate(8000000);
  // Setting the bitrate already in force must not reach the driver at all.
  EXPECT_EQ(fake().count("reconfigure"), 0);
  enc->set_bitrate(12000000);
  auto reconf = fake().get<sys::ReconfigureParams>("reconfigure");
  auto cfg = fake().get<sys::Config>("reconfigure_config");
  // No flag is set, so the change neither resets the encoder nor forces a key frame. The VBV keeps
  // the preset's values, since the single-frame setting is off.
  EXPECT_EQ(reconf.flags, 0u);
  EXPECT_EQ(cfg.rc_params.average_bit_rate, 12000000u);
  EXPECT_EQ(cfg.rc_params.vbv_buffer_size, 5000000u);
  EXPECT_EQ(cfg.rc_params.vbv_initial_delay, 4000000u);
  // The session keeps its own copy of the configuration, and it has to follow a change that the
  // driver accepted.
  EXPECT_EQ(enc->session().config()->rc_params.average_bit_rate, 12000000u);
  {
    Script s{{"QZ_FAKE_NVENC_FAIL", "nvEncReconfigureEncoder=12"}};
    try {
      enc->set_bitrate(3000000);
      ADD_FAILURE();
    } catch (const nv::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("nvenc: reconfigure bitrate: UnsupportedParam", 0), 0u);
    }
    // After a refused change both the encoder's bitrate and the session's copy must still hold the
    // last accepted value, or they would disagree with the driver.
    EXPECT_EQ(enc->bitrate(), 12000000u);
    EXPECT_EQ(enc->session().config()->rc_params.average_bit_rate, 12000000u);
  }
  // A changed bitrate shows in the next key frame's parameter sets: it carries a new configuration.
  auto key = enc->encode_bgra_ltr(frame(64, 64), true, {});
  EXPECT_TRUE(key.at(0).config.has_value());

  // Stays in force for creation and for both bitrate changes below, so the buffer is expected to
  // be recomputed each time.
  Script s{{"QZ_NVENC_SINGLE_FRAME_VBV", "1"}};
  auto vbv = make(Codec::H264, Chroma::Yuv420_8, 64, 64, 60, 8000000);
  fake().reset();
  vbv->set_bitrate(0);  // read as 1
  cfg = fake().get<sys::Config>("reconfigure_config");
  EXPECT_EQ(cfg.rc_params.average_bit_rate, 1u);
  // One bit per second over 60 frames rounds up to 1, so the buffer never becomes 0.
  EXPECT_EQ(cfg.rc_params.vbv_buffer_size, 1u);
  vbv->set_bitrate(20000000);
  cfg = fake().get<sys::Config>("reconfigure_config");
  EXPECT_EQ(cfg.rc_params.vbv_buffer_size, 333334u);
  EXPECT_EQ(cfg.rc_params.vbv_initial_delay, 333334u);
}

// One picture is left in flight on purpose. Its output must be locked and unlocked before any
// buffer goes, both slots are freed while the session still exists, and the end of stream comes
// just before the encoder is destroyed.
TEST_F(NvencEncoder, ReleaseDrainsThenFreesSlotsThenEndsTheStream) {
  auto enc = make(Codec::H264, Chroma::Yuv420_8);
  enc->submit_bgra_ltr(frame(64, 64), false, {});
  // Drops the log of creation and submission, so the comparison below sees the release alone.
  fake().reset();
  enc.reset();
  EXPECT_EQ(std::string(fake().log()),
            "lock_bitstream\nunlock_bitstream\ndestroy_input\ndestroy_bitstream\ndestroy_input\ndestroy_bitstream\n"
            "eos\ndestroy_encoder\n");
}

TEST_F(NvencEncoder, EndOfStreamStates) {
  // Starts a session directly on the binding, with initialisation parameters that carry no encode
  // configuration; the reconfigure check below depends on that.
  auto start = [] {
    auto ctx = nv::create_cuda_context(std::vector<std::string>{kCuda}, 0);
    auto enc = nv::binding::Encoder::initialize_with_cuda(ctx, &fake().api);
    sys::InitializeParams init{};
    init.version = sys::kInitParamsVer;
    init.encode_guid = sys::kCodecH264;
    init.encode_width = init.encode_height = 16;
    return nv::binding::Encoder::start_session(std::move(enc), sys::kFormatArgb, init);
  };
  {
    auto session = start();
    fake().reset();
    session->end_of_stream();
    // Once the end of stream has been accepted, a second call returns quietly and sends nothing.
    session->end_of_stream();
    EXPECT_EQ(fake().count("eos"), 1);
    // Without a configuration there is nothing to reconfigure.
    try {
      session->reconfigure(1000);
      ADD_FAILURE();
    } catch (const nv::EncodeError& e) {
      EXPECT_STREQ(e.what(), "InvalidParam: session was started without an encode config to reconfigure");
    }
    session.reset();
    // Destroying the session must not send another end of stream after a successful one.
    EXPECT_EQ(fake().count("eos"), 1);
  }
  {
    auto session = start();
    fake().reset();
    {
      Script s{{"QZ_FAKE_NVENC_FAIL", "eos=20"}};
      EXPECT_THROW(session->end_of_stream(), nv::EncodeError);
    }
    // The script has ended, so the driver would now accept the call. The refusal comes from the
    // session itself, which allows one attempt even if that attempt failed.
    try {
      session->end_of_stream();
      ADD_FAILURE();
    } catch (const nv::EncodeError& e) {
      EXPECT_STREQ(e.what(), "InvalidCall: NVENC EOS was already attempted");
    }
    session.reset();
    // The one entry is the failed attempt.
    EXPECT_EQ(fake().count("eos"), 1);  // the release sends nothing more
  }
}

}  // namespace
