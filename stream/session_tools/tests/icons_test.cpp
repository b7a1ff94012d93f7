/*
 * Checks the icon table from three sides: that numbers keep their names, that each icon decodes to
 * a distinct and partly covered mask which is kept after the first call, and that broken image
 * bytes throw instead of giving a mask.
 */
#include "stream/session_tools/icons.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qz_stream::session_icons {
namespace {

TEST(SessionIcons, NumbersNameTheDrawingsTheToolsAskFor) {
  const struct {
    std::size_t index;
    std::string_view name;
  } cases[] = {{0, "mouse-pointer-2"}, {1, "pen"},   {7, "message-square-text"}, {12, "download"},
               {13, "files"},          {14, "square-pen"}, {23, "panel-right-close"}, {30, "arrow-left-right"},
               {31, "monitor-x"},      {34, "copy"}};
  for (const auto& c : cases) EXPECT_EQ(icon_name(c.index), c.name) << c.index;
  // The number just past the last icon gives an empty name rather than an error.
  EXPECT_EQ(icon_name(kIconCount), "");
}

TEST(SessionIcons, EveryIconDecodesToItsOwnVisibleMask) {
  std::set<std::vector<std::uint8_t>> seen;
  for (std::size_t i = 0; i < kIconCount; ++i) {
    const IconMask& mask = icon_mask(i);
    std::size_t covered = 0;
    // A pixel counts as covered from alpha 128 up, so faint edge pixels do not help an icon reach
    // the minimum.
    for (auto a : mask.alpha) covered += a > 127;
    // Line work: something is drawn, and it is not a filled square.
    EXPECT_GT(covered, 40u) << icon_name(i);
    EXPECT_LT(covered, mask.alpha.size() / 2) << icon_name(i);
    EXPECT_TRUE(seen.insert({mask.alpha.begin(), mask.alpha.end()}).second) << icon_name(i) << " repeats another";
    // Comparing addresses, not contents, shows that a second call returns the same stored object.
    EXPECT_EQ(&icon_mask(i), &mask) << "decoded once";
  }
}

TEST(SessionIcons, MalformedImagesAreRefused) {
  const auto pen = icon_png(1);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"cut short", {pen.begin(), pen.begin() + std::ptrdiff_t(pen.size() / 2)}},
  };
  for (const auto& c : cases) EXPECT_THROW(decode_icon_mask(c.bytes), qz_base::Error) << c.name;
}

}  // namespace
}  // namespace qz_stream::session_icons
