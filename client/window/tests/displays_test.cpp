// The window's view of the host's displays without a window: which choice F9, the hot key and
// the display menu ask for, which geometry records it takes, and the size it fits itself to.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "client/window/app.hpp"
#include "client/window/displays.hpp"

namespace {

using qz_client::linux::HostDisplays;
using qz_proto::control::HostGeometry;

HostGeometry geometry(std::uint8_t current, std::uint8_t count, bool entries = true) {
  HostGeometry g;
  g.width_px = g.width_pt = 640;
  g.height_px = g.height_pt = 360;
  g.display_index = current;
  g.display_count = count;
  if (entries) {
    for (std::uint8_t i = 0; i < count; ++i) g.display_sizes.push_back({static_cast<std::uint16_t>(i * 640), 0, 640, 360});
  }
  return g;
}

TEST(HostDisplays, ChoicesWrapAroundAndNeedTwoDisplays) {
  struct Case {
    const char* what;
    std::optional<HostGeometry> told;  // none: no geometry yet
    std::optional<std::uint8_t> next;
    std::optional<std::string> key_line;
    std::optional<std::uint8_t> key_choice;
  };
  const Case cases[] = {
      {"nothing known yet", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"one display", geometry(0, 1), std::nullopt, "the host has one display", std::nullopt},
      {"no displays listed", geometry(0, 0), std::nullopt, "the host has one display", std::nullopt},
      {"the primary of two monitors", geometry(1, 3), 2, "asking for display 3/3", 2},
      {"the last wraps to the first", geometry(2, 3), 0, "asking for display 1/3", 0},
      {"the whole desktop", geometry(0, 3), 1, "asking for display 2/3", 1},
      {"255 choices", geometry(254, 255), 0, "asking for display 1/255", 0},
  };
  for (const auto& c : cases) {
    HostDisplays d;
    if (c.told) d.apply(*c.told);
    EXPECT_EQ(d.next(), c.next) << c.what;
    const auto step = d.next_by_key();
    EXPECT_EQ(step.line, c.key_line) << c.what;
    EXPECT_EQ(step.choice, c.key_choice) << c.what;
  }
}

TEST(HostDisplays, TheMenuAsksOnlyForADisplayTheHostHas) {
  HostDisplays d;
  EXPECT_EQ(d.select(0), std::nullopt) << "nothing is known before the first geometry";
  d.apply(geometry(1, 3));
  EXPECT_EQ(d.select(0), 0);
  EXPECT_EQ(d.select(2), 2);
  EXPECT_EQ(d.select(3), std::nullopt);
  EXPECT_EQ(d.select(255), std::nullopt);
}

TEST(HostDisplays, ASwitchNoGeometryShowsIsReportedOnce) {
  using Instant = HostDisplays::Instant;
  const Instant t0{};
  const auto late = t0 + HostDisplays::kSwitchAnswer;
  struct Case {
    const char* what;
    std::uint8_t asked;
    std::optional<HostGeometry> answer;  // what the host sent after the ask
    std::optional<std::string> line;     // reported once the answer time has passed
  };
  const Case cases[] = {
      {"the host switched", 2, geometry(2, 3), std::nullopt},
      {"the host said nothing", 2, std::nullopt, "the host did not switch to display 3/3; it still shows display 2/3"},
      {"the host showed another display", 2, geometry(0, 3),
       "the host did not switch to display 3/3; it still shows display 1/3"},
      {"the display already shown", 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HostDisplays d;
    d.apply(geometry(1, 3));
    d.asked(c.asked, t0);
    if (c.answer) d.apply(*c.answer);
    EXPECT_EQ(d.unanswered(late - std::chrono::milliseconds(1)), std::nullopt) << c.what << ": too early";
    EXPECT_EQ(d.unanswered(late), c.line) << c.what;
    EXPECT_EQ(d.unanswered(late + std::chrono::seconds(10)), std::nullopt) << c.what << ": said twice";
  }
}

TEST(HostDisplays, ARecordWithoutEntriesKeepsTheListKnown) {
  HostDisplays d;
  d.apply(geometry(1, 3));
  const auto listed = d.entries();
  ASSERT_EQ(listed.size(), 3u);
  d.apply(geometry(2, 3, false));
  EXPECT_EQ(d.entries(), listed) << "a count of 3 without entries keeps them";
  EXPECT_EQ(d.current(), 2);
  EXPECT_EQ(d.next(), 0);
  d.apply(geometry(0, 1, false));
  EXPECT_TRUE(d.entries().empty()) << "a single display's record replaces the list";
  EXPECT_EQ(d.count(), 1);
}

TEST(HostDisplays, OnlyTheLinksConnectionAndCaptureEpochCount) {
  qz_client::linux::SessionLink link;
  link.generation = 4;
  link.capture_epoch = 9;
  link.epoch_mode = 1;
  struct Case {
    std::uint64_t generation, epoch;
    std::uint8_t mode;
    bool taken;
  };
  const Case cases[] = {
      {4, 9, 1, true}, {4, 9, 0, true}, {3, 9, 1, false}, {4, 8, 1, false}, {4, 9, 2, false},
  };
  for (const auto& c : cases) {
    link.epoch_mode = c.mode;
    EXPECT_EQ(qz_client::linux::accepts_geometry(link, c.generation, c.epoch), c.taken)
        << c.generation << "/" << c.epoch << " mode " << int{c.mode};
  }
}

TEST(AutoWindowSize, FitsTheHostIntoTheMonitorOnce) {
  struct Case {
    const char* what;
    double host_w, host_h, mon_w, mon_h, chrome;
    std::uint8_t panel;
    double width, height;
  };
  const Case cases[] = {
      {"4K host on a 1080p monitor, collapsed bar", 3840, 2160, 1920, 1080, 22, 4, 1766.4, 1015.6},
      {"never enlarged", 640, 360, 1920, 1080, 0, 4, 640, 360},
      {"at least 320 x 240 of video", 100, 50, 1920, 1080, 0, 4, 320, 240},
      // The File box keeps clamp(1000 - 240, 0, 252) = 252 beside the video.
      {"File box panel", 1280, 720, 1000, 1000, 0, 0, 1280 * (748.0 / 1280 * 0.92) + 252, 720 * (748.0 / 1280 * 0.92)},
      // The whiteboard keeps max(200, 160) = 200 on a 400-pixel-wide monitor.
      {"whiteboard panel", 1280, 720, 400, 1000, 0, 2, 320 + 252, 240},
  };
  for (const auto& c : cases) {
    const auto s = qz_client::linux::auto_window_size(c.host_w, c.host_h, c.mon_w, c.mon_h, c.chrome, c.panel);
    EXPECT_NEAR(s.width, c.width, 0.05) << c.what;
    EXPECT_NEAR(s.height, c.height, 0.05) << c.what;
  }
}

}  // namespace
