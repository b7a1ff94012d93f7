// The renderer and plane textures on a real Vulkan device (Mesa's software rasteriser in CI):
// pictures are uploaded, converted offscreen and read back, and the pixels compared with the
// BT.709 limited-range conversion computed here on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "client/window/render.hpp"
#include "client/window/render_planar.hpp"

namespace {

using qz_codec_core::DecodedFrame;
using qz_gpu::Texture;
using qz_stream::render::NvRenderer;
using qz_stream::render::UvTransform;
using qz_stream::render::Viewport;
using qz_stream::render_planar::PlaneTextures;

struct Rgb {
  int r, g, b;
};

// The expected colour from normalised luma and chroma (0..1 as the sampler reads them) and the
// range constants of the bit depth.
Rgb expected(double y, double u, double v, bool ten) {
  double yl, up, vp;
  u -= 0.5;
  v -= 0.5;
  if (ten) {
    yl = (y - 64.0 / 1024) * 1024.0 / 876;
    up = u * 1024.0 / 896;
    vp = v * 1024.0 / 896;
  } else {
    yl = (y - 16.0 / 255) * 255.0 / 219;
    up = u * 255.0 / 224;
    vp = v * 255.0 / 224;
  }
  auto c = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 1.0) * 255)); };
  return {c(yl + 1.5748 * vp), c(yl - 0.18732 * up - 0.46812 * vp), c(yl + 1.8556 * up)};
}

DecodedFrame nv12(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v,
                  std::uint32_t stride = 0) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = stride ? stride : w;
  f.uv_stride = stride ? stride : w;
  f.y.assign(std::size_t(f.y_stride) * h, y);
  f.uv.resize(std::size_t(f.uv_stride) * (h / 2));
  for (std::size_t i = 0; i + 1 < f.uv.size(); i += 2) {
    f.uv[i] = u;
    f.uv[i + 1] = v;
  }
  f.format = DecodedFrame::kNv12;
  return f;
}

void put16(std::vector<std::uint8_t>& plane, std::size_t at, std::uint16_t value) {
  plane[at] = static_cast<std::uint8_t>(value & 0xFF);
  plane[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// P210 with 10-bit values (stored << 6).
DecodedFrame p210(std::uint32_t w, std::uint32_t h, std::uint16_t y, std::uint16_t u, std::uint16_t v) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = 2 * w;
  f.uv_stride = 2 * w;
  f.y.resize(std::size_t(f.y_stride) * h);
  f.uv.resize(std::size_t(f.uv_stride) * h);
  for (std::size_t i = 0; i < f.y.size(); i += 2) put16(f.y, i, static_cast<std::uint16_t>(y << 6));
  for (std::size_t i = 0; i < f.uv.size(); i += 4) {
    put16(f.uv, i, static_cast<std::uint16_t>(u << 6));
    put16(f.uv, i + 2, static_cast<std::uint16_t>(v << 6));
  }
  f.format = DecodedFrame::kP210;
  return f;
}

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      instance_ = new qz_gpu::Instance({});
      device_ = new qz_gpu::Device(*instance_, VK_NULL_HANDLE);
    } catch (const qz_base::Error& e) {
      skip_reason_ = new std::string(e.chain());
    }
  }
  static void TearDownTestSuite() {
    delete device_;
    delete instance_;
    delete skip_reason_;
    device_ = nullptr;
    instance_ = nullptr;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << "no Vulkan device (install mesa-vulkan-drivers): " << *skip_reason_;
  }

  // Uploads `frame`, draws it onto a w x h BGRA target and returns the pixels.
  std::vector<std::uint8_t> render(const DecodedFrame& frame, std::uint32_t w, std::uint32_t h,
                                   std::optional<Viewport> viewport = std::nullopt,
                                   std::optional<UvTransform> crop = std::nullopt) {
    PlaneTextures planes(*device_, 2, 2);
    auto error = planes.upload(*device_, frame);
    EXPECT_FALSE(error) << *error;
    if (!renderer_) renderer_ = std::make_unique<NvRenderer>(*device_, VK_FORMAT_B8G8R8A8_UNORM);
    Texture target(*device_, w, h, VK_FORMAT_B8G8R8A8_UNORM, Texture::Kind::Target, "target");
    device_->run_once([&](VkCommandBuffer cmd) {
      renderer_->draw(*device_, cmd, *target.target(), planes.luma(), planes.chroma(),
                      frame.format == DecodedFrame::kP210 ? 4 : 1, viewport, crop);
    });
    return target.read_back();
  }

  static Rgb at(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t(y) * w + x) * 4;
    return {bgra[i + 2], bgra[i + 1], bgra[i]};
  }

  static qz_gpu::Instance* instance_;
  static qz_gpu::Device* device_;
  static std::string* skip_reason_;
  std::unique_ptr<NvRenderer> renderer_;
};

