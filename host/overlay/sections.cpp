/*
 * Turns a position on the panel into the header, control, menu entry or file row drawn there, and
 * builds the text of file rows. Pixels are first divided by the unit size, then compared with
 * bands stacked downwards: participant rows, file header, file list, board header, board body. The
 * heights of the upper bands therefore shift the ones below. The functions keep no state and
 * return a small value naming what was hit, with None for a miss.
 */
#include "host/overlay/sections.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qz_stream::linux_host_wing {

namespace {

constexpr float kSectionUnit = qz_stream::wing::kUnit;

struct Layout {
  float files_top;  // F: the file-sharing header band
  float list_top;   // T
  float list_height;  // L
  float list_bottom;  // B
  float footer;     // f
};

// Measures the bands in units, from the top. With two participant rows shown, the file header
// starts at 63 + 48 = 111 and the list at 139.
Layout layout(const WingView& view, const LinuxFilesWing& files) {
  const float n = float(shown_rows(view));
  Layout l{};
  l.files_top = 63 + 24 * n;
  l.list_top = l.files_top + 28;
  l.list_height = qz_stream::wing::file_section_height(files);
  l.list_bottom = l.list_top + l.list_height;
  // Two or more targets add a 32-unit strip for the target chooser above the Send button.
  l.footer = files.target_count >= 2 ? 69 : 37;
  return l;
}

// Half-open, so a shared edge between two touching bands belongs to the lower band alone.
bool in(float v, float lo, float hi) { return v >= lo && v < hi; }

// Maps a height within the board body to an entry of the open menu, entries being 21 units tall.
// For Width, r = 100 gives floor(46 / 21) = 2. A click above or below the entries is still Inside,
// not a miss.
BoardClick menu_click(BoardMenu menu, float r) {
  struct Row {
    float top;
    unsigned items;
  };
  const Row row = menu == BoardMenu::Width     ? Row{54, 8}
                  : menu == BoardMenu::Opacity ? Row{102, 4}
                  : menu == BoardMenu::FillMode ? Row{166, 2}
                                                : Row{116, 5};
  if (r < row.top) return {BoardClick::Inside};
  const auto i = unsigned(std::floor((r - row.top) / 21));
  if (i < row.items) return {BoardClick::MenuItem, i};
  return {BoardClick::Inside};
}

}  // namespace

unsigned shown_rows(const WingView& view) {
  return view.participants_expanded ? std::min(view.participant_count, 5u) : 0;
}

ToolSection tool_section(const WingView& view, const LinuxFilesWing& files, float x, float y) {
  const float ux = x / kSectionUnit, uy = y / kSectionUnit;
  if (view.collapsed || ux < 25 || ux > 156) return ToolSection::None;
  const Layout l = layout(view, files);
  if (in(uy, l.files_top, l.files_top + 28)) return ToolSection::FilesHeader;
  if (in(uy, l.list_bottom, l.list_bottom + 28)) return ToolSection::BoardHeader;
  return ToolSection::None;
}

