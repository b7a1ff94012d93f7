/*
 * These tests drive the cascading viewer menu through key presses and check the panels, labels and
 * positions it yields. A Cascade holds the open path and one selection per panel, while MenuInput
 * supplies what is enabled, checked or listed. The panels are worked out afresh from both on each
 * request, so a test can change the input between two calls. Leaving the menu returns an
 * activation or a plain close and empties the path.
 */
#include "client/overlay/menu.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qz_client::viewer_menu_ui;

// What a viewer without session tools offers: local rows only, the few the Part always enables.
MenuInput local_only() {
  MenuInput in;
  // Codes 0, 1 and 6 are off; the key tests count on these rows being stepped over.
  in.is_enabled = [](const MenuAction& a) { return a.code != 0 && a.code != 6 && a.code != 1; };
  in.is_checked = [](const MenuAction& a) { return a.code == 3; };
  return in;
}

// Reads the selection of the deepest open panel, the one the keys act on. An empty string means
// that no row is selected there.
std::string selected_label(const Cascade& c, const MenuInput& in) {
  const auto panels = c.panels(session_tree(), in);
  const auto& sel = c.selection.at(panels.size() - 1);
  return sel ? panels.back().at(*sel).label : "";
}

TEST(MenuKeys, ArrowsAndEnterReachConnectionInfo) {
  const MenuInput in = local_only();
  Cascade c;
  // A fresh cascade has no selection, so the first Down lands on the first row instead of moving
  // past it.
  EXPECT_FALSE(key(c, session_tree(), in, Key::Down).close);
  EXPECT_EQ(selected_label(c, in), "작업");
  // Right opens the submenu of the selected row. The path then holds that row's index, here 0.
  key(c, session_tree(), in, Key::Right);
  EXPECT_EQ(c.path, (std::vector<std::size_t>{0}));
  EXPECT_EQ(selected_label(c, in), "잠금") << "the first enabled row of the child";
  key(c, session_tree(), in, Key::Down);
  EXPECT_EQ(selected_label(c, in), "재부팅");
  key(c, session_tree(), in, Key::Down);
  EXPECT_EQ(selected_label(c, in), "클립보드") << "the disabled force-quit row is skipped";
  key(c, session_tree(), in, Key::Down);
  EXPECT_EQ(selected_label(c, in), "연결 정보") << "sending keys needs remote control";
  // Enter on a row without children returns its action, asks for the menu to close and resets the
  // path.
  const auto out = key(c, session_tree(), in, Key::Enter);
  ASSERT_TRUE(out.activation.action);
  EXPECT_EQ(*out.activation.action, (MenuAction{7, 0, 0}));
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(c.path.empty());
}

TEST(MenuKeys, WrapAroundLeftAndEscape) {
  const MenuInput in = local_only();
  Cascade c;
  key(c, session_tree(), in, Key::Up);
  EXPECT_EQ(selected_label(c, in), "파일 & 기타") << "Up from nothing takes the last row";
  key(c, session_tree(), in, Key::Down);
  EXPECT_EQ(selected_label(c, in), "작업") << "Down on the last wraps to the first";
  key(c, session_tree(), in, Key::Left);
  EXPECT_TRUE(c.path.empty()) << "Left at the root does nothing";
  // On a row with children Enter opens the submenu, just as Right does.
  key(c, session_tree(), in, Key::Enter);
  ASSERT_EQ(c.path.size(), 1u);
  key(c, session_tree(), in, Key::Left);
  EXPECT_TRUE(c.path.empty());
  key(c, session_tree(), in, Key::Right);
  // Escape closes the whole menu even from inside a submenu, whereas Left goes back one level.
  EXPECT_TRUE(key(c, session_tree(), in, Key::Escape).close);
  EXPECT_TRUE(c.path.empty());
}

TEST(MenuKeys, ResolutionRowsChooseAModeOfTheirList) {
  MenuInput in = local_only();
  in.modes_allowed = true;
  // A row with a pair can be chosen, and the pair comes back unchanged in the activation. The
  // first row has a label but no pair, so it is a heading; the third is a separator.
  in.mode_rows = {{std::nullopt, "디스플레이 1", false, false},
                  {std::pair{std::uint64_t{5}, std::size_t{0}}, "최적 해상도 (1920 × 1080)", true, false},
                  {std::nullopt, "", false, true},
                  {std::pair{std::uint64_t{5}, std::size_t{1}}, "1280 × 720", false, false}};
  Cascade c;
  key(c, session_tree(), in, Key::Down);
  key(c, session_tree(), in, Key::Down);
  EXPECT_EQ(selected_label(c, in), "보기");
  key(c, session_tree(), in, Key::Right);
  // Moves by label, so the position of the resolution row in the menu does not matter.
  while (selected_label(c, in) != "원격 화면 해상도") {
    ASSERT_LT(c.selection.at(1).value_or(0), session_tree()[1].children.size());
    key(c, session_tree(), in, Key::Down);
  }
  key(c, session_tree(), in, Key::Right);
  const auto panels = c.panels(session_tree(), in);
  // The root, the view menu and the resolution list are open, so the list is panel 2.
  ASSERT_EQ(panels.size(), 3u);
  EXPECT_FALSE(panels[2][0].enabled) << "a monitor heading is not a choice";
  EXPECT_EQ(selected_label(c, in), "최적 해상도 (1920 × 1080)");
  key(c, session_tree(), in, Key::Down);
  EXPECT_EQ(selected_label(c, in), "1280 × 720") << "the separator is skipped";
  const auto out = key(c, session_tree(), in, Key::Enter);
  EXPECT_EQ(out.activation.mode, (std::pair{std::uint64_t{5}, std::size_t{1}}));
  // A mode row yields a mode and no action, so a caller has to look at both.
  EXPECT_FALSE(out.activation.action);
  EXPECT_TRUE(out.close);

  // With a heading (a failure text) the rows still follow it; without rows the wait text shows.
  in.mode_header = "no RandR";
  EXPECT_EQ(modes_panel(in).at(0).label, "no RandR");
  EXPECT_EQ(modes_panel(in).size(), 5u);
}

