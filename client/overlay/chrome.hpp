// The viewer window's own title bar: where a press in it lands (caption, window buttons, the
// bar's central controls), whether an edge resize may start there, the caption's double click,
// and the enabled and checked rules of the session menu's rows.
//
// Coordinates are logical pixels of the window, origin top-left.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/overlay/session_menu.hpp"

namespace qz_client::linux_window_chrome {

enum Zone : std::uint8_t { kNone = 0, kCaption = 1, kMinimise = 2, kMaximise = 3, kClose = 4 };

struct BarMetrics {
  double height, side, pitch, band_top, band_bottom;
};
BarMetrics metrics(bool expanded);
inline double bar_height(bool expanded) { return expanded ? 52.0 : 22.0; }

// The zone under (x, y) of a bar `width` wide.
std::uint8_t hit(bool expanded, bool fullscreen, double x, double y, double width);
// Whether a window-edge resize may start at (x, y); `top_edge`: the press is on the top edge.
bool allows_header_resize(bool expanded, bool top_edge, double x, double y, double width);

// The caption's double-click memory of one main window.
class PressState {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kDoubleClick{400};
  static constexpr double kSlop = 6.0;

  // The zone to act on: a second caption press soon and near enough becomes kMaximise.
  std::uint8_t press(std::uint8_t zone, Instant now, double x, double y);

  std::optional<std::pair<double, double>> pointer;
  std::optional<Instant> last_click;
  double last_click_x = 0, last_click_y = 0;
  bool chrome_drag_started = false;
};

}  // namespace qz_client::linux_window_chrome

namespace qz_client::linux::linux_chrome_ui {

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};
// Fractions 0..1 to bytes (straight alpha, as ImGui draws); alpha 0 is fully transparent.
Rgba8 shared_color(double r, double g, double b, double a);

// What the session menu's rows read of the host's session-tools snapshot.
struct ChromeSnapshot {
  std::vector<std::string> capabilities;
  std::optional<std::vector<std::uint8_t>> video_formats;  // none: no video-format state
  bool wallpaper_hidden = false;
  bool lock_on_disconnect = false;
  std::uint8_t quality_mode = 0;
  std::uint8_t quality_state = 3;  // 3: unknown
  std::optional<std::uint8_t> video_format;
  // The host's video-format state besides the request: the codec and chroma it sends now and its
  // reason text. None: no video-format state.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> actual_format;
  std::optional<std::string> format_reason;

  qz_client::session_menu::HostOffer offer() const;
};

// The top bar's state for one frame, as the row predicates read it.
struct ChromeState {
  std::optional<ChromeSnapshot> snapshot;
  std::uint8_t display_count = 0;
  bool connected = false;
  bool status_row = false;
  bool fullscreen = false;
  // The session-tools side: its connection is open; a request or action is outstanding; a
  // session dialog is open.
  bool tools_open = false;
  bool tools_busy = false;
  bool dialog_open = false;
  bool remote_control = false;
  bool input_mode_switchable = false;
  bool zoom_enlarged = false, zoom_actual = false, zoom_custom = false;
  bool remote_cursor = false;
  bool clipboard_available = false, clipboard_sync = false;
  bool sound_available = false, sound_on = false;
  bool file_box_available = false;
  std::uint8_t whiteboard_state = 0;
  bool participants_available = false;
  bool file_transfer_available = false;
};

// A menu row's action: a session action (500..523) or a local action tag (1..21) with its
// sub-value (the colour-format choice of tag 1).
struct RowAction {
  bool session = false;
  std::uint16_t code = 0;
  std::uint8_t param = 0;
};
bool row_enabled(const ChromeState& chrome, const RowAction& row);
bool row_checked(const ChromeState& chrome, const RowAction& row);

}  // namespace qz_client::linux::linux_chrome_ui
