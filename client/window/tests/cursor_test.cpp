#include "client/window/cursor.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace {

using namespace qz_client::cursor_math;

TEST(CursorResample, Table) {
  const std::vector<std::uint8_t> two{0, 10, 20, 255, 100, 110, 120, 255, 200, 210, 220, 0, 50, 60, 71, 0};
  EXPECT_EQ(resample_rgba(two, 2, 2, 2, 2), two);
  EXPECT_EQ(resample_rgba(two, 2, 2, 1, 1), (std::vector<std::uint8_t>{88, 98, 108, 128}));
  const std::vector<std::uint8_t> one{1, 2, 3, 4};
  std::vector<std::uint8_t> nine;
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), one.begin(), one.end());
  EXPECT_EQ(resample_rgba(one, 1, 1, 3, 3), nine);
  EXPECT_TRUE(resample_rgba(std::span(two).first(15), 2, 2, 1, 1).empty());
  EXPECT_TRUE(resample_rgba(two, 2, 2, 0, 1).empty());
  EXPECT_TRUE(resample_rgba(two, 0, 2, 1, 1).empty());
  // 1 x 2 stretched to 1 x 4: the outer rows keep their pixel, the inner ones mix a quarter.
  const std::vector<std::uint8_t> column{0, 0, 0, 0, 200, 200, 200, 200};
  const auto four = resample_rgba(column, 1, 2, 1, 4);
  ASSERT_EQ(four.size(), 16u);
  EXPECT_EQ(four[0], 0);
  EXPECT_EQ(four[4], 50);
  EXPECT_EQ(four[8], 150);
  EXPECT_EQ(four[12], 200);
}

TEST(CursorPlan, SizesAndHotSpots) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t hx, hy;
    float scale;
    std::uint32_t tw, th, thx, thy;
  };
  const Case cases[] = {
      {32, 32, 31, 31, 2.0f, 64, 64, 62, 62},
      {32, 32, 31, 31, 0.5f, 16, 16, 15, 15},
      {32, 32, 0, 0, 0.01f, 1, 1, 0, 0},
      {256, 256, 10, 20, 4.0f, 1024, 1024, 40, 80},
      {24, 16, 5, 5, 1.5f, 36, 24, 8, 8},
  };
  for (const auto& c : cases) {
    auto p = plan(c.w, c.h, std::size_t{c.w} * c.h * 4, c.hx, c.hy, c.scale);
    ASSERT_TRUE(std::holds_alternative<Plan>(p)) << c.w << "x" << c.h << " at " << c.scale;
    const auto& got = std::get<Plan>(p);
    EXPECT_EQ(got.width, c.tw);
    EXPECT_EQ(got.height, c.th);
    EXPECT_EQ(got.hot_x, c.thx);
    EXPECT_EQ(got.hot_y, c.thy);
  }
}

TEST(CursorPlan, Refusals) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    float scale;
    const char* line;
  };
  const Case cases[] = {
      {1, 32, 100, 1.0f, "cursor: 1x32 refused (100 bytes for a 1x32 image); using the default arrow"},
      {257, 1, 257 * 4, 1.0f, "cursor: 257x1 refused (source 257x1 is above 256x256); using the default arrow"},
      {256, 256, 256 * 256 * 4, 4.01f, "cursor: 1027x1027 refused (a side above 1024); using the default arrow"},
      {65535, 65535, 4, 1e30f, "cursor: 4294967295x4294967295 refused (4 bytes for a 65535x65535 image); using the default arrow"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.w, c.h, c.bytes, 0, 0, c.scale);
    ASSERT_TRUE(std::holds_alternative<Refusal>(p)) << c.line;
    EXPECT_EQ(std::get<Refusal>(p).line(), c.line);
  }
}

TEST(CursorScale, Table) {
  EXPECT_EQ(cursor_scale({}), 1.0f) << "no host width";
  EXPECT_EQ(cursor_scale({3840, std::nullopt, std::nullopt, 0}), 1.0f) << "no video drawn yet";
  EXPECT_EQ(cursor_scale({3840, 1920.0f, std::nullopt, 0}), 0.5f);
  EXPECT_EQ(cursor_scale({3840, 1920.0f, 1920.0, 3840}), 1.0f) << "one of two split displays";
  EXPECT_EQ(cursor_scale({3840, 1920.0f, 1920.0, 0}), 0.5f) << "an empty union counts as whole";
  EXPECT_EQ(cursor_scale({3840, 0.0f, std::nullopt, 0}), 1.0f);
}

}  // namespace
