/*
 * Draws the viewer's window chrome as immediate-mode ImGui shapes and turns pointer presses and
 * queued keys into ChromeAction values. build() lays out one frame: it points list_ at the
 * background draw list, then draws the waiting card, the top bar, the status strip, the session
 * menu, the message window and the notices. bar() must run before menu(), because it records where
 * the menu button sits and may flip menu_open. menu() derives the open panels from the cascade
 * state and hands them one by one to menu_rows(), which redirects list_ until menu() puts it back.
 * The panel and message rectangles left by a frame are what takes_pointer() tests afterwards.
 */
#include "client/window/bar.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "client/decode/support.hpp"

namespace qz_client::linux {

namespace {

using Fonts = client_overlay::OverlayFonts;
namespace menu_ui = viewer_menu_ui;

constexpr ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
// The chrome's shared colours, given as fractions.
ImU32 shared(double r, double g, double b, double a) {
  const auto c = linux_chrome_ui::shared_color(r, g, b, a);
  return IM_COL32(c.r, c.g, c.b, c.a);
}
// Both shared colours are computed once during static initialisation, so they do not follow a
// later change of the shared palette.
const ImU32 kPanel = shared(0.97, 0.97, 0.97, 0.95);  // (247, 247, 247, 242)
const ImU32 kIcon = shared(0.53, 0.54, 0.56, 1.0);    // (135, 138, 143)
const ImU32 kIconOff = rgba(185, 188, 192);
const ImU32 kHover = rgba(235, 237, 240);
const ImU32 kText = rgba(51, 56, 66);

// The right and bottom edges are excluded, so neighbours that touch never both react. The display
// button ends at gx + 73 where zoom-out begins, and a pointer exactly there belongs to zoom-out.
bool over(float x, float y, float w, float h) {
  const ImVec2 m = ImGui::GetIO().MousePos;
  return m.x >= x && m.x < x + w && m.y >= y && m.y < y + h;
}

// Strips ASCII white space at both ends and keeps what is inside: "  pc 1 " gives "pc 1". Blank
// input gives an empty string, which bar() relies on to choose its fallback name.
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// Walks the tree depth first, a parent's label before those of its children. The views point into
// the nodes' own strings, so the tree has to outlive `out`.
void collect(const std::vector<menu_ui::MenuNode>& nodes, std::vector<std::string_view>& out) {
  for (const auto& n : nodes) {
    out.emplace_back(n.label);
    collect(n.children, out);
  }
}

}  // namespace

// Several entries are runs of words, digits or symbols and not whole labels, so an entry need not
// equal a string that is drawn. Duplicates are not removed.
std::vector<std::string_view> overlay_fixed_texts() {
  std::vector<std::string_view> out{
      "Quenzel", "원격 컴퓨터", "연결됨", "연결 중", "세션 설정", "원격 디스플레이 전환", "원격 화면 축소",
      "원격 화면 1:1 크기", "원격 화면 확대", "전체 화면 전환", "상단 도구막대 접기", "상단 도구막대 펼치기",
      "창 닫기", "전체 화면 종료", "창 복원", "창 최대화", "창 최소화", "1:1", "확인", "닫기", "연결 정보",
      "화면 새로 고침", "제어 요청 대기열이 가득 찼습니다. 다시 시도하세요.", "지원 해상도 확인 중…",
      "현재 형식 확인 중…", "이 연결 또는 현재 호스트에서 사용할 수 없습니다.", "전체 (모든 디스플레이)",
      "디스플레이 0123456789", "모니터", "대상: 상태: 원격 화면: 입력: 클립보드: 원격 오디오:",
      "연결 실패 다시 연결 중 화면 대기 중 화면 정보 대기 중 모든 화면 대기 중 사용 안 함 사용 불가",
      "출력 실패: . 출력 장치를 확인한 뒤 다시 연결하세요. 출력 콜백 확인됨 (청취 여부 미확인) / 출력 콜백 대기 중",
      "— · × ⚠ ✓", "세션 도구를 이 빌드에서 사용할 수 없습니다.",
  };
  collect(menu_ui::session_tree(), out);
  return out;
}

// Strokes an icon by hand, centred on (cx, cy) in a square of `side` pixels. A number without a
// case draws nothing.
void draw_icon(ImDrawList* l, int number, float cx, float cy, float side, std::uint32_t col) {
  const float h = side / 2;
  // Strokes are a tenth of the side but at least one pixel, so small icons do not fade: side 12.8
  // gives 1.28, while side 9.6 would give 0.96 and is raised to 1.
  const float t = std::max(1.0f, side / 10);
  switch (number) {
    case 25:  // menu: three lines
      for (int i = -1; i <= 1; ++i) l->AddLine({cx - h, cy + i * h * 0.6f}, {cx + h, cy + i * h * 0.6f}, col, t);
      break;
    case 26:  // display
      l->AddRect({cx - h, cy - h * 0.7f}, {cx + h, cy + h * 0.4f}, col, 1.5f, 0, t);
      l->AddLine({cx - h * 0.4f, cy + h * 0.8f}, {cx + h * 0.4f, cy + h * 0.8f}, col, t);
      break;
    // Both share the lens, the handle and the horizontal stroke; 27 adds the vertical stroke that
    // turns the minus into a plus.
    case 27:
    case 28:  // zoom in, zoom out
      l->AddCircle({cx - h * 0.15f, cy - h * 0.15f}, h * 0.65f, col, 16, t);
      l->AddLine({cx + h * 0.3f, cy + h * 0.3f}, {cx + h, cy + h}, col, t);
      l->AddLine({cx - h * 0.5f, cy - h * 0.15f}, {cx + h * 0.2f, cy - h * 0.15f}, col, t);
      if (number == 27) l->AddLine({cx - h * 0.15f, cy - h * 0.5f}, {cx - h * 0.15f, cy + h * 0.2f}, col, t);
      break;
    case 29:  // fullscreen: four corners
      for (int sx : {-1, 1}) {
        for (int sy : {-1, 1}) {
          const ImVec2 c{cx + sx * h, cy + sy * h};
          // sx and sy point from the centre to the corner, so subtracting them makes both strokes
          // run back inwards.
          l->AddLine(c, {c.x - sx * h * 0.6f, c.y}, col, t);
          l->AddLine(c, {c.x, c.y - sy * h * 0.6f}, col, t);
        }
      }
      break;
    case 16:
    case 17: {  // expand (down), fold (up)
      // Screen y grows downwards, so d = 1 puts the middle point of the chevron below its ends and
      // d = -1 puts it above them.
      const float d = number == 16 ? 1.0f : -1.0f;
      l->AddLine({cx - h * 0.7f, cy - d * h * 0.35f}, {cx, cy + d * h * 0.35f}, col, t);
      l->AddLine({cx, cy + d * h * 0.35f}, {cx + h * 0.7f, cy - d * h * 0.35f}, col, t);
      break;
    }
    case 24:  // close
      l->AddLine({cx - h * 0.7f, cy - h * 0.7f}, {cx + h * 0.7f, cy + h * 0.7f}, col, t);
      l->AddLine({cx + h * 0.7f, cy - h * 0.7f}, {cx - h * 0.7f, cy + h * 0.7f}, col, t);
      break;
    case 32:  // minimise
      l->AddLine({cx - h * 0.7f, cy}, {cx + h * 0.7f, cy}, col, t);
      break;
    case 33:  // maximise
      l->AddRect({cx - h * 0.7f, cy - h * 0.7f}, {cx + h * 0.7f, cy + h * 0.7f}, col, 1.0f, 0, t);
      break;
    case 34:  // restore
      l->AddRect({cx - h * 0.7f, cy - h * 0.4f}, {cx + h * 0.4f, cy + h * 0.7f}, col, 1.0f, 0, t);
      l->AddLine({cx - h * 0.4f, cy - h * 0.7f}, {cx + h * 0.7f, cy - h * 0.7f}, col, t);
      l->AddLine({cx + h * 0.7f, cy - h * 0.7f}, {cx + h * 0.7f, cy + h * 0.4f}, col, t);
      break;
    default: break;
  }
}

// Draws into whatever list_ points at, so a caller using another draw list has to set list_ first.
// `clip` holds left, top, right and bottom in screen coordinates, not a width and height; null
// means no extra clipping.
void OverlayPass::text(Fonts::Size size, float x, float y, std::uint32_t colour, std::string_view s, const float* clip) {
  // The string is announced to the font set before the font is looked up. If there is no font for
  // this size, ImGui's current one is used at the same pixel size.
  fonts_.want(s);
  ImFont* f = fonts_.font(size);
  const float px = Fonts::kPoints[size];
  if (clip) {
    const ImVec4 r{clip[0], clip[1], clip[2], clip[3]};
    list_->AddText(f ? f : ImGui::GetFont(), px, {x, y}, colour, s.data(), s.data() + s.size(), 0.0f, &r);
  } else {
    list_->AddText(f ? f : ImGui::GetFont(), px, {x, y}, colour, s.data(), s.data() + s.size());
  }
}

// Uses the same font fallback and pixel size as text(), so that centring based on this width
// matches what is drawn. The huge maximum width and the zero wrap width keep long strings from
// being cut or wrapped.
float OverlayPass::text_width(Fonts::Size size, std::string_view s) {
  ImFont* f = fonts_.font(size);
  if (!f) f = ImGui::GetFont();
  return f->CalcTextSizeA(Fonts::kPoints[size], 1e9f, 0.0f, s.data(), s.data() + s.size()).x;
}

// Draws one button and returns true in the frame the left mouse button goes down over it. Nothing
// is remembered between frames, and a disabled button neither lights up nor reports a press.
bool OverlayPass::button(const char* tooltip_id, float x, float y, float w, float h, float radius, int icon,
                         const char* tooltip, bool enabled) {
  const bool hovered = enabled && over(x, y, w, h);
  if (hovered) list_->AddRectFilled({x, y}, {x + w, y + h}, kHover, radius);
  // The 28-pixel buttons of the expanded bar get a 16-pixel icon and the 20-pixel ones of the
  // compact bar get 12.
  const float side = h >= 24 ? 16.0f : 12.0f;
  if (icon > 0) {
    // session_icon() is tried first; when it reports false, the hand-drawn shape stands in at 0.8
    // of the size, 12.8 pixels for a 16-pixel icon.
    if (!session_icon(icon, x + w / 2, y + h / 2, side, enabled ? kIcon : kIconOff)) {
      draw_icon(list_, icon, x + w / 2, y + h / 2, side * 0.8f, enabled ? kIcon : kIconOff);
    }
  } else {
    // With icon 0 the id itself is the visible label, which is how "1:1" gets onto its button.
    // Renaming such an id changes the screen.
    const float tw = text_width(Fonts::k10, tooltip_id);
    text(Fonts::k10, x + (w - tw) / 2, y + (h - Fonts::kPoints[Fonts::k10] * 1.4f) / 2, kIcon, tooltip_id);
  }
  // Tests the pointer again instead of using `hovered`, so a disabled button still explains
  // itself. The "%s" keeps a percent sign in the tooltip from being read as a format.
  if (over(x, y, w, h) && tooltip) {
    fonts_.want(tooltip);
    ImGui::SetTooltip("%s", tooltip);
  }
  return hovered && ImGui::IsMouseClicked(0);
}

// Fills the window below `inset` and stacks title, optional spinner and status text. It reads
// in.placeholder without a check, so build() calls it only when there is one.
void OverlayPass::card(const OverlayInputs& in, float inset) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  list_->AddRectFilled({0, inset}, size, rgba(18, 32, 51));
  const float title_h = Fonts::kPoints[Fonts::k30] * 1.4f, status_h = Fonts::kPoints[Fonts::k17] * 1.4f;
  // The spinner takes 28 pixels plus a 14-pixel gap. The same sum is added to y further down, and
  // the two must stay equal or the block is no longer centred.
  const float spin = in.placeholder->spinning ? 28.0f + 14.0f : 0.0f;
  const float total = title_h + 20 + spin + status_h;
  float y = (size.y - total) / 2;
  const float cx = size.x / 2;
  text(Fonts::k30, cx - text_width(Fonts::k30, "Quenzel") / 2, y, rgba(255, 255, 255), "Quenzel");
  y += title_h + 20;
  if (in.placeholder->spinning) {
    // The spinner: a quarter arc turning once a second, drawn by hand.
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The time is reduced to the fraction of a second while still a double; a large clock value
    // turned into a float would lose the steps between frames.
    const float a0 = static_cast<float>(std::fmod(t, 1.0) * 2 * M_PI);
    // The arc sweeps 1.5 pi, three quarters of a turn, and the gap that remains is what makes the
    // rotation visible.
    list_->PathArcTo({cx, y + 14}, 12, a0, a0 + static_cast<float>(M_PI) * 1.5f, 24);
    list_->PathStroke(rgba(198, 214, 232), 0, 3.0f);
    y += 28 + 14;
  }
  const auto& s = in.placeholder->text;
  text(Fonts::k17, cx - text_width(Fonts::k17, s) / 2, y, rgba(198, 214, 232), s);
}

