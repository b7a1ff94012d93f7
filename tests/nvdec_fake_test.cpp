// The NVDEC binding and decoder against test-built stand-ins for the NVIDIA decode library and
// the CUDA driver, loaded by their real names (libnvcuvid.so.1, libcuda.so.1) from this binary's
// run path. The stand-in parser reads a toy stream (tests/fakes/nvdec/fake_nvdec.hpp), so every
// callback path of the decoder runs without a GPU.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/nvdec.hpp"
#include "client/decode/decoder.hpp"
#include "tests/fakes/nvdec/fake_nvdec.hpp"

namespace {

using qz_codec_core::Bytes;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::CodecConfig;
using qz_codec_nvenc::decoder::Decoder;

template <class T>
T* control(const char* lib, const char* sym) {
  // RTLD_NOLOAD only finds a copy that is already in the process; the second call loads the
  // library when there is none.
  void* h = dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) h = dlopen(lib, RTLD_LAZY);
  if (h == nullptr) return nullptr;
  return reinterpret_cast<T* (*)()>(dlsym(h, sym))();
}

// Gives each test zeroed control blocks, through which it arranges faults and reads back what the
// decoder asked of the libraries. Decoders are locals of the test bodies, so they are destroyed
// before TearDown compares the live counters with zero.
class NvdecFake : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      // Binding the API comes first because it throws when the libraries cannot be loaded, which
      // turns the test into a skip instead of a failure.
      qz_codec_nvenc::cuvid::Api::get();
    } catch (const qz_base::Error& e) {
      GTEST_SKIP() << "the stand-in NVIDIA libraries did not load: " << e.what();
    }
    cuvid = control<qz_test_nvdec::CuvidControl>("libnvcuvid.so.1", "qz_fake_cuvid_control");
    cuda = control<qz_test_nvdec::CudaControl>("libcuda.so.1", "qz_fake_cuda_control");
    ASSERT_NE(cuvid, nullptr);
    ASSERT_NE(cuda, nullptr);
    *cuvid = {};
    *cuda = {};
    // The latency test sets this variable and would leave it set if an ASSERT ended it early; the
    // shell may have set it too.
    unsetenv("QZ_NVDEC_TRACE_LATENCY");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skip in SetUp, and the pointers are still null then.
    if (cuvid == nullptr) return;
    // Nothing outlives the decoders.
    EXPECT_EQ(cuvid->parsers_live, 0);
    EXPECT_EQ(cuvid->decoders_live, 0);
    EXPECT_EQ(cuvid->maps_live, 0);
    EXPECT_EQ(cuda->retained, 0);
  }
  qz_test_nvdec::CuvidControl* cuvid = nullptr;
  qz_test_nvdec::CudaControl* cuda = nullptr;
};

// Builds the toy sequence header: 'S', then width and height with the low byte first, so a width
// of 300 becomes 0x2c 0x01. `chroma` 1, 2 and 3 stand for 4:2:0, 4:2:2 and 4:4:4, and a
// `bits_minus8` of 2 means 10-bit.
Bytes sequence(std::uint16_t w, std::uint16_t h, std::uint8_t bits_minus8 = 0, std::uint8_t chroma = 1,
               std::uint8_t progressive = 1, std::uint8_t crop = 0) {
  return {'S', static_cast<std::uint8_t>(w & 0xff), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(h & 0xff),
          static_cast<std::uint8_t>(h >> 8), bits_minus8, chroma, progressive, 2, crop};
}

// `nal_length_size` has to stay at 4 to match the prefixes that au() writes.
CodecConfig config(Bytes sps, Codec codec = Codec::H264) {
  CodecConfig c;
  c.codec = codec;
  c.sps = std::move(sps);
  c.pps = {'x'};
  c.nal_length_size = 4;
  return c;
}

