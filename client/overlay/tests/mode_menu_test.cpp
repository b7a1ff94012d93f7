/*
 * These tests check how a host's raw list of display modes becomes the resolution menu. The first
 * step drops invalid modes, keeps one per monitor and size, sorts them and marks one best fit per
 * monitor for the window. The second step turns those choices into headings, separators, a
 * best-fit shortcut and size rows. Choices refer back to the input by index, and the tables use
 * that index to name the survivors.
 */
#include "client/overlay/mode_menu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace mm = qz_stream::display_mode_menu;
using qz_stream::session_tools::DisplayMode;

// A pixel size of 0 means the same as the logical size, so only cases about scaling or pixel
// limits need to give one.
DisplayMode mode(std::uint32_t display, std::uint32_t w, std::uint32_t h, double hz, bool current = false,
                 std::int32_t id = 0, std::uint32_t pw = 0, std::uint32_t ph = 0) {
  return {display, id, w, h, pw ? pw : w, ph ? ph : h, hz, current};
}

// What survives of each list, as (input index, recommended) in output order.
TEST(DisplayModeMenu, ChoicesKeepOneModePerSizeSortedWithOneBestFit) {
  // Rates that are not finite make a mode invalid, and so does a negative one; 0 is accepted.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // expected lists input indexes in output order, so it shows both which duplicate survived and
  // how the result was sorted.
  struct Case {
    const char* what;
    std::vector<DisplayMode> modes;
    std::uint32_t w, h;
    std::vector<std::pair<std::size_t, bool>> expected;
  };
  // Among modes of one size the current one wins, then the rate nearest the monitor's current
  // rate, then the larger pixel size, then the higher rate, then the earlier entry. Rates compare
  // in hundredths of a hertz, so 60 and 60.001 both count as 6000 and the earlier stays. Sorting
  // goes by width before height, not by area, which is why 1088 x 576 precedes 1040 x 624. For the
  // best fit only modes inside the window compete; if none fits, the current mode is taken,
  // otherwise the closest.
  const Case cases[] = {
      {"empty", {}, 1920, 1080, {}},
      {"only invalid modes",
       {mode(0, 1920, 1080, 60), mode(1, 319, 1080, 60), mode(1, 1920, 16385, 60), mode(1, 1920, 1080, nan),
        mode(1, 1920, 1080, inf), mode(1, 1920, 1080, -1), mode(1, 1920, 1080, 60, false, 0, 319, 1080),
        mode(1, 1920, 199, 60)},
       1920, 1080, {}},
      {"a refresh rate of 0 is a mode", {mode(1, 1920, 1080, 0)}, 1920, 1080, {{0, true}}},
      {"the current mode of a size wins", {mode(1, 1920, 1080, 60), mode(1, 1920, 1080, 144, true)}, 1920, 1080,
       {{1, true}}},
      {"the refresh nearest the monitor's current one wins",
       {mode(1, 2560, 1440, 60.0, true), mode(1, 1920, 1080, 144), mode(1, 1920, 1080, 60)}, 1920, 1080,
       {{0, false}, {2, true}}},
      {"equal refresh: the larger pixel size wins",
       {mode(1, 1920, 1080, 60, false, 0, 1920, 1080), mode(1, 1920, 1080, 60, false, 0, 3840, 2160)}, 1920, 1080,
       {{1, true}}},
      {"all else equal: the higher refresh wins, an equal one leaves the first",
       {mode(1, 1920, 1080, 59.94), mode(1, 1920, 1080, 60), mode(1, 1920, 1080, 60.001)}, 1920, 1080,
       {{1, true}}},
      {"sizes from the largest down, id breaks ties of size",
       {mode(1, 1920, 1080, 60, false, 5), mode(1, 2560, 1440, 60), mode(1, 1920, 1200, 60)}, 4000, 3000,
       {{1, false}, {2, true}, {0, false}}},
      {"only sizes inside the window compete; an exact fit scores 0",
       {mode(1, 1920, 1080, 60), mode(1, 1280, 720, 60), mode(1, 1440, 900, 60), mode(1, 1600, 900, 60)}, 1600, 900,
       {{0, false}, {3, true}, {2, false}, {1, false}}},
      {"nothing fits: the current mode is the best fit",
       {mode(1, 1920, 1080, 60, true), mode(1, 1280, 720, 60)}, 800, 600, {{0, true}, {1, false}}},
      {"nothing fits, none current: the closest of all",
       {mode(1, 2560, 1440, 60), mode(1, 1920, 1080, 60), mode(1, 1024, 768, 60)}, 800, 600,
       {{0, false}, {1, false}, {2, true}}},
      {"a window of 0 x 0 counts as 1 x 1", {mode(1, 1920, 1080, 60), mode(1, 1280, 720, 60)}, 0, 0,
       {{0, false}, {1, true}}},
      {"equal scores: the larger area wins over the earlier",
       // Against 1280 x 720 both score 444780; 1088 x 576 sorts first, 1040 x 624 is larger.
       {mode(1, 1088, 576, 60), mode(1, 1040, 624, 60)}, 1280, 720, {{0, false}, {1, true}}},
      {"the square is nearer a 1100 x 900 window than the wide mode, though it sorts later",
       {mode(1, 1000, 1000, 60), mode(1, 1200, 800, 60)}, 1100, 900, {{1, false}, {0, true}}},
      {"monitors in ascending number, each with its own best fit",
       {mode(2, 1920, 1080, 60), mode(1, 1280, 720, 60), mode(2, 1280, 720, 60), mode(1, 1920, 1080, 60)}, 1920,
       1080, {{3, true}, {1, false}, {0, true}, {2, false}}},
  };
  for (const auto& c : cases) {
    const auto choices = mm::menu_mode_choices(c.modes, c.w, c.h);
    std::vector<std::pair<std::size_t, bool>> got;
    // Label and size are left out here; the next test compares a complete choice.
    for (const auto& ch : choices) got.emplace_back(ch.index, ch.recommended);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(DisplayModeMenu, ChoiceCarriesItsModeAndLabel) {
  const auto choices = mm::menu_mode_choices({mode(3, 2560, 1440, 60, true, 7)}, 4000, 4000);
  ASSERT_EQ(choices.size(), 1u);
  // The mode's id 7 is not among these values; index 0 leads back to the input entry that has it.
  EXPECT_EQ(choices[0], (mm::ModeChoice{"2560 × 1440", 0, 3, 2560, 1440, true, true}));
}

TEST(DisplayModeMenu, HugeRefreshRatesAreComparedWithoutOverflow) {
  // A host may send any finite rate; a rate past 64-bit centi-hertz must neither crash nor win
  // against the current monitor rate by wrapping.
  const auto choices = mm::menu_mode_choices(
      {mode(1, 2560, 1440, 60, true), mode(1, 1920, 1080, 1e300), mode(1, 1920, 1080, 61)}, 4000, 4000);
  ASSERT_EQ(choices.size(), 2u);
  // 61 Hz is 1 Hz away from the current 60 while 1e300 is immensely far, so input 2 must represent
  // 1920 x 1080. The 2560 x 1440 mode sorts first, which puts this size at position 1.
  EXPECT_EQ(choices[1].index, 2u);
}

// The rows as text: "-" a separator, "# " a heading, "* " the best-fit shortcut, "  " a size.
std::vector<std::string> row_texts(const std::vector<mm::ModeChoice>& choices) {
  std::vector<std::string> out;
  // Each row is exactly one of three kinds, so one of the checks below adds one text per row and
  // the order is kept.
  for (const auto& r : mm::menu_rows(choices)) {
    if (std::holds_alternative<mm::row::Separator>(r)) out.push_back("-");
    if (auto* h = std::get_if<mm::row::Header>(&r)) out.push_back("# " + h->text);
    if (auto* m = std::get_if<mm::row::Mode>(&r)) {
      EXPECT_NE(m->choice, nullptr);
      out.push_back((m->best_fit ? "* " : "  ") + m->label);
      // The expectation above does not stop the helper, so the pointer is tested again before it
      // is read.
      if (m->choice && m->best_fit) {
        EXPECT_TRUE(m->choice->recommended);
      }
    }
  }
  return out;
}

// The best fit appears twice, once as the shortcut and once in its place among the sizes. Headings
// and the separator between monitors appear only when there is more than one monitor.
TEST(DisplayModeMenu, RowsHeadEachMonitorWithItsBestFit) {
  struct Case {
    const char* what;
    std::vector<DisplayMode> modes;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one monitor: no heading, no leading separator",
       {mode(1, 1920, 1080, 60, true), mode(1, 1280, 720, 60)},
       {"* 최적 해상도 (1920 × 1080)", "-", "  1920 × 1080", "  1280 × 720"}},
      {"two monitors: a heading each, a separator between",
       {mode(1, 1920, 1080, 60), mode(2, 1280, 720, 60)},
       {"# 디스플레이 1", "* 최적 해상도 (1920 × 1080)", "-", "  1920 × 1080", "-", "# 디스플레이 2",
        "* 최적 해상도 (1280 × 720)", "-", "  1280 × 720"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_texts(mm::menu_mode_choices(c.modes, 1920, 1080)), c.rows) << c.what;
  }
  // Rows built from choices without a best fit (a caller's own list) have no shortcut.
  std::vector<mm::ModeChoice> plain{{"800 × 600", 0, 1, 800, 600, false, false}};
  // The separator under the shortcut goes away together with it, so a lone size row is all that
  // remains.
  EXPECT_EQ(row_texts(plain), (std::vector<std::string>{"  800 × 600"}));
}

}  // namespace
