// Plane packing rules without a GPU: what goes into the two textures for a decoded picture.
#include <gtest/gtest.h>

#include "client/window/render_planar.hpp"

namespace {

using qz_codec_core::DecodedFrame;
using qz_stream::render_planar::pack;
using qz_stream::render_planar::row_pack;

// Builds a luma plane whose last row has no padding, stride * (h - 1) + w bytes, the least that
// holds the picture. Each sample depends on its column only, so a wrong column shows in a
// comparison but a wrong row does not. h must be at least 1, because h - 1 is unsigned.
DecodedFrame nv12(std::uint32_t w, std::uint32_t h, std::uint32_t y_stride, std::uint32_t uv_stride) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = y_stride;
  f.uv_stride = uv_stride;
  f.y.resize(std::size_t(y_stride) * (h - 1) + w);
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>(i % y_stride % 251);
  f.uv.assign(std::size_t(uv_stride) * ((h + 1) / 2), 128);
  return f;
}

TEST(RowPack, DropsRowPaddingAndCopiesUnpaddedPlanesWhole) {
  std::vector<std::uint8_t> plane = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8};
  // Stride 4 with rows of 2 bytes: the copies start at 0, 4 and 8, and the last row needs no bytes
  // after its 8.
  EXPECT_EQ(row_pack(plane, 4, 2, 3), (std::vector<std::uint8_t>{1, 2, 4, 5, 7, 8}));
  // When stride equals row length the rows are contiguous, and the copy still stops at 3 * 3 = 9
  // bytes, leaving out the tenth.
  EXPECT_EQ(row_pack(plane, 3, 3, 3), (std::vector<std::uint8_t>{1, 2, 3, 9, 4, 5, 6, 9, 7}));
}

TEST(PlanePack, PaddedFullHdUploadsWholeRowsOnly) {
  auto f = nv12(1920, 1080, 2048, 2048);
  std::string error;
  auto p = pack(f, 8192, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(p.luma.size(), 1920u * 1080);
  EXPECT_EQ(p.chroma.size(), 1920u * 540);
  EXPECT_EQ(p.luma[1080 * 1920 - 1], f.y[1079 * 2048 + 1919]);
}

TEST(PlanePack, OddWidthIsShownWithTheLastColumnRepeated) {
  // A decoder that wrote only floor(w / 2) chroma pairs (the I420 conversion does).
  auto f = nv12(1921, 4, 1921, 1920);
  std::string error;
  auto p = pack(f, 8192, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(p.width, 1922u);
  EXPECT_EQ(p.picture_width, 1921u);
  EXPECT_EQ(p.luma[1921], p.luma[1920]) << "padding column repeats the edge";
  // 1922 / 2 gives 961 pairs of 2 bytes in 2 rows, although each source row holds only 960 pairs.
  EXPECT_EQ(p.chroma.size(), 961u * 2 * 2);
}

// A factor of 2 would leave 10 columns, still above 8, so 3 is used. The 7 picture columns are
// then padded to an even 8.
TEST(PlanePack, PictureBeyondTheTextureLimitIsDecimatedToFit) {
  auto f = nv12(20, 10, 20, 20);
  std::string error;
  auto p = pack(f, 8, error);
  ASSERT_EQ(error, "");
  EXPECT_LE(p.width, 8u);
  EXPECT_LE(p.height, 8u);
  EXPECT_EQ(p.picture_width, 7u);  // factor 3: ceil(20 / 3)
  EXPECT_EQ(p.picture_height, 4u);
  EXPECT_EQ(p.luma.size(), std::size_t(p.width) * p.height);
  EXPECT_EQ(p.chroma.size(), std::size_t(p.width / 2) * (p.height / 2) * 2);
  // Decimation picks samples and does not average: column 1 is source column 3, value 3, where the
  // mean of columns 3 to 5 would be 4.
  EXPECT_EQ(p.luma[1], f.y[3]);
}

TEST(PlanePack, RefusesPlanesThatDoNotHoldTheirRows) {
  struct Case {
    const char* name;
    DecodedFrame frame;
    const char* error;
  };
  auto luma_short = nv12(64, 32, 64, 64);
  luma_short.y.pop_back();
  auto chroma_short = nv12(64, 32, 64, 64);
  // A height of 32 needs 16 chroma rows; this leaves 15.
  chroma_short.uv.resize(64 * 15);
  auto y_stride_low = nv12(64, 32, 64, 64);
  y_stride_low.y_stride = 63;
  // The height is cleared after building, since the helper cannot build a picture of height 0.
  auto zero = nv12(64, 32, 64, 64);
  zero.height = 0;
  auto layout = nv12(64, 32, 64, 64);
  layout.format = 7;
  for (const Case& c : {Case{"luma short", luma_short, "truncated decoded picture planes"},
                        Case{"chroma short", chroma_short, "truncated decoded picture planes"},
                        Case{"luma stride below width", y_stride_low, "truncated decoded picture planes"},
                        Case{"height 0", zero, "decoded frame dimensions exceed this display adapter's limits"},
                        Case{"unknown layout", layout, "unknown decoded picture layout"}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    pack(c.frame, 8192, error);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
