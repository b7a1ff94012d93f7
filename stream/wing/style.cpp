/*
 * Lays out and paints the wing as an RGBA image, and maps a pointer position back to an action.
 * render_with_linux_files takes its size from linux_file_dimensions, then paints the panel and
 * stacks header, participants, files, board and footer from top to bottom, each section's offset
 * following from the heights above it. The height helpers serve both sizing and drawing, so a
 * change to one must keep the two in step. hit_test repeats the drawn coordinates as numbers of
 * its own. Layout is in design units, and k = scale * kUnit turns them into pixels.
 */
#include "stream/wing/style.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "stream/wing/paint.hpp"

namespace qz_stream::wing {
namespace {

constexpr std::uint32_t kWhite = rgb(0xFFFFFF), kEdge = rgb(0xECEEF2), kMuted = rgb(0x788294),
                        kText = rgb(0x29313E), kRed = rgb(0xBF454F), kGreen = rgb(0x25845D),
                        kBlue = rgb(0x245ED4), kField = rgb(0xEFEFF2), kHighlight = rgb(0x3568EB),
                        kInk = rgb(0x404A5C), kDisabled = rgb(0xB8BBC1), kIdleAction = rgb(0xB2B5BC);
// Board colours from left to right, in the order that the board's color index selects.
constexpr std::uint32_t kPens[] = {rgb(0xE82E29), rgb(0x1F61F0), rgb(0x1FA857), rgb(0x141A24)};
// Menu values in display order. The clamps in board_value_label and the item counts in
// draw_board_section repeat the lengths of these three arrays, so change them together.
constexpr unsigned kWidths[] = {1, 3, 6, 12, 18, 20, 24, 32};
constexpr unsigned kOpacities[] = {25, 50, 75, 100};
constexpr unsigned kTextSizes[] = {12, 16, 20, 32, 48};
// Shared by drawing, sizing and hit testing of the collapsed tab, which must agree on it.
constexpr float kTabWidth = 22.772223f;

bool valid_scale(float scale) { return std::isfinite(scale) && scale > 0 && scale <= 4; }

// Float to pixel count with saturation: negative to 0, past the 32-bit range to its maximum.
std::uint32_t saturate(float v) {
  // Written as a negated test so that NaN also becomes 0.
  if (!(v > 0)) return 0;
  // As a float this constant rounds to 2^32, so whatever passes below it converts within range.
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(v);
}

// At most five participants get a row, though the section heading still prints the full count.
unsigned rows_shown(const WingView& v) { return v.participants_expanded ? std::min(v.participant_count, 5u) : 0; }

// A number of 0 falls back to the position counted from 1: index 2 shows as 3.
std::uint64_t shown_number(std::uint64_t number, std::size_t index) { return number ? number : index + 1; }

float status_height(const LinuxFilesWing& f) { return f.busy || !f.status.empty() ? 22.0f : 0.0f; }
// The height before file_section_height caps it: one row gives 133, three give 243. With rows
// present the target chooser adds nothing here; draw_file_section takes its 32 units out of the
// row area instead.
float list_height(const LinuxFilesWing& f) {
  if (!f.rows.empty()) return 55.0f * float(f.rows.size()) + 78;
  return f.target_count < 2 ? 78.0f : 110.0f;
}

float panel_height(const WingView& v, const LinuxFilesWing& f, const LinuxBoardWing& b) {
  // The fixed 152 is 63 above the first participant row, 28 for each of the two section headings
  // and 33 for the footer.
  return 152.0f + 24.0f * float(rows_shown(v)) + file_section_height(f) + board_section_height(b);
}

void text(Image& img, std::string_view s, std::uint32_t colour, float x, float y, float limit, float size, float k,
          bool semibold = false) {
  draw_text(img, s, colour, semibold, x, y, limit, size, k);
}

void centred(Image& img, std::string_view s, std::uint32_t colour, float x, float w, float y, float size, float k,
             bool semibold = false) {
  const float measured = text_width(s, semibold, size, k);
  const float start = x + (w * k - std::min(measured, w * k)) / (2 * k);
  draw_text(img, s, colour, semibold, start, y, w, size, k);
}

void box(Image& img, float x, float y, float w, float h, float r, std::uint32_t colour, float k) {
  fill_path(img, rounded_rect_path(x, y, w, h, r), colour, k);
}

void divider(Image& img, float y, float k) {
  // Runs from the body's left edge at 22, right of the tab strip, to the panel's full width of
  // 161.
  const Point p[] = {{22, y + 0.6f}, {161, y + 0.6f}};
  draw_line(img, p, kEdge, 0.8f, k);
}

void draw_header(Image& img, const WingView& v, float k) {
  constexpr std::uint32_t kMarks[] = {rgb(0x6D4CD6), rgb(0x3859F9), rgb(0x02693E), rgb(0xCC089E)};
  const float ys[] = {13.215116f, 15.203487f, 17.19186f, 19.180233f};
  // The bars are 10.6 units high but only about 2 apart, so each covers most of the one before;
  // the white outline keeps them distinct.
  for (int i = 0; i < 4; ++i) {
    const Path p = rounded_rect_path(31.44186f, ys[i], 18.11628f, 10.604651f, 2.2093024f);
    fill_path(img, p, kMarks[i], k);
    stroke_path(img, p, kWhite, 0.44186047f, k);
  }
  text(img, "Quenzel", rgb(0x29313E), 56, 8.4f, 74, 11, k, true);
  text(img, "원격 지원", kMuted, 56, 25.1f, 74, 7, k);
  // The question appears only when the pending participant has a visible row, which also keeps the
  // index below five.
  if (v.confirming && v.participants_expanded && v.pending_participant &&
      *v.pending_participant < std::min(v.participant_count, 5u)) {
    const unsigned i = *v.pending_participant;
    text(img, fmt::format("참가자 #{} 종료 확인", shown_number(v.participant_numbers[i], i)), kRed, 31, 33, 121, 7, k);
  }
  draw_session_icon(img, 24, kMuted, 136, 13.5f, 16, k);
}

void draw_section_header(Image& img, const WingView& v, float k) {
  text(img, "참가자", kText, 31, 46, 30, 8.5f, k);
  text(img, fmt::format("{}", v.participant_count), kMuted, 59, 48.6f, 25, 7, k);
  text(img, fmt::format("{}명 연결됨", v.participant_count), kMuted, 84, 48.8f, 60, 6.7f, k);
  // Icon 17 marks an open section and 16 a closed one, here as in the file and board headings.
  draw_session_icon(img, v.participants_expanded ? 17 : 16, kMuted, 136, 46, 14, k);
}

// Rows start at 63 and repeat every 24 units. hit_test uses the same start, pitch and button area,
// so moving a row or its button means changing both.
void draw_participant_rows(Image& img, const WingView& v, float k) {
  const unsigned r = rows_shown(v);
  for (unsigned i = 0; i < r; ++i) {
    const float t = 63.0f + 24.0f * float(i);
    const std::uint64_t n = shown_number(v.participant_numbers[i], i);
    box(img, 31, t + 3.5f, 17, 17, 5, rgb(0xF5F6F8), k);
    centred(img, fmt::format("{}", n), kMuted, 31, 17, t + 7, 8, k);
    text(img, fmt::format("참가자 #{}", n), kText, 53, t + 5, 53, 8, k);
    if (v.kind == 2) {
      const std::string s = "● 연결됨";
      // Aligns the label's right end to 152 but never starts left of 118, which leaves the 34
      // units passed as its limit.
      const float x = std::max(118.0f, 152.0f - text_width(s, false, 7, k) / k);
      text(img, s, kGreen, x, t + 5, 34, 7, k);
      continue;
    }
    box(img, 112, t + 10, 4, 4, 2, kGreen, k);
    // The button turns grey while a confirmation is open, and hit_test ignores it for that time.
    box(img, 120, t + 2, 32, 20, 4, v.confirming ? rgb(0xF2F5FA) : rgb(0xFFF2F2), k);
    centred(img, "종료", v.confirming ? kMuted : kRed, 120, 32, t + 7, 7, k);
  }
}

// Chooses by the text after the last dot, ignoring ASCII case: "a.tar.PNG" gives 18. A name with
// no dot or ending in one gets the general icon 20.
int file_icon(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return 20;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (const char* e : {"png", "jpg", "jpeg", "gif", "bmp", "webp"}) {
    if (ext == e) return 18;
  }
  for (const char* e : {"txt", "md", "json", "log", "csv"}) {
    if (ext == e) return 19;
  }
  return 20;
}

void draw_file_section(Image& img, const LinuxFilesWing& f, float yF, float k) {
  divider(img, yF, k);
  draw_session_icon(img, 13, kMuted, 31, yF + 6, 16, k);
  text(img, "파일 공유", kText, 52, yF + 8, 81, 9, k);
  text(img, fmt::format("{}", f.rows.size()), kMuted, 89, yF + 8, 22, 9, k);
  draw_session_icon(img, f.expanded ? 17 : 16, kMuted, 136, yF + 7, 14, k);
  if (!f.expanded) return;
  // The box height must equal file_section_height, since the board section starts right after it.
  const float y0 = yF + 28, S = status_height(f), L = list_height(f), boxh = std::min(190.0f, S + L);
  // G is the bottom strip: 37 units for the send button, plus 32 for the chooser with two or more
  // targets. A is what remains for rows once the status line is taken out.
  const float G = f.target_count < 2 ? 37.0f : 69.0f, A = boxh - G - S - 3;
  for (std::size_t i = f.scroll, drawn = 0; i < f.rows.size() && drawn < 2; ++i, ++drawn) {
    const float t = y0 + 55.0f * float(drawn);
    // Drops a row that wouldn't fit whole. With two rows, a status line and a chooser, A is 190 -
    // 69 - 22 - 3 = 96, while the second row needs 105, so only the first is drawn.
    if (t + 50 > y0 + A) break;
    const LinuxFileRow& row = f.rows[i];
    draw_session_icon(img, file_icon(row.name), rgb(0xA6ABB3), 32, t + 14.5f, 24, k);
    // A savable row gives up 20 units of text width to its button at 126.
    const float w = row.savable ? 59.0f : 79.0f;
    text(img, elide_middle(row.name, w * k, k), kText, 62, t + 11, w, 9, k);
    text(img, row.detail, kMuted, 62, t + 29, w, 7, k);
    if (row.savable) {
      box(img, 126, t + 14, 26, 26, 6, f.busy ? kMuted : kBlue, k);
      draw_session_icon(img, 12, kWhite, 131, t + 19, 16, k);
    }
  }
  if (f.rows.size() > 2) {
    box(img, 149, y0 + 3, 3, A - 6, 1.5f, kEdge, k);
    // The thumb is to the track as two rows are to the whole list, but at least 12 long. With 8
    // rows, no status and no chooser, the track is 144 and the thumb 36; scroll 3 of 6 then moves
    // it down 108 * 3 / 6 = 54.
    const float T = std::max(12.0f, 2 * (A - 6) / float(f.rows.size()));
    const float top = y0 + 3 + std::max(0.0f, A - 6 - T) * float(f.scroll) / float(f.rows.size() - 2);
    box(img, 149, top, 3, T, 1.5f, kMuted, k);
  }
  if (f.rows.empty()) text(img, f.available ? "공유된 파일 없음" : "파일 공유 사용 불가", kText, 34, y0 + 16, 109, 9, k);
  if (S > 0) text(img, f.busy ? "파일 작업 중…" : f.status, kMuted, 31, y0 + A + 3, 111, 9, k);
  const float yG = y0 + boxh - G;
  float yS = yG;
  if (f.target_count >= 2) {
    box(img, 31, yG + 3, 121, 26, 5, kField, k);
    std::string label = "참가자 선택";
    if (f.selected_target) {
      const unsigned j = *f.selected_target;
      // The number table is read only up to index 19; a later target, or one numbered 0, shows its
      // index plus 1.
      const std::uint64_t n = j <= 19 && f.target_numbers[j] ? f.target_numbers[j] : std::uint64_t(j) + 1;
      label = fmt::format("참가자 #{} 선택", n);
    }
    text(img, label, kText, 38, yG + 10, 106, 9, k);
    yS = yG + 32;
  }
  box(img, 31, yS + 5, 121, 27, 6, kField, k);
  centred(img, "+ 파일 보내기", f.available && !f.busy ? rgb(0x434955) : kMuted, 31, 121, yS + 12, 10.5f, k, true);
  // Painted last so that it covers the rows. The list opens upward and ends where the chooser
  // field's strip begins: three targets make a frame from yG - 67 to yG.
  if (f.target_count >= 2 && f.chooser_open) {
    const unsigned m = std::min(f.target_count, 5u);
    const Path frame = rounded_rect_path(31, yG - 21.0f * float(m) - 4, 121, 21.0f * float(m) + 4, 5);
    fill_path(img, frame, kWhite, k);
    stroke_path(img, frame, kEdge, 1, k);
    for (unsigned i = 0; i < m; ++i) {
      const float u = yG - 21.0f * float(m) - 2 + 21.0f * float(i);
      const bool lit = i == f.target_highlight;
      if (lit) box(img, 33, u, 117, 21, 3, kHighlight, k);
      text(img, fmt::format("참가자 #{}", shown_number(f.target_numbers[i], i)), lit ? kWhite : kText, 39, u + 6,
           105, 9, k);
    }
  }
}

// Turns a menu index into its text, for the closed field as well as the open list. Numeric indexes
// past the end show the last value, and any non-zero fill index reads as filled.
std::string board_value_label(BoardMenu menu, unsigned i) {
  switch (menu) {
    case BoardMenu::Width: return fmt::format("선 두께 {} pt", kWidths[std::min(i, 7u)]);
    case BoardMenu::Opacity: return fmt::format("불투명도 {}%", kOpacities[std::min(i, 3u)]);
    case BoardMenu::FillMode: return i ? "채우기" : "윤곽선";
    case BoardMenu::TextSize: return fmt::format("글자 {} pt", kTextSizes[std::min(i, 4u)]);
  }
  return {};
}

void draw_board_section(Image& img, const LinuxBoardWing& b, float yB, float k) {
  divider(img, yB, k);
  draw_session_icon(img, 14, kMuted, 31, yB + 6, 16, k);
  text(img, "화이트보드", kText, 52, yB + 8, 81, 9, k);
  draw_session_icon(img, b.expanded ? 17 : 16, kMuted, 136, yB + 7, 14, k);
  if (!b.expanded) return;
  const float c = yB + 28, B = board_section_height(b);
  for (unsigned i = 0; i < 8; ++i) {
    // Two lines of four tools. The tool number is also its icon number, so reordering tools would
    // need the icons reordered too.
    const float cx = 32.0f + 30.0f * float(i % 4), cy = c + 7 + 31.0f * float(i / 4);
    if (i == b.tool) box(img, cx, cy, 28, 28, 6, kBlue, k);
    draw_session_icon(img, int(i), i == b.tool ? kWhite : kInk, 38.0f + 30.0f * float(i % 4), cy + 6, 16, k);
  }
  const float yc = c + 70;
  for (unsigned j = 0; j < 4; ++j) {
    const float x = 34.0f + 30.0f * float(j);
    // The selection is a larger blue disc underneath; the white disc over it leaves a ring around
    // the colour.
    if (j == b.color) box(img, x, yc, 26, 26, 13, kBlue, k);
    box(img, x + 3, yc + 3, 20, 20, 10, kWhite, k);
    box(img, x + 5, yc + 5, 16, 16, 8, kPens[j], k);
  }
  struct Row {
    std::string label;
    bool enabled;
  };
  // Width applies to tools 1 to 5 and opacity to all but 0 and 3; otherwise the field stays
  // visible but grey. The third field exists only for tools 4 and 5 (fill) and from 6 up (text
  // size).
  std::vector<Row> rows{{board_value_label(BoardMenu::Width, b.width_index), b.tool >= 1 && b.tool <= 5},
                        {board_value_label(BoardMenu::Opacity, b.opacity_index), b.tool != 0 && b.tool != 3}};
  if (b.tool == 4 || b.tool == 5) rows.push_back({board_value_label(BoardMenu::FillMode, b.fill), true});
  else if (b.tool >= 6) rows.push_back({board_value_label(BoardMenu::TextSize, b.text_size_index), true});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float y = c + 103 + 31.0f * float(i);
    const std::uint32_t ink = rows[i].enabled && b.available ? kText : kDisabled;
    box(img, 31, y, 121, 25, 5, kField, k);
    text(img, rows[i].label, ink, 39, y + 6, 90, 9.5f, k);
    draw_session_icon(img, 17, ink, 130.5f, y + 1.5f, 13, k);
    draw_session_icon(img, 16, ink, 130.5f, y + 11.5f, 13, k);
  }
  // Measured from the section's bottom, so the buttons move with its height: c + 217 normally, and
  // c + 247 for text tools, below the entry field that ends at c + 238.
  const float ya = c + B - 27;
  draw_session_icon(img, 8, b.can_undo ? kInk : kIdleAction, 37, ya, 16, k);
  draw_session_icon(img, 9, b.can_clear ? kInk : kIdleAction, 68, ya, 16, k);
  draw_session_icon(img, b.shown ? 10 : 11, kInk, 130, ya, 16, k);
  if (b.tool >= 6) {
    const float yt = c + 214;
    const Path entry = rounded_rect_path(31, yt, 75, 24, 5);
    fill_path(img, entry, kField, k);
    if (b.text_focused) stroke_path(img, entry, kHighlight, 1.3f, k);
    text(img, b.text_draft.empty() ? "보드에 넣을 글자" : b.text_draft, kText, 38, yt + 7, 65, 9, k);
    box(img, 110, yt, 42, 24, 5, kField, k);
    centred(img, "입력", kText, 110, 42, yt + 7, 10, k);
  }
  if (!b.available) text(img, "X11 화면 사용 불가", kMuted, 31, c + 202, 112, 8, k);
  // Drawn after the other controls so that the open list covers them. Each menu has a fixed top;
  // the width list, for example, takes 8 * 21 + 4 = 172 units, from c + 52 to c + 224.
  if (b.menu) {
    float top = 0;
    unsigned items = 0;
    switch (*b.menu) {
      case BoardMenu::Width: top = c + 52, items = 8; break;
      case BoardMenu::Opacity: top = c + 100, items = 4; break;
      case BoardMenu::FillMode: top = c + 164, items = 2; break;
      case BoardMenu::TextSize: top = c + 114, items = 5; break;
    }
    const Path frame = rounded_rect_path(31, top, 121, 21.0f * float(items) + 4, 5);
    fill_path(img, frame, kWhite, k);
    stroke_path(img, frame, kEdge, 1, k);
    for (unsigned i = 0; i < items; ++i) {
      const float u = top + 2 + 21.0f * float(i);
      const bool lit = i == b.menu_highlight;
      if (lit) box(img, 33, u, 117, 21, 3, kHighlight, k);
      text(img, board_value_label(*b.menu, i), lit ? kWhite : kText, 39, u + 6, 105, 9, k);
    }
  }
}

// Placed from the panel's bottom edge H. While confirming, the stop button moves left and cancel
// takes its former place, so a second click on the same spot cancels. hit_test carries the same
// button positions, measured from x = 22.
void draw_footer(Image& img, const WingView& v, float H, float k) {
  divider(img, H - 33, k);
  box(img, 31, H - 19, 5, 5, 2.5f, kGreen, k);
  text(img, "공유 중", kMuted, 39, H - 23, 48, 8.9f, k);
  if (!v.confirming) {
    box(img, 98, H - 28.2f, 54, 22.4f, 5, rgb(0xFFF2F2), k);
    box(img, 104, H - 19, 4, 4, 0.4f, kRed, k);
    centred(img, "공유 중지", kRed, 109, 40, H - 23, 8, k);
    return;
  }
  box(img, 31, H - 28.2f, 50, 22.4f, 5, rgb(0xFFF2F2), k);
  box(img, 37, H - 19, 4, 4, 0.4f, kRed, k);
  centred(img, "중지 확인", kRed, 42, 34, H - 23, 8, k);
  box(img, 98, H - 28.2f, 54, 22.4f, 5, rgb(0xF2F5FA), k);
  centred(img, "취소", kMuted, 98, 54, H - 23, 8, k);
}

WingImage finish(const Image& img) { return WingImage{img.to_rgba(), img.width(), img.height()}; }

// The collapsed wing: only the tab, its chevron pointing left.
WingImage render_inner(float scale) {
  if (!valid_scale(scale)) throw qz_base::Error("scale must be finite and in (0, 4]");
  const float k = scale * kUnit;
  const std::uint32_t w = saturate(std::ceil(kTabWidth * k)), h = saturate(std::ceil(55 * k));
  if (w < 1 || h < 1 || w > 4096 || h > 4096) throw qz_base::Error("wing dimensions exceed renderer bounds");
  Image img(w, h);
  const Path tab = tab_path();
  fill_path(img, tab, kWhite, k);
  stroke_path(img, tab, kEdge, 0.8f, k);
  const Point chevron[] = {{14.6f, 20.2f}, {11.4f, 17.0f}, {14.6f, 13.8f}};
  draw_line(img, chevron, kMuted, 1.07f, k);
  return finish(img);
}

// Counts the edges that a ray going right from the point crosses; an odd count means inside. The
// modulo joins the last point to the first, and an empty polygon contains nothing.
bool inside_even_odd(const std::vector<Point>& poly, float px, float py) {
  bool inside = false;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Point a = poly[i], b = poly[(i + 1) % poly.size()];
    // Only edges with ends on different sides of py count. Treating an end exactly at py as not
    // above it makes a shared corner count once and skips horizontal edges.
    if ((py < a.y) == (py < b.y)) continue;
    float d = b.y - a.y;
    constexpr float kMin = 0.00000011920929f;
    // Keeps the sign while stopping a nearly flat edge from dividing by a tiny number.
    if (std::fabs(d) < kMin) d = d < 0 ? -kMin : kMin;
    if (px < a.x + (py - a.y) * (b.x - a.x) / d) inside = !inside;
  }
  return inside;
}

}  // namespace