BoardClick board_click(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board, float x,
                       float y) {
  const float ux = x / kSectionUnit;
  const Layout l = layout(view, files);
  // Equals list_bottom plus the 28 units of the board header, so r counts from the top of the
  // board body.
  const float body_top = 119 + 24 * float(shown_rows(view)) + l.list_height;
  const float r = y / kSectionUnit - body_top;
  if (view.collapsed || !board.expanded || !board.available || !in(ux, 31, 152) || !in(r, 0, qz_stream::wing::board_section_height(board))) {
    return {};
  }
  // An open menu takes the whole body: controls beneath it cannot be hit until it closes.
  if (board.menu) return menu_click(*board.menu, r);
  const unsigned tool = board.tool;
  const bool text_tool = tool == 6 || tool == 7;
  if (in(r, 7, 35) || in(r, 38, 66)) {
    // The hit area starts at 31 but the columns at 32; the max keeps a negative value from being
    // converted to unsigned. At ux 95 and r 40 the column is 2, and the second row adds 4, giving
    // tool 6.
    const auto c = unsigned(std::floor(std::max(ux - 32, 0.0f) / 30));
    if (c <= 3) return {BoardClick::Tool, c + (r >= 38 ? 4 : 0)};
    return {};
  }
  if (in(r, 70, 96)) {
    const auto c = unsigned(std::floor(std::max(ux - 34, 0.0f) / 30));
    if (c <= 3) return {BoardClick::Color, c};
    return {};
  }
  if (in(r, 103, 128)) {
    if (tool >= 1 && tool <= 5) return {BoardClick::OpenMenu, 0, BoardMenu::Width};
    return {};
  }
  if (in(r, 134, 159)) {
    if (tool != 0 && tool != 3) return {BoardClick::OpenMenu, 0, BoardMenu::Opacity};
    return {};
  }
  if (in(r, 165, 190)) {
    if (tool == 4 || tool == 5) return {BoardClick::OpenMenu, 0, BoardMenu::FillMode};
    if (text_tool) return {BoardClick::OpenMenu, 0, BoardMenu::TextSize};
    return {};
  }
  if (text_tool && in(r, 214, 238)) return {ux < 108 ? BoardClick::FocusText : BoardClick::SendText};
  // Text tools have an extra input row at 214, which pushes the bottom buttons down by 30.
  const float m = text_tool ? 242 : 212;
  if (in(r, m, m + 26)) {
    if (ux < 59 && board.can_undo) return {BoardClick::Undo};
    if (ux >= 62 && ux < 90 && board.can_clear) return {BoardClick::Clear};
    if (ux >= 124) return {BoardClick::ToggleShown};
  }
  return {};
}

FileClick file_click(const WingView& view, const LinuxFilesWing& files, float x, float y) {
  const float ux = x / kSectionUnit, uy = y / kSectionUnit;
  const Layout l = layout(view, files);
  if (view.collapsed || !files.expanded || ux < 25 || ux > 156 || !in(uy, l.list_top, l.list_bottom)) return {};
  // The open chooser covers the section, so the footer buttons do not react either. Only the first
  // five targets can be picked; with three, the box is 67 units tall and ends where the footer
  // begins.
  if (files.chooser_open) {
    const float entries = float(std::min(files.target_count, 5u));
    const float top = l.list_bottom - l.footer - (21 * entries + 4);
    if (ux < 31 || ux > 152 || uy < top + 2 || uy >= top + 2 + 21 * entries) return {FileClick::InsideChooser};
    return {FileClick::PickTarget, unsigned(std::floor((uy - top - 2) / 21))};
  }
  // A status line takes 22 units from the bottom of the list, where rows can no longer be hit.
  const float status = files.status.empty() ? 0 : 22;
  if (in(uy, l.list_top, l.list_bottom - l.footer - status - 3)) {
    // While busy, only the rows stop reacting; the footer below still does.
    if (files.busy) return {};
    const auto row = unsigned(std::floor((uy - l.list_top) / 55));
    if (ux < 126 || ux > 152) return {};
    // Rows are 55 units tall and counted from the scroll position: 60 units down with scroll 2 is
    // row 1, file 3.
    const unsigned index = row + files.scroll;
    if (index < files.rows.size() && files.rows[index].savable) return {FileClick::Save, index};
    return {};
  }
  const float b = l.list_bottom, f = l.footer;
  if (files.target_count >= 2 && uy >= b - f + 3 && uy <= b - f + 29 && ux >= 31 && ux <= 152) {
    return {FileClick::ToggleChooser};
  }
  if (uy >= b - 32 && uy <= b - 5 && ux >= 31 && ux <= 152) return {FileClick::Send};
  return {};
}

// Steps are powers of 1024, so 1536 bytes reads "1.5 KB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", double(bytes) / 1024);
  return fmt::format("{:.1f} MB", double(bytes) / 1048576);
}

// The participant number is used only for a file that the host did not send.
LinuxFileRow file_row(const session_tools::SharedFile& file, const std::string& text, std::uint64_t participant) {
  const bool mine = file.sender == session_tools::FileSender::host;
  const std::string sender = mine ? "내가 공유함" : fmt::format("참가자 #{}", participant);
  return {file.file.name, fmt::format("{} · {} · {}", size_text(file.file.size), sender, text), !mine};
}

}  // namespace qz_stream::linux_host_wing
