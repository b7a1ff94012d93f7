// The tools toolbar drawn headless (the toolkit's frames without a GPU): the session icons sit in
// the glyph atlas as their masks, a press on a button gives its entry only while it is enabled,
// and the pointer over the toolbar is the overlay's.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "stream/session_tools/icons.hpp"
#include "client/tools/tests/host_snapshot.hpp"
#include "client/tools/tools.hpp"
#include "client/window/bar.hpp"
#include "client/window/tests/headless_gui.hpp"

namespace {

namespace tools = qz_client::linux::linux_session_tools;
namespace icons = qz_stream::session_icons;
using qz_client::client_overlay::OverlayFonts;

using Gui = qz_client::linux::testing::HeadlessGui;

TEST(ToolsToolbar, TheAtlasHoldsEachIconsMask) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ASSERT_NE(atlas.TexPixelsAlpha8, nullptr);
  for (std::size_t i : {std::size_t{1}, std::size_t{13}, std::size_t{14}, std::size_t{30}, std::size_t{31}}) {
    const auto uv = gui.fonts.icon(i);
    ASSERT_TRUE(uv) << i;
    const int x0 = static_cast<int>(std::lround((*uv)[0] * atlas.TexWidth));
    const int y0 = static_cast<int>(std::lround((*uv)[1] * atlas.TexHeight));
    EXPECT_EQ(std::lround(((*uv)[2] - (*uv)[0]) * atlas.TexWidth), icons::kIconSide);
    const auto& mask = icons::icon_mask(i);
    int differing = 0;
    for (int y = 0; y < icons::kIconSide; ++y) {
      for (int x = 0; x < icons::kIconSide; ++x) {
        differing += atlas.TexPixelsAlpha8[std::size_t(y0 + y) * atlas.TexWidth + x0 + x] !=
                     mask.alpha[std::size_t(y) * icons::kIconSide + x];
      }
    }
    EXPECT_EQ(differing, 0) << icons::icon_name(i);
  }
  EXPECT_FALSE(gui.fonts.icon(icons::kIconCount));
}

// In the bar, 12 points left of the minimise button of either bar.
TEST(ToolsToolbar, LiesLeftOfTheWindowButtons) {
  EXPECT_EQ(qz_client::linux::toolbar_x(1280, true), 1280 - 8 - 28 - 62 - 12 - 122);
  EXPECT_EQ(qz_client::linux::toolbar_x(1280, false), 1080);
}

TEST(ToolsToolbar, APressGivesTheEnabledButtonsEntry) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  const float x = 1000, y = 60;
  const std::array<std::string, 4> tips{"파일 전송", "파일 공유", "화이트보드", "원격 제어 종료 메뉴"};
  // The line about the host's tools check sits beside the buttons and takes no press from them.
  const std::optional<std::string> line = "호스트 도구 확인 중";
  struct Case {
    const char* name;
    std::array<tools::ToolbarButton, 4> buttons;
    float px;  // where the pointer presses, from the toolbar's left edge
    std::optional<tools::ToolbarEntry> clicked;
  };
  const std::array<tools::ToolbarButton, 4> all{{{true, false}, {true, false}, {true, true}, {true, false}}};
  const std::array<tools::ToolbarButton, 4> no_board{{{true, false}, {true, true}, {false, false}, {true, false}}};
  const Case cases[] = {
      {"files", all, 10, tools::ToolbarEntry::files},
      {"File box", all, 29 + 14, tools::ToolbarEntry::file_box},
      {"selected whiteboard", all, 58 + 14, tools::ToolbarEntry::whiteboard},
      {"end menu", all, 87 + 14, tools::ToolbarEntry::end_menu},
      {"disabled whiteboard", no_board, 58 + 14, std::nullopt},
      {"beside the toolbar", all, 4 * 29 + 20, std::nullopt},
  };
  for (const auto& c : cases) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = {x + c.px, y + 14};
    io.MouseDown[0] = false;
    ImGui::NewFrame();
    EXPECT_FALSE(pass.tools_toolbar(c.buttons, tips, line, x, y)) << c.name << ": nothing without a press";
    ImGui::Render();
    io.MouseDown[0] = true;
    ImGui::NewFrame();
    EXPECT_EQ(pass.tools_toolbar(c.buttons, tips, line, x, y), c.clicked) << c.name;
    EXPECT_EQ(pass.takes_pointer(x + c.px, y + 14), c.px < 4 * 29 + 4) << c.name;
    ImGui::Render();
  }
}

