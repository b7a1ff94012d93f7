// The hardware decoders' paths that need no device: VA-API's checks, readback packing and
// streaming copy, render-node discovery on a machine without nodes, and the NVDEC binding when
// the NVIDIA library is absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "codec/ffmpeg_vaapi.hpp"
#include "codec/nvdec.hpp"

namespace {

namespace va = qz_codec_ffmpeg::vaapi;
using qz_codec_core::Bytes;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::CodecConfig;

// The number comes from the FFmpeg header the test is built against, so no enum value has to be
// hard-coded here.
int qz_test_pix_fmt_vaapi() { return AV_PIX_FMT_VAAPI; }

// Turns a thrown qz_base::Error into its text and a normal return into "no error", so that
// accepting and refusing cases fit in one table. Any other exception type passes through and fails
// the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(VaapiRenderNode, Names) {
  struct Case {
    const char* path;
    bool ok;
  };
  // The accepted numbers run from 128 to 4294967295, the largest 32-bit value, so one more is
  // refused. A sign, a trailing letter, an empty number or a relative path is refused too, which
  // means the digits must fill the whole rest of the name.
  for (const Case c : {Case{"/dev/dri/renderD128", true}, Case{"/dev/dri/renderD4294967295", true},
                       Case{"/dev/dri/renderD127", false}, Case{"/dev/dri/renderD", false},
                       Case{"/dev/dri/renderD+128", false}, Case{"/dev/dri/card0", false},
                       Case{"/dev/dri/renderD4294967296", false}, Case{"/dev/dri/renderD12a", false},
                       Case{"/dev/dri/renderD-128", false}, Case{"dev/dri/renderD128", false}}) {
    EXPECT_EQ(va::render_node_name(c.path), c.ok) << c.path;
  }
}

// A configuration that passes the checks on codec, chroma and parameter sets. The one-byte sets
// only have to be non-empty, because the cases built on it are refused before any decoding; each
// case then spoils one thing.
CodecConfig config_422() {
  CodecConfig c;
  c.codec = Codec::Hevc;
  c.chroma = Chroma::Yuv422_10;
  c.vps = {1};
  c.sps = {2};
  c.pps = {3};
  return c;
}

