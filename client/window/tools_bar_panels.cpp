// The tools' panels the overlay hosts besides the toolbar: the whiteboard panel's rows for the
// current tool, the File box panel (its cards, drop zone with the file picker, progress and status
// line), the participants popup, the key-combination window and the end menu.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "client/tools/tools.hpp"
#include "client/window/bar.hpp"
#include "client/window/split.hpp"
#include "client/window/tools_palette.hpp"

namespace qz_client::linux {
namespace {

namespace tools = linux_session_tools;
using F = client_overlay::OverlayFonts;
using namespace tools_palette;

constexpr ImU32 kChoice = IM_COL32(239, 239, 242, 255);
constexpr ImU32 kChoiceHover = IM_COL32(227, 228, 232, 255);
constexpr ImU32 kChoiceLine = IM_COL32(221, 225, 233, 255);
constexpr ImU32 kChoiceText = IM_COL32(46, 52, 64, 255);
constexpr ImU32 kChoiceTextOff = IM_COL32(170, 175, 184, 255);

// board_rows puts these four to a row on two fixed rows, so there is room for eight entries; a
// ninth would land on the fifth one's place.
constexpr std::array<float, 7> kWidths = {2, 3, 6, 12, 18, 20, 24};
// Five buttons of 44 fill the panel's 220 points of content exactly; a sixth would run past its
// right edge.
constexpr std::array<float, 5> kTextSizes = {16, 20, 24, 32, 48};
// Paired by index with kOpacityLabels, so both arrays change together. Three buttons of 68 at
// steps of 76 also end at 220.
constexpr std::array<float, 3> kOpacities = {0.35f, 0.6f, 1.0f};
constexpr std::array<const char*, 3> kOpacityLabels = {"35%", "60%", "100%"};

// The false turns off the toolkit's clipping against the current window, so this says nothing
// about what has scrolled out of sight; callers in scrolled content check the mouse against their
// own limits.
bool hovering(float x, float y, float w, float h) { return ImGui::IsMouseHoveringRect({x, y}, {x + w, y + h}, false); }
// True in the one frame in which the button goes down, so things act on press, not on release.
// Nothing consumes the click: two overlapping areas tested in one frame both see it.
bool clicked(float x, float y, float w, float h) { return hovering(x, y, w, h) && ImGui::IsMouseClicked(0); }

// The cursor tool falls to the default and shows the pen's width, matching the panel's title for
// it, which names the pen's defaults. The text tools would land there too, but board_rows does not
// ask for them.
float current_width(const tools::Board& b) {
  switch (b.tool) {
    case tools::BoardTool::highlighter: return b.highlighter_width;
    case tools::BoardTool::rectangle:
    case tools::BoardTool::ellipse: return b.shape_width;
    case tools::BoardTool::eraser: return b.eraser_size;
    default: return b.pen_width;
  }
}

std::string whole(float v) { return fmt::format("{}", static_cast<int>(std::lround(v))); }

}  // namespace

// Draws on list_, which the caller has to set first. The clip_top_ test keeps a button that has
// scrolled under the whiteboard's header from taking clicks there; board_panel puts clip_top_ back
// to 0 for the other panels. A disabled button is never "over", so it neither highlights nor
// returns true.
bool OverlayPass::choice_button(float x, float y, float w, float h, std::string_view label, bool enabled) {
  const bool over = enabled && hovering(x, y, w, h) && ImGui::GetIO().MousePos.y >= clip_top_;
  list_->AddRectFilled({x + 1, y + 1}, {x + w - 1, y + h - 1}, over ? kChoiceHover : kChoice, 6);
  list_->AddRect({x + 1, y + 1}, {x + w - 1, y + h - 1}, kChoiceLine, 6, 0, 1);
  fonts_.want(label);
  const float tw = text_width(F::k11, label);
  // The text's line height is taken as 1.4 times its 11 points: in a button 30 high the text
  // starts (30 - 15.4) / 2 = 7.3 below the top.
  text(F::k11, x + (w - tw) / 2, y + (h - 11 * 1.4f) / 2, enabled ? kChoiceText : kChoiceTextOff, label);
  return over && ImGui::IsMouseClicked(0);
}

// The rows below the tool's title, from y0 + 180: what the current tool can set.
void OverlayPass::board_rows(tools::Tools& t, float x0, float y0) {
  // Offsets below count from y0, the top of the scrolled content, and have to end above the
  // separator board_panel draws at 480. The tallest case is a shape tool, whose opacity buttons
  // run from 438 to 468.
  const auto& board = t.board();
  const auto label = [&](float y, std::string_view s, F::Size f = F::k12, ImU32 colour = kMuted) {
    fonts_.want(s);
    text(f, x0, y0 + y, colour, s);
  };
  const bool texts = board.tool == tools::BoardTool::text || board.tool == tools::BoardTool::bubble;
  const bool shapes = board.tool == tools::BoardTool::rectangle || board.tool == tools::BoardTool::ellipse;
  // Both branches set this, since the colour row follows rows of different height: 318 under the
  // text tools, 264 under the others.
  float colour_row = 0;
  if (texts) {
    label(180, "내용 · 입력 후 화면 클릭");
    text_field(t, x0, y0 + 212, 220, 30);
    label(248, "글자 크기");
    for (std::size_t i = 0; i < kTextSizes.size(); ++i) {
      const std::string s = tools::choice_label(whole(kTextSizes[i]), tools::same_size(board.text_size, kTextSizes[i]));
      if (choice_button(x0 + 44.0f * static_cast<float>(i), y0 + 276, 44, 30, s, true)) t.choose_text_size(kTextSizes[i]);
    }
    colour_row = 318;
  } else {
    label(180, "굵기");
    // Read once before the loop, so after a click the marked label moves on the next frame, not
    // halfway through this row.
    const float width = current_width(board);
    for (std::size_t i = 0; i < kWidths.size(); ++i) {
      // Buttons of 52 with gaps of 4: entry 5 (width 20) goes to column 1 of the second row, at x0
      // + 56, y0 + 234.
      const float bx = x0 + 56.0f * static_cast<float>(i % 4), by = y0 + (i < 4 ? 204.0f : 234.0f);
      const std::string s = tools::choice_label(whole(kWidths[i]), tools::same_size(width, kWidths[i]));
      if (choice_button(bx, by, 52, 26, s, true)) t.choose_width(kWidths[i]);
    }
    colour_row = 264;
  }
  label(colour_row, "색상");
  for (std::size_t i = 0; i < tools::kPalette.size(); ++i) {
    const float cx = x0 + 12 + 56.0f * static_cast<float>(i), cy = y0 + colour_row + 32 + 4;
    const auto& c = tools::kPalette[i];
    // board.colour is an index into the palette. The accent disc of 15 lies under a white one of
    // 12 and the swatch of 10, which leaves a ring 3 wide around the chosen colour; drawing them
    // in another order would cover it.
    if (board.colour == i) list_->AddCircleFilled({cx, cy}, 15, kAccent);
    list_->AddCircleFilled({cx, cy}, 12, kWhite);
    // Components are fractions from 0 to 1 and the cast cuts them off, so 0.5 becomes 127.
    list_->AddCircleFilled({cx, cy}, 10, IM_COL32(int(c[0] * 255), int(c[1] * 255), int(c[2] * 255), 255));
    // Unlike choice_button, clicked knows nothing of clip_top_, so the header test is made here by
    // hand.
    if (ImGui::GetIO().MousePos.y >= clip_top_ && clicked(cx - 15, cy - 15, 30, 30)) t.choose_colour(i);
  }
  if (shapes) {
    label(342, "도형 스타일");
    // Just the fill choice can be refused; the outline button stays enabled, so there is a way
    // back from a fill whatever the rules say.
    const bool fill_allowed = tools::board_panel_rules(t).fill;
    if (choice_button(x0, y0 + 374, 104, 30, tools::choice_label("윤곽선", !board.fill), true)) t.choose_fill(false);
    if (choice_button(x0 + 116, y0 + 374, 104, 30, tools::choice_label("채우기", board.fill), fill_allowed)) {
      t.choose_fill(true);
    }
  }
  if (!texts) {
    // For shapes the row moves down past the style buttons, which end at 404; otherwise it takes
    // their place at 342.
    const float row = shapes ? 410.0f : 342.0f;
    label(row, "불투명도");
    for (std::size_t i = 0; i < kOpacities.size(); ++i) {
      const std::string s = tools::choice_label(kOpacityLabels[i], tools::same_opacity(board.opacity, kOpacities[i]));
      if (choice_button(x0 + 76.0f * static_cast<float>(i), y0 + row + 28, 68, 30, s, true)) t.choose_opacity(kOpacities[i]);
    }
  }
  // The cursor is no shape, so its opacity buttons end at 400 and the hints fit under them.
  if (board.tool == tools::BoardTool::cursor) {
    label(410, "색상과 굵기를 설정하세요.", F::k11);
    label(426, "펜을 선택하면 그리기 시작합니다.", F::k11);
  }
}

// The text entry of the text and bubble tools: a borderless toolkit window over the field, so
// the toolkit's own editing (cursor, selection, input method) serves it.
void OverlayPass::text_field(tools::Tools& t, float x, float y, float w, float h) {
  // The entry is a toolkit window of its own, which the clip rectangle on the background list does
  // not cut. So the whole field goes as soon as its top edge passes the header: it sits at 212, so
  // from a scroll of just over 212 on.
  if (y < clip_top_) return;  // scrolled under the header
  list_->AddRectFilled({x, y}, {x + w, y + h}, kWhite, 6);
  list_->AddRect({x, y}, {x + w, y + h}, kChoiceLine, 6, 0, 1);
  ImGui::SetNextWindowPos({x + 6, y + 3});
  ImGui::SetNextWindowSize({w - 12, h - 6});
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground;
  // One style variable and two colours are pushed here and popped after End. Begin may return
  // false, yet End and the pops still have to run, so they stay outside the if.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  if (ImGui::Begin("##board-text", nullptr, flags)) {
    // Up to 1024 characters of up to four bytes each; the board checks the entry when placing it.
    std::array<char, 4097> buffer{};
    std::string& entry = t.text_entry();
    // At most 4096 bytes are copied into the zeroed buffer of 4097, so a terminator always
    // remains.
    std::memcpy(buffer.data(), entry.data(), std::min(entry.size(), buffer.size() - 1));
    ImGui::SetNextItemWidth(w - 12);
    fonts_.want("텍스트를 입력하세요");
    // Returns true on frames in which the user changed the text, so the entry is written back then
    // and otherwise left as it is.
    if (ImGui::InputTextWithHint("##board-text-entry", "텍스트를 입력하세요", buffer.data(), buffer.size())) {
      entry.assign(buffer.data());
      fonts_.want(entry);
    }
    // IsItemActive speaks of the last item submitted, so this has to follow the input directly.
    // tools_panels clears the flag before each pass, so a field that is not drawn claims no
    // keyboard.
    t.tools_want_keyboard = ImGui::IsItemActive();
  }
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
}

