// What the tools toolbar and the whiteboard panel offer, apart from how they are drawn: which
// controls are usable and which are shown chosen, the effect of a toolbar click, and the short
// texts the panels show (byte sizes, shortened names, chosen values).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_client::linux::linux_session_tools {

class Tools;

enum class ToolbarEntry : std::uint8_t { files = 0, file_box, whiteboard, end_menu };

struct ToolbarButton {
  bool enabled = false;
  bool selected = false;
  friend bool operator==(const ToolbarButton&, const ToolbarButton&) = default;
};

// The four toolbar buttons in their order; `drawing_allowed` is true while remote input is on.
std::array<ToolbarButton, 4> toolbar_buttons(const Tools& tools, bool drawing_allowed);
// A click on an enabled toolbar button.
void toolbar_click(Tools& tools, ToolbarEntry entry, bool drawing_allowed);

// Which controls of the whiteboard panel can be used.
struct BoardPanelRules {
  std::array<bool, 8> tools{};  // by tool value
  bool fill = false;            // "채우기"
  bool undo = false;            // "실행 취소"
  bool clear = false;           // "모두 지우기"
  friend bool operator==(const BoardPanelRules&, const BoardPanelRules&) = default;
};
BoardPanelRules board_panel_rules(const Tools& tools);

// A byte count as the panels show it: "512 B", "1.5 KB", "1024.0 KB", "3.2 MB", "1.0 GB".
std::string size_text(std::uint64_t bytes);
// The first 96 characters of a name, and "…" when there were more.
std::string display_field(std::string_view text);
// A choice button's label: the value, with " ✓" while it is the current one.
std::string choice_label(std::string_view value, bool current);
// Whether a current width or text size (within 0.1) or opacity (within 0.01) is the button's.
bool same_size(float current, float button);
bool same_opacity(float current, float button);

// The File box view's heights inside a side panel `panel_height` high (its header included):
// the list of cards (0: not drawn) with the gap below it, and the drop zone under them.
struct BoxLayout {
  float list = 0;
  float gap = 0;
  float zone = 0;
  friend bool operator==(const BoxLayout&, const BoxLayout&) = default;
};
BoxLayout box_layout(float panel_height, bool lists, std::size_t entries);
inline constexpr float kBoxCard = 62, kBoxCardStep = 70;

// The icon of a File box card, by the name's extension: 18 images, 19 texts, 20 anything else.
int box_icon(std::string_view name);
// `text` as it fits `fits`: whole, else shortened in the middle (its start and its end kept
// around "…"), else "…" alone.
std::string middle_shortened(std::string_view text, const std::function<bool(std::string_view)>& fits);

// The key combinations of the shortcuts panel, as keyboard usage IDs.
struct Shortcut {
  const char* label;
  std::vector<std::uint16_t> keys;
};
const std::vector<Shortcut>& shortcuts();

}  // namespace qz_client::linux::linux_session_tools