// Picks one of three layouts: expanded from 800 pixels, expanded but narrower, and compact. Each
// one sets controls_right_, menu_button_x_, menu_button_w_ and menu_x_; menu() uses the button's
// place to position itself and to recognise a press on the button.
void OverlayPass::bar(const OverlayInputs& in, bool& menu_open, std::vector<ChromeAction>& out) {
  const float w = ImGui::GetIO().DisplaySize.x;
  const bool e = in.expanded_bar;
  const float bh = static_cast<float>(linux_window_chrome::bar_height(e));
  list_->AddRectFilled({0, 0}, {w, bh}, rgba(250, 250, 251));
  list_->AddRectFilled({0, bh - 1}, {w, bh}, rgba(224, 226, 230));
  const auto title = e ? Fonts::k12 : Fonts::k10;
  text(title, 12, (bh - Fonts::kPoints[title] * 1.45f) / 2, kText, "Quenzel");

  if (e && w >= 800) {
    // Host pill.
    const float px = 96, py = 9, pw = 116, ph = 34;
    list_->AddRectFilled({px, py}, {px + pw, py + ph}, kPanel, 17);
    std::string name = trimmed(in.host_name);
    if (name.empty()) name = "원격 컴퓨터";
    // The name is centred on the pill and cut at both ends when too wide. A name of 140 pixels
    // starts at 96 + 58 - 70 = 84, and the clip from 102 to 206 hides 18 pixels on either side.
    const float clip[4] = {px + 6, py + 6, px + pw - 6, py + ph - 6};
    const float nw = text_width(Fonts::k12, name);
    text(Fonts::k12, px + pw / 2 - nw / 2, py + 5 - 3, kText, name, clip);
    const float sy = py + ph - 7 - Fonts::kPoints[Fonts::k10] * 1.2f;
    if (in.chrome.connected) {
      // The text moves 4 pixels to the right to leave room for the green dot on its left.
      const float tw = text_width(Fonts::k10, "연결됨");
      text(Fonts::k10, px + pw / 2 - tw / 2 + 4, sy, rgba(140, 145, 156), "연결됨");
      list_->AddCircleFilled({px + pw / 2 - 17, sy + Fonts::kPoints[Fonts::k10] * 0.75f}, 2.5f, rgba(45, 176, 106), 12);
    } else {
      const float tw = text_width(Fonts::k10, "연결 중");
      text(Fonts::k10, px + pw / 2 - tw / 2, sy, rgba(140, 145, 156), "연결 중");
    }
    // Icon group.
    const float gx = std::clamp(w / 2 - 111.5f, 224.0f, std::max(224.0f, w - 467));
    // The group is 223 pixels wide and centred, so a width of 800 puts it at 288.5. Its lower
    // limit of 224 stays 12 pixels clear of the host pill, which ends at 212. The inner max keeps
    // the clamp's upper limit from dropping below the lower one, which std::clamp does not allow.
    list_->AddRectFilled({gx, 9}, {gx + 223, 43}, kPanel, 17);
    controls_right_ = gx + 223;
    menu_button_x_ = gx + 3;
    menu_button_w_ = 29;
    menu_x_ = gx;
    // The menu button changes menu_open directly instead of sending an action, so the menu appears
    // or goes in this same frame.
    if (button("menu", gx + 3, 12, 29, 28, 14, 25, "세션 설정", true)) menu_open = !menu_open;
    // Switching displays needs at least two of them; with fewer the button is greyed and keeps its
    // tooltip.
    if (button("display", gx + 44, 12, 29, 28, 14, 26, "원격 디스플레이 전환", in.chrome.display_count >= 2)) out.push_back({22});
    if (button("zoom-out", gx + 73, 12, 29, 28, 14, 28, "원격 화면 축소", true)) out.push_back({23});
    if (button("1:1", gx + 102, 12, 29, 28, 14, 0, "원격 화면 1:1 크기", true)) out.push_back({25});
    if (button("zoom-in", gx + 131, 12, 29, 28, 14, 27, "원격 화면 확대", true)) out.push_back({26});
    if (button("fullscreen", gx + 160, 12, 29, 28, 14, 29, "전체 화면 전환", true)) out.push_back({27});
    // Folding here and expanding in the compact bar send the same code, 28, so the receiver has to
    // treat it as a toggle.
    if (button("fold", gx + 189, 12, 29, 28, 14, 17, "상단 도구막대 접기", true)) out.push_back({28});
  } else if (e) {
    const float room = w - 244 - 84;
    // Below 100 pixels of room, that is below a width of 428, just the menu button fits and the
    // panel shrinks from 100 to 35.
    const float pw = room < 100 ? 35 : 100;
    // Centred unless that would pass the right-hand limit: a width of 600 gives 250, while 500
    // would give 200 and is held at 500 - 244 - 100 = 156. The inner max keeps the limits in order
    // on very narrow windows.
    const float x = std::clamp(w / 2 - pw / 2, 84.0f, std::max(84.0f, w - 244 - pw));
    list_->AddRectFilled({x, 9}, {x + pw, 43}, kPanel, 17);
    controls_right_ = x + pw;
    menu_button_x_ = x + 3;
    menu_button_w_ = 29;
    menu_x_ = x;
    if (button("narrow-menu", x + 3, 12, 29, 28, 14, 25, "세션 설정", true)) menu_open = !menu_open;
    if (room >= 100) {
      if (button("narrow-fullscreen", x + 35, 12, 29, 28, 14, 29, "전체 화면 전환", true)) out.push_back({27});
      if (button("narrow-fold", x + 67, 12, 29, 28, 14, 17, "상단 도구막대 접기", true)) out.push_back({28});
    }
  } else {
    const float x = w / 2 - 42;
    list_->AddRectFilled({x, 0}, {x + 84, 22}, rgba(245, 247, 250), 6);
    controls_right_ = x + 84;
    menu_button_x_ = x + 3;
    menu_button_w_ = 24;
    menu_x_ = x;
    if (button("compact-menu", x + 3, 1, 24, 20, 9, 25, "세션 설정", true)) menu_open = !menu_open;
    if (button("compact-fullscreen", x + 30, 1, 24, 20, 9, 29, "전체 화면 전환", true)) out.push_back({27});
    if (button("compact-expand", x + 57, 1, 24, 20, 9, 16, "상단 도구막대 펼치기", true)) out.push_back({28});
  }

  // Window buttons: drawn here, pressed through the window's hit zones.
  const auto m = linux_window_chrome::metrics(e);
  const float side = static_cast<float>(m.side), top = static_cast<float>(m.band_top);
  const float radius = e ? 14.0f : 9.0f;
  const float isz = e ? 15.0f : 12.0f;
  // Runs from the right edge inwards: close, then maximise, then minimise. Hovering is shown here
  // but no press is read, so these positions have to agree with the hit zones built from the same
  // metrics.
  for (int i = 0; i < 3; ++i) {
    const float x = w - 8 - side - i * static_cast<float>(m.pitch);
    int icon = 24;
    const char* tip = "창 닫기";
    if (i == 1) {
      // Fullscreen wins over maximized, so a window that is both offers to leave fullscreen first.
      icon = in.chrome.fullscreen ? 29 : in.maximized ? 34 : 33;
      tip = in.chrome.fullscreen ? "전체 화면 종료" : in.maximized ? "창 복원" : "창 최대화";
    } else if (i == 2) {
      icon = 32;
      tip = "창 최소화";
    }
    if (over(x, top, side, side)) {
      list_->AddRectFilled({x, top}, {x + side, top + side}, kHover, radius);
      ImGui::SetTooltip("%s", tip);
    }
    draw_icon(list_, icon, x + side / 2, top + side / 2, isz * 0.8f, kIcon);
  }
}

