// Split view's arithmetic without windows: which displays get windows from a geometry, the
// viewport the host is asked for and when, the bar and panel sizes, and the size actions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/window/split.hpp"

namespace {

using namespace qz_client::linux;
using qz_proto::control::HostGeometry;
using Kind = SplitPlan::Kind;

// A union of `n` displays of 1920 x 1080 side by side (entry 0 covers them all), or the record of
// one display shown (`current` above 0).
HostGeometry side_by_side(int n, std::uint8_t current = 0) {
  // For n = 2 the union is 3840 wide and the count is 3, because entry 0 is counted along with the
  // displays. Offsets and widths are cast to 16 bits, so n may be at most 34 (34 * 1920 = 65280).
  HostGeometry g;
  g.width_pt = g.width_px = current == 0 ? 1920u * n : 1920u;
  g.height_pt = g.height_px = 1080;
  g.display_index = current;
  g.display_count = static_cast<std::uint8_t>(n + 1);
  g.display_sizes.push_back({0, 0, static_cast<std::uint16_t>(current == 0 ? 1920 * n : 1920), 1080});
  for (int i = 0; i < n; ++i) g.display_sizes.push_back({static_cast<std::uint16_t>(1920 * i), 0, 1920, 1080});
  return g;
}

TEST(SplitPlan, GeometriesGiveTheStepsOfSplitView) {
  const auto two = side_by_side(2);
  // The records of a first plan stand for the windows already on screen, which later plans are
  // compared with.
  const std::vector<SplitRecord> shown_two = split_plan(two, true, false, {}).records;
  ASSERT_EQ(shown_two.size(), 2u);
  // Takes the geometry by value, so each case alters its own copy and `two` stays intact.
  auto with = [](HostGeometry g, auto change) {
    change(g);
    return g;
  };
  struct Case {
    const char* what;
    HostGeometry geometry;
    bool requested, waiting;
    std::vector<SplitRecord> shown;
    Kind kind;
    std::optional<std::string> line;
  };
  // The two booleans are whether split view is requested and whether a request for the union is
  // already outstanding. The same single-display geometry therefore gives AskUnion first, Wait
  // while the answer is due, and Leave once split windows exist. Incomplete or zero-sized geometry
  // gives Wait with a line to log, so no window is built from it.
  const Case cases[] = {
      {"not asked for", two, false, false, {}, Kind::Leave, std::nullopt},
      {"a single display", with(two, [](auto& g) { g.display_count = 1; }), true, false, {}, Kind::Leave, std::nullopt},
      {"one display shown: ask for all", side_by_side(2, 1), true, false, {}, Kind::AskUnion, std::nullopt},
      {"asked already", side_by_side(2, 1), true, true, {}, Kind::Wait, std::nullopt},
      {"one display shown while split windows exist", side_by_side(2, 1), true, false, shown_two, Kind::Leave,
       std::nullopt},
      {"two entries only", with(two, [](auto& g) { g.display_sizes.resize(2); }), true, true, {}, Kind::Wait,
       "split: waiting for complete union display geometry"},
      {"fewer entries than the count", with(two, [](auto& g) { g.display_count = 4; }), true, true, {}, Kind::Wait,
       "split: waiting for complete union display geometry"},
      {"no union size", with(two, [](auto& g) { g.width_pt = 0; }), true, true, {}, Kind::Wait,
       "split: waiting for complete union display geometry"},
      {"a zero-sized display", with(two, [](auto& g) { g.display_sizes[2][3] = 0; }), true, true, {}, Kind::Wait,
       "split: host announced a zero-sized display"},
      {"first union", two, true, true, {}, Kind::Rebuild, std::nullopt},
      {"the same union again", two, true, false, shown_two, Kind::Same, std::nullopt},
      {"a display moved", with(two, [](auto& g) { g.display_sizes[2][1] = 200; }), true, false, shown_two, Kind::Rebuild,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const SplitPlan plan = split_plan(c.geometry, c.requested, c.waiting, c.shown);
    EXPECT_EQ(plan.kind, c.kind) << c.what;
    EXPECT_EQ(plan.line, c.line) << c.what;
    // Only Rebuild and Same carry records; a caller must not read the empty list of the other
    // kinds as a union without displays.
    if (c.kind != Kind::Rebuild && c.kind != Kind::Same) {
      EXPECT_TRUE(plan.records.empty()) << c.what;
    }
  }
}

TEST(SplitPlan, RecordsAreSharesOfTheUnion) {
  HostGeometry g;
  g.width_pt = 3000;
  g.height_pt = 1000;
  g.display_count = 3;
  // Entry 0 is the union itself and gets no record. The second display's share is its rectangle
  // over 3000 x 1000: 2000 / 3000, 250 / 1000, 1000 / 3000 and 500 / 1000.
  g.display_sizes = {{0, 0, 3000, 1000}, {0, 0, 2000, 1000}, {2000, 250, 1000, 500}};
  const auto plan = split_plan(g, true, false, {});
  ASSERT_EQ(plan.kind, Kind::Rebuild);
  ASSERT_EQ(plan.records.size(), 2u);
  const std::array<float, 4> first{0.0f, 0.0f, 2.0f / 3.0f, 1.0f}, second{2.0f / 3.0f, 0.25f, 1.0f / 3.0f, 0.5f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(plan.records[0].share[i], first[i]) << i;
    EXPECT_FLOAT_EQ(plan.records[1].share[i], second[i]) << i;
  }
  EXPECT_EQ(plan.records[1].display, (std::array<std::uint16_t, 4>{2000, 250, 1000, 500}));
  // The crop shows the same part: width and height scale, the origin offsets.
  const ShareCrop c = share_crop(plan.records[1]);
  EXPECT_FLOAT_EQ(c.scale_x, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(c.offset_y, 0.25f);
}

TEST(SplitPlan, AHostWithManyDisplaysGetsEightWindows) {
  // The host picks the count (up to 254): each window is a GPU set-up, so no more than 8.
  const auto g = side_by_side(12);
  const auto plan = split_plan(g, true, false, {});
  ASSERT_EQ(plan.kind, Kind::Rebuild);
  // The cap keeps the first 8 of the 12 displays and reports the other 4 as dropped. The
  // comparison with shown windows has to use the capped list too, or 12 against 8 would rebuild
  // each time the geometry arrives.
  EXPECT_EQ(plan.records.size(), kMaxSplitWindows);
  EXPECT_EQ(plan.dropped, 4u);
  EXPECT_EQ(plan.line, "split: showing the first 8 of 12 displays");
  // The same union again is the same eight windows, not a rebuild.
  EXPECT_EQ(split_plan(g, true, false, plan.records).kind, Kind::Same);
}

// A 16-bit position within one window is scaled by the share's size and moved by its origin. For x
// 32768 in a share starting at 0.25 and 0.5 wide, 16383.75 + 16384 = 32767.75, which rounds to
// 32768. The far corner of the right half still lands exactly on 65535.
TEST(SplitView, PositionsMapOntoTheUnion) {
  struct Case {
    std::pair<std::uint16_t, std::uint16_t> at;
    std::array<float, 4> share;
    std::pair<std::uint16_t, std::uint16_t> want;
  };
  const Case cases[] = {
      {{0, 0}, {0.5f, 0.0f, 0.5f, 1.0f}, {32768, 0}},
      {{65535, 65535}, {0.5f, 0.0f, 0.5f, 1.0f}, {65535, 65535}},
      {{65535, 32768}, {0.0f, 0.0f, 0.5f, 1.0f}, {32768, 32768}},
      {{32768, 65535}, {0.25f, 0.5f, 0.5f, 0.5f}, {32768, 65535}},
      {{100, 100}, {0.0f, 0.0f, 1.0f, 1.0f}, {100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_union(c.at, c.share), c.want) << c.at.first << "," << c.at.second;
}

// A candidate is the window size divided by its share, the size the whole union needs for this
// window to be sharp: 1920 / 0.5 = 3840, and 540.4 / 0.5 = 1080.8 rounds to 1081. A zero, negative
// or NaN side empties both dimensions, while an infinite or huge one is clamped to 32 bits and the
// other side kept.
TEST(SplitView, ViewportCandidatesAndTheLargestWins) {
  struct Case {
    double w, h, sw, sh;
    ViewportSize want;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1920, 1080, 0.5, 1.0, {3840, 1080}},
      {959.5, 540.4, 0.5, 0.5, {1919, 1081}},
      {-10, 500, 1, 1, {0, 0}},
      {0, 500, 1, 1, {0, 0}},
      {std::nan(""), 500, 1, 1, {0, 0}},
      {inf, 100, 1, 1, {4294967295u, 100}},
      {1e12, 100, 1, 1, {4294967295u, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(viewport_candidate(c.w, c.h, c.sw, c.sh), c.want) << c.w << "x" << c.h;

  // A split window of 1920 x 1080 showing half the union's width beats the smaller main window.
  EXPECT_EQ(largest_viewport({{1600, 900}, {3840, 1080}}), (ViewportSize{3840, 1080}));
  // Both areas are 2,000,000, so the earlier entry is kept; the caller's order decides ties.
  EXPECT_EQ(largest_viewport({{2000, 1000}, {1000, 2000}}), (ViewportSize{2000, 1000})) << "main first on a tie";
  // A candidate without area is no candidate, so a list holding only such entries gives the same
  // empty result as an empty list.
  EXPECT_EQ(largest_viewport({{0, 0}}), std::nullopt);
  EXPECT_EQ(largest_viewport({}), std::nullopt);
  // The area of the largest size is 2^64 - 2^33 + 1, which fits an unsigned 64-bit product but not
  // a signed one.
  EXPECT_EQ(largest_viewport({{4294967295u, 4294967295u}, {1, 1}}), (ViewportSize{4294967295u, 4294967295u}));
}

TEST(SplitView, TheViewportGoesOnceItStoodStill) {
  using namespace std::chrono_literals;
  // An hour past the clock's epoch, so no time used here equals a default time_point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ViewportRequest r;
  r.note({1280, 668}, t0);
  EXPECT_EQ(r.due(t0 + 150ms), std::nullopt);
  // Noted again by every frame: the wait is not restarted.
  r.note({1280, 668}, t0 + 190ms);
  EXPECT_EQ(r.due(t0 + 199ms), std::nullopt);
  // The wait of 200 ms is inclusive and counts from the first note of this size, not from the
  // repeat at 190 ms. Returning the size also marks it as sent, so due() changes state and its
  // result must be used.
  EXPECT_EQ(r.due(t0 + 200ms), (std::pair<std::uint16_t, std::uint16_t>{1280, 668}));
  EXPECT_EQ(r.due(t0 + 400ms), std::nullopt) << "sent once";
  // The size already sent is not sent again; a change is, clamped to the wire's 16 bits.
  r.note({1280, 668}, t0 + 1s);
  EXPECT_FALSE(r.pending());
  r.note({70000, 500}, t0 + 2s);
  // One unit more restarts the wait, although both widths clamp to 65535 on the wire. At 250 ms
  // only 150 ms have passed since this note.
  r.note({70001, 500}, t0 + 2s + 100ms);
  EXPECT_EQ(r.due(t0 + 2s + 250ms), std::nullopt) << "a new size waits again";
  EXPECT_EQ(r.due(t0 + 2s + 300ms), (std::pair<std::uint16_t, std::uint16_t>{65535, 500}));
  ASSERT_TRUE(r.sent());
  // The sent size is remembered unclamped. If 65535 were kept instead, noting 70001 again would
  // look like a change and be sent again.
  EXPECT_EQ(*r.sent(), (ViewportSize{70001, 500}));
  // Going back to the sent size drops what was pending.
  r.note({800, 600}, t0 + 3s);
  r.note({70001, 500}, t0 + 3s + 10ms);
  EXPECT_EQ(r.due(t0 + 4s), std::nullopt);
}

TEST(SplitView, BarAndSidePanelSizes) {
  struct Panel {
    double logical_w;
    std::uint8_t panel;
    double want;
  };
  // Panel 0 takes 252 in a wide window, 160 of 400, and nothing at 200. Panel 2 takes half the
  // width up to 252, and panels 1 and 4 reserve no space.
  const Panel panels[] = {{1000, 0, 252}, {400, 0, 160}, {200, 0, 0},  {400, 2, 200},
                          {300, 2, 150},  {1000, 2, 252}, {1000, 1, 0}, {1000, 4, 0}};
  for (const auto& p : panels) EXPECT_DOUBLE_EQ(side_panel_logical(p.logical_w, p.panel), p.want) << p.logical_w;
  EXPECT_EQ(side_panel_px(1.5, 600, 0), 240u);  // 400 logical: 160 x 1.5
  EXPECT_EQ(side_panel_px(1.0, 1, 0), 0u);
  // A NaN scale gives no panel, so it never reaches the conversion to an integer.
  EXPECT_EQ(side_panel_px(std::nan(""), 1000, 0), 0u);

  EXPECT_EQ(bar_px(1.0, true, false, 720), 52u);
  EXPECT_EQ(bar_px(1.0, false, false, 720), 22u);
  // The second flag adds 34 logical units to the 52 of the open bar, and the scale doubles the
  // sum: 86 * 2 = 172.
  EXPECT_EQ(bar_px(2.0, true, true, 720), 172u);
  // The 86 pixels wanted are cut to 39, leaving one row for the video.
  EXPECT_EQ(bar_px(1.0, true, true, 40), 39u) << "at most the window height - 1";
  // A zero or infinite scale gives no bar at all.
  EXPECT_EQ(bar_px(0.0, true, false, 720), 0u);
  EXPECT_EQ(bar_px(-std::numeric_limits<double>::infinity(), true, false, 720), 0u);
}

TEST(SplitView, ChromeSizeActions) {
  struct Case {
    const char* what;
    ChromeSizeInput in;
    bool fit;
    double factor;
    std::optional<std::pair<double, double>> want;
  };
  ChromeSizeInput small;  // a 400 x 300 video below a 22-pixel bar
  small.inner_px_w = 400;
  // The inner height includes the collapsed bar: 300 of video + 22.
  small.inner_px_h = 322;
  small.expanded = false;
  ChromeSizeInput monitor = small;
  monitor.monitor = std::pair{1920.0, 1080.0};
  monitor.picture = std::pair{1280.0, 720.0};
  // Without a picture the fit assumes 1280 x 720, the size `monitor` carries, so both cases expect
  // the same window.
  ChromeSizeInput no_picture = monitor;
  no_picture.picture.reset();
  ChromeSizeInput file_box = small;
  file_box.inner_px_w = 652;  // 400 of video beside the 252-pixel File box
  file_box.panel = 0;
  // The fitted window is 918 high, 85 % of 1080. Less the 22-pixel bar that leaves 896 for the
  // video, and the width follows from the picture's aspect, about 1592.9.
  const double fitted_w = 1280 * (896.0 / 720.0);
  // Factors act on the video alone, and the bar and File box are added back afterwards. At 0.5 the
  // video would be 200 x 150; each side is raised to its own minimum, 320 and 180, so the 4:3
  // shape is not kept there.
  const Case cases[] = {
      {"smaller by 0.8 stops at 320 x 180", small, false, 0.8, std::pair{320.0, 240.0 + 22}},
      {"smaller twice more", small, false, 0.5, std::pair{320.0, 180.0 + 22}},
      {"larger by 1.25", small, false, 1.25, std::pair{500.0, 375.0 + 22}},
      {"fit to a 1920 x 1080 monitor", monitor, true, 1, std::pair{fitted_w, 918.0}},
      {"fit without a picture takes 1280 x 720", no_picture, true, 1, std::pair{fitted_w, 918.0}},
      {"fit without a monitor", small, true, 1, std::nullopt},
      {"the File box keeps its width", file_box, false, 1, std::pair{652.0, 322.0}},
  };
  for (const auto& c : cases) {
    const auto got = chrome_window_size(c.in, c.fit, c.factor);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    // The case without a monitor expects no size, so there is nothing to dereference.
    if (!got) continue;
    EXPECT_NEAR(got->first, c.want->first, 1e-6) << c.what;
    EXPECT_NEAR(got->second, c.want->second, 1e-6) << c.what;
  }
}

}  // namespace
