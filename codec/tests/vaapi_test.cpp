/*
 * Checks how render nodes are found, classified and ranked, and how an NV12 picture is copied into
 * a driver surface. The first half builds a temporary directory of device nodes, scans it with a
 * given list of GPU classes and compares the ranked result. The second half uploads patterned
 * pictures through FakeVa with chosen image layouts, then compares the surface bytes, the order of
 * calls and the release of the image. The two halves share no state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>
#include <functional>

#include "codec/vaapi_devices.hpp"

namespace {

namespace dv = qz_codec_vaapi::devices;
namespace fs = std::filesystem;
using dv::RenderTier;

// A private directory shaped like /dev/dri. Character devices need mknod, which an unprivileged
// run may not have; those tests then skip.
class DriDir : public testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and
  // dir_ can be set only afterwards.
  void SetUp() override {
    char templ[] = "/tmp/qz-dri-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns false when mknod is refused, so that the caller can choose between skipping and
  // failing.
  bool node(const std::string& name, unsigned major, unsigned minor) {
    return mknod((dir_ / name).c_str(), S_IFCHR | 0600, makedev(major, minor)) == 0;
  }
  fs::path dir_;
};

TEST_F(DriDir, ScanKeepsOnlyRenderCharacterDevicesAndRanksThem) {
  // The first node doubles as the permission probe: if it cannot be made, the test skips. After
  // that a refusal is a real failure.
  if (!node("renderD128", 226, 128)) GTEST_SKIP() << "mknod not permitted";
  ASSERT_TRUE(node("renderD129", 226, 129));
  ASSERT_TRUE(node("renderD1000", 226, 1000));  // minor above 255 uses the high bits
  // From here on come the entries a scan must leave out: another device name, no digits, a letter
  // after the digits, a directory, a regular file with a fitting name, and a symlink although it
  // leads to a real render node.
  ASSERT_TRUE(node("card0", 226, 0));
  ASSERT_TRUE(node("renderD", 226, 5));
  ASSERT_TRUE(node("renderD12a", 226, 6));
  fs::create_directory(dir_ / "by-path");
  std::ofstream(dir_ / "renderD200") << "not a device";
  fs::create_symlink(dir_ / "renderD129", dir_ / "renderD130");

  struct Case {
    const char* name;
    std::vector<dv::GpuClass> classes;
    std::vector<std::pair<std::string, RenderTier>> want;
  };
  // Paths compare byte by byte, so renderD1000 precedes renderD128 ('0' is less than '2'). The
  // tier outweighs the path. In the last case one class has the wrong major number and the other
  // the wrong minor, so neither matches node 226:128.
  const Case cases[] = {
      {"no classification: path order, byte-wise",
       {},
       {{"renderD1000", RenderTier::Unknown}, {"renderD128", RenderTier::Unknown}, {"renderD129", RenderTier::Unknown}}},
      {"the discrete GPU first although it sorts later",
       {{226, 129, RenderTier::Discrete}, {226, 128, RenderTier::Integrated}},
       {{"renderD129", RenderTier::Discrete}, {"renderD128", RenderTier::Integrated}, {"renderD1000", RenderTier::Unknown}}},
      {"the first device enumerated for a node decides",
       {{226, 1000, RenderTier::Integrated}, {226, 1000, RenderTier::Discrete}},
       {{"renderD1000", RenderTier::Integrated}, {"renderD128", RenderTier::Unknown}, {"renderD129", RenderTier::Unknown}}},
      {"both numbers must match",
       {{227, 128, RenderTier::Discrete}, {226, 127, RenderTier::Discrete}},
       {{"renderD1000", RenderTier::Unknown}, {"renderD128", RenderTier::Unknown}, {"renderD129", RenderTier::Unknown}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dv::scan_render_nodes(dir_, c.classes);
    // Ranking makes the order independent of how the directory happens to be listed.
    dv::rank(got);
    std::vector<dv::RenderDevice> want;
    for (const auto& [n, t] : c.want) want.push_back({dir_ / n, t});
    EXPECT_EQ(got, want);
  }
}

// Missing directories and libraries give empty lists, not exceptions.
TEST(RenderDevices, NothingFails) {
  EXPECT_TRUE(dv::scan_render_nodes("/nonexistent/dri", {{226, 128, RenderTier::Discrete}}).empty());
  EXPECT_TRUE(dv::classify_gpus("/nonexistent/libvulkan.so.1").empty());
  // A library that is not a Vulkan loader classifies nothing either.
  EXPECT_TRUE(dv::classify_gpus("libc.so.6").empty());
  // On a machine without /dev/dri the whole call is empty, with nothing printed.
  if (!fs::exists("/dev/dri")) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dv::ranked_render_devices().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// The two Unknown entries are given in descending path order and must come out ascending; the
// Discrete one moves from last to first.
TEST(RenderDevices, RankIsStableByTierThenPath) {
  std::vector<dv::RenderDevice> d = {{"/dev/dri/renderD130", RenderTier::Unknown},
                                     {"/dev/dri/renderD129", RenderTier::Unknown},
                                     {"/dev/dri/renderD131", RenderTier::Integrated},
                                     {"/dev/dri/renderD200", RenderTier::Discrete}};
  dv::rank(d);
  EXPECT_EQ(d[0].path, "/dev/dri/renderD200");
  EXPECT_EQ(d[1].path, "/dev/dri/renderD131");
  EXPECT_EQ(d[2].path, "/dev/dri/renderD129");
  EXPECT_EQ(d[3].path, "/dev/dri/renderD130");
}

}  // namespace

#include "codec/tests/fake_va.hpp"

namespace {

using qz_test::FakeVa;

// Values run from 17 to 216 and repeat every 200 bytes. The luma padding value 16 never occurs, so
// padding cannot be mistaken for picture data, and a shifted row shows up.
std::vector<std::uint8_t> nv12_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 3 / 2);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(17 + i % 200);
  return p;
}

// Uploads into surface 5, the ID the tests then look up in the fake. Only the codec's own Error is
// turned into text.
std::string upload_error(FakeVa& va, std::uint32_t w, std::uint32_t h, std::uint32_t cw, std::uint32_t ch,
                         const std::vector<std::uint8_t>& pic) {
  try {
    qz_codec_vaapi::hevc::upload_nv12_image(va, 5, w, h, cw, ch, pic);
  } catch (const qz_codec_vaapi::Error& e) {
    return e.what();
  }
  return "ok";
}

// With equal visible and coded size and the fake's default layout, the surface must equal the
// input byte for byte. The whole call list is compared, so an added, missing or reordered driver
// call fails as well.
TEST(Nv12Upload, ExactSizeHoldsExactlyTheInput) {
  FakeVa va;
  const auto pic = nv12_picture(64, 32);
  ASSERT_EQ(upload_error(va, 64, 32, 64, 32, pic), "ok");
  EXPECT_EQ(va.surfaces[5], pic);
  EXPECT_EQ(va.calls, (std::vector<std::string>{"query_image_formats", "create_image 64x32", "get_image 5 0,0 64x32",
                                                "map_buffer", "put_image 5 0,0 64x32 0,0 64x32", "unmap_buffer",
                                                "destroy_image"}));
  EXPECT_EQ(va.live_images, 0);
}

// The 38x22 picture goes into a 40x24 surface with rows 80 bytes apart. Columns 38 and 39 and the
// last two rows are padding: 16 for luma, 128 for chroma, which is black.
TEST(Nv12Upload, PaddingIsBlackAndPitchIsHonoured) {
  FakeVa va;
  va.layout.pitch0 = va.layout.pitch1 = 80;  // wider rows than the coded width
  const std::uint32_t w = 38, h = 22, cw = 40, ch = 24;
  const auto pic = nv12_picture(w, h);
  ASSERT_EQ(upload_error(va, w, h, cw, ch, pic), "ok");
  const auto& s = va.surfaces[5];
  const std::size_t c_off = va.last_image.offsets[1];
  for (std::uint32_t r = 0; r < ch; ++r) {
    for (std::uint32_t x = 0; x < cw; ++x) {
      const int want = (r < h && x < w) ? pic[r * w + x] : 16;
      ASSERT_EQ(s[r * 80 + x], want) << "luma " << x << "," << r;
    }
  }
  // Chroma has half the rows but as many bytes in each, since Cb and Cr alternate. The input's
  // chroma starts after 38 * 22 = 836 luma bytes, and 11 of the 12 coded rows come from it.
  for (std::uint32_t r = 0; r < ch / 2; ++r) {
    for (std::uint32_t x = 0; x < cw; ++x) {
      const int want = (r < h / 2 && x < w) ? pic[w * h + r * w + x] : 128;
      ASSERT_EQ(s[c_off + r * 80 + x], want) << "chroma " << x << "," << r;
    }
  }
  EXPECT_TRUE(va.guard_intact());
}

TEST(Nv12Upload, RefusalsReleaseTheImageAndWriteNothingOutside) {
  struct Case {
    const char* name;
    std::function<void(FakeVa&)> setup;
    std::int64_t length_delta;
    std::string error;
    bool mapped;  // the image was mapped, so it is written back and unmapped
  };
  // The bad layouts are chosen to reach one check each. With 3000 bytes the 2048 luma bytes fit
  // and only the chroma offset of 5000 fails. With a luma pitch of 200, row 15 would end at 15 *
  // 200 + 64 = 3064.
  const std::vector<Case> cases = {
      {"no NV12 format", [](FakeVa& v) { v.formats = {VA_FOURCC('Y', 'V', '1', '2')}; }, 0,
       "VA-API: VA display has no NV12 image upload format", false},
      {"format query fails", [](FakeVa& v) { v.fail["query_image_formats"] = 1; }, 0, "VA-API: fake status 1", false},
      {"get image fails", [](FakeVa& v) { v.fail["get_image"] = 6; }, 0, "VA-API: fake status 6", false},
      {"map fails", [](FakeVa& v) { v.fail["map_buffer"] = 7; }, 0, "VA-API: fake status 7", false},
      {"one byte short", [](FakeVa&) {}, -1, "VA-API: NV12 upload length does not match HEVC geometry", true},
      {"chroma offset beyond the data", [](FakeVa& v) { v.layout.offset1 = 5000; v.layout.data_size = 3000; }, 0,
       "VA-API: NV12 padded chroma row exceeds mapped image", true},
      {"luma pitch too large for the data", [](FakeVa& v) { v.layout.pitch0 = 200; v.layout.data_size = 3000; }, 0,
       "VA-API: NV12 padded luma row exceeds mapped image", true},
      {"image smaller than asked", [](FakeVa& v) { v.layout.shrink = 8; }, 0,
       "VA-API: VA image is smaller than the coded size", true},
      {"write-back fails", [](FakeVa& v) { v.fail["put_image"] = 9; }, 0, "VA-API: fake status 9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVa va;
    c.setup(va);
    auto pic = nv12_picture(64, 32);
    // The sum is formed in signed arithmetic so that a delta of -1 shortens the 3072 bytes to
    // 3071.
    pic.resize(static_cast<std::size_t>(static_cast<std::int64_t>(pic.size()) + c.length_delta));
    EXPECT_EQ(upload_error(va, 64, 32, 64, 32, pic), c.error);
    EXPECT_EQ(va.live_images, 0);
    const bool unmapped = std::find(va.calls.begin(), va.calls.end(), "unmap_buffer") != va.calls.end();
    EXPECT_EQ(unmapped, c.mapped);
    // Without a usable format no image is created, so there is no memory whose surroundings could
    // be checked.
    if (!va.image_memory.empty()) {
      EXPECT_TRUE(va.guard_intact());
    }
  }
}

}  // namespace