// Draws the status row directly under the bar. Its 34 pixels are also added to the inset in
// build(), so both have to change together.
void OverlayPass::strip(const OverlayInputs& in) {
  const float w = ImGui::GetIO().DisplaySize.x;
  const float top = static_cast<float>(linux_window_chrome::bar_height(in.expanded_bar));
  list_->AddRectFilled({0, top}, {w, top + 34}, rgba(0, 0, 0));
  // Below 800 pixels the sixth field is dropped. The index is not checked, so status_fields must
  // hold at least as many entries as there are columns.
  const int columns = w < 800 ? 5 : 6;
  const float cw = std::max(0.0f, w - 24) / static_cast<float>(columns);
  for (int i = 0; i < columns; ++i) {
    const auto& s = in.status_fields[static_cast<std::size_t>(i)];
    const float x0 = 12 + cw * static_cast<float>(i);
    // A text wider than its column is cut at both sides instead of running into its neighbours.
    const float clip[4] = {x0, top, x0 + cw, top + 34};
    const float tw = text_width(Fonts::k10, s);
    text(Fonts::k10, x0 + (cw - tw) / 2, top + (34 - Fonts::kPoints[Fonts::k10] * 1.45f) / 2, rgba(255, 255, 255), s, clip);
  }
}

namespace {

// What the session menu shows for these inputs: which rows are enabled and checked, the host's
// displays and the format line. The row checks read `in`, which must outlive the result.
menu_ui::MenuInput menu_input(const OverlayInputs& in) {
  const auto& chrome = in.chrome;
  menu_ui::MenuInput input;
  // Code 0 marks an action identified by its payload; any other code is passed on as it is. The
  // first member tells the two apart, so equal numbers of the two kinds do not mix.
  const auto row = [](const menu_ui::MenuAction& a) {
    return linux_chrome_ui::RowAction{a.code == 0, static_cast<std::uint16_t>(a.code == 0 ? a.payload : a.code), a.param};
  };
  input.is_enabled = [&chrome, row](const menu_ui::MenuAction& a) { return linux_chrome_ui::row_enabled(chrome, row(a)); };
  input.is_checked = [&chrome, row](const menu_ui::MenuAction& a) { return linux_chrome_ui::row_checked(chrome, row(a)); };
  for (std::uint8_t i = 0; i < chrome.display_count; ++i) {
    // A display without a label is numbered from one, so index 2 becomes "모니터 3".
    std::string label = i < in.display_labels.size() ? in.display_labels[i] : "모니터 " + std::to_string(i + 1);
    input.display_choices.push_back({std::move(label), i == in.selected_display, i});
  }
  input.mode_header = in.mode_header;
  input.mode_rows = in.mode_rows;
  input.modes_allowed = in.modes_allowed;
  // Under the colour formats: what the host sends now and why, the control's own message, and
  // why 4:2:2 10-bit cannot be chosen when it cannot.
  if (chrome.snapshot && chrome.snapshot->actual_format) {
    // The lines are appended in display order: the current format or a waiting text, the reason,
    // the control's message, then the 4:2:2 explanation.
    const auto [codec, chroma] = *chrome.snapshot->actual_format;
    input.info_lines.push_back(menu_ui::actual_format_label(codec, chroma));
    if (chrome.snapshot->format_reason) input.info_lines.push_back(*chrome.snapshot->format_reason);
  } else {
    input.info_lines.emplace_back("현재 형식 확인 중…");
  }
  if (in.video_format_message) input.info_lines.push_back(*in.video_format_message);
  const auto offer = chrome.snapshot ? std::optional(chrome.snapshot->offer()) : std::nullopt;
  if (!qz_client::session_menu::video_format_enabled(offer, 2)) {
    input.info_lines.push_back(qz_client::viewer_decode_support::unsupported_422_reason());
  }
  return input;
}

}  // namespace