// ---- the File box panel ------------------------------------------------------------------------------

void OverlayPass::box_panel(tools::Tools& t, float left, float top, float width, float height) {
  list_ = ImGui::GetBackgroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  list_->AddRectFilled({left, top}, {left + width, size.y}, kWhite);
  // Set ahead of the close button's early return, because tools_panels copies it into the panel's
  // rectangle afterwards, also on the frame that closes the panel.
  sidebar_rect_ = {left, top, width, std::max(0.0f, size.y - top)};
  fonts_.want("파일 공유");
  text(F::k17, left + 16, top + 20, kText, "파일 공유");
  const float cx = left + width - 40, cy = top + 20;
  if (!session_icon(23, cx + 12, cy + 12, 20, IM_COL32(66, 71, 84, 255))) {
    draw_icon(list_, 24, cx + 12, cy + 12, 14, IM_COL32(66, 71, 84, 255));
  }
  list_->AddLine({left, top + 66}, {left + width, top + 66}, IM_COL32(230, 232, 237, 255));
  // Returning here keeps the cards and the drop zone from seeing the click that closed the panel.
  if (clicked(cx, cy, 24, 24)) {
    t.set_panel(tools::Panel::file_box, false);
    return;
  }

  const float x0 = left + 16, w = std::max(width - 32, 0.0f);
  // The view draws a copy, so a list that changes meanwhile does not disturb this frame.
  const std::vector<qz_stream::session_tools::SharedFile> files = t.shared_files();
  const bool lists = t.capabilities().file_box_list;
  // Splits the height between the list and the zone; a list height of 0 skips the cards and the
  // zone moves up.
  const auto layout = tools::box_layout(height, lists, files.size());
  float y = top + 66 + 16;
  if (layout.list > 0) {
    // Cards below the visible part are left out; the list scrolls with the wheel over it.
    const float scroll = box_scroll_ = std::clamp(
        box_scroll_ - (hovering(x0, y, w, layout.list) ? ImGui::GetIO().MouseWheel * 30 : 0.0f), 0.0f,
        std::max(0.0f, tools::kBoxCardStep * static_cast<float>(files.size()) - 8 - layout.list));
    // This clips drawing alone; box_card gets the same top and bottom so that it can limit the
    // mouse too.
    list_->PushClipRect({x0, y}, {x0 + w, y + layout.list}, true);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const float cy0 = y + tools::kBoxCardStep * static_cast<float>(i) - scroll;
      // Skips cards wholly outside the list. An offer's menu is drawn by its card, so it is absent
      // as well while the card is out of view.
      if (cy0 + tools::kBoxCard < y || cy0 > y + layout.list) continue;
      box_card(t, files[i], x0, cy0, w, y, y + layout.list);
    }
    list_->PopClipRect();
    y += layout.list + 16;
  }
  box_zone(t, x0, y, w, layout.zone);
  y += layout.zone + 8;
  // The progress pointer is tested before it is read. The two counters are loaded one after the
  // other, so the pair may straddle an update.
  if (t.transfer_running() && t.transfer_progress()) {
    const auto& p = *t.transfer_progress();
    const std::string s = fmt::format("{} / {}", tools::size_text(p.done.load()), tools::size_text(p.total.load()));
    text(F::k12, x0, y, kText, s);
    if (choice_button(x0, y + 20, 104, 30, "전송 취소", true)) t.cancel_transfer();
    y += 58;
  }
  // A notice wins over the standing text; without one, the line tells whether the host's file box
  // is available yet.
  const std::string status = !t.notice().empty()                  ? t.notice()
                             : t.capabilities().file_box ? std::string("공유 준비 완료")
                                                                  : std::string("연결 확인 중");
  fonts_.want(status);
  text(F::k11, x0, y, kMuted, status);
}

