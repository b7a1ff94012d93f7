// What the tools toolbar and the whiteboard panel offer, apart from how they are drawn: which
// controls are usable and which are shown chosen, the effect of a toolbar click, and the short
// texts the panels show (byte sizes, shortened names, chosen values).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_client::linux::linux_session_tools {

class Tools;
struct Capabilities;
struct LegacyProbe;

enum class ToolbarEntry : std::uint8_t { files = 0, file_box, whiteboard, end_menu };

struct ToolbarButton {
  bool enabled = false;
  bool selected = false;
  friend bool operator==(const ToolbarButton&, const ToolbarButton&) = default;
};

// What is known of the host's tools, one state that the toolbar's labels and the overlay's
// status line both read.
struct HostToolsCheck {
  // The tools hold an open session connection.
  bool session = false;
  // The host's tools answered: a snapshot is known.
  bool host_tools_reported = false;
  // The inspect schedule gave up without an answer.
  bool host_check_failed = false;
  // kInitialCheck while no inspect has failed yet; kRecheck once one is tried again.
  std::uint8_t host_check_phase = 10;
  friend bool operator==(const HostToolsCheck&, const HostToolsCheck&) = default;
};
inline constexpr std::uint8_t kInitialCheck = 10;
inline constexpr std::uint8_t kRecheck = 11;

HostToolsCheck host_tools_check(const Tools& tools);

// Why a tool cannot be used now: "연결 확인 중" without a session, "호스트 도구 확인 실패" when the
// check gave up, "호스트 도구 확인 중" or "호스트 도구 재확인 중" while it runs, and
// "호스트에서 사용할 수 없음" once the host answered without the tool.
std::string tool_status(const HostToolsCheck& check);
// The overlay's line about the check while the host has not answered: the checking, rechecking
// or failed text; none once the host answered or without a session.
std::optional<std::string> host_check_line(const HostToolsCheck& check);

// The four buttons' tooltips in toolbar order: the title alone for a usable tool, else the title,
// " · " and the reason. The whiteboard of a host that has it reads "원격 입력이 비활성화됨" while
// remote input is off; file transfer of a host whose tools answered without it reads the state of
// the file access check ("파일 접근 확인 중", "파일 접근 확인 실패") while one is wanted, runs or
// failed.
std::array<std::string, 4> toolbar_tooltips(const HostToolsCheck& check, const Capabilities& caps,
                                            const LegacyProbe& probe, bool remote_input);
std::array<std::string, 4> toolbar_tooltips(const Tools& tools, bool remote_input);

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
