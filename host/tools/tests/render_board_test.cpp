/*
 * Draws small boards in memory with render_board and reads single pixels back to check shapes,
 * stacking, pixel layouts, refused sizes, text bubbles and fallback glyphs. Strokes and texts
 * carry coordinates as fractions of the board, so a case on a 40 x 40 board can be worked out by
 * hand. One test also composes a picture sheet for people and writes it to disk as a PNG. No X11
 * window is needed, since the drawing is separate from the overlay window.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/tools/whiteboard.hpp"
#include "stream/wing/paint.hpp"

namespace {

namespace wb = qz_stream::whiteboard_x11;
using qz_stream::session_tools::BoardText;
using qz_stream::session_tools::Stroke;
using qz_stream::session_tools::StrokeStyle;

// The opaque colours have full alpha, so their premultiplied words equal the plain ones and can be
// compared exactly; clear is the zero word that an untouched pixel holds.
constexpr std::uint32_t kClear = 0;
constexpr std::uint32_t kRed = 0xffff0000;
constexpr std::uint32_t kGreen = 0xff00ff00;
constexpr std::uint32_t kBlue = 0xff0000ff;

// A pixel of an image in the default layout (ARGB, least significant byte first).
std::uint32_t at(const wb::BoardImage& image, int x, int y) {
  // Copies the four bytes into a word instead of casting the pointer, which avoids alignment and
  // aliasing trouble with the byte vector.
  std::uint32_t v = 0;
  std::memcpy(&v, image.pixels.data() + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4, 4);
  return v;
}

Stroke stroke(std::vector<qz_stream::session_tools::Point> points, qz_stream::session_tools::Color color, float width,
              std::optional<StrokeStyle> style = std::nullopt) {
  return Stroke{std::move(points), color, width, std::move(style)};
}

struct Sample {
  int x;
  int y;
  std::uint32_t pixel;
};

struct DrawCase {
  std::string name;
  std::vector<Stroke> strokes;
  std::vector<Sample> samples;
};

TEST(RenderBoard, ElementsLandWhereTheirShapeSays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // On the 40 x 40 board 0.5 maps to 20. The round-capped line runs from x = 10 to x = 30 at width
  // 4, so its cap reaches x = 8 and covers pixel 9 but not 5. The flat ribbon starts at x = 4
  // without a cap, so pixel 1 stays clear although a round cap of radius 4 would reach x = 0.
  const std::vector<DrawCase> cases = {
      // Radius 5 round the centre: 3 px below is inside, 6 px below is not.
      {"dot of the stroke's width", {stroke({{0.5F, 0.5F}}, {1, 0, 0, 1}, 10)},
       {{20, 20, kRed}, {20, 23, kRed}, {20, 26, kClear}, {23, 20, kRed}}},
      // 4.4 px wide and 10 px tall: 4 px to the side is outside although a dot would cover it.
      {"upright bar for a flat point", {stroke({{0.5F, 0.5F}}, {1, 0, 0, 1}, 10, StrokeStyle{std::nullopt, true})},
       {{20, 16, kRed}, {20, 24, kRed}, {24, 20, kClear}, {16, 20, kClear}}},
      {"flat ribbon along its points",
       {stroke({{0.1F, 0.5F}, {0.9F, 0.5F}}, {0, 1, 0, 1}, 8, StrokeStyle{std::nullopt, true})},
       {{20, 17, kGreen}, {20, 23, kGreen}, {20, 26, kClear}, {1, 20, kClear}}},
      {"polyline with round caps", {stroke({{0.25F, 0.5F}, {0.75F, 0.5F}}, {0, 1, 0, 1}, 4)},
       {{20, 20, kGreen}, {9, 20, kGreen}, {20, 15, kClear}, {5, 20, kClear}}},
      {"filled shape with its outline",
       {stroke({{0.25F, 0.25F}, {0.75F, 0.25F}, {0.75F, 0.75F}, {0.25F, 0.75F}}, {1, 0, 0, 1}, 2,
               StrokeStyle{std::array<float, 4>{0, 0, 1, 1}, false})},
       {{20, 20, kBlue}, {10, 20, kRed}, {20, 30, kRed}, {5, 5, kClear}}},
      {"later strokes on top",
       {stroke({{0.5F, 0.5F}}, {1, 0, 0, 1}, 20), stroke({{0.5F, 0.5F}}, {0, 0, 1, 1}, 6)},
       {{20, 20, kBlue}, {20, 27, kRed}}},
      {"colour out of range is invisible", {stroke({{0.5F, 0.5F}}, {1.5F, 0, 0, 1}, 10)}, {{20, 20, kClear}}},
      {"NaN colour is invisible", {stroke({{0.5F, 0.5F}}, {nan, 0, 0, 1}, 10)}, {{20, 20, kClear}}},
      {"stroke without points is skipped", {stroke({}, {1, 0, 0, 1}, 10)}, {{20, 20, kClear}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = wb::render_board({0, 0, 40, 40}, c.strokes, {}, {});
    ASSERT_EQ(image.width, 40);
    ASSERT_EQ(image.height, 40);
    ASSERT_EQ(image.stride, 160u);
    for (const auto& s : c.samples) EXPECT_EQ(at(image, s.x, s.y), s.pixel) << "at " << s.x << "," << s.y;
  }
}

TEST(RenderBoard, PixelsFollowTheWindowsMasksAndByteOrder) {
  struct Case {
    std::string name;
    wb::PixelLayout layout;
    std::array<std::uint8_t, 4> red_bytes;
  };
  // Opaque red is 0xffff0000 under the ARGB masks, stored least significant byte first as 00 00 ff
  // ff. Under the ABGR masks the word becomes 0xff0000ff, stored as ff 00 00 ff.
  const std::vector<Case> cases = {
      {"ARGB least significant first", {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, true}, {0x00, 0x00, 0xff, 0xff}},
      {"ABGR least significant first", {0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000, true}, {0xff, 0x00, 0x00, 0xff}},
      {"ARGB most significant first", {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, false}, {0xff, 0xff, 0x00, 0x00}},
      {"RGBA most significant first", {0xff000000, 0x00ff0000, 0x0000ff00, 0x000000ff, false}, {0xff, 0x00, 0x00, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dot has radius 10 round (2, 2), so it covers the whole 4 x 4 image and the first pixel
    // is solid colour with no antialiased edge.
    const auto image = wb::render_board({0, 0, 4, 4}, {stroke({{0.5F, 0.5F}}, {1, 0, 0, 1}, 20)}, {}, c.layout);
    std::array<std::uint8_t, 4> got{};
    std::memcpy(got.data(), image.pixels.data(), 4);
    EXPECT_EQ(got, c.red_bytes);
  }
  // Premultiplied: half-transparent white keeps its colour channels at its alpha.
  const auto half = wb::render_board({0, 0, 4, 4}, {stroke({{0.5F, 0.5F}}, {1, 1, 1, 0.5F}, 20)}, {}, {});
  // Alpha 0.5 lands near 128, and white's red channel must equal that alpha; an unpremultiplied
  // result would hold 255 there.
  const std::uint32_t p = at(half, 1, 1);
  EXPECT_NEAR(static_cast<int>(p >> 24), 128, 1);
  EXPECT_EQ((p >> 16) & 0xff, p >> 24);
}

TEST(RenderBoard, AreasItCannotHoldAreRefused) {
  // The third size has both sides within 32767, so its pixel count of 33,566,721 alone gets it
  // refused. The last has just 80,000 pixels and is refused for its width.
  const std::vector<wb::Area> areas = {{0, 0, 0, 10}, {0, 0, 10, 0}, {0, 0, 8193, 4097}, {0, 0, 40000, 2}};
  for (const auto& a : areas) {
    SCOPED_TRACE(std::to_string(a.width) + "x" + std::to_string(a.height));
    try {
      (void)wb::render_board(a, {}, {}, {});
      ADD_FAILURE() << "drawn";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "whiteboard dimensions are too large");
    }
  }
}

TEST(TextExtent, LinesAndTabsSizeTheBubble) {
  const float size = 20;
  // Empty text still counts as one row: 1.35 x 20 + 10 = 37 high, and 14 wide from the side
  // margins alone. A carriage return before a line feed adds no width, and a final line feed adds
  // no row, so "ab\r\ncd\n" is two rows, 64 high.
  auto extent = [&](std::string text) { return wb::text_extent(BoardText{{0, 0}, std::move(text), {0, 0, 0, 1}, size, true}); };
  EXPECT_DOUBLE_EQ(extent("").first, 14);
  EXPECT_DOUBLE_EQ(extent("").second, 1.35 * size + 10);
  EXPECT_DOUBLE_EQ(extent("ab\ncd").second, 1.35 * size * 2 + 10);
  EXPECT_DOUBLE_EQ(extent("ab\r\ncd\n").second, 1.35 * size * 2 + 10);
  EXPECT_NEAR(extent("a\tb").first - extent("ab").first, 2 * size, 0.5);
  EXPECT_GT(extent("wide line\nx").first, extent("x").first);
}

TEST(RenderBoard, BubbleIsFilledBehindItsText) {
  const BoardText text{{0.1F, 0.1F}, "hi", {0, 0, 0, 1}, 16, true};
  // The anchor falls at (10, 6) and the text starts 7 to the right and 5 below it, at (17, 11).
  // Pixel (12, 8) therefore shows bare bubble, whose 0.94 alpha gives 240, and (5, 5) lies
  // outside.
  const auto image = wb::render_board({0, 0, 100, 60}, {}, {text}, {});
  // Inside the bubble's margin, left of where the text starts: near-opaque white.
  const std::uint32_t p = at(image, 12, 8);
  EXPECT_NEAR(static_cast<int>(p >> 24), 240, 1);
  EXPECT_EQ(at(image, 5, 5), kClear);
  // Some glyph pixel is darker than the bubble.
  bool dark = false;
  // Scans the area where the glyphs should fall instead of one fixed pixel, because the exact
  // shapes depend on the installed font.
  for (int y = 11; y < 30; ++y) {
    for (int x = 17; x < 40; ++x) dark = dark || ((at(image, x, y) >> 16) & 0xff) < 100;
  }
  EXPECT_TRUE(dark);
}

// The board's elements as the host and the viewers draw them, each in a cell of its own, put side
// by side into one PNG for people to look at (in QZ_SCREENSHOT_DIR when set). Every cell shows its
// element, the one with an impossible colour shows nothing, and the sheet reads back at its size.
TEST(BoardSheet, ElementsGoIntoOnePicture) {
  using qz_stream::session_tools::Point;
  const qz_stream::session_tools::Color red{0.91F, 0.18F, 0.16F, 1}, blue{0.12F, 0.38F, 0.94F, 1};
  const qz_stream::session_tools::Color green{0.12F, 0.66F, 0.34F, 1}, ink{0.08F, 0.10F, 0.14F, 1};
  std::vector<Point> ellipse;
  // Runs to 64 inclusive so that the last point meets the first and the outline closes without a
  // fill style.
  for (int i = 0; i <= 64; ++i) {
    const double t = 2 * M_PI * i / 64;
    ellipse.push_back({static_cast<float>(0.5 + 0.35 * std::cos(t)), static_cast<float>(0.5 + 0.3 * std::sin(t))});
  }
  struct Cell {
    std::string name;
    std::vector<Stroke> strokes;
    std::vector<BoardText> texts;
    bool drawn;
  };
  const std::vector<Cell> cells = {
      {"pen", {stroke({{0.1F, 0.7F}, {0.3F, 0.3F}, {0.5F, 0.6F}, {0.7F, 0.25F}, {0.9F, 0.5F}}, red, 6)}, {}, true},
      {"highlighter",
       {stroke({{0.1F, 0.5F}, {0.5F, 0.45F}, {0.9F, 0.55F}}, {blue[0], blue[1], blue[2], 0.35F}, 24, StrokeStyle{std::nullopt, true})},
       {},
       true},
      {"filled rectangle",
       {stroke({{0.2F, 0.25F}, {0.8F, 0.25F}, {0.8F, 0.75F}, {0.2F, 0.75F}, {0.2F, 0.25F}}, green, 3, StrokeStyle{green, false})},
       {},
       true},
      {"ellipse", {stroke(ellipse, ink, 3)}, {}, true},
      {"dots and a flat point",
       {stroke({{0.25F, 0.5F}}, red, 18), stroke({{0.5F, 0.5F}}, blue, 18), stroke({{0.75F, 0.5F}}, ink, 18, StrokeStyle{std::nullopt, true})},
       {},
       true},
      {"text", {}, {BoardText{{0.1F, 0.3F}, "Quenzel\tboard", ink, 20, false}}, true},
      {"note on a bubble", {}, {BoardText{{0.1F, 0.2F}, "참가자 #1\nsecond line", red, 18, true}}, true},
      {"impossible colour", {stroke({{0.1F, 0.5F}, {0.9F, 0.5F}}, {1.5F, 0, 0, 1}, 12)}, {}, false},
  };
  constexpr int kCell = 200, kGap = 8, kColumns = 4;
  // Rounds up to whole rows: eight cells in four columns give (8 + 3) / 4 = 2 rows, so the sheet
  // is 4 x 208 + 8 = 840 wide and 2 x 208 + 8 = 424 high.
  const int rows = int((cells.size() + kColumns - 1) / kColumns);
  const int width = kColumns * (kCell + kGap) + kGap, height = rows * (kCell + kGap) + kGap;
  std::vector<std::uint32_t> sheet(std::size_t(width) * height, 0xffd0d4da);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(cells[i].name);
    const auto image = wb::render_board({0, 0, kCell, kCell}, cells[i].strokes, cells[i].texts, {});
    const int left = kGap + int(i % kColumns) * (kCell + kGap), top = kGap + int(i / kColumns) * (kCell + kGap);
    int covered = 0;
    for (int y = 0; y < kCell; ++y) {
      for (int x = 0; x < kCell; ++x) {
        const std::uint32_t p = at(image, x, y);  // premultiplied: over the sheet's grey
        const std::uint32_t a = p >> 24;
        covered += a != 0;
        std::uint32_t& d = sheet[std::size_t(top + y) * width + std::size_t(left + x)];
        // The cell's channel already includes its alpha, so it is added as it is and just the
        // sheet's part is scaled by 255 - a. The cap at 255 keeps a rounding excess from spilling
        // into the next channel.
        const auto mix = [&](int shift) { return std::min(255u, ((p >> shift) & 0xff) + ((d >> shift) & 0xff) * (255 - a) / 255); };
        d = 0xff000000u | mix(16) << 16 | mix(8) << 8 | mix(0);
      }
    }
    // The threshold of 200 pixels asks for a visible element rather than a few stray ones, while
    // the cell with the impossible colour must leave not one pixel covered.
    if (cells[i].drawn) {
      EXPECT_GT(covered, 200);
    } else {
      EXPECT_EQ(covered, 0);
    }
  }
  const char* dir = std::getenv("QZ_SCREENSHOT_DIR");
  // TempDir already ends in a separator, so the slash is added for the environment's directory
  // alone; an empty variable counts as unset.
  const std::string path = (dir != nullptr && *dir ? std::string(dir) + "/" : ::testing::TempDir()) + "board-elements.png";
  // Cairo borrows the sheet's memory instead of copying it, so the vector must stay alive and keep
  // its size until the surface is destroyed.
  cairo_surface_t* png = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(sheet.data()),
                                                             CAIRO_FORMAT_ARGB32, width, height, width * 4);
  ASSERT_EQ(cairo_surface_write_to_png(png, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(png);
  cairo_surface_t* back = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_image_surface_get_width(back), width);
  EXPECT_EQ(cairo_image_surface_get_height(back), height);
  cairo_surface_destroy(back);
  std::printf("board elements: %s\n", path.c_str());
}

// A character the regular face lacks takes the first fallback face that has it; one that no face
// has is drawn with the regular face's missing-glyph form, the same for every such character.
TEST(RenderBoard, CharactersTheRegularFaceLacksComeFromAFallback) {
  if (qz_stream::wing::board_face_count() == 1) GTEST_SKIP() << "no fallback face here (package fonts-noto-cjk)";
  const auto drawn = [](const std::string& text) {
    return wb::render_board({0, 0, 60, 60}, {}, {BoardText{{0, 0}, text, {0, 0, 0, 1}, 40, false}}, {}).pixels;
  };
  // Two different code points that no face has must give identical pixels, which makes this image
  // the reference for a missing glyph. The whole images can be compared because each call draws
  // one character at the same place and size.
  const auto nowhere = drawn("\xF4\x8F\xBF\xBD");   // U+10FFFD
  EXPECT_EQ(drawn("\xF4\x8F\xBF\xBC"), nowhere);     // U+10FFFC
  EXPECT_NE(drawn("\xEC\xB0\xB8"), nowhere);         // 참
  EXPECT_NE(drawn("A"), nowhere);
  EXPECT_NE(nowhere, std::vector<std::uint8_t>(nowhere.size(), 0)) << "the missing-glyph form shows";
}

}  // namespace
