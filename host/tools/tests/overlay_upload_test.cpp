/*
 * Checks the two pure calculations behind an overlay upload: which rectangle of a new board image
 * differs from the one already on the window, and how many image rows fit into one X11 request.
 * Both tests work on values built in memory and open no display. Expected results stand in tables,
 * with a trace naming the case that fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "host/tools/whiteboard.hpp"

namespace {

namespace wb = qz_stream::whiteboard_x11;

wb::BoardImage blank(std::uint16_t w, std::uint16_t h) {
  wb::BoardImage image;
  image.width = w;
  image.height = h;
  image.stride = w * 4u;
  image.pixels.assign(std::size_t{image.stride} * h, 0);
  return image;
}

// Sets one byte of the pixel's four, and not the first, so a comparison that looked at the leading
// byte alone would miss the change.
void touch(wb::BoardImage& image, int x, int y) { image.pixels[static_cast<std::size_t>(y) * image.stride + x * 4 + 1] = 7; }

TEST(OverlayUpload, OnlyTheChangedRectangleGoesUp) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> changed;
    std::optional<wb::Region> region;
  };
  // A box includes both of its end pixels: for the two far pixels the width is 9 - 2 + 1 = 8 and
  // the height 7 - 1 + 1 = 7.
  const std::vector<Case> cases = {
      {"identical image sends nothing", {}, std::nullopt},
      {"one pixel", {{5, 3}}, wb::Region{5, 3, 1, 1}},
      {"two far pixels span their box", {{2, 7}, {9, 1}}, wb::Region{2, 1, 8, 7}},
      {"corners", {{0, 0}, {15, 9}}, wb::Region{0, 0, 16, 10}},
  };
  const auto shown = blank(16, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = blank(16, 10);
    for (auto [x, y] : c.changed) touch(next, x, y);
    EXPECT_EQ(wb::changed_region(&shown, next), c.region);
  }
  // Nothing shown yet, or another size: the whole image.
  EXPECT_EQ(wb::changed_region(nullptr, blank(16, 10)), (wb::Region{0, 0, 16, 10}));
  const auto smaller = blank(8, 10);
  EXPECT_EQ(wb::changed_region(&smaller, blank(16, 10)), (wb::Region{0, 0, 16, 10}));
}

TEST(OverlayUpload, RequestsCarryAsManyRowsAsTheServerAllows) {
  struct Case {
    std::uint64_t limit;  // 4-byte units
    std::uint16_t width;
    std::uint32_t rows;
  };
  const std::vector<Case> cases = {
      {65535, 1920, 34},        // the core limit: (262140 - 32) / 7680
      {4194303, 3840, 1092},    // a big-request server
      {4194303, 1, 65535},      // capped at the request's 16-bit height
      {8, 0, 1},
      {16, 8, 1},               // exactly one row: 64 - 32 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " units, width " + std::to_string(c.width));
    EXPECT_EQ(wb::rows_per_request(c.limit, c.width), c.rows);
  }
  // Seven units fall below the minimum of eight; sixteen units leave 64 - 32 = 32 bytes, while a
  // row of nine pixels needs 36.
  const std::vector<std::tuple<std::uint64_t, std::uint16_t, std::string>> refused = {
      {7, 1, "invalid X11 request bound"},
      {0, 1, "invalid X11 request bound"},
      {16, 9, "X11 whiteboard row exceeds request bound"},
  };
  for (const auto& [limit, width, text] : refused) {
    SCOPED_TRACE(text);
    try {
      (void)wb::rows_per_request(limit, width);
      ADD_FAILURE() << "accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace
