// The rounded window outline: radius rule and the spans sent to the X server.
#include <gtest/gtest.h>

#include "gpu/shape.hpp"

namespace {

using namespace qz_gpu::linux_window_shape;

TEST(WindowShape, RadiusFollowsScaleSizeAndWindowState) {
  EXPECT_FLOAT_EQ(radius_for(false, 800, 600, 1.0), 12.0f);
  EXPECT_FLOAT_EQ(radius_for(false, 800, 600, 2.0), 24.0f);
  EXPECT_FLOAT_EQ(radius_for(false, 30, 30, 2.0), 15.0f);
  EXPECT_FLOAT_EQ(radius_for(true, 800, 600, 1.0), 0.0f);
  EXPECT_FLOAT_EQ(radius_for(false, 800, 600, 17.0), 0.0f);
  EXPECT_FLOAT_EQ(radius_for(false, 800, 600, std::nan("")), 0.0f);
  EXPECT_FLOAT_EQ(radius_for(false, 40000, 600, 1.0), 0.0f);
}

TEST(WindowShape, SpansOfAnEightHundredBySixHundredWindow) {
  auto spans = build_spans(800, 600, 12.0f);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 13u);
  // Rows 5 and 6 share an inset and merge into one rectangle of height 2.
  std::vector<Span> top = {{7, 0, 786, 1}, {5, 1, 790, 1}, {4, 2, 792, 1}, {3, 3, 794, 1}, {2, 4, 796, 1},
                           {1, 5, 798, 2}};
  for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ((*spans)[i], top[i]) << i;
  EXPECT_EQ((*spans)[6], (Span{0, 7, 800, 586}));
  EXPECT_EQ((*spans)[7], (Span{1, 593, 798, 2}));
  EXPECT_EQ((*spans)[12], (Span{7, 599, 786, 1}));
}

// The launcher's window at scale 1: the window manager draws the top, so only the bottom corners
// are cut, and the upper part is one full-width rectangle.
TEST(WindowShape, BottomOnlySpansOfTheLauncherWindow) {
  auto spans = build_spans(1160, 760, radius_for(false, 1160, 760, 1.0), true);
  ASSERT_TRUE(spans);
  const std::vector<Span> want = {{0, 0, 1160, 753}, {1, 753, 1158, 2}, {2, 755, 1156, 1}, {3, 756, 1154, 1},
                                  {4, 757, 1152, 1}, {5, 758, 1150, 1}, {7, 759, 1146, 1}};
  EXPECT_EQ(*spans, want);
  // A window 20 pixels high: the radius is half its height and the top rows stay square.
  auto low = build_spans(300, 20, radius_for(false, 300, 20, 1.0), true);
  ASSERT_TRUE(low);
  int rows = 0;
  for (const Span& s : *low) {
    if (s.y < 10) {
      EXPECT_EQ(s.x, 0) << "row " << s.y << " of the top half is cut";
    }
    rows += s.height;
  }
  EXPECT_EQ(rows, 20);
  EXPECT_EQ(low->back().y, 19);
  EXPECT_GT(low->back().x, 0);
}

TEST(WindowShape, SpansRefuseWhatCannotBeExpressed) {
  EXPECT_FALSE(build_spans(800, 600, 0.0f));
  EXPECT_TRUE(build_spans(30, 30, 15.0f));
}

}  // namespace