// Presses at offsets of the panel's content block (its left edge 16 points inside the sidebar,
// its top under the 66-point header) and at the header's close button.
TEST(ToolsToolbar, TheWhiteboardSidebarActsOnTheTools) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  const float top = 40, left = 1280 - qz_client::linux::OverlayPass::kSidebarWidth;
  const float x0 = left + 16, y0 = top + 66;
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    float x, y;
    tools::BoardTool tool;  // after the press
    bool visible;
    bool open;  // the panel is still open
  };
  const std::vector<std::string> board = {"whiteboard"};
  const Case cases[] = {
      {"pen", board, x0 + 2 + 27 + 12, y0 + 40, tools::BoardTool::pen, true, true},
      {"ellipse", board, x0 + 2 + 5 * 27 + 12, y0 + 40, tools::BoardTool::ellipse, true, true},
      {"text without the host's texts", board, x0 + 2 + 6 * 27 + 12, y0 + 40, tools::BoardTool::cursor, true, true},
      {"text with them", {"whiteboard", "whiteboard_v2"}, x0 + 2 + 6 * 27 + 12, y0 + 40,
       tools::BoardTool::text, true, true},
      {"visibility switch", board, x0 + 176 + 22, y0 + 99, tools::BoardTool::cursor, false, true},
      {"close", board, 1280 - 40 + 12, top + 32, tools::BoardTool::cursor, true, false},
      {"the empty rows do nothing", board, x0 + 100, y0 + 300, tools::BoardTool::cursor, true, true},
  };
  for (const auto& c : cases) {
    qz_base::ManualClock clock;
    tools::Tools t(clock, [](const std::string&) {});
    tools::testing::apply_host(t, c.caps);
    t.set_panel(tools::Panel::whiteboard, true);
    ASSERT_EQ(t.panel, tools::Panel::whiteboard) << c.name;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = {c.x, c.y};
    io.MouseDown[0] = false;
    ImGui::NewFrame();
    pass.board_panel(t, top);
    ImGui::Render();
    io.MouseDown[0] = true;
    ImGui::NewFrame();
    pass.board_panel(t, top);
    EXPECT_TRUE(pass.takes_pointer(c.x, c.y)) << c.name;
    ImGui::Render();
    EXPECT_EQ(t.board().tool, c.tool) << c.name;
    EXPECT_EQ(t.board().visible, c.visible) << c.name;
    EXPECT_EQ(t.panel == tools::Panel::whiteboard, c.open) << c.name;
  }
}

// One press at (x, y) over two frames of `draw`.
template <class Draw>
void press_at(float x, float y, Draw draw) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = {x, y};
  io.MouseDown[0] = false;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  io.MouseDown[0] = true;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  io.MouseDown[0] = false;
}

// The rows under the tool's title follow the current tool: widths (the pen's for the cursor),
// colours, shape style (fill only on a host with styles), opacity (lower for shapes), text sizes.
TEST(ToolsToolbar, TheWhiteboardRowsSetTheCurrentToolsValues) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  const float top = 40, x0 = 1280 - qz_client::linux::OverlayPass::kSidebarWidth + 16, y0 = top + 66;
  const std::vector<std::string> plain = {"whiteboard"}, styles = {"whiteboard", "whiteboard_style_v1"},
                                 texts = {"whiteboard", "whiteboard_v2"};
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    tools::BoardTool tool;
    float x, y;
    std::function<bool(const tools::Board&)> check;
  };
  const Case cases[] = {
      {"the cursor's width row is the pen's", plain, tools::BoardTool::cursor, x0 + 56 * 3 + 26, y0 + 204 + 13,
       [](const tools::Board& b) { return b.pen_width == 12; }},
      {"the highlighter's second width row", plain, tools::BoardTool::highlighter, x0 + 56 * 2 + 26, y0 + 234 + 13,
       [](const tools::Board& b) { return b.highlighter_width == 24 && b.pen_width == 3; }},
      {"the third colour", plain, tools::BoardTool::pen, x0 + 12 + 56 * 2, y0 + 264 + 36,
       [](const tools::Board& b) { return b.colour == 2; }},
      {"the pen's opacity at 342", plain, tools::BoardTool::pen, x0 + 76 + 34, y0 + 342 + 28 + 15,
       [](const tools::Board& b) { return std::fabs(b.opacity - 0.6f) < 0.001f; }},
      {"the ellipse's opacity moved down to 410", plain, tools::BoardTool::ellipse, x0 + 34, y0 + 410 + 28 + 15,
       [](const tools::Board& b) { return std::fabs(b.opacity - 0.35f) < 0.001f; }},
      {"fill without the host's styles", plain, tools::BoardTool::rectangle, x0 + 116 + 52, y0 + 374 + 15,
       [](const tools::Board& b) { return !b.fill; }},
      {"fill with them", styles, tools::BoardTool::rectangle, x0 + 116 + 52, y0 + 374 + 15,
       [](const tools::Board& b) { return b.fill; }},
      {"a text size", texts, tools::BoardTool::text, x0 + 44 * 3 + 22, y0 + 276 + 15,
       [](const tools::Board& b) { return b.text_size == 32; }},
  };
  for (const auto& c : cases) {
    qz_base::ManualClock clock;
    tools::Tools t(clock, [](const std::string&) {});
    tools::testing::apply_host(t, c.caps);
    t.set_panel(tools::Panel::whiteboard, true);
    t.choose_tool(c.tool);
    ASSERT_EQ(t.board().tool, c.tool) << c.name;
    press_at(c.x, c.y, [&] { pass.board_panel(t, top); });
    EXPECT_TRUE(c.check(t.board())) << c.name;
  }
}

