// Presentation pacing arithmetic: slot lengths, late pictures and the description line.
#include <gtest/gtest.h>

#include "client/window/present_pace.hpp"

namespace {

using namespace qz_stream::present_pace;

// The ratio is refreshes per picture in hundredths, held between 100 and 800: 144 / 60 gives 240,
// 30 / 60 would give 50 and is raised to 100, and 1000 / 60 is cut to 800. A source rate of zero
// or below gives 100.
TEST(PresentPace, RatioFromRefreshAndSourceRate) {
  struct Case {
    double refresh, source;
    std::uint32_t ratio;
  };
  for (Case c : {Case{144, 60, 240}, Case{30, 60, 100}, Case{60, 60, 100}, Case{60, 0, 100}, Case{60, -5, 100},
                 Case{1000, 60, 800}, Case{150, 60, 250}}) {
    EXPECT_EQ(ratio_for(c.refresh, c.source), c.ratio) << c.refresh << " / " << c.source;
  }
}

TEST(PresentPace, FractionalRatiosAlternateSlotLengths) {
  // 144 Hz for 60 fps: 2, 2, 3, 2, 3 refreshes, 12 per 5 pictures, phase back at 0.
  std::uint32_t phase = 0;
  std::vector<std::uint32_t> slots, phases;
  // The phase carries the unused hundredths into the next slot: 0 + 240 gives 2 and leaves 40, 40
  // + 240 gives 2 and leaves 80, 80 + 240 gives 3 and leaves 20.
  for (int i = 0; i < 5; ++i) {
    slots.push_back(next_slot(240, phase));
    phases.push_back(phase);
  }
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{2, 2, 3, 2, 3}));
  EXPECT_EQ(phases, (std::vector<std::uint32_t>{40, 80, 20, 60, 0}));
  phase = 0;
  EXPECT_EQ(next_slot(250, phase), 2u);
  EXPECT_EQ(next_slot(250, phase), 3u);
}

TEST(PresentPace, LatePicturesWaitFewerRefreshesButAtLeastOne) {
  const std::uint64_t period = 16'666'667;
  EXPECT_EQ(refreshes_to_wait(2, 0, period), 2u);
  // Lateness of one period takes one refresh off the slot of 2.
  EXPECT_EQ(refreshes_to_wait(2, period + 1, period), 1u);
  EXPECT_EQ(refreshes_to_wait(2, 5 * period, period), 1u);
  EXPECT_EQ(refreshes_to_wait(3, 5, 0), 1u) << "a zero period counts as 1 ns";
}

TEST(PresentPace, DescriptionOfASixtyHertzPacer) {
  Pacer pacer(60, 60);
  EXPECT_EQ(pacer.mode(), "timed");
  // The period of 16'666'667 ns is slightly longer than 1/60 s, so the whole-number rate comes out
  // as 59.
  EXPECT_EQ(pacer.describe(), "paced timed, interval 1.00 vblank, 59 Hz slot");
  Pacer unknown(0, 60);
  EXPECT_EQ(unknown.period(), 16'666'667u);
  Pacer fast(144, 60);
  EXPECT_EQ(fast.describe(), "paced timed, interval 2.40 vblank, 144 Hz slot");
}

}  // namespace