// The cap of 190 holds the status line as well, so a long list scrolls instead of growing the
// panel.
float file_section_height(const LinuxFilesWing& f) {
  return f.expanded ? std::min(190.0f, status_height(f) + list_height(f)) : 0.0f;
}

float board_section_height(const LinuxBoardWing& b) {
  if (!b.expanded) return 0;
  return b.tool >= 6 ? 274.0f : 244.0f;
}

// The image size in pixels, rounded up so that a partly covered last row or column is kept. A bad
// scale or a side above 4096 gives {0, 0} instead of an exception; render_with_linux_files turns
// that into an error.
std::pair<std::uint32_t, std::uint32_t> linux_file_dimensions(const WingView& view, const LinuxFilesWing& files,
                                                              const LinuxBoardWing& board, float scale) {
  if (!valid_scale(scale)) return {0, 0};
  const float k = scale * kUnit;
  if (view.collapsed) {
    const std::uint32_t w = saturate(std::ceil(kTabWidth * k)), h = saturate(std::ceil(55 * k));
    if (w < 1 || h < 1 || w > 4096 || h > 4096) return {0, 0};
    return {w, h};
  }
  const std::uint32_t w = saturate(std::ceil(161 * k)), h = saturate(std::ceil(panel_height(view, files, board) * k));
  if (w > 4096 || h > 4096) return {0, 0};
  return {w, h};
}

