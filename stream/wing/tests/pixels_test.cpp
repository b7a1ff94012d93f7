/*
 * Feeds hand-made pixel buffers and layouts to convert_pixels, shape_runs and rows_per_request and
 * compares the results with bytes, rectangles and row counts worked out by hand. The inputs are
 * premultiplied RGBA, as the wing's renderer produces them. Refused input is recognised by the
 * exact text of the qz_base::Error, so a changed message fails here too. Nothing is shared between
 * the tests except two constant layouts, and no X server is involved.
 */
#include "stream/wing/pixels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace qz_stream::wing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fields run red, green, blue and alpha mask, then depth, bits per pixel, scanline pad and
// byte order (true: least significant byte first).
constexpr PixelLayout kArgb{0xFF0000, 0xFF00, 0xFF, 0xFF000000, 32, 32, 32, true};
// An alpha mask of 0 makes the conversion blend over white: premultiplied {100, 0, 0, 128} gains
// 255 - 128 = 127 on each colour channel and becomes 227, 127, 127.
constexpr PixelLayout kRgb{0xFF0000, 0xFF00, 0xFF, 0, 24, 32, 32, true};

// Takes the layout by value, so `change` edits a copy and a case can differ from the shared
// constant in just the fields it names.
PixelLayout with(PixelLayout l, auto change) {
  change(l);
  return l;
}

TEST(WingPixels, ConvertsIntoEachLayout) {
  // In the 565 cases green 128 scales to 128 * 63 / 255 = 31.6, rounded to 32; with red 31 the
  // pixel is 0xFC00, and two zero bytes pad the row to 32 bits.
  const struct {
    const char* name;
    PixelLayout layout;
    Bytes rgba;  // one pixel
    Bytes out;   // its bytes, padding included
  } cases[] = {
      {"ARGB keeps every channel", kArgb, {10, 20, 30, 40}, {30, 20, 10, 40}},
      {"ARGB most significant byte first", with(kArgb, [](auto& l) { l.little_endian = false; }), {10, 20, 30, 40},
       {40, 10, 20, 30}},
      {"transparent stays zero", kArgb, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"opaque visual puts transparency over white", kRgb, {0, 0, 0, 0}, {255, 255, 255, 0}},
      {"half covered over white", kRgb, {100, 0, 0, 128}, {127, 127, 227, 0}},
      {"opaque pixel unchanged", kRgb, {1, 2, 3, 255}, {3, 2, 1, 0}},
      {"BGR order", with(kRgb, [](auto& l) { l.red_mask = 0xFF, l.blue_mask = 0xFF0000; }), {1, 2, 3, 255},
       {1, 2, 3, 0}},
      {"16-bit 565 scales each channel",
       PixelLayout{0xF800, 0x7E0, 0x1F, 0, 16, 16, 32, true}, {255, 128, 0, 255}, {0x00, 0xFC, 0, 0}},
      {"16-bit most significant first", PixelLayout{0xF800, 0x7E0, 0x1F, 0, 16, 16, 32, false}, {255, 128, 0, 255},
       {0xFC, 0x00, 0, 0}},
      {"24-bit packed, padded to 32 bits", PixelLayout{0xFF0000, 0xFF00, 0xFF, 0, 24, 24, 32, true}, {1, 2, 3, 255},
       {3, 2, 1, 0}},
      {"8-bit 332", PixelLayout{0xE0, 0x1C, 0x03, 0, 8, 8, 8, true}, {255, 0, 255, 255}, {0xE3}},
  };
  for (const auto& c : cases) {
    const Converted got = convert_pixels(c.rgba, 1, 1, c.layout);
    // With a single row the whole output is one stride long, so `out` also gives the expected
    // stride.
    EXPECT_EQ(got.bytes, c.out) << c.name;
    EXPECT_EQ(got.stride, c.out.size()) << c.name;
  }
  // Rows are padded to the scanline pad: three 24-bit pixels take 12 bytes a row.
  const Bytes three(3 * 2 * 4, 255);
  const Converted packed = convert_pixels(three, 3, 2, PixelLayout{0xFF0000, 0xFF00, 0xFF, 0, 24, 24, 32, true});
  // Nine bytes of pixels round up to 12, so byte 9 is the first padding byte and byte 12 starts
  // the second row.
  EXPECT_EQ(packed.stride, 12u);
  EXPECT_EQ(packed.bytes[9], 0);
  EXPECT_EQ(packed.bytes[12], 255);
}

