// The tools toolbar drawn headless (the toolkit's frames without a GPU): the session icons sit in
// the glyph atlas as their masks, a press on a button gives its entry only while it is enabled,
// and the pointer over the toolbar is the overlay's.
#include <imgui.h>

#include <gtest/gtest.h>

#include <cmath>

#include "client/tools/icons.hpp"
#include "client/window/bar.hpp"

namespace {

namespace tools = qz_client::linux::linux_session_tools;
using qz_client::client_overlay::OverlayFonts;

struct Gui {
  ImGuiContext* ctx = ImGui::CreateContext();
  OverlayFonts fonts{qz_client::linux::overlay_fixed_texts()};
  Gui() {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = {1280, 720};
    ImGui::GetIO().DeltaTime = 1.0f / 60;
  }
  ~Gui() { ImGui::DestroyContext(ctx); }
  bool build() { return fonts.build(*ImGui::GetIO().Fonts, 1.0f); }
};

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
    EXPECT_EQ(std::lround(((*uv)[2] - (*uv)[0]) * atlas.TexWidth), tools::kIconSide);
    const auto& mask = tools::icon_mask(i);
    int differing = 0;
    for (int y = 0; y < tools::kIconSide; ++y) {
      for (int x = 0; x < tools::kIconSide; ++x) {
        differing += atlas.TexPixelsAlpha8[std::size_t(y0 + y) * atlas.TexWidth + x0 + x] !=
                     mask.alpha[std::size_t(y) * tools::kIconSide + x];
      }
    }
    EXPECT_EQ(differing, 0) << tools::icon_name(i);
  }
  EXPECT_FALSE(gui.fonts.icon(tools::kIconCount));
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

}  // namespace
