// The tools toolbar of the overlay and the session icons it and the title bar draw.
#include <imgui.h>

#include <algorithm>

#include "client/overlay/chrome.hpp"
#include "client/tools/tools.hpp"
#include "client/window/bar.hpp"
#include "client/window/split.hpp"
#include "client/window/tools_palette.hpp"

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

float toolbar_x(float width, bool expanded_bar) {
  const auto m = linux_window_chrome::metrics(expanded_bar);
  // The window buttons' row: three of them from 8 points in from the right edge.
  return width - 8 - static_cast<float>(m.side) - 2 * static_cast<float>(m.pitch) - 12 - OverlayPass::kToolbarWidth;
}

std::optional<tools::ToolbarEntry> OverlayPass::tools_toolbar(const std::array<tools::ToolbarButton, 4>& buttons,
                                                              const std::array<std::string, 4>& tooltips,
                                                              const std::optional<std::string>& check_line, float x,
                                                              float y) {
  list_ = ImGui::GetBackgroundDrawList();  // the toolkit readies it for the frame on this call
  list_->AddRectFilled({x, y}, {x + kToolbarWidth, y + kToolbarHeight}, kHolder, 17);
  toolbar_rect_ = {x, y, kToolbarWidth, kToolbarHeight};
  std::optional<tools::ToolbarEntry> clicked;
  const float top = y + kToolbarMargin, bh = kToolbarHeight - 2 * kToolbarMargin;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const float bx = x + kToolbarMargin + static_cast<float>(i) * 29.0f;
    const auto& b = buttons[i];
    const bool hovered = ImGui::IsMouseHoveringRect({bx, top}, {bx + 29, top + bh}, false);
    if (b.selected) {
      list_->AddRectFilled({bx, top}, {bx + 29, top + bh}, kSelected, 14);
    } else if (hovered && b.enabled) {
      list_->AddRectFilled({bx, top}, {bx + 29, top + bh}, kHovered, 14);
    }
    const ImU32 tint = b.enabled ? kIconOn : kIconOff;
    if (!session_icon(kEntries[i].icon, bx + 14.5f, top + 14, 16, tint)) {
      draw_icon(list_, kEntries[i].icon, bx + 14.5f, top + 14, 12.8f, tint);
    }
    if (hovered) {
      fonts_.want(tooltips[i]);
      ImGui::SetTooltip("%s", tooltips[i].c_str());
    }
    if (hovered && b.enabled && ImGui::IsMouseClicked(0)) clicked = kEntries[i].entry;
  }
  // While the host's tools are being checked (or the check gave up) the bar says so left of the
  // toolbar, where its own controls leave room; the buttons' tooltips say it in any case.
  if (check_line) {
    using F = client_overlay::OverlayFonts;
    fonts_.want(*check_line);
    const float w = text_width(F::k10, *check_line), lh = F::kPoints[F::k10] * 1.4f;
    const float tx = x - 8 - w, ty = y + (kToolbarHeight - lh) / 2;
    if (tx - 8 >= controls_right_ + 8) {
      list_->AddRectFilled({tx - 8, ty - 3}, {x - 4, ty + lh + 3}, kHolder, 8);
      text(F::k10, tx, ty, kIconOn, *check_line);
    }
  }
  return clicked;
}

namespace {

using namespace tools_palette;
constexpr ImU32 kStrip = IM_COL32(242, 245, 250, 255);
constexpr ImU32 kSwitchOff = IM_COL32(192, 195, 202, 255);
constexpr const char* kToolLabels[8] = {"커서", "펜", "형광펜", "지우개", "사각형", "원", "텍스트", "말풍선"};

bool pressed(float x, float y, float w, float h) {
  return ImGui::IsMouseHoveringRect({x, y}, {x + w, y + h}, false) && ImGui::IsMouseClicked(0);
}

}  // namespace