// One panel's rows: separators, info lines and items, with hover, the open path and the keyboard
// selection lit; a click on an item becomes this frame's activation.
void OverlayPass::menu_rows(ImDrawList* l, std::size_t level, const menu_ui::Panel& panel, const menu_ui::Rect& rect,
                            float scroll, menu_ui::Activation& activation) {
  // The rows scrolled by `scroll` inside the frame: what lies outside neither shows nor takes
  // the pointer.
  const float band_top = rect.y + 6, band_bottom = rect.bottom() - 6;
  // Expects cascade_.selection to have an entry for `level`, which menu() provides by resizing it
  // before the first panel is drawn.
  const float mouse_y = ImGui::GetIO().MousePos.y;
  // A row half hidden by the frame still has its full height in the hit test below, so the pointer
  // must also lie inside the visible band.
  const bool in_band = mouse_y >= band_top && mouse_y < band_bottom;
  float y = band_top - scroll;
  const float x0 = rect.x + 6, x1 = rect.right() - 6;
  l->PushClipRect({rect.x, band_top}, {rect.right(), band_bottom}, true);
  for (std::size_t i = 0; i < panel.size(); ++i) {
    const auto& r = panel[i];
    if (y >= band_bottom) break;
    const float h = r.separator ? menu_ui::kSeparator : r.info ? menu_ui::kInfoLine : menu_ui::kRow;
    // Rows scrolled off the top are skipped but still add their height, otherwise the later rows
    // would move up.
    if (y + h <= band_top) {
      y += h;
      continue;
    }
    if (r.separator) {
      l->AddLine({x0 + 22, y + 4.5f}, {x1 - 7, y + 4.5f}, rgba(0, 0, 0, 24));
      y += menu_ui::kSeparator;
      continue;
    }
    if (r.info) {
      // text() draws through list_, so it has to point at the menu's list or the label would land
      // behind the menu.
      list_ = l;
      text(Fonts::k11, x0 + 26, y + 8, rgba(150, 151, 155), r.label);
      y += menu_ui::kInfoLine;
      continue;
    }
    const bool hovered = in_band && over(x0, y, x1 - x0, menu_ui::kRow);
    // While the keyboard leads, a resting pointer must not pull the selection back to itself.
    // Hovering an enabled parent row cuts the path to this level and appends the row; hovering
    // another row cuts the path, which closes deeper panels.
    if (hovered && !cascade_.keyboard) {
      if (r.child && r.enabled) {
        cascade_.path.resize(level);
        cascade_.path.push_back(i);
      } else {
        cascade_.path.resize(level);
        cascade_.selection[level] = i;
      }
    }
    if (hovered && !r.enabled) {
      fonts_.want("이 연결 또는 현재 호스트에서 사용할 수 없습니다.");
      ImGui::SetTooltip("%s", "이 연결 또는 현재 호스트에서 사용할 수 없습니다.");
    }
    // A parent row reacts to hovering alone, so a click on it activates nothing and leaves the
    // menu open.
    if (hovered && r.enabled && ImGui::IsMouseClicked(0) && !r.child) {
      if (r.action) activation.action = r.action;
      if (r.display) activation.display = r.display;
      if (r.mode) activation.mode = r.mode;
    }
    const bool open_row = level < cascade_.path.size() && cascade_.path[level] == i;
    const bool selected = cascade_.keyboard && cascade_.selection[level] == i;
    // A disabled row is never lit, even when the pointer or the keyboard selection is on it.
    const bool lit = r.enabled && (hovered || open_row || selected);
    const float cy = y + menu_ui::kRow / 2;
    if (lit) l->AddRectFilled({x0, y + 1}, {x1, y + menu_ui::kRow - 1}, rgba(46, 112, 224), 5);
    const ImU32 col = lit ? rgba(255, 255, 255) : r.enabled ? rgba(40, 42, 46) : rgba(150, 151, 155);
    const float mx = x0 + 12;
    if (r.radio) {
      l->AddCircle({mx, cy}, 4, col, 16, 1.1f);
      if (r.checked) l->AddCircleFilled({mx, cy}, 2.1f, col, 12);
    } else if (r.checked) {
      l->AddLine({mx - 3.5f, cy}, {mx - 1, cy + 2.5f}, col, 1.5f);
      l->AddLine({mx - 1, cy + 2.5f}, {mx + 4.5f, cy - 3.5f}, col, 1.5f);
    }
    // Stops 24 pixels short of the right edge so that a long label cannot run under the submenu
    // arrow.
    const float clip[4] = {x0, y, x1 - 24, y + menu_ui::kRow};
    list_ = l;
    text(Fonts::k13, x0 + 26, cy - Fonts::kPoints[Fonts::k13] * 0.72f, col, r.label, clip);
    if (r.child) {
      const float cx = x1 - 12;
      l->AddLine({cx - 2, cy - 3.5f}, {cx + 1.5f, cy}, col, 1.25f);
      l->AddLine({cx + 1.5f, cy}, {cx - 2, cy + 3.5f}, col, 1.25f);
    }
    y += menu_ui::kRow;
  }
  l->PopClipRect();
  // A thin thumb at the right edge says that there is more above or below.
  const float content = menu_ui::row_offset(panel, panel.size()), view = band_bottom - band_top;
  // With 400 pixels of rows in a 200-pixel view the thumb is 200 * 200 / 400 = 100 long, and a
  // scroll of 100 out of 200 puts it 50 down. The test also keeps the divisor above zero.
  if (content > view && view > 0) {
    const float thumb = std::max(16.0f, view * view / content);
    const float top = band_top + (view - thumb) * std::clamp(scroll / (content - view), 0.0f, 1.0f);
    l->AddRectFilled({rect.right() - 5, top}, {rect.right() - 2, top + thumb}, rgba(0, 0, 0, 60), 1.5f);
  }
}