void OverlayPass::box_zone(tools::Tools& t, float x, float y, float w, float h) {
  if (h <= 0 || w <= 0) return;
  list_->AddRectFilled({x, y}, {x + w, y + h}, IM_COL32(246, 247, 254, 255), 12);
  // The dashed border: the rounded outline as a path, then dashes of 5 with gaps of 4 along it.
  list_->PathRect({x + 0.5f, y + 0.5f}, {x + w - 0.5f, y + h - 0.5f}, 12);
  // Copied out before PathClear, which has to follow: leftover points would become part of the
  // next shape the list builds on its path.
  std::vector<ImVec2> path(list_->_Path.Data, list_->_Path.Data + list_->_Path.Size);
  list_->PathClear();
  // The outline comes as an open run of points; repeating the first one gives the loop its closing
  // edge.
  if (!path.empty()) path.push_back(path.front());
  const ImU32 dash = IM_COL32(112, 140, 252, 255);
  float along = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const ImVec2 a = path[i - 1], b = path[i];
    const float len = std::hypot(b.x - a.x, b.y - a.y);
    // phase is the place in the cycle of 9, and along carries it from one segment to the next so
    // dashes run on around the corners. With along at 7 and a segment of 10: a gap of 2, a dash of
    // 5, then 3 of the next gap, and the following segment starts with its last 1.
    for (float s = 0; s < len;) {
      const float phase = std::fmod(along + s, 9.0f);
      const float step = std::min(len - s, phase < 5 ? 5 - phase : 9 - phase);
      if (phase < 5) {
        // A segment of length 0 never enters the loop, so this does not divide by zero.
        const float f0 = s / len, f1 = (s + step) / len;
        list_->AddLine({a.x + (b.x - a.x) * f0, a.y + (b.y - a.y) * f0}, {a.x + (b.x - a.x) * f1, a.y + (b.y - a.y) * f1},
                       dash, 1);
      }
      // The minimum advance guarantees an end when rounding leaves a step of nearly nothing.
      s += std::max(step, 0.01f);
    }
    along += len;
  }
  const ImVec2 c{x + w / 2, y + h / 2};
  const ImU32 blue = IM_COL32(46, 79, 214, 255);
  const auto centred = [&](F::Size f, float top, std::string_view s, ImU32 colour, float cx) {
    fonts_.want(s);
    text(f, cx - text_width(f, s) / 2, top, colour, s);
  };
  centred(F::k13, c.y - 50, "여기에 파일 드래그앤드롭", blue, c.x);
  centred(F::k13, c.y - 17, "또는", blue, c.x);
  list_->AddRectFilled({c.x - 50, c.y + 20}, {c.x + 50, c.y + 50}, IM_COL32(231, 232, 237, 255), 6);
  centred(F::k13, c.y + 35 - 13 * 0.7f, "파일 선택", IM_COL32(30, 33, 39, 255), c.x);
  // The rectangle matches the button drawn above. The click is ignored while a picker is open or a
  // transfer runs, so there is one of either at a time.
  if (clicked(c.x - 50, c.y + 20, 100, 30) && t.capabilities().file_box && !t.picker_open && !t.transfer_running() &&
      t.identity()) {
    t.pick_file();
  }
}