// The File box panel's close button, and its "파일 선택", which starts a picker only for a bound
// session whose host has the File box, with no picker open and no transfer running.
TEST(ToolsToolbar, TheFileBoxPanelsButtons) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  const float top = 40, height = 800 - top, left = 1280 - 252;
  const float zone_top = top + 66 + 16, zone = tools::box_layout(height, false, 0).zone;
  const float pick_x = left + 16 + 110, pick_y = zone_top + zone / 2 + 35;
  struct Case {
    const char* name;
    bool picker_open;
    float x, y;
    bool open_after;
    bool picker_after;
  };
  const Case cases[] = {
      {"close", false, 1280 - 40 + 12, top + 32, false, false},
      {"pick without a bound session does nothing", false, pick_x, pick_y, true, false},
      {"pick while a picker is open does nothing", true, pick_x, pick_y, true, true},
      {"beside the button", false, pick_x + 60, pick_y, true, false},
  };
  for (const auto& c : cases) {
    qz_base::ManualClock clock;
    tools::Tools t(clock, [](const std::string&) {});
    tools::testing::apply_host(t, {"file_box"});
    t.set_panel(tools::Panel::file_box, true);
    t.picker_open = c.picker_open;
    press_at(c.x, c.y, [&] { pass.tools_panels(t, top, true, true); });
    EXPECT_EQ(t.panel == tools::Panel::file_box, c.open_after) << c.name;
    EXPECT_EQ(t.picker_open, c.picker_after) << c.name;
  }
}

// The key-combination window: its buttons choose only while the session is ready; a choice
// closes it, and without a bound session leaves no combination behind.
TEST(ToolsToolbar, TheShortcutsWindowChoosesOnlyWhileReady) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  for (const bool ready : {false, true}) {
    qz_base::ManualClock clock;
    tools::Tools t(clock, [](const std::string&) {});
    t.shortcuts_open = true;
    // Two frames to lay the window out, then a press on its first button.
    for (int i = 0; i < 2; ++i) {
      ImGui::NewFrame();
      pass.tools_panels(t, 40, true, ready);
      ImGui::Render();
    }
    ImGuiWindow* w = ImGui::FindWindowByName("키 조합 보내기###linux-session-shortcuts");
    ASSERT_NE(w, nullptr);
    // Presses down the window's left side below its title: the hint line, then the buttons.
    const float bx = w->Pos.x + 24;
    for (float by = w->Pos.y + w->TitleBarHeight() + 2; by < w->Pos.y + w->Size.y && t.shortcuts_open; by += 4) {
      press_at(bx, by, [&] { pass.tools_panels(t, 40, true, ready); });
    }
    EXPECT_EQ(t.shortcuts_open, !ready) << ready;
    EXPECT_FALSE(t.take_shortcut().has_value());
  }
}

// On a window too low for the whiteboard panel the wheel scrolls it: "모두 지우기" is reached
// below, and what scrolled under the header takes no clicks.
TEST(ToolsToolbar, ALowWhiteboardPanelScrolls) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {1280, 500};
  const float top = 40, x0 = 1280 - qz_client::linux::OverlayPass::kSidebarWidth + 16;
  qz_base::ManualClock clock;
  tools::Tools t(clock, [](const std::string&) {});
  tools::testing::apply_host(t, {"whiteboard"});
  t.set_panel(tools::Panel::whiteboard, true);
  t.choose_tool(tools::BoardTool::pen);
  t.board_point({0.2f, 0.2f}, tools::BoardPhase::press);
  t.board_point({0.4f, 0.3f}, tools::BoardPhase::move);
  t.board_point({0.4f, 0.3f}, tools::BoardPhase::release);
  ASSERT_EQ(t.board().strokes.size(), 1u);
  const auto wheel = [&](float amount) {
    io.MousePos = {x0 + 100, 300};
    io.MouseWheel = amount;
    ImGui::NewFrame();
    pass.board_panel(t, top);
    ImGui::Render();
  };
  // Scrolled by 60: the tool strip (24 to 56 into the content) lies under the header, and its
  // cursor button there takes no click.
  wheel(-1.5f);
  press_at(x0 + 2 + 12, top + 66 - 60 + 40, [&] { pass.board_panel(t, top); });
  EXPECT_EQ(t.board().tool, tools::BoardTool::pen) << "a hidden tool button took a click";
  // Scrolled to the end: 602 of content in the 394 under the header.
  wheel(-20);
  const float y0 = top + 66 - (602 - (500 - top - 66));
  press_at(x0 + 116 + 52, y0 + 496 + 16, [&] { pass.board_panel(t, top); });
  EXPECT_TRUE(t.board().strokes.empty()) << "the scrolled clear button";
  io.DisplaySize = {1280, 720};
}

}  // namespace