TEST(WingPixels, RefusesLayoutsItCannotFill) {
  const Bytes one(4, 255);
  // A case has to pass the checks that come before the one it aims at: the too tall image brings a
  // buffer of matching size, and the 17-bit mask overlaps no other mask. 4096 x 1025 pixels take
  // 16,793,600 bytes, just over 16 MiB.
  const struct {
    const char* name;
    PixelLayout layout;
    std::uint32_t width, height;
    std::size_t size;
    const char* error;
  } cases[] = {
      {"zero width", kArgb, 0, 1, 0, "invalid wing image extent"},
      {"too tall", kArgb, 1, 32768, 4 * 32768, "invalid wing image extent"},
      {"12 bits a pixel", with(kArgb, [](auto& l) { l.bits_per_pixel = 12; }), 1, 1, 4, "unsupported X11 pixel layout"},
      {"pad of 24", with(kArgb, [](auto& l) { l.scanline_pad = 24; }), 1, 1, 4, "unsupported X11 pixel layout"},
      {"no red", with(kArgb, [](auto& l) { l.red_mask = 0; }), 1, 1, 4, "overlapping X11 channel masks"},
      {"red over green", with(kArgb, [](auto& l) { l.red_mask = 0xFFF000; }), 1, 1, 4, "overlapping X11 channel masks"},
      {"alpha over blue", with(kArgb, [](auto& l) { l.alpha_mask = 0x1FF; l.blue_mask = 0x80; }), 1, 1, 4,
       "overlapping X11 channel masks"},
      {"depth above the pixel", PixelLayout{0xF800, 0x7E0, 0x1F, 0, 24, 16, 32, true}, 1, 1, 4,
       "channel masks exceed X11 pixel width"},
      {"mask above 16 bits", PixelLayout{0x1F0000, 0x7E0, 0x1F, 0, 16, 16, 32, true}, 1, 1, 4,
       "channel masks exceed X11 pixel width"},
      {"depth 0", with(kArgb, [](auto& l) { l.depth = 0; }), 1, 1, 4, "channel masks exceed X11 pixel width"},
      {"short buffer", kArgb, 2, 1, 4, "invalid wing pixel buffer"},
      {"over 16 MiB converted", kArgb, 4096, 1025, std::size_t(4096) * 4 * 1025, "invalid wing pixel buffer"},
      {"split mask", PixelLayout{0xF0F, 0xF000, 0xF0, 0, 16, 16, 32, true}, 1, 1, 4, "unsupported X11 color mask"},
      {"17-bit mask", PixelLayout{0x1FFFF, 0x3E0000, 0x7C000000, 0, 32, 32, 32, true}, 1, 1, 4,
       "unsupported X11 color mask"},
  };
  for (const auto& c : cases) {
    const Bytes rgba(c.size, 255);
    try {
      convert_pixels(rgba, c.width, c.height, c.layout);
      // Reached only when nothing was thrown; the loop then goes on to the remaining cases.
      ADD_FAILURE() << c.name;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(WingPixels, ShapeRunsFollowOpaquePixels) {
  // Row 0 empty, row 1 alternating, row 2 one run in the middle.
  const int alpha[3][5] = {{0, 0, 0, 0, 0}, {9, 0, 255, 0, 1}, {0, 5, 5, 5, 0}};
  Bytes rgba;
  for (const auto& row : alpha) {
    for (int a : row) rgba.insert(rgba.end(), {0, 0, 0, std::uint8_t(a)});
  }
  // Runs come row by row, left to right, as x, y, width, height. Alpha 1 counts as covered just
  // like 255.
  const std::vector<ShapeRect> want{{0, 1, 1, 1}, {2, 1, 1, 1}, {4, 1, 1, 1}, {1, 2, 3, 1}};
  EXPECT_EQ(shape_runs(rgba, 5, 3), want);
  EXPECT_TRUE(shape_runs(Bytes(16, 0), 2, 2).empty());
}

TEST(WingPixels, RequestBoundsCutTallImagesIntoChunks) {
  // A unit is 4 bytes, so 200 units are 800 bytes. A stride of 768 fits and 769 does not, which
  // leaves 32 bytes for the rest of the request; 96 rectangles of 8 bytes fill the same 768.
  const struct {
    std::uint32_t units;
    std::size_t rects;
    std::uint32_t stride;
    std::uint32_t rows;
    const char* error;
  } cases[] = {
      {8, 0, 4, 0, "invalid X11 request bound"},
      {9, 1, 4, 0, "wing shape exceeds X11 request bound"},
      {200, 0, 769, 0, "wing scanline exceeds X11 request bound"},
      {200, 96, 768, 1, nullptr},
      {65535, 3813, 836, 313, nullptr},
      {4194303, 100, 836, 20068, nullptr},
  };
  for (const auto& c : cases) {
    // A null error marks a case that must succeed and whose row count is compared.
    if (!c.error) {
      EXPECT_EQ(rows_per_request(c.units, c.rects, c.stride), c.rows) << c.units;
      continue;
    }
    try {
      rows_per_request(c.units, c.rects, c.stride);
      ADD_FAILURE() << c.units;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.units;
    }
  }
}

}  // namespace
}  // namespace qz_stream::wing