// Runs the open menu for one frame: keys first, then panels from the root outwards, then the
// activation that keys or clicks produced. menu_open is written back when the menu closes.
void OverlayPass::menu(const OverlayInputs& in, bool& menu_open, std::vector<ChromeAction>& out) {
  ImGuiIO& io = ImGui::GetIO();
  const float w = io.DisplaySize.x, h = io.DisplaySize.y;
  const float bh = static_cast<float>(linux_window_chrome::bar_height(in.expanded_bar));
  const auto frame = static_cast<std::uint64_t>(ImGui::GetFrameCount());
  // A gap in the frame numbers means the menu was closed in between. After a last frame of 10,
  // frame 11 carries on and frame 12 starts afresh, which also covers closing through the bar's
  // button, where this method does not run.
  if (last_menu_frame_ + 1 < frame) {
    cascade_ = {};
    modes_panel_open_ = false;
    menu_scroll_.clear();
  }
  last_menu_frame_ = frame;

  const menu_ui::MenuInput input = menu_input(in);

  // Keys of this frame (observed, not taken away from the toolkit).
  menu_ui::Activation activation;
  bool close = false;
  // Pointer movement or a press hands control to the mouse, but a key in the same frame takes it
  // back because it is checked afterwards.
  if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || ImGui::IsMouseClicked(0)) cascade_.keyboard = false;
  const bool keyed = !keys_.empty();
  if (keyed) cascade_.keyboard = true;
  // Emptying keys_ as it is read ensures that a key is handled once. Later keys see the cascade as
  // the earlier ones left it.
  for (const auto k : std::exchange(keys_, {})) {
    auto o = menu_ui::key(cascade_, menu_ui::session_tree(), input, k);
    if (o.activation.action || o.activation.display) activation = o.activation;
    close |= o.close;
  }

  // Built after the keys, so a submenu opened by the keyboard is drawn in this frame.
  const auto panels = cascade_.panels(menu_ui::session_tree(), input);
  // The remote-resolution list is asked for each time its submenu opens.
  bool modes_open = false;
  for (std::size_t k = 0; k + 1 < panels.size() && k < cascade_.path.size(); ++k) {
    const auto& parent = panels[k];
    if (cascade_.path[k] < parent.size() && parent[cascade_.path[k]].opens == menu_ui::PanelKind::Modes) modes_open = true;
  }
  // Fires on the change from closed to open and not in each frame the submenu stays up.
  if (modes_open && !modes_panel_open_ && in.modes_opened) in.modes_opened();
  modes_panel_open_ = modes_open;
  const menu_ui::Rect bounds{8, 8, std::max(0.0f, w - 16), std::max(0.0f, h - 16)};
  panel_rects_.clear();
  drawn_menu_.clear();
  ImDrawList* l = ImGui::GetForegroundDrawList();
  // Taken after the keys, so the comparison below picks up changes made while drawing the rows.
  const auto path_before = cascade_.path;
  // Must come before the panels are drawn, because the scrolling code and menu_rows() index it by
  // level.
  cascade_.selection.resize(panels.size());
  // A panel keeps its scroll while it opens from the same row; the root keeps it while the menu
  // stays open.
  menu_scroll_.resize(panels.size(), 0.0f);
  // Starts at 1 to leave the root alone. Moving from row 2 to row 3 in the root replaces the level
  // 1 panel, so its scroll returns to 0.
  for (std::size_t k = 1; k < panels.size(); ++k) {
    if (k > scroll_path_.size() || k > cascade_.path.size() || scroll_path_[k - 1] != cascade_.path[k - 1]) {
      menu_scroll_[k] = 0;
    }
  }
  scroll_path_ = cascade_.path;
  for (std::size_t level = 0; level < panels.size(); ++level) {
    const auto& panel = panels[level];
    float widest = 0;
    for (const auto& r : panel) {
      if (!r.separator) widest = std::max(widest, text_width(r.info ? Fonts::k11 : Fonts::k13, r.label));
    }
    const float outer = menu_ui::panel_width(widest, w) + 12;
    const float height = menu_ui::panel_height(panel);
    menu_ui::Rect rect;
    if (level == 0) {
      // The menu button sits 3 pixels inside its group, so this lines the menu up with the group's
      // left edge, moved left when the window is too narrow.
      const float x = std::min(std::max(0.0f, menu_button_x_ - 3), std::max(0.0f, w - 252));
      // Down to the window's bottom, with room for at least a few rows to scroll through.
      rect = {x, bh, outer, std::min(height, std::max(h - bh, kMenuMinRoom + menu_ui::kFrame))};
    } else {
      // This reference points into panel_rects_ and must not be used after the push_back below,
      // which may move the elements.
      const auto& parent = panel_rects_.back();
      const float row_top =
          parent.y + 6 + menu_ui::row_offset(panels[level - 1], cascade_.path[level - 1]) - menu_scroll_[level - 1];
      auto placed = menu_ui::place_child(parent, row_top, outer, height, bounds, panel_rects_);
      // Without a place for this panel, the deeper ones are not drawn either.
      if (!placed) break;
      rect = *placed;
    }
    // Rows past the panel's room scroll: with the wheel over the panel, and to keep the
    // keyboard's selection in sight.
    float& scroll = menu_scroll_[level];
    const float view = std::max(0.0f, rect.h - menu_ui::kFrame);
    if (over(rect.x, rect.y, rect.w, rect.h)) scroll -= io.MouseWheel * kMenuWheelStep;
    // Limited to frames with a key press; otherwise the wheel could never scroll away from the
    // selected row.
    if (keyed && cascade_.keyboard && cascade_.selection[level]) {
      const float top = menu_ui::row_offset(panel, *cascade_.selection[level]);
      if (top < scroll) scroll = top;
      else if (top + menu_ui::kRow > scroll + view) scroll = top + menu_ui::kRow - view;
    }
    // Done after both adjustments, so neither the wheel nor a resized window leaves the scroll
    // beyond the last row.
    scroll = std::clamp(scroll, 0.0f, std::max(0.0f, height - menu_ui::kFrame - view));
    // Shadow, fill and frame.
    for (int s = 1; s <= 4; ++s) {
      // Four overlapping layers grow by 3 pixels at a time while their alpha falls from 10 to 4,
      // which gives a soft edge.
      const float g = static_cast<float>(s) * 3;
      l->AddRectFilled({rect.x - g + 2, rect.y + 5 - g + 2}, {rect.right() + g - 2, rect.bottom() + 5 + g - 2},
                       rgba(0, 0, 0, 12 - 2 * s), 9 + g);
    }
    l->AddRectFilled({rect.x, rect.y}, {rect.right(), rect.bottom()}, rgba(248, 248, 249), 9);
    l->AddRect({rect.x + 0.5f, rect.y + 0.5f}, {rect.right() - 0.5f, rect.bottom() - 0.5f}, rgba(0, 0, 0, 32), 9);
    // Recorded before the next level, which is placed against this rectangle.
    panel_rects_.push_back(rect);
    drawn_menu_.push_back({rect, panel, scroll});
    menu_rows(l, level, panel, rect, scroll, activation);
  }
  list_ = ImGui::GetBackgroundDrawList();
  // A submenu opened or closed by hovering shows in the next frame, without waiting for input.
  if (cascade_.path != path_before) reshow_ = true;

  // One activation counts per frame, with a mode ahead of a display and a display ahead of an
  // action.
  if (activation.mode) {
    if (in.select_mode) in.select_mode(*activation.mode);
    close = true;
  } else if (activation.display) {
    out.push_back({36, *activation.display, 0});
    close = true;
  } else if (activation.action) {
    out.push_back(*activation.action);
    close = true;
  }
  // A press outside the menu button and every panel closes the menu.
  if (!close && ImGui::IsMouseClicked(0)) {
    const ImVec2 p = io.MousePos;
    // These limits repeat the button's y and height from bar(): 12 + 28 = 40 expanded, 1 + 20 = 21
    // compact. The press that opens the menu is still visible here in the same frame, and without
    // this exception it would close the menu at once.
    const float by0 = in.expanded_bar ? 12.0f : 1.0f, by1 = in.expanded_bar ? 40.0f : 21.0f;
    const bool on_button = p.x >= menu_button_x_ && p.x < menu_button_x_ + menu_button_w_ && p.y >= by0 && p.y < by1;
    const bool on_panel = std::any_of(panel_rects_.begin(), panel_rects_.end(), [&](const menu_ui::Rect& r) {
      return p.x >= r.x && p.x < r.right() && p.y >= r.y && p.y < r.bottom();
    });
    if (!on_button && !on_panel) close = true;
  }
  if (close) {
    // The rectangles go along with the state, so takes_pointer() stops claiming the area of a
    // closed menu.
    menu_open = false;
    cascade_ = {};
    modes_panel_open_ = false;
    menu_scroll_.clear();
    panel_rects_.clear();
    drawn_menu_.clear();
  }
}

