#include "client/overlay/chrome.hpp"

#include <algorithm>
#include <cmath>

namespace qz_client::linux_window_chrome {

BarMetrics metrics(bool expanded) {
  if (expanded) return {52, 28, 31, 12, 40};
  return {22, 18, 20, 2, 20};
}

namespace {

bool in(double v, double lo, double hi) { return v >= lo && v < hi; }

// The x of the second central box: w - 232 rounded through a 32-bit float, as the overlay lays
// it out.
double right_box_left(double w) { return static_cast<double>(static_cast<float>(w - 232.0)); }

bool over_central_controls(bool expanded, double x, double y, double w) {
  if (!expanded) return in(x, w / 2 - 42, w / 2 + 42);
  const double room = right_box_left(w);
  double b = 35, lo = 84;
  if (w >= 800) {
    b = 223;
    lo = 224;
  } else if (room - 96 >= 100) {
    b = 100;
  }
  const double hi = std::max(lo, room - 12 - b);
  const double left = std::clamp(w / 2 - b / 2, lo, hi);
  if (in(x, left, left + b) && in(y, 9, 43)) return true;
  return in(x, room, room + 122);
}

}  // namespace

std::uint8_t hit(bool expanded, bool fullscreen, double x, double y, double w) {
  const BarMetrics m = metrics(expanded);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w)) return kNone;
  if (y < 0 || x < 0 || y >= m.height || x >= w) return kNone;
  if (in(y, m.band_top, m.band_bottom)) {
    const double c = w - 8 - m.side;
    if (in(x, c, c + m.side)) return kClose;
    if (in(x, c - m.pitch, c - m.pitch + m.side)) return kMaximise;
    if (in(x, c - 2 * m.pitch, c - 2 * m.pitch + m.side)) return kMinimise;
  }
  if (over_central_controls(expanded, x, y, w)) return kNone;
  return fullscreen ? kNone : kCaption;
}

bool allows_header_resize(bool expanded, bool top_edge, double x, double y, double w) {
  if (!std::isfinite(x) || !std::isfinite(y) || y < 0 || x < 0 || x >= w) return false;
  if (y >= metrics(expanded).height) return true;
  if (hit(expanded, false, x, y, w) != kCaption) return false;
  return !top_edge || y < 2;
}

std::uint8_t PressState::press(std::uint8_t zone, Instant now, double x, double y) {
  chrome_drag_started = zone != kNone;
  if (zone != kCaption) {
    last_click.reset();
    return zone;
  }
  if (last_click && now - *last_click <= kDoubleClick && std::abs(x - last_click_x) <= kSlop &&
      std::abs(y - last_click_y) <= kSlop) {
    last_click.reset();
    last_click_x = x;
    last_click_y = y;
    return kMaximise;
  }
  last_click = now;
  last_click_x = x;
  last_click_y = y;
  return kCaption;
}

}  // namespace qz_client::linux_window_chrome

namespace qz_client::linux::linux_chrome_ui {

Rgba8 shared_color(double r, double g, double b, double a) {
  const auto byte = [](double v) {
    return static_cast<std::uint8_t>(std::trunc(std::clamp(v * 255.0 + 0.5, 0.0, 255.0)));
  };
  const Rgba8 c{byte(r), byte(g), byte(b), byte(a)};
  // ImGui blends straight alpha, so a translucent colour keeps its channels as they are.
  if (c.a == 0) return {};
  return c;
}

qz_client::session_menu::HostOffer ChromeSnapshot::offer() const {
  qz_client::session_menu::HostOffer o{capabilities, std::nullopt};
  if (video_formats) o.video_formats = std::span<const std::uint8_t>(*video_formats);
  return o;
}

namespace {

using qz_client::session_menu::SessionAction;

std::optional<qz_client::session_menu::HostOffer> offer_of(const ChromeState& chrome) {
  if (!chrome.snapshot) return std::nullopt;
  return chrome.snapshot->offer();
}

bool remote_action_available(const ChromeState& chrome, SessionAction action) {
  return !chrome.tools_busy && !chrome.dialog_open && chrome.tools_open && chrome.snapshot &&
         qz_client::session_menu::action_enabled(chrome.snapshot->offer(), action);
}

}  // namespace

bool row_enabled(const ChromeState& c, const RowAction& row) {
  if (row.session) {
    auto action = qz_client::session_menu::action_from_code(row.code);
    if (!action) return false;
    switch (*action) {
      case SessionAction::Participants:
        return c.participants_available;
      case SessionAction::FileSharing:
        return c.file_box_available;
      case SessionAction::Whiteboard:
        return c.whiteboard_state == 1 && c.remote_control;
      default:
        return remote_action_available(c, *action);
    }
  }
  switch (row.code) {
    case 1:
      return c.connected && c.tools_open && !c.tools_busy && !c.dialog_open &&
             qz_client::session_menu::video_format_enabled(offer_of(c), row.param);
    case 2: return c.input_mode_switchable;
    case 4:
    case 5: return c.clipboard_available;
    case 6: return c.remote_control && c.connected;
    case 9:
    case 13: return !c.fullscreen;
    case 14: return c.display_count != 0;
    case 19: return c.connected;
    case 20: return c.sound_available;
    case 21: return c.file_transfer_available;
    default: return true;
  }
}

bool row_checked(const ChromeState& c, const RowAction& row) {
  if (row.session) {
    if (!c.snapshot) return false;
    const ChromeSnapshot& s = *c.snapshot;
    if (row.code == 508) return s.wallpaper_hidden;
    if (row.code == 509) return s.lock_on_disconnect;
    if (row.code >= 514 && row.code <= 517) return s.quality_state != 3 && s.quality_mode == row.code - 514;
    return false;
  }
  switch (row.code) {
    case 1: return c.snapshot && c.snapshot->video_format && *c.snapshot->video_format == row.param;
    case 2: return c.remote_control;
    case 3: return !c.remote_control;
    case 4: return c.clipboard_sync;
    case 10: return !c.zoom_enlarged && !c.zoom_actual && !c.zoom_custom;
    case 11: return c.zoom_enlarged;
    case 12: return c.zoom_actual;
    case 15: return c.remote_cursor;
    case 16: return c.status_row;
    case 17: return c.fullscreen;
    case 20: return c.sound_on;
    default: return false;
  }
}

}  // namespace qz_client::linux::linux_chrome_ui