TEST(MenuPanels, MonitorAndModes) {
  MenuInput in = local_only();
  const auto& view = session_tree()[1].children;
  // The monitor row is enabled only while there are display choices, so the rows are built again
  // after the input changes.
  auto rows = rows_panel(view, in, false);
  const auto monitor = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.label == "모니터"; });
  ASSERT_NE(monitor, rows.end());
  EXPECT_FALSE(monitor->enabled) << "no display choices";
  in.display_choices = {{"전체 (모든 디스플레이)", true, 0}, {"1920x1080", false, 1}};
  rows = rows_panel(view, in, false);
  const auto again = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.label == "모니터"; });
  EXPECT_TRUE(again->enabled);
  const Panel monitors = monitor_panel(in);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].checked);
  EXPECT_EQ(monitors[1].display, 1);
  // No rows and no heading gives the waiting text; a heading takes its place and cannot be chosen.
  EXPECT_EQ(modes_panel(in).at(0).label, "지원 해상도 확인 중…");
  in.mode_header = "호스트가 지원 해상도를 반환하지 않았습니다.";
  EXPECT_EQ(modes_panel(in).at(0).label, *in.mode_header);
  EXPECT_FALSE(modes_panel(in).at(0).enabled);

  // The colour-format submenu shows its information lines after a separator.
  in.info_lines = {"현재 형식 확인 중…"};
  const auto colour = rows_panel(view[3].children, in, true);
  // Three format rows, a separator and one information line.
  ASSERT_EQ(colour.size(), 5u);
  EXPECT_TRUE(colour[3].separator);
  EXPECT_TRUE(colour[4].info);
  EXPECT_TRUE(colour[0].radio);
  EXPECT_EQ(panel_height(colour), 3 * 24 + 9 + 34 + 12);
}

TEST(MenuPlacement, RightLeftStackedNone) {
  // The right edge is at 8 + 784 = 792 and the bottom edge at 8 + 584 = 592.
  const Rect bounds{8, 8, 784, 584};
  const Rect root{100, 60, 180, 300};
  struct Case {
    const char* name;
    Rect parent;
    std::vector<Rect> placed;
    float width, height;
    std::optional<Rect> expected;
  };
  // A gap of 1 separates the panels: 100 + 180 + 1 = 281 on the right, 560 - 200 - 1 = 359 on the
  // left, 8 + 200 + 1 = 209 below. The top starts 5 above the row, 80 - 5 = 75. In the last case
  // stacking would start at 593, past the bottom edge, so there is no position.
  const Case cases[] = {
      {"right of its parent", root, {root}, 200, 100, Rect{281, 75, 200, 100}},
      {"left when the right is out of bounds", Rect{560, 60, 180, 300}, {Rect{560, 60, 180, 300}}, 200, 100,
       Rect{359, 75, 200, 100}},
      {"stacked below when neither side fits", Rect{8, 8, 784, 200}, {Rect{8, 8, 784, 200}}, 300, 100,
       Rect{8, 209, 300, 100}},
      {"no room at all", Rect{8, 8, 784, 584}, {Rect{8, 8, 784, 584}}, 300, 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(place_child(c.parent, c.parent.y + 20, c.width, c.height, bounds, c.placed), c.expected) << c.name;
  // The text width grows by 58, so 300 gives 358, but the result is at least 156 in a wide view. A
  // view of 200 limits it to 180, and one of 100 still gives 120.
  EXPECT_EQ(panel_width(10, 1280), 156);
  EXPECT_EQ(panel_width(300, 1280), 358);
  EXPECT_EQ(panel_width(300, 200), 180);
  EXPECT_EQ(panel_width(300, 100), 120);
}

TEST(MenuLabels, ActualFormat) {
  EXPECT_EQ(actual_format_label(1, 1), "현재 형식: HEVC · 4:2:2 10-bit");
  EXPECT_EQ(actual_format_label(0, 0), "현재 형식: H.264 · 4:2:0 8-bit");
  // Codec and colour format are looked up separately, so each has its own unknown text.
  EXPECT_EQ(actual_format_label(7, 9), "현재 형식: 알 수 없는 코덱 · 알 수 없는 색상 형식");
}

}  // namespace