// A length-prefixed access unit of toy units.
Bytes au(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    // The length goes in high byte first: au({pic(10)}) gives 0 0 0 3 'P' 10 0.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
Bytes pic(std::uint8_t fill, std::uint8_t field = 0) { return {'P', fill, field}; }

// A call that does not throw yields "no error", so a missing failure shows up as a plain string
// mismatch. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(NvdecFake, DecodesPicturesIntoPackedNv12) {
  auto d = Decoder::new_realtime(config(sequence(64, 35, 0, 1, 1, 1)));  // 64 x 34 after the crop
  EXPECT_EQ(cuvid->last_max_display_delay, 0u);
  // The parser is created before any sequence header has been seen, with room for 8 surfaces; the
  // sequence callback later answers with the 4 checked below.
  EXPECT_EQ(cuvid->last_max_surfaces, 8u);
  EXPECT_FALSE(d.decode({}).has_value());  // parameter sets only
  EXPECT_EQ(cuvid->sequence_result, 4);    // at least 4 surfaces
  EXPECT_EQ(cuvid->last_num_decode_surfaces, 4u);
  EXPECT_EQ(cuvid->last_packet_flags, qz_codec_nvenc::cuvid::kPacketEndOfPicture);
  // Five pictures pass through four decode surfaces, so at least one surface must be used again.
  // Each call must return its own picture, not an earlier one.
  for (std::uint8_t fill : {10, 20, 30, 40, 50}) {
    auto f = d.decode(au({pic(fill)}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format, qz_codec_core::DecodedFrame::kNv12);
    EXPECT_EQ(f->width, 64u);
    EXPECT_EQ(f->height, 34u);
    EXPECT_EQ(f->y_stride, 64u);
    EXPECT_EQ(f->uv_stride, 64u);
    // Comparing whole planes also checks the packing: exactly 64 * 34 = 2176 luma bytes, with no
    // pitch padding left between rows.
    EXPECT_EQ(f->y, Bytes(64 * 34, fill));
    EXPECT_EQ(f->uv, Bytes(64 * 17, fill + 1));
  }
  // The decoder is still alive here, so each surface must have been unmapped by decode() itself
  // and not by the destructor.
  EXPECT_EQ(cuvid->maps_live, 0);
}

TEST_F(NvdecFake, OddHeightGivesHalfTheChromaRowsRoundedDown) {
  auto d = Decoder::new_realtime(config(sequence(32, 33)));
  auto f = d.decode(au({pic(7)}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->height, 33u);
  // 33 / 2 gives 16 rows of interleaved chroma, each 32 bytes wide.
  EXPECT_EQ(f->uv.size(), 32u * 16);
}

TEST_F(NvdecFake, NewSequenceHeaderRecreatesTheDecoder) {
  auto d = Decoder::new_realtime(config(sequence(32, 16)));
  ASSERT_EQ(d.decode(au({pic(1)}))->width, 32u);
  // The new header and its first picture share one access unit, so the switch has to happen in the
  // middle of a single decode() call.
  auto f = d.decode(au({sequence(48, 32), pic(2)}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 48u);
  EXPECT_EQ(f->height, 32u);
  EXPECT_EQ(cuvid->decoders_created, 2);
  // Two created but one live: the decoder for the old size was destroyed when it was replaced.
  EXPECT_EQ(cuvid->decoders_live, 1);
}

TEST_F(NvdecFake, StreamsThisDecoderCannotServe) {
  struct Case {
    const char* name;
    Bytes sps;
    Bytes unit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hevc 10-bit", sequence(32, 16, 2, 1), au({pic(1)}),
       "nvenc: stream is 10-bit chroma format cudaVideoChromaFormat_420; this decoder handles 8-bit 4:2:0"},
      {"4:2:2", sequence(32, 16, 0, 2), au({pic(1)}),
       "nvenc: stream is 8-bit chroma format cudaVideoChromaFormat_422; this decoder handles 8-bit 4:2:0"},
      {"4:4:4", sequence(32, 16, 0, 3), au({pic(1)}),
       "nvenc: stream is 8-bit chroma format cudaVideoChromaFormat_444; this decoder handles 8-bit 4:2:0"},
      {"interlaced", sequence(32, 16, 0, 1, 0), au({pic(1)}), "nvenc: realtime NVDEC requires a progressive sequence"},
      {"two pictures", sequence(32, 16), au({pic(1), pic(2)}),
       "nvenc: realtime NVDEC received multiple pictures in one access unit"},
      {"field picture", sequence(32, 16), au({pic(1, 1)}), "nvenc: realtime NVDEC requires progressive frame pictures"},
      {"picture first", Bytes{'x'}, au({pic(1)}), "nvenc: a picture arrived before the sequence header"},
      {"bad length", sequence(32, 16), Bytes{0, 0, 0, 9, 1}, "nvenc: NAL length runs past the end of the buffer"},
  };
  // Opening sits outside error_of(), so a stream must be accepted at open and refused only at the
  // first decode. In "bad length" the prefix announces 9 bytes where one follows.
  for (const auto& c : cases) {
    auto d = Decoder::new_realtime(config(c.sps, Codec::Hevc));
    EXPECT_EQ(error_of([&] { d.decode(c.unit); }), c.error) << c.name;
  }
}

TEST_F(NvdecFake, LibraryFailuresCarryTheirResultNames) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // True when the fault must surface while the decoder is being opened, false when it must
    // surface in the first decode().
    bool at_open;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parser", [&] { cuvid->fail_create_parser = 1; }, true,
       "nvenc: cuvidCreateVideoParser failed: CUDA_ERROR_INVALID_VALUE"},
      {"retain", [&] { cuda->fail_retain = 100; }, true,
       "nvenc: CUDA device 0: cuDevicePrimaryCtxRetain failed: CUDA_ERROR_NO_DEVICE"},
      {"init", [&] { cuda->fail_init = 3; }, true, "nvenc: CUDA device 0: cuInit failed: CUDA_ERROR_NOT_INITIALIZED"},
      {"bind", [&] { cuda->fail_set_current = 201, cuda->no_current = 1; }, true,
       "nvenc: bind CUDA context: cuCtxSetCurrent failed: CUDA_ERROR_INVALID_CONTEXT"},
      {"create decoder", [&] { cuvid->fail_create_decoder = 2; }, false,
       "nvenc: cuvidCreateDecoder failed: CUDA_ERROR_OUT_OF_MEMORY"},
      {"decode picture", [&] { cuvid->fail_decode_picture = 999; }, false,
       "nvenc: cuvidDecodePicture failed: CUDA_ERROR_UNKNOWN"},
      {"map", [&] { cuvid->fail_map = 205; }, false, "nvenc: cuvidMapVideoFrame failed: CUDA_ERROR_MAP_FAILED"},
      {"copy", [&] { cuda->fail_memcpy = 700; }, false, "nvenc: cuMemcpy2D failed: CUDA_ERROR_ILLEGAL_ADDRESS"},
      {"parse", [&] { cuvid->fail_parse = 1; }, false, "nvenc: cuvidParseVideoData failed: CUDA_ERROR_INVALID_VALUE"},
      {"callback first", [&] { cuvid->fail_parse = 1, cuvid->fail_map = 205; }, false,
       "nvenc: cuvidMapVideoFrame failed: CUDA_ERROR_MAP_FAILED"},
  };
  for (const auto& c : cases) {
    *cuvid = {};
    *cuda = {};
    c.arrange();
    std::string err;
    if (c.at_open) {
      err = error_of([] { Decoder::new_realtime(config(sequence(32, 16))); });
    } else {
      auto d = Decoder::new_realtime(config(sequence(32, 16)));
      err = error_of([&] { d.decode(au({pic(1)})); });
      // The decoder stays usable once the fault is gone.
      *cuvid = qz_test_nvdec::CuvidControl{.parsers_live = cuvid->parsers_live,
                                           .decoders_created = cuvid->decoders_created,
                                           .decoders_live = cuvid->decoders_live,
                                           .maps_live = cuvid->maps_live};
      // The decoder is still alive, so its live counts were carried over above; zeroing them would
      // drive them negative when it is destroyed. For the same reason only this one field of
      // `cuda` is cleared, which keeps its `retained` count.
      cuda->fail_memcpy = 0;
      // After a failed decoder creation no second decode is attempted, so this case says nothing
      // about recovery.
      if (std::string(c.name) != "create decoder") {
        EXPECT_TRUE(d.decode(au({pic(2)})).has_value()) << c.name;
      }
    }
    EXPECT_EQ(err, c.error) << c.name;
    // Matters most for "copy", where the surface is already mapped when the failure strikes and
    // must still be unmapped.
    EXPECT_EQ(cuvid->maps_live, 0) << c.name;
  }
}