void OverlayPass::windows() {
  // Emptied first, so a message that has gone does not keep taking the pointer.
  message_rect_ = {};
  if (!message) return;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  // Centred when it appears and not in later frames, so the user can drag it away.
  ImGui::SetNextWindowPos({size.x / 2, size.y / 2}, ImGuiCond_Appearing, {0.5f, 0.5f});
  bool open = true;
  fonts_.want(message->first);
  fonts_.want(message->second);
  if (fonts_.font(Fonts::k13)) ImGui::PushFont(fonts_.font(Fonts::k13));
  // ImGui takes the window's identity from the part after "###", so a new title still addresses
  // the same window.
  const std::string title = message->first + "###shared-connection-info";
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
    ImGui::TextUnformatted(message->second.c_str());
    if (ImGui::Button("확인")) open = false;
    const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    message_rect_ = {p.x, p.y, s.x, s.y};
  }
  // ImGui requires End() even when Begin() returned false, so it stays outside the block.
  ImGui::End();
  if (fonts_.font(Fonts::k13)) ImGui::PopFont();
  // Left to the end because the title and text above are read from the message.
  if (!open) message.reset();
}

// Answers from the rectangles currently stored, not from a new layout. Right and bottom edges are
// excluded, so an empty rectangle contains no point.
bool OverlayPass::takes_pointer(float x, float y) const {
  const auto in = [&](const menu_ui::Rect& r) { return x >= r.x && x < r.right() && y >= r.y && y < r.bottom(); };
  return in(message_rect_) || in(notice_rect_) || in(session_rect_) || in(toolbar_rect_) || in(sidebar_rect_) || std::any_of(panel_rects_.begin(), panel_rects_.end(), in);
}