WingImage render_with_linux_files(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board,
                                  float scale) {
  if (view.collapsed) return render_inner(scale);
  if (!valid_scale(scale)) throw qz_base::Error("invalid scale");
  const auto [w, h] = linux_file_dimensions(view, files, board, scale);
  if (w == 0 || h == 0) throw qz_base::Error("invalid wing dimensions");
  const float k = scale * kUnit, H = panel_height(view, files, board);
  Image img(w, h);
  // The background goes first because everything after it is painted over the panel.
  fill_path(img, panel_path(H), kWhite, k);
  stroke_path(img, panel_stroke_path(H), kEdge, 0.8f, k);
  draw_header(img, view, k);
  draw_section_header(img, view, k);
  draw_participant_rows(img, view, k);
  const float yF = 63.0f + 24.0f * float(rows_shown(view));
  draw_file_section(img, files, yF, k);
  // Skips the file heading's 28 units, present even when the section is closed, and then its open
  // content.
  const float yB = yF + 28 + file_section_height(files);
  draw_board_section(img, board, yB, k);
  draw_footer(img, view, H, k);
  const Point chevron[] = {{11.4f, 13.8f}, {14.6f, 17.0f}, {11.4f, 20.2f}};
  draw_line(img, chevron, kMuted, 1.07f, k);
  return finish(img);
}