// Draws one card and handles its button: a click on the host's file asks where to save it, a click
// on an own offer opens its menu. clip_top and clip_bottom bound the visible list, since a card
// may stick out of it at either end.
void OverlayPass::box_card(tools::Tools& t, const qz_stream::session_tools::SharedFile& entry, float x, float y,
                           float w, float clip_top, float clip_bottom) {
  list_->AddRectFilled({x, y}, {x + w, y + tools::kBoxCard}, kWhite, 8);
  list_->AddRect({x, y}, {x + w, y + tools::kBoxCard}, IM_COL32(224, 227, 235, 255), 8, 0, 1);
  list_->AddRectFilled({x + 10, y + 12}, {x + 48, y + 50}, IM_COL32(246, 247, 251, 255), 7);
  const int icon = tools::box_icon(entry.file.name);
  if (!session_icon(icon, x + 29, y + 31, 24, IM_COL32(180, 184, 191, 255))) {
    list_->AddRect({x + 21, y + 21}, {x + 37, y + 41}, IM_COL32(180, 184, 191, 255), 2);
  }
  // The name starts at 56 and may be w - 100 wide, so it ends 4 points short of the button at w -
  // 40.
  const std::string name = tools::middle_shortened(tools::display_field(entry.file.name), [&](std::string_view s) {
    fonts_.want(s);
    return text_width(F::k11, s) <= w - 100;
  });
  text(F::k11, x + 56, y + 10, IM_COL32(46, 48, 56, 255), name);
  const bool own = entry.sender == qz_stream::session_tools::FileSender::viewer;
  const char* subtitle = own ? "내 공유" : "원격 공유";
  fonts_.want(subtitle);
  text(F::k10, x + 56, y + 35, IM_COL32(110, 115, 125, 255), subtitle);
  const std::string size = tools::size_text(entry.file.size);
  text(F::k10, x + w - 8 - text_width(F::k10, size), y + tools::kBoxCard - 27, IM_COL32(87, 92, 104, 255), size);
  const float bx = x + w - 40, by = y + 6;
  const ImU32 tint = IM_COL32(61, 66, 79, 255);
  if (!session_icon(own ? 22 : 12, bx + 14, by + 13.5f, 16, tint)) {
    list_->AddCircleFilled({bx + 14, by + 13.5f}, 3, tint);
  }
  // Both tests are needed: the part of the button that is clipped away must not react.
  const bool over = hovering(bx, by, 28, 27) && ImGui::IsMouseHoveringRect({x, clip_top}, {x + w, clip_bottom}, false);
  if (over) {
    const char* tip = own ? "공유 목록에서 제거" : "파일 저장";
    fonts_.want(tip);
    ImGui::SetTooltip("%s", tip);
  }
  // Gates saving and removing, but not opening the menu, which shows its remove row greyed
  // instead.
  const bool free = !t.transfer_running() && !t.picker_open;
  if (over && ImGui::IsMouseClicked(0)) {
    if (!own && free && t.identity()) {
      t.pick_save(entry);
    } else if (own) {
      // Remembers the path, not the index, because the list is fetched anew each frame and its
      // order may differ. The position is that of the click and does not follow later scrolling.
      box_menu_ = entry.file.path;
      box_menu_at_ = {bx, by + 27};
    }
  }
  if (own && box_menu_ && *box_menu_ == entry.file.path) {
    // The own offer's menu: "열기" never, "공유 목록에서 제거" while nothing else runs.
    const float mx = std::min(box_menu_at_.x, ImGui::GetIO().DisplaySize.x - 170), my = box_menu_at_.y;
    // The foreground list puts the menu over all cards and outside the clip rectangle pushed for
    // them.
    ImDrawList* top = ImGui::GetForegroundDrawList();
    top->AddRectFilled({mx, my}, {mx + 160, my + 60}, kWhite, 6);
    top->AddRect({mx, my}, {mx + 160, my + 60}, kChoiceLine, 6);
    fonts_.want("열기");
    fonts_.want("공유 목록에서 제거");
    // text draws on list_, so the lists trade places for these two rows and are swapped back
    // before the next card is drawn.
    std::swap(list_, top);
    text(F::k12, mx + 10, my + 7, kChoiceTextOff, "열기");
    text(F::k12, mx + 10, my + 37, free ? kText : kChoiceTextOff, "공유 목록에서 제거");
    std::swap(list_, top);
    panel_rects_.push_back({mx, my, 160, 60});
    // Without the test of over, the click that opened the menu would close it in the same frame.
    // Any other click closes it, and one on the lower row removes the offer first if nothing else
    // runs.
    if (ImGui::IsMouseClicked(0) && !over) {
      if (free && clicked(mx, my + 30, 160, 30)) t.remove_offer(entry.file.path);
      box_menu_.reset();
    }
  }
}

