// The "원격 화면 해상도" submenu: the host's raw display-mode list (often several refresh rates
// and HiDPI variants of one size, sizes larger than our window, several monitors) turned into a
// short menu. Invalid modes go, one mode stays per monitor and size, sizes run from largest to
// smallest, and one size per monitor is marked as the best fit for the viewer's window.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "stream/session_tools/records.hpp"

namespace qz_stream::display_mode_menu {

struct ModeChoice {
  std::string label;       // "{} × {}"
  std::size_t index = 0;   // position of the mode in the host's list (what goes back to the host)
  std::uint32_t display = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool current = false;
  bool recommended = false;  // the best fit for the viewer's window on its monitor
  friend bool operator==(const ModeChoice&, const ModeChoice&) = default;
};

namespace row {
// A selectable row; `choice` points into the list given to menu_rows, which must outlive the rows.
struct Mode {
  std::string label;
  const ModeChoice* choice = nullptr;
  bool best_fit = false;  // the shortcut row heading a monitor's sizes
};
struct Separator {};
struct Header {
  std::string text;
};
}  // namespace row
using MenuRow = std::variant<row::Mode, row::Separator, row::Header>;

// The choices grouped by monitor in ascending monitor number; `max_width` x `max_height` is the
// viewer window's content size in physical pixels (0 counts as 1).
std::vector<ModeChoice> menu_mode_choices(const std::vector<session_tools::DisplayMode>& modes,
                                          std::uint32_t max_width, std::uint32_t max_height);

// Rows for `choices`: per monitor a heading when there are several, the best-fit shortcut and a
// separator, then every size; monitors are parted by separators.
std::vector<MenuRow> menu_rows(const std::vector<ModeChoice>& choices);

}  // namespace qz_stream::display_mode_menu