// Takes pixels and returns the default hit for a point that meets nothing. Only the participant
// rows change the height used here, so the outline and footer are those of a panel with the file
// and board sections closed.
WingHit hit_test(const WingView& view, float scale, float x, float y) {
  if (!valid_scale(scale) || !std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return {};
  const float k = scale * kUnit, px = x / k, py = y / k;
  const unsigned r = std::min(view.participant_count, 5u);
  const float Hb = view.participants_expanded ? 152.0f + 24.0f * float(r) : 152.0f;
  const float width = view.collapsed ? kTabWidth : 161.0f, height = view.collapsed ? 55.0f : Hb;
  if (px >= width || py >= height) return {};
  // The bounding box test above is cheap; this one excludes the corners outside the curved
  // outline.
  if (!inside_even_odd(flatten(view.collapsed ? tab_path() : panel_path(Hb)), px, py)) return {};
  if (view.collapsed) return {WingHit::ToggleWing};
  // Measured from the body's left edge, so the button drawn at x 120 to 152 is 98 to 130 here.
  const float rx = px - 22;
  if (px < 22 && py <= 55) return {WingHit::ToggleWing};
  // In the header only the bars on the left and the icon on the right toggle the wing; the title
  // between them doesn't.
  if (py < 43 && (px < 44 || (126 <= px && px < 161))) return {WingHit::ToggleWing};
  if (Hb - 28.2f <= py && py <= Hb - 4.8f) {
    if (view.confirming) {
      if (9 <= rx && rx <= 59) return {WingHit::Stop};
      if (76 <= rx && rx <= 130) return {WingHit::Cancel};
    } else if (76 <= rx && rx <= 130) {
      return {WingHit::Stop};
    }
  }
  if (43 <= py && py <= 63 && 0 <= rx && rx <= 139) return {WingHit::ToggleParticipants};
  if (py >= 63 && 98 <= rx && rx < 130 && view.kind != 2 && view.participants_expanded && !view.confirming &&
      py < 63 + 24.0f * float(r)) {
    // The position within a 24-unit row, so that the gaps between buttons don't count. py = 100
    // gives 37, so row 1 at offset 13, a hit; py = 86 gives offset 23, a miss.
    const float m = std::fmod(py - 63, 24.0f);
    if (2 <= m && m < 22) return {WingHit::EndParticipant, unsigned(std::floor((py - 63) / 24))};
  }
  return {};
}

// Shortens a name to `limit` pixels, keeping its start and end so that the extension tends to
// survive. It measures with the regular face at size 9, the one draw_file_section draws names
// with. Working on code points means no UTF-8 sequence is split.
std::string elide_middle(const std::string& name, float limit, float k) {
  if (text_width(name, false, 9, k) <= limit) return name;
  const std::vector<char32_t> cps = code_points(name);
  // Encodes code points back to UTF-8, one to four bytes by range: U+AC00 becomes EA B0 80.
  const auto encode = [](const std::vector<char32_t>& v, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      const char32_t c = v[i];
      if (c < 0x80) out += char(c);
      else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
      else if (c < 0x10000) out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      else
        out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
                char(0x80 | (c & 0x3F))};
    }
    return out;
  };
  const std::size_t n = cps.size();
  // An odd length gives the extra character to the start: 7 splits into 4 and 3.
  std::size_t lead = n - n / 2, trail = n / 2;
  for (;;) {
    const std::string candidate = encode(cps, 0, lead) + "…" + encode(cps, n - trail, n);
    if (text_width(candidate, false, 9, k) <= limit) return candidate;
    // Removes one character at a time from the longer side, the start on a tie: 4 and 3, then 3
    // and 3, 2 and 3, 2 and 2. With both sides empty the ellipsis is returned even if it is wider
    // than the limit, so the loop ends.
    if (lead >= trail && lead > 0) --lead;
    else if (trail > 0) --trail;
    else return "…";
  }
}

}  // namespace qz_stream::wing