void OverlayPass::board_panel(tools::Tools& t, float top) {
  list_ = ImGui::GetBackgroundDrawList();  // the toolkit readies it for the frame on this call
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  // As wide as the room the picture leaves it: in a narrow window the panel narrows too (its
  // content is cut at the window's edge) rather than lie over the picture that stays clickable.
  const float width = static_cast<float>(side_panel_logical(size.x, 2));
  const float left = size.x - width;
  sidebar_rect_ = {left, top, width, std::max(0.0f, size.y - top)};
  list_->AddRectFilled({left, top}, {size.x, size.y}, kWhite);
  using F = client_overlay::OverlayFonts;
  const auto label = [&](float x, float y, std::string_view s, ImU32 colour, F::Size f = F::k12) {
    fonts_.want(s);
    text(f, x, y, colour, s);
  };
  const auto finish_and_close = [&] {
    if (t.board_active() && t.board().tool != tools::BoardTool::cursor) t.finish_gesture();
    t.set_panel(tools::Panel::whiteboard, false);
  };
  // Header.
  label(left + 16, top + 20, "화이트보드", kText, F::k17);
  const float cx = size.x - 40, cy = top + 20;
  if (!session_icon(23, cx + 12, cy + 12, 20, IM_COL32(66, 71, 84, 255))) {
    draw_icon(list_, 24, cx + 12, cy + 12, 14, IM_COL32(66, 71, 84, 255));
  }
  list_->AddLine({left, top + 66}, {size.x, top + 66}, IM_COL32(230, 232, 237, 255));
  // Content, 16 points in on each side, scrolled with the wheel where the panel is taller than
  // the room under the header; what scrolled under the header neither shows nor takes clicks.
  const float room = std::max(0.0f, size.y - (top + 66));
  if (ImGui::IsMouseHoveringRect({left, top + 66}, {size.x, size.y}, false)) {
    board_scroll_ -= ImGui::GetIO().MouseWheel * 40;
  }
  board_scroll_ = std::clamp(board_scroll_, 0.0f, std::max(0.0f, kBoardPanelHeight - room));
  const float x0 = left + 16, y0 = top + 66 - board_scroll_;
  list_->PushClipRect({left, top + 66}, {size.x, size.y}, true);
  clip_top_ = top + 66;
  const auto rules = tools::board_panel_rules(t);
  const auto in_view = [&] { return ImGui::GetIO().MousePos.y >= clip_top_; };
  const auto& board = t.board();
  list_->AddRectFilled({x0, y0 + 18}, {x0 + 220, y0 + 62}, kStrip, 9);
  for (int i = 0; i < 8; ++i) {
    const float bx = x0 + 2 + 27.0f * static_cast<float>(i), by = y0 + 24;
    const bool chosen = static_cast<int>(board.tool) == i;
    if (chosen) list_->AddRectFilled({bx, by}, {bx + 25, by + 32}, kAccent, 6);
    if (!session_icon(i, bx + 12.5f, by + 16, 16, chosen ? kWhite : kText)) {
      label(bx + 2, by + 8, kToolLabels[i], chosen ? kWhite : kText, F::k10);
    }
    if (ImGui::IsMouseHoveringRect({bx, by}, {bx + 25, by + 32}, false)) {
      fonts_.want(kToolLabels[i]);
      ImGui::SetTooltip("%s", kToolLabels[i]);
    }
    if (rules.tools[std::size_t(i)] && in_view() && pressed(bx, by, 25, 32)) t.choose_tool(static_cast<tools::BoardTool>(i));
  }
  label(x0, y0 + 90, "드로잉 보기", kText, F::k13);
  const float sx = x0 + 176, sy = y0 + 85;
  list_->AddRectFilled({sx, sy}, {sx + 44, sy + 28}, board.visible ? kAccent : kSwitchOff, 14);
  list_->AddCircleFilled({board.visible ? sx + 44 - 14 : sx + 14, sy + 14}, 11, kWhite);
  if (in_view() && pressed(sx, sy, 44, 28)) t.toggle_visible();
  list_->AddLine({x0, y0 + 126}, {x0 + 220, y0 + 126}, kSeparator);
  label(x0, y0 + 146, board.tool == tools::BoardTool::cursor ? "펜 기본 설정" : kToolLabels[int(board.tool)], kText,
        F::k13);
  board_rows(t, x0, y0);
  list_->AddLine({x0, y0 + 480}, {x0 + 220, y0 + 480}, kSeparator);
  if (choice_button(x0, y0 + 496, 104, 32, "실행 취소", rules.undo)) t.undo();
  if (choice_button(x0 + 116, y0 + 496, 104, 32, "모두 지우기", rules.clear)) t.clear_all();
  label(x0, y0 + 542, t.notice().empty() ? std::string_view("화면에서 도구를 사용하세요") : std::string_view(t.notice()),
        kMuted, F::k11);
  list_->PopClipRect();
  clip_top_ = 0;
  if (pressed(cx, cy, 24, 24)) finish_and_close();
}

}  // namespace qz_client::linux