// ---- participants, key combinations, the end menu ----------------------------------------------------

void OverlayPass::participants_popup(tools::Tools& t, float top) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  // The pivot {1, 0} places the popup by its top right corner, so it grows to the left as its
  // content widens.
  ImGui::SetNextWindowPos({size.x - 12, top + 4}, ImGuiCond_Always, {1, 0});
  ImGui::SetNextWindowSizeConstraints({330, 0}, {410, size.y});
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;
  for (const char* s : {"참가자", "닫기", "Refresh", "No participants reported"}) fonts_.want(s);
  if (ImGui::Begin("linux-tools-panel", nullptr, flags)) {
    ImGui::TextUnformatted("참가자");
    ImGui::SameLine(ImGui::GetWindowWidth() - 60);
    // Only noted here and acted on at the end, so the popup is drawn whole and its rectangle
    // recorded on this frame too.
    const bool close = ImGui::Button("닫기");
    ImGui::Separator();
    if (ImGui::Button("Refresh")) t.refresh_participants();
    if (t.participants().empty()) {
      ImGui::TextUnformatted("No participants reported");
    } else {
      const float rows = ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(t.participants().size());
      // The list grows with its rows up to 220 points and scrolls beyond that. EndChild is due
      // whatever BeginChild returns, hence its place outside the if.
      if (ImGui::BeginChild("##participants", {0, std::min(rows + 8, 220.0f)})) {
        for (const auto& p : t.participants()) {
          const std::string line = tools::display_field(p.name) + " — " + tools::display_field(p.role);
          fonts_.want(line);
          ImGui::TextUnformatted(line.c_str());
        }
      }
      ImGui::EndChild();
    }
    // Has to come after EndChild and before End: inside the child these calls would report the
    // child's area.
    const ImVec2 at = ImGui::GetWindowPos(), extent = ImGui::GetWindowSize();
    panel_rects_.push_back({at.x, at.y, extent.x, extent.y});
    t.panel_rect = tools::Rect{at.x, at.y, extent.x, extent.y};
    if (close) t.set_panel(tools::Panel::participants, false);
  }
  ImGui::End();
}

