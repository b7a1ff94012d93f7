// A toolkit context without a GPU for the overlay's unit tests: frames are built and rendered
// into draw lists only, with the overlay's own font set and a 1280 x 720 display.
#pragma once

#include <imgui.h>

#include "client/window/bar.hpp"

namespace qz_client::linux::testing {

struct HeadlessGui {
  ImGuiContext* ctx = ImGui::CreateContext();
  client_overlay::OverlayFonts fonts{overlay_fixed_texts()};
  HeadlessGui() {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = {1280, 720};
    ImGui::GetIO().DeltaTime = 1.0f / 60;
  }
  ~HeadlessGui() { ImGui::DestroyContext(ctx); }
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;
  // False without a Korean-capable system font.
  bool build() { return fonts.build(*ImGui::GetIO().Fonts, 1.0f); }
};

}  // namespace qz_client::linux::testing
