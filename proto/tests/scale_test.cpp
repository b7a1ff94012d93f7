#include "proto/scale.hpp"

#include <gtest/gtest.h>

namespace {

using qz_proto::scale::candidate_sizes;
using qz_proto::scale::EncoderCeilingError;
using qz_proto::scale::EncoderCeilingFailure;
using qz_proto::scale::ladder_for;
using qz_proto::scale::largest_fitting_size;
using qz_proto::scale::ScaleController;
using qz_proto::scale::Size;
using qz_proto::scale::SizeLimits;
using Sizes = std::vector<Size>;

TEST(ScaleLadder, RungsFollowTheCaptureHeight) {
  struct Case {
    std::uint32_t w, h;
    Sizes want;
  } cases[] = {
      {3840, 2160, {{3840, 2160}, {2560, 1440}, {1920, 1080}}},
      {1920, 1080, {{1920, 1080}}},
      {1920, 1200, {{1920, 1200}, {1728, 1080}}},
      {2560, 1440, {{2560, 1440}, {1920, 1080}}},
      {2560, 1441, {{2560, 1440}, {2558, 1440}, {1918, 1080}}},
      {1, 1, {{2, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ladder_for(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(ScaleLadder, CandidateSizesAreSortedAndUnique) {
  EXPECT_EQ(candidate_sizes(2560, 1440, {}), (Sizes{{2560, 1440}, {1920, 1080}, {1280, 720}}));
  EXPECT_TRUE(candidate_sizes(1, 1080, {}).empty());
}

TEST(ScaleLadder, LargestFittingSizeRespectsAlignment) {
  SizeLimits l;
  l.max_width = 1920;
  l.max_height = 1080;
  l.align_width = l.align_height = 16;
  l.max_aligned_width = 1920;
  l.max_aligned_height = 1088;
  EXPECT_EQ(largest_fitting_size(3840, 2160, l), (Size{1920, 1080}));
  l.align_width = 0;
  EXPECT_EQ(largest_fitting_size(3840, 2160, l), std::nullopt);
}

TEST(ScaleController, FixedEncodeHeightAddsItsRung) {
  ScaleController a(3840, 2160, 900, false);
  EXPECT_EQ(a.ladder(), (Sizes{{3840, 2160}, {2560, 1440}, {1920, 1080}, {1600, 900}}));
  EXPECT_EQ(a.current_size(), (Size{1600, 900}));
  EXPECT_EQ(a.fixed_height(), 900u);
  ScaleController b(3840, 2160, 1080, false);
  EXPECT_EQ(b.ladder().size(), 3u);
  EXPECT_EQ(b.current_size(), (Size{1920, 1080}));
}

TEST(ScaleController, StepsDownAtOnceAndUpOnlyWithMarginAndQuietWindow) {
  ScaleController c(3840, 2160, std::nullopt, true);
  // 12 Mbit/s at 60 fps supports 2560x1440 only: the very first frame steps down.
  EXPECT_EQ(c.on_frame(12e6, 1000, true, 60, false), (Size{2560, 1440}));
  EXPECT_EQ(c.steps(), 1u);
  // Cooldown: 60 calls return nothing whatever the bitrate.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(c.on_frame(1e9, 10, false, 60, false), std::nullopt);
  // 38 Mbit/s is enough for the top rung with margin, but only after 30 recorded frames.
  const double rate = 38e6;
  const std::uint64_t budget = static_cast<std::uint64_t>(0.8 * rate * 0.125 / 60);
  for (int i = 0; i < 29; ++i) EXPECT_EQ(c.on_frame(rate, budget / 2, false, 60, false), std::nullopt);
  // A held controller does not step up.
  EXPECT_EQ(c.on_frame(rate, budget / 2, false, 60, true), std::nullopt);
  EXPECT_EQ(c.on_frame(rate, budget / 2, false, 60, false), (Size{3840, 2160}));
}

TEST(ScaleController, ThreeOverBudgetFramesOfThirtyBlockAStepUp) {
  for (int over : {2, 3}) {
    ScaleController c(3840, 2160, std::nullopt, true);
    c.step_to(1);
    for (int i = 0; i < 60; ++i) c.on_frame(0, 0, false, 60, false);
    const double rate = 38e6;
    const std::uint64_t budget = static_cast<std::uint64_t>(0.8 * rate * 0.125 / 60);
    std::optional<Size> got;
    for (int i = 0; i < 30; ++i) got = c.on_frame(rate, i < over ? budget + 1 : 1, false, 60, false);
    EXPECT_EQ(got.has_value(), over == 2) << over;
  }
}

TEST(ScaleController, EncoderCeilingErrors) {
  ScaleController a(1920, 1080, std::nullopt, true);
  try {
    a.set_encoder_ceiling(Size{1, 1080});
    FAIL();
  } catch (const EncoderCeilingFailure& e) {
    EXPECT_EQ(e.error(), EncoderCeilingError::InvalidSize);
  }
  ScaleController b(1920, 1080, 1080, false);
  try {
    b.set_encoder_ceiling(Size{1280, 720});
    FAIL();
  } catch (const EncoderCeilingFailure& e) {
    EXPECT_EQ(e.error(), EncoderCeilingError::ConflictsWithFixedSize);
    EXPECT_STREQ(e.what(), "ConflictsWithFixedSize");
  }
  ScaleController c(3840, 2160, std::nullopt, true);
  EXPECT_TRUE(c.set_encoder_ceiling(Size{1920, 1080}));
  EXPECT_EQ(c.ladder(), (Sizes{{1920, 1080}}));
  EXPECT_FALSE(c.set_encoder_ceiling(Size{1920, 1080}));
}

}  // namespace