TEST(VaapiDecoder, CreationRefusals) {
  struct Case {
    const char* name;
    CodecConfig config;
    std::string path;
    std::string error;
  };
  CodecConfig h420 = config_422();
  h420.chroma = Chroma::Yuv420_8;
  CodecConfig no_sps = config_422();
  no_sps.sps.clear();
  // The first two cases name a plausible node yet expect the configuration's error, so the result
  // may not depend on whether that node exists. The last has a well-formed name, passes the name
  // check and fails only when the node is looked up.
  const std::vector<Case> cases = {
      {"4:2:0", h420, "/dev/dri/renderD128", "VAAPI backend requires HEVC 4:2:2 10-bit"},
      {"no sps", no_sps, "/dev/dri/renderD128", "missing HEVC parameter sets"},
      {"card node", config_422(), "/dev/dri/card0",
       "VAAPI device must be an explicit /dev/dri/renderD<number> render node"},
      {"missing node", config_422(), "/dev/dri/renderD9999",
       "VAAPI render node: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { va::VaapiDecoder::create(c.config, c.path); }), c.error) << c.name;
}

TEST(VaapiDiscovery, NoNodeIsVerifiedWithoutADevice) {
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has DRM devices";
  EXPECT_FALSE(va::discover_hardware_422().has_value());
  // The second call must agree with the first: a failed search may not change the answer.
  EXPECT_FALSE(va::discover_hardware_422().has_value());
  EXPECT_EQ(error_of([] { va::probe_render_node("/dev/dri/renderD128"); }),
            "VAAPI render node: No such file or directory (os error 2)");
  // The built-in probe stream has the three parameter sets and two pictures.
  int sets = 0, pictures = 0;
  for (auto nal : qz_codec_core::split_annexb(va::probe_stream())) {
    // The HEVC NAL type is the six bits below the top bit of the first header byte. A first byte
    // of 0x40 gives 0x20, which is 32, the VPS; 33 and 34 are SPS and PPS, and types below 32
    // carry slices.
    const int type = (nal[0] >> 1) & 0x3f;
    sets += type >= 32 && type <= 34;
    pictures += type < 32;
  }
  EXPECT_EQ(sets, 3);
  EXPECT_EQ(pictures, 2);
}

// Holds environment variables for one scope. A null value means the name must be absent, and the
// destructor leaves every listed name unset whatever it held before, so that one case cannot leak
// into the next.
struct Env {
  explicit Env(std::vector<std::pair<const char*, const char*>> vars) : vars_(std::move(vars)) {
    for (auto [k, v] : vars_) v ? setenv(k, v, 1) : unsetenv(k);
  }
  ~Env() {
    for (auto [k, v] : vars_) unsetenv(k);
  }
  std::vector<std::pair<const char*, const char*>> vars_;
};

TEST(VaapiReadback, ModeFromTheEnvironment) {
  constexpr const char* req = "QUENZEL_VAAPI_REQUIRE_STREAM_READBACK";
  constexpr const char* dis = "QUENZEL_VAAPI_DISABLE_STREAM_READBACK";
  struct Case {
    const char* require;
    const char* disable;
    std::optional<va::ReadbackMode> want;
  };
  // Only the exact text "1" switches a variable on, so "true" and "11" together still give the
  // default Stream. An empty want marks the pair of settings that contradict each other and must
  // throw.
  const std::vector<Case> cases = {
      {nullptr, nullptr, va::ReadbackMode::Stream},      {"1", nullptr, va::ReadbackMode::StreamRequired},
      {nullptr, "1", va::ReadbackMode::Transfer},        {"true", "11", va::ReadbackMode::Stream},
      {"1", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    Env env(std::vector<std::pair<const char*, const char*>>{{req, c.require}, {dis, c.disable}});
    if (c.want) {
      EXPECT_EQ(va::readback_mode(), *c.want);
    } else {
      EXPECT_EQ(error_of([] { va::readback_mode(); }), "VAAPI stream readback is both required and disabled");
    }
  }
}

TEST(VaapiReadback, ProfilesAtMostSixtyFourPictures) {
  {
    Env off(std::vector<std::pair<const char*, const char*>>{{"QUENZEL_VAAPI_PROFILE_READBACK", "yes"}});
    // Any value other than "1" leaves profiling off. The full 64 slots counted below show that
    // this refused call used none of them.
    EXPECT_FALSE(va::take_profile_slot());
  }
  Env on(std::vector<std::pair<const char*, const char*>>{{"QUENZEL_VAAPI_PROFILE_READBACK", "1"}});
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += va::take_profile_slot();
  EXPECT_EQ(taken, 64);
  // Without a start time the elapsed time is zero, not an error.
  EXPECT_EQ(va::elapsed_ms(std::nullopt), 0.0);
}

// Lays out 16-bit samples low byte first, as the readback planes hold them: 256 becomes the bytes
// 0 and 1.
Bytes le16(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (auto v : values) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

TEST(VaapiReadback, PacksY210AndP210) {
  // 2 x 1 Y210: Y0 U Y1 V.
  auto f = va::pack_readback(2, 1, true, le16({64, 128, 192, 256}), 8, std::nullopt, 0);
  EXPECT_EQ(f.y, le16({64, 192}));
  EXPECT_EQ(f.uv, le16({128, 256}));
  EXPECT_EQ(f.format, qz_codec_core::DecodedFrame::kP210);
  // 2 x 2 P210 with padded strides.
  const Bytes y = le16({64, 128, 0, 0, 192, 256, 0, 0});
  const Bytes uv = le16({320, 384, 448, 512});
  f = va::pack_readback(2, 2, false, y, 8, uv, 4);
  EXPECT_EQ(f.y, le16({64, 128, 192, 256}));
  EXPECT_EQ(f.uv, uv);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // 129 and 65 each have a bit set below the ten sample bits. The odd case supplies the full 12
  // bytes of a three-pixel row, so only the width can be at fault. In the overflow case the last
  // row starts at SIZE_MAX - 1, and adding its 8 bytes would wrap.
  const std::vector<Case> cases = {
      {"y210 low bits", [] { va::pack_readback(2, 1, true, le16({64, 129, 192, 256}), 8, std::nullopt, 0); },
       "VAAPI readback has invalid 10-bit sample packing"},
      {"p210 low bits", [&] { va::pack_readback(2, 1, false, le16({65, 128}), 4, le16({64, 64}), 4); },
       "VAAPI readback has invalid 10-bit sample packing"},
      {"no chroma", [&] { va::pack_readback(2, 1, false, le16({64, 128}), 4, std::nullopt, 0); },
       "missing P210 chroma plane"},
      {"short", [&] { va::pack_readback(2, 2, false, le16({64, 128}), 4, le16({64, 64}), 4); },
       "truncated VAAPI readback plane"},
      {"odd", [&] { va::pack_readback(3, 1, true, Bytes(12), 12, std::nullopt, 0); }, "invalid HEVC 4:2:2 dimensions"},
      {"overflow", [&] { va::pack_readback(2, 3, true, Bytes(8), SIZE_MAX / 2, std::nullopt, 0); },
       "VAAPI plane size overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.name;
}

TEST(VaapiReadback, StreamLayoutChecks) {
  struct Case {
    const char* name;
    std::uintptr_t address;
    std::int64_t stride;
    std::size_t row, rows;
    std::string error;
  };
  // The highest 16-byte-aligned address: it passes the alignment check, so the case that uses it
  // reaches the overflow check, where four rows of 64 bytes run past the address space.
  const std::uintptr_t top = ~std::uintptr_t{0} & ~std::uintptr_t{15};
  const std::vector<Case> cases = {
      {"fine", 4096, 64, 48, 4, "no error"},
      {"negative", 4096, -64, 48, 4, "negative mapped stride"},
      {"null", 0, 64, 48, 4, "mapped plane requires positive, 16-byte-aligned rows"},
      {"unaligned address", 4100, 64, 48, 4, "mapped plane requires positive, 16-byte-aligned rows"},
      {"unaligned stride", 4096, 72, 48, 4, "mapped plane requires positive, 16-byte-aligned rows"},
      {"no rows", 4096, 64, 48, 0, "mapped plane requires positive, 16-byte-aligned rows"},
      {"short row", 4096, 64, 8, 4, "mapped plane requires positive, 16-byte-aligned rows"},
      {"stride below row", 4096, 32, 48, 4, "mapped plane requires positive, 16-byte-aligned rows"},
      {"past the end", top, 64, 48, 4, "mapped plane address overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { va::stream16_layout(c.address, c.stride, c.row, c.rows); }), c.error) << c.name;
  }
}

TEST(VaapiReadback, StreamCopyPacksRows) {
  if (!va::have_sse41()) GTEST_SKIP() << "no SSE4.1 on this processor";
  // The source is aligned because the streaming path accepts only 16-byte-aligned rows. With 192
  // bytes and a step of 7 no two source bytes are equal, so a byte copied from the wrong place
  // shows.
  alignas(16) std::uint8_t src[64 * 3];
  for (std::size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> dst(40 * 3, 0);
  va::stream16_copy(src, 64, 40, 3, dst);  // two whole blocks and an 8-byte rest per row
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(dst[r * 40 + i], src[r * 64 + i]) << r << " " << i;
  // One byte less than the 120 that three packed rows of 40 need.
  std::vector<std::uint8_t> small(40 * 3 - 1);
  EXPECT_EQ(error_of([&] { va::stream16_copy(src, 64, 40, 3, small); }),
            "stream destination truncated or SSE4.1 unavailable");
}

TEST(VaapiFormat, OnlyVaapiIsChosen) {
  const int vaapi = qz_test_pix_fmt_vaapi();
  const int none = -1;
  // The list ends with -1, as FFmpeg's format lists do, and the wanted format is not first, so the
  // search must go past other entries.
  const int offered[] = {0, vaapi, 3, none};
  EXPECT_EQ(va::vaapi_only(offered), vaapi);
  const int software_only[] = {0, 3, none};
  // Without VAAPI on offer the answer is none, never a software format.
  EXPECT_EQ(va::vaapi_only(software_only), none);
}

TEST(NvdecBinding, MissingLibraryFailsTheSameWayEveryTime) {
  std::string first;
  try {
    qz_codec_nvenc::cuvid::Api::get();
    // A successful load ends the test here, since the messages below exist only when the library
    // is absent.
    GTEST_SKIP() << "an NVIDIA decode library is installed here";
  } catch (const qz_base::Error& e) {
    first = e.what();
  }
  EXPECT_EQ(first, R"(failed to dlopen the NVIDIA decode library (tried ["libnvcuvid.so.1", "libnvcuvid.so"]))");
  // A default configuration is enough: the missing library must be reported before anything in the
  // configuration is looked at.
  CodecConfig c;
  EXPECT_EQ(error_of([&] { qz_codec_nvenc::decoder::Decoder::new_realtime(c); }), "nvenc: " + first);
  // Repeated on purpose, since a failed load must give the same message on later calls. The
  // decoder adds the "nvenc: " prefix; the capability query passes the text on bare.
  EXPECT_EQ(error_of([&] { qz_codec_nvenc::decoder::Decoder::new_realtime(c); }), "nvenc: " + first);
  EXPECT_EQ(error_of([] { qz_codec_nvenc::caps::decode_caps(); }), first);
}

}  // namespace