TEST_F(NvdecFake, LatencyTraceOnlyForExactlyOne) {
  for (const char* value : {"true", "11"}) {
    setenv("QZ_NVDEC_TRACE_LATENCY", value, 1);
    auto d = Decoder::new_realtime(config(sequence(16, 16)));
    testing::internal::CaptureStderr();
    d.decode(au({pic(1)}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << value;
    EXPECT_EQ(cuvid->last_timestamp, 0) << value;
  }
  setenv("QZ_NVDEC_TRACE_LATENCY", "1", 1);
  auto d = Decoder::new_realtime(config(sequence(16, 16)));
  testing::internal::CaptureStderr();
  // The first call feeds parameter sets only. It yields no picture, which is why `pending` and
  // `no_output` are 1 in the first line and remain so in the second.
  for (int n = 1; n <= 240; ++n) d.decode(n == 1 ? Bytes{} : au({pic(1)}));
  const std::string all = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < all.size();) {
    auto end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 32u);  // 1..30, 120, 240
  EXPECT_EQ(lines[0], "[nvdec-latency] fed=1 displayed=[] pending=1 no_output=1 max_packet_lag=0 timestamp_misses=0");
  // Packet 2 comes out in the call that fed it, a lag of zero packets. The milliseconds vary from
  // run to run, so the text is matched on either side of them.
  EXPECT_EQ(lines[1].rfind("[nvdec-latency] fed=2 displayed=[2(-0 packets,", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("ms)] pending=1 no_output=1 "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[30].rfind("[nvdec-latency] fed=120 ", 0), 0u);
  EXPECT_EQ(lines[31].rfind("[nvdec-latency] fed=240 ", 0), 0u);
  // The timestamp is the packet's number, counted from 1, which lets a displayed picture be
  // matched to the packet that carried it.
  EXPECT_EQ(cuvid->last_timestamp, 240);
  EXPECT_EQ(cuvid->last_packet_flags, qz_codec_nvenc::cuvid::kPacketEndOfPicture | qz_codec_nvenc::cuvid::kPacketTimestamp);
  unsetenv("QZ_NVDEC_TRACE_LATENCY");
}

TEST_F(NvdecFake, CapabilityProbe) {
  // Supported: H.264 4:2:0 8-bit, HEVC 4:2:0 8/10-bit, 4:2:2 8/10-bit, not 4:4:4.
  cuvid->caps_supported[0][0] = 1;
  cuvid->caps_supported[0][1] = 1;  // H.264 4:2:0 10-bit has no Chroma: left out
  // Four HEVC formats are reported as supported but three are expected: 8-bit 4:2:2 does not
  // appear in the result.
  for (int i = 0; i < 4; ++i) cuvid->caps_supported[1][i] = 1;
  cuvid->caps_result[1][4] = 801;  // not supported is not an error
  auto caps = qz_codec_nvenc::caps::decode_caps();
  const std::vector<qz_codec_core::SessionFormat> want = {
      {Codec::H264, Chroma::Yuv420_8}, {Codec::Hevc, Chroma::Yuv420_8}, {Codec::Hevc, Chroma::Yuv420_10},
      {Codec::Hevc, Chroma::Yuv422_10}};
  EXPECT_EQ(caps, want);
  // Any result other than 801 is a real error: the probe throws, although the same entry is still
  // marked as supported.
  cuvid->caps_result[1][3] = 1;
  EXPECT_EQ(error_of([] { qz_codec_nvenc::caps::decode_caps(); }),
            "cuvidGetDecoderCaps(Hevc 422 10-bit) failed: CUDA_ERROR_INVALID_VALUE");
}

TEST_F(NvdecFake, HardwarePreferenceOpensNvdecWithItsLine) {
  // The capture ends before the first decode, so the line has to be printed by open() itself.
  testing::internal::CaptureStdout();
  auto d = qz_client::linux::Decode::open(config(sequence(16, 16)), "hardware");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "decoder: NVDEC (hardware, H264)\n");
  EXPECT_EQ(d.kind(), qz_client::linux::Decode::Kind::Nvdec);
  ASSERT_TRUE(d.decode(au({pic(3)})).has_value());
  EXPECT_EQ(d.hardware(), 1);
}

}  // namespace