std::vector<ChromeAction> OverlayPass::build(const OverlayInputs& in, bool& menu_open) {
  std::vector<ChromeAction> out;
  // The background list lies behind ImGui's windows, so the message and the notices appear on top
  // of the bar and the card.
  list_ = ImGui::GetBackgroundDrawList();
  toolbar_rect_ = {};
  sidebar_rect_ = {};
  controls_right_ = 0;
  const float bh = static_cast<float>(linux_window_chrome::bar_height(in.expanded_bar));
  const bool strip_on = in.bar_visible && in.chrome.status_row;
  const float inset = in.bar_visible ? bh + (strip_on ? 34.0f : 0.0f) : 0.0f;
  if (in.placeholder) card(in, inset);
  if (in.bar_visible) {
    bar(in, menu_open, out);
    if (strip_on) strip(in);
  }
  if (in.bar_visible && menu_open) {
    menu(in, menu_open, out);
  } else {
    panel_rects_.clear();
    drawn_menu_.clear();
    // Keys that arrive while the menu is closed are dropped, or they would act on it when it next
    // opens.
    keys_.clear();
  }
  windows();
  drawn_notices_.clear();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  if (!in.gamepad_warning.empty()) notice_line("##gamepad-unavailable", in.gamepad_warning, size.x / 2, size.y - 24, 0.5f);
  if (in.session_notice) notice_line("##microphone-status", *in.session_notice, 16, size.y - 16, 0);
  return out;
}

// Shows a line of text in a small undecorated window that does not take the focus when it appears.
// y is its bottom edge; pivot_x 0.5 centres it on x and 0 starts it there. `name` identifies the
// window, so notices shown together need different names.
void OverlayPass::notice_line(const char* name, const std::string& text, float x, float y, float pivot_x) {
  fonts_.want(text);
  ImGui::SetNextWindowPos({x, y}, ImGuiCond_Always, {pivot_x, 1});
  if (fonts_.font(Fonts::k13)) ImGui::PushFont(fonts_.font(Fonts::k13));
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  ImGui::TextUnformatted(text.c_str());
  ImGui::End();
  if (fonts_.font(Fonts::k13)) ImGui::PopFont();
  drawn_notices_.push_back(text);
}

}  // namespace qz_client::linux