qz_gpu::Instance* RenderTest::instance_ = nullptr;
qz_gpu::Device* RenderTest::device_ = nullptr;
std::string* RenderTest::skip_reason_ = nullptr;

#define EXPECT_RGB_NEAR(got, want, tol)            \
  do {                                             \
    EXPECT_NEAR((got).r, (want).r, tol) << "red";   \
    EXPECT_NEAR((got).g, (want).g, tol) << "green"; \
    EXPECT_NEAR((got).b, (want).b, tol) << "blue";  \
  } while (0)

TEST_F(RenderTest, Nv12ColoursMatchTheLimitedRangeConversion) {
  struct Case {
    std::uint8_t y, u, v;
  };
  // Black and white clamp exactly; the others exercise each matrix term.
  for (Case c : {Case{16, 128, 128}, Case{235, 128, 128}, Case{81, 90, 240}, Case{145, 54, 34},
                 Case{41, 240, 110}, Case{126, 128, 128}, Case{0, 0, 0}, Case{255, 255, 255}}) {
    SCOPED_TRACE(::testing::Message() << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v));
    auto pixels = render(nv12(16, 8, c.y, c.u, c.v), 16, 8);
    const Rgb want = expected(c.y / 255.0, c.u / 255.0, c.v / 255.0, false);
    EXPECT_RGB_NEAR(at(pixels, 16, 0, 0), want, 2);
    EXPECT_RGB_NEAR(at(pixels, 16, 15, 7), want, 2);
  }
}

TEST_F(RenderTest, P210ColoursUseTheTenBitConstants) {
  if (!device_->ten_bit()) GTEST_SKIP() << "adapter has no 16-bit normalised textures";
  struct Case {
    std::uint16_t y, u, v;
  };
  for (Case c : {Case{64, 512, 512}, Case{940, 512, 512}, Case{250, 409, 960}, Case{600, 200, 300},
                 Case{502, 512, 512}}) {
    SCOPED_TRACE(::testing::Message() << "Y " << c.y << " U " << c.u << " V " << c.v);
    auto pixels = render(p210(16, 8, c.y, c.u, c.v), 16, 8);
    const Rgb want = expected(c.y / 1024.0, c.u / 1024.0, c.v / 1024.0, true);
    EXPECT_RGB_NEAR(at(pixels, 16, 3, 3), want, 2);
  }
  // The 8-bit constants applied to 10-bit mid grey would be visibly off; make sure they are not.
  auto grey = render(p210(16, 8, 502, 512, 512), 16, 8);
  EXPECT_NEAR(at(grey, 16, 0, 0).g, 128, 2);
}

TEST_F(RenderTest, I420PictureKeepsItsLayoutAndColours) {
  // Left half white, right half limited black, top rows red-tinted chroma: checks that rows and
  // columns land where they belong (no flip, no transpose) through the I420 to NV12 path.
  const std::uint32_t w = 32, h = 16;
  std::vector<std::uint8_t> y(w * h), u((w / 2) * (h / 2), 128), v((w / 2) * (h / 2), 128);
  for (std::uint32_t row = 0; row < h; ++row)
    for (std::uint32_t col = 0; col < w; ++col) y[row * w + col] = col < w / 2 ? 235 : 16;
  for (std::uint32_t row = 0; row < h / 4; ++row)
    for (std::uint32_t col = 0; col < w / 2; ++col) v[row * (w / 2) + col] = 240;
  auto frame = DecodedFrame::from_i420(w, h, y, u, v, w, w / 2);
  auto pixels = render(frame, w, h);
  EXPECT_RGB_NEAR(at(pixels, w, 4, 12), (Rgb{255, 255, 255}), 2);
  EXPECT_RGB_NEAR(at(pixels, w, 28, 12), (Rgb{0, 0, 0}), 2);
  EXPECT_RGB_NEAR(at(pixels, w, 4, 1), expected(235 / 255.0, 0.5, 240 / 255.0, false), 2);
  EXPECT_GT(at(pixels, w, 28, 1).r, 100) << "red tint reaches the right half of the top rows";
}