void OverlayPass::shortcuts_window(tools::Tools& t, bool session_ready) {
  bool open = true;
  const char* hint = "현재 원격 컴퓨터로 보낼 키 조합을 선택하세요.";
  fonts_.want("키 조합 보내기");
  fonts_.want(hint);
  // What follows ### alone is the window's identity, so the title can change without the toolkit
  // taking it for another window. Its close box clears open.
  if (ImGui::Begin("키 조합 보내기###linux-session-shortcuts", &open, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextUnformatted(hint);
    // No key combination goes out while another remote action or a change of video format is
    // pending.
    const bool usable = session_ready && !t.pending_remote_action() && !t.video_format().state.pending;
    ImGui::BeginDisabled(!usable);
    for (const auto& s : tools::shortcuts()) {
      // Button comes first in the condition so that each one is drawn even when unusable; a choice
      // closes the window from the next frame on.
      if (ImGui::Button(s.label) && usable) {
        t.choose_shortcut(s.keys);
        open = false;
      }
    }
    ImGui::EndDisabled();
    const ImVec2 at = ImGui::GetWindowPos(), extent = ImGui::GetWindowSize();
    panel_rects_.push_back({at.x, at.y, extent.x, extent.y});
  }
  ImGui::End();
  t.shortcuts_open = open;
}

// Hangs from its top right corner. Its 64 points are two rows of 28 with a margin of 4 above and
// below, and the drawing and the click tests both rely on these numbers.
void OverlayPass::end_menu(tools::Tools& t, float right, float top, bool remote_input) {
  list_ = ImGui::GetForegroundDrawList();
  const float w = 230, h = 64, x = right - w, y = top;
  list_->AddRectFilled({x, y}, {x + w, y + h}, kWhite, 8);
  list_->AddRect({x, y}, {x + w, y + h}, kChoiceLine, 8);
  const bool lock_allowed = !t.pending_remote_action() && !t.video_format().state.pending &&
                            t.remote_action_available(tools::action_code::lock_and_end);
  const char* rows[2] = {"세션 종료", "세션 종료 및 원격 컴퓨터 잠금"};
  for (int i = 0; i < 2; ++i) {
    const float ry = y + 4 + 28.0f * static_cast<float>(i);
    // Ending the session is always offered; locking as well depends on lock_allowed, which the
    // click below tests again.
    const bool enabled = i == 0 || lock_allowed;
    if (enabled && hovering(x + 4, ry, w - 8, 28)) list_->AddRectFilled({x + 4, ry}, {x + w - 4, ry + 28}, kChoiceHover, 6);
    fonts_.want(rows[i]);
    text(F::k12, x + 14, ry + 6, enabled ? kText : kChoiceTextOff, rows[i]);
  }
  t.end_menu_rect = tools::Rect{x, y, w, h};
  panel_rects_.push_back({x, y, w, h});
  // ImGui 1.86 reads a key by the slot the backend fills, and the SDL backend fills slots by
  // scancode: the named key has to go through its index.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) t.end_menu_open = false;
  if (!ImGui::IsMouseClicked(0)) return;
  if (clicked(x + 4, y + 4, w - 8, 28)) {
    // Just raises a flag; the session is not ended in the middle of drawing.
    t.end_session_requested = true;
  } else if (lock_allowed && clicked(x + 4, y + 32, w - 8, 28)) {
    t.perform(tools::action_code::lock_and_end, remote_input);
  }
  // Any click closes the menu, on a row or beside it; the toolbar's own button toggles it.
  if (!t.toolbar_rect || !t.toolbar_rect->contains(ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y)) {
    t.end_menu_open = false;
  }
}

// Runs after tools_toolbar, whose rectangle it reads. The rectangles in t are cleared first and
// refilled by what is drawn, so a closed panel leaves none behind.
void OverlayPass::tools_panels(tools::Tools& t, float top, bool remote_input, bool session_ready) {
  const float width = ImGui::GetIO().DisplaySize.x, height = std::max(0.0f, ImGui::GetIO().DisplaySize.y - top);
  t.panel_rect.reset();
  t.end_menu_rect.reset();
  t.toolbar_rect.reset();
  t.tools_want_keyboard = false;  // the board's text field claims it again while it is active
  // A width of 0 means there is no toolbar; the rectangle then stays empty, and the end menu,
  // which is placed by it, is not drawn.
  if (toolbar_rect_.w > 0) t.toolbar_rect = tools::Rect{toolbar_rect_.x, toolbar_rect_.y, toolbar_rect_.w, toolbar_rect_.h};
  switch (t.panel) {
    case tools::Panel::whiteboard:
      board_panel(t, top);
      // Copied after the call, because board_panel works out sidebar_rect_ for this frame.
      t.panel_rect = tools::Rect{sidebar_rect_.x, sidebar_rect_.y, sidebar_rect_.w, sidebar_rect_.h};
      break;
    case tools::Panel::file_box: {
      const float w = static_cast<float>(side_panel_logical(width, 0));
      box_panel(t, width - w, top, w, height);
      t.panel_rect = tools::Rect{sidebar_rect_.x, sidebar_rect_.y, sidebar_rect_.w, sidebar_rect_.h};
      break;
    }
    case tools::Panel::participants: participants_popup(t, top); break;
    default: break;
  }
  // Forgets an offer's open menu when another panel shows, so that it does not reappear when the
  // file box is opened again.
  if (t.panel != tools::Panel::file_box) box_menu_.reset();
  if (t.end_menu_open && t.toolbar_rect) {
    end_menu(t, t.toolbar_rect->x + t.toolbar_rect->w, t.toolbar_rect->y + t.toolbar_rect->h + 4, remote_input);
  }
  if (t.shortcuts_open) shortcuts_window(t, session_ready);
}

}  // namespace qz_client::linux
