// The tools toolbar of the overlay and the session icons it and the title bar draw.
#include <imgui.h>

#include "client/window/bar.hpp"

namespace qz_client::linux {
namespace {

namespace tools = linux_session_tools;

constexpr ImU32 kSelected = IM_COL32(219, 222, 227, 255);
constexpr ImU32 kHovered = IM_COL32(235, 237, 240, 255);
constexpr ImU32 kIconOn = IM_COL32(135, 138, 143, 255);
constexpr ImU32 kIconOff = IM_COL32(185, 188, 192, 255);
constexpr ImU32 kHolder = IM_COL32(247, 247, 247, 242);

struct Entry {
  tools::ToolbarEntry entry;
  int icon;
  const char* title;
};
constexpr Entry kEntries[4] = {
    {tools::ToolbarEntry::files, 30, "파일 전송"},
    {tools::ToolbarEntry::file_box, 13, "파일 공유"},
    {tools::ToolbarEntry::whiteboard, 14, "화이트보드"},
    {tools::ToolbarEntry::end_menu, 31, "원격 제어 종료 메뉴"},
};

}  // namespace

bool OverlayPass::session_icon(int number, float cx, float cy, float side, std::uint32_t colour) {
  const auto uv = fonts_.icon(static_cast<std::size_t>(number));
  if (!uv || !list_) return false;
  const float h = side / 2;
  list_->AddImage(ImGui::GetIO().Fonts->TexID, {cx - h, cy - h}, {cx + h, cy + h}, {(*uv)[0], (*uv)[1]},
                  {(*uv)[2], (*uv)[3]}, colour);
  return true;
}

std::optional<tools::ToolbarEntry> OverlayPass::tools_toolbar(const std::array<tools::ToolbarButton, 4>& buttons,
                                                              float x, float y) {
  if (!list_) list_ = ImGui::GetBackgroundDrawList();
  list_->AddRectFilled({x - 4, y - 4}, {x + kToolbarWidth + 4, y + kToolbarHeight + 4}, kHolder, 18);
  toolbar_rect_ = {x - 4, y - 4, kToolbarWidth + 8, kToolbarHeight + 8};
  std::optional<tools::ToolbarEntry> clicked;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const float bx = x + static_cast<float>(i) * 29.0f;
    const auto& b = buttons[i];
    const bool hovered = ImGui::IsMouseHoveringRect({bx, y}, {bx + 29, y + kToolbarHeight}, false);
    if (b.selected) {
      list_->AddRectFilled({bx, y}, {bx + 29, y + kToolbarHeight}, kSelected, 14);
    } else if (hovered && b.enabled) {
      list_->AddRectFilled({bx, y}, {bx + 29, y + kToolbarHeight}, kHovered, 14);
    }
    const ImU32 tint = b.enabled ? kIconOn : kIconOff;
    if (!session_icon(kEntries[i].icon, bx + 14.5f, y + 14, 16, tint)) {
      draw_icon(list_, kEntries[i].icon, bx + 14.5f, y + 14, 12.8f, tint);
    }
    if (hovered) {
      fonts_.want(kEntries[i].title);
      ImGui::SetTooltip("%s", kEntries[i].title);
    }
    if (hovered && b.enabled && ImGui::IsMouseClicked(0)) clicked = kEntries[i].entry;
  }
  return clicked;
}

}  // namespace qz_client::linux