TEST_F(RenderTest, ViewportAndCropPlaceThePicture) {
  // Left half black, right half white.
  auto frame = nv12(16, 8, 16, 128, 128);
  for (std::uint32_t row = 0; row < 8; ++row)
    for (std::uint32_t col = 8; col < 16; ++col) frame.y[row * 16 + col] = 235;

  // The right half stretched over the whole target.
  auto right = render(frame, 16, 8, std::nullopt, UvTransform{0.5f, 1.0f, 0.5f, 0.0f});
  EXPECT_RGB_NEAR(at(right, 16, 2, 4), (Rgb{255, 255, 255}), 2);
  EXPECT_RGB_NEAR(at(right, 16, 15, 4), (Rgb{255, 255, 255}), 2);

  // A viewport on the right of a wider target: the rest is cleared to black.
  auto placed = render(frame, 32, 8, Viewport{16, 0, 16, 8});
  EXPECT_RGB_NEAR(at(placed, 32, 2, 4), (Rgb{0, 0, 0}), 2);
  EXPECT_RGB_NEAR(at(placed, 32, 30, 4), (Rgb{255, 255, 255}), 2);
  EXPECT_RGB_NEAR(at(placed, 32, 17, 4), (Rgb{0, 0, 0}), 2);

  // A viewport narrower than a pixel is ignored: the picture covers the target.
  auto thin = render(frame, 16, 8, Viewport{3, 0, 0.5f, 8});
  EXPECT_RGB_NEAR(at(thin, 16, 15, 4), (Rgb{255, 255, 255}), 2);
  EXPECT_RGB_NEAR(at(thin, 16, 0, 4), (Rgb{0, 0, 0}), 2);
}

TEST_F(RenderTest, OddSizedPictureIsShownNotRefused) {
  // 5 x 3 with a decoder that wrote whole chroma pairs and rows for the odd edges.
  DecodedFrame f;
  f.width = 5;
  f.height = 3;
  f.y_stride = 5;
  f.uv_stride = 6;
  f.y.assign(15, 235);
  f.uv.assign(12, 128);
  PlaneTextures planes(*device_, 2, 2);
  ASSERT_FALSE(planes.upload(*device_, f));
  EXPECT_EQ(planes.width(), 6u);
  EXPECT_EQ(planes.height(), 4u);
  EXPECT_EQ(planes.picture_width(), 5u);
  EXPECT_EQ(planes.picture_height(), 3u);
  auto pixels = render(f, 6, 4);
  EXPECT_RGB_NEAR(at(pixels, 6, 5, 3), (Rgb{255, 255, 255}), 2);  // padding repeats the edge
}

TEST_F(RenderTest, UploadErrorsLeaveTheTexturesAsTheyWere) {
  PlaneTextures planes(*device_, 2, 2);
  ASSERT_FALSE(planes.upload(*device_, nv12(64, 32, 16, 128, 128)));
  const VkImage before = planes.luma().image();

  auto short_luma = nv12(128, 64, 16, 128, 128);
  short_luma.y.pop_back();
  auto zero = nv12(0, 0, 16, 128, 128);
  auto short_stride = nv12(128, 64, 16, 128, 128);
  short_stride.uv_stride = 100;
  struct Case {
    const char* name;
    DecodedFrame frame;
    const char* error;
  };
  for (const Case& c : {Case{"luma one byte short", short_luma, "truncated decoded picture planes"},
                        Case{"empty", zero, "decoded frame dimensions exceed this display adapter's limits"},
                        Case{"chroma stride below row", short_stride, "truncated decoded picture planes"}}) {
    SCOPED_TRACE(c.name);
    auto error = planes.upload(*device_, c.frame);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
    EXPECT_EQ(planes.width(), 64u);
    EXPECT_EQ(planes.luma().image(), before);
  }
}

TEST_F(RenderTest, LayoutChangeRecreatesTexturesInSixteenBitFormats) {
  if (!device_->ten_bit()) GTEST_SKIP() << "adapter has no 16-bit normalised textures";
  PlaneTextures planes(*device_, 2, 2);
  ASSERT_FALSE(planes.upload(*device_, nv12(64, 32, 16, 128, 128)));
  EXPECT_EQ(planes.luma().format(), VK_FORMAT_R8_UNORM);
  ASSERT_FALSE(planes.upload(*device_, p210(64, 32, 64, 512, 512)));
  EXPECT_EQ(planes.format(), DecodedFrame::kP210);
  EXPECT_EQ(planes.luma().format(), VK_FORMAT_R16_UNORM);
  EXPECT_EQ(planes.chroma().format(), VK_FORMAT_R16G16_UNORM);
  EXPECT_EQ(planes.chroma().width(), 32u);
  EXPECT_EQ(planes.chroma().height(), 32u);
}

}  // namespace
