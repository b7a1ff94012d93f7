// The tools toolbar drawn headless (the toolkit's frames without a GPU): the session icons sit in
// the glyph atlas as their masks, a press on a button gives its entry only while it is enabled,
// and the pointer over the toolbar is the overlay's.
#include <imgui.h>

#include <gtest/gtest.h>

#include <cmath>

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

TEST(ToolsToolbar, APressGivesTheEnabledButtonsEntry) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  qz_client::linux::OverlayPass pass(gui.fonts);
  const float x = 1000, y = 60;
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
    EXPECT_FALSE(pass.tools_toolbar(c.buttons, x, y)) << c.name << ": nothing without a press";
    ImGui::Render();
    io.MouseDown[0] = true;
    ImGui::NewFrame();
    EXPECT_EQ(pass.tools_toolbar(c.buttons, x, y), c.clicked) << c.name;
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

}  // namespace
