// The session menu as a cascade of panels: the static tree of its four top rows, the rows each
// panel shows for a frame, keyboard navigation, and where a child panel goes (right of its
// parent, else left, else stacked above or below the open panels, else nowhere). Drawing is the
// window's; everything here runs without a GUI.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/overlay/dialogs.hpp"

namespace qz_client::viewer_menu_ui {

// A viewer command of the menu and the bar (the window carries it out after the frame): code 0
// with a session action (500..523) as the payload, a local action 1..21 with its parameter byte
// (the colour-format choice of 1), or the bar's own codes from 22 (36: the display `param`).
struct MenuAction {
  std::uint8_t code = 0;
  std::uint8_t param = 0;
  std::uint64_t payload = 0;
  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

enum class NodeKind : std::uint8_t { Item, Submenu, Separator, Unavailable };
struct MenuNode {
  NodeKind kind = NodeKind::Item;
  const char* label = "";
  MenuAction action;
  std::vector<MenuNode> children;
};
// "작업", "보기", "통신", "파일 & 기타".
const std::vector<MenuNode>& session_tree();

inline constexpr std::uint8_t kLocalColorFormat = 1, kLocalMonitor = 14;
inline constexpr std::uint16_t kDisplayModes = 511;

struct DisplayChoice {
  std::string label;
  bool checked = false;
  std::uint8_t value = 0;
};

struct MenuInput {
  std::function<bool(const MenuAction&)> is_enabled;
  std::function<bool(const MenuAction&)> is_checked;
  std::vector<DisplayChoice> display_choices;
  std::vector<std::string> info_lines;
  std::optional<std::string> mode_header;
  // The remote-resolution rows of the loaded display-mode list (headings, separators, modes).
  std::vector<qz_client::session_dialogs::ModeMenuRow> mode_rows;
  bool modes_allowed = false;
};

// A display mode of a list revision: (revision, index in the host's list).
using ModeRef = std::pair<std::uint64_t, std::size_t>;

enum class PanelKind : std::uint8_t { Rows, Monitor, Modes };
struct Row {
  std::string label;
  bool separator = false, enabled = true, checked = false, radio = false, child = false, info = false;
  std::optional<MenuAction> action;
  std::optional<std::uint8_t> display;
  std::optional<ModeRef> mode;
  PanelKind opens = PanelKind::Rows;
  const std::vector<MenuNode>* children = nullptr;
  bool show_info = false;  // the child is the colour-format submenu
};
using Panel = std::vector<Row>;
Panel rows_panel(const std::vector<MenuNode>& nodes, const MenuInput& in, bool show_info);
Panel monitor_panel(const MenuInput& in);
Panel modes_panel(const MenuInput& in);

// Which submenus are open and where the keyboard is, kept from frame to frame.
struct Cascade {
  std::vector<std::size_t> path;                       // path[k]: the row of panel k whose child is open
  std::vector<std::optional<std::size_t>> selection;   // per level
  bool keyboard = false;
  // The panels of the open levels, root first.
  std::vector<Panel> panels(const std::vector<MenuNode>& root, const MenuInput& in) const;
};

enum class Key : std::uint8_t { Down, Up, Right, Left, Enter, Escape };
struct Activation {
  std::optional<MenuAction> action;
  std::optional<std::uint8_t> display;
  std::optional<ModeRef> mode;
};
struct KeyOutcome {
  Activation activation;
  bool close = false;
};
KeyOutcome key(Cascade& cascade, const std::vector<MenuNode>& root, const MenuInput& in, Key key);

// Placement of panels, in screen points.
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  friend bool operator==(const Rect&, const Rect&) = default;
};
inline constexpr float kRow = 24, kSeparator = 9, kInfoLine = 34, kFrame = 12;
// Content width rule: the widest label + 58, at least 156, at most max(screen - 20, 120).
float panel_width(float widest_label, float screen_width);
float panel_height(const Panel& panel);
// The top of row `index` below the top of its panel's content (the rows before it).
float row_offset(const Panel& panel, std::size_t index);
// Where a child of `parent` opened from the row whose top is `row_top` goes; none when there is
// no room at all. `placed`: the panels already placed this frame.
std::optional<Rect> place_child(const Rect& parent, float row_top, float outer_width, float height, const Rect& bounds,
                                const std::vector<Rect>& placed);

// "현재 형식: {} · {}".
std::string actual_format_label(std::uint8_t codec, std::uint8_t chroma);

}  // namespace qz_client::viewer_menu_ui
