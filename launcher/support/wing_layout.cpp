#include "launcher/support/wing_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz_stream::host_wing_style {

namespace {

// Design units to pixels at scale 1.
constexpr double kUnit = 1.2949641;

std::uint32_t to_pixels(double value) {
  const double up = std::ceil(value);
  if (!(up > 0)) return 0;
  if (up > 4294967040.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(up);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> dimensions(const PanelStyle& style, float scale) {
  if (!std::isfinite(scale) || scale <= 0.0f || scale > 4.0f) return {0, 0};
  double width = 161;
  double height = 152;
  if (style.collapsed) {
    width = 22.772223;
    height = 55;
  } else if (style.expanded) {
    height = static_cast<double>(std::min<std::uint64_t>(style.entry_count, 5)) * 24 + 152;
  }
  const std::uint32_t w = to_pixels(static_cast<double>(scale) * kUnit * width);
  const std::uint32_t h = to_pixels(static_cast<double>(scale) * kUnit * height);
  if (w < 1 || w > 4096 || h < 1 || h > 4096) return {0, 0};
  return {w, h};
}

}  // namespace qz_stream::host_wing_style

namespace qz_stream::linux_host_wing {

namespace {

bool fits_i16(std::int64_t v) {
  return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max();
}

}  // namespace

std::optional<Placement> placement_size_with_anchor(const AnchorRect& anchor, std::uint16_t screen_width,
                                                    std::uint16_t screen_height, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t reserved,
                                                    std::int16_t anchor_top) {
  if (width < 1 || width > 32767 || height < 1 || height > 32767) return std::nullopt;
  // 64-bit arithmetic: the published edges are the host's and may be anything.
  const std::int64_t left = std::max<std::int64_t>(anchor.x, 0);
  const std::int64_t top = std::max<std::int64_t>(anchor.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{anchor.x} + anchor.width, screen_width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{anchor.y} + anchor.height, screen_height);
  const std::int64_t w = width;
  const std::int64_t h = height;
  if (right - left < w || bottom - top < h) return std::nullopt;
  const std::int64_t limit = std::int64_t{anchor_top} - 12;
  if (bottom < limit || limit - top < h) return std::nullopt;
  const std::int64_t used = reserved < height ? h : std::min<std::int64_t>(reserved, limit - top);
  const std::int64_t panel_top = limit - used;
  if (panel_top < top || panel_top + h > bottom) return std::nullopt;
  const std::int64_t panel_x = right - w;
  if (!fits_i16(panel_x) || !fits_i16(panel_top)) return std::nullopt;
  return Placement{static_cast<std::int16_t>(panel_x), static_cast<std::int16_t>(panel_top),
                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

std::optional<Placement> corner_placement(std::uint16_t screen_width, std::uint16_t screen_height, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t reserved) {
  if (width < 1 || height < 1 || width > screen_width || height > screen_height) return std::nullopt;
  const std::int64_t used =
      height > reserved ? std::int64_t{height} : std::min<std::int64_t>(reserved, screen_height);
  const std::int64_t x = std::int64_t{screen_width} - width;
  const std::int64_t top = std::int64_t{screen_height} - used;
  if (top < 0 || top + height > screen_height || !fits_i16(x) || !fits_i16(top)) return std::nullopt;
  return Placement{static_cast<std::int16_t>(x), static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                   static_cast<std::uint16_t>(height)};
}

std::optional<AnchorRect> trusted_anchor(std::uint8_t format, const std::vector<std::uint32_t>& values,
                                         const AnchorWindow& window, std::uint16_t screen_width,
                                         std::uint16_t screen_height) {
  if (format != 32 || values.size() != 9) return std::nullopt;
  if (!window.viewable || window.wm_class != kAnchorClass || !window.same_root) return std::nullopt;
  if (window.width == 0 || window.height == 0) return std::nullopt;
  const AnchorRect rect{static_cast<std::int32_t>(values[1]), static_cast<std::int32_t>(values[2]),
                        static_cast<std::int32_t>(values[3]), static_cast<std::int32_t>(values[4])};
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, screen_width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, screen_height);
  const std::int64_t win_right = std::int64_t{window.x} + window.width;
  const std::int64_t win_bottom = std::int64_t{window.y} + window.height;
  // The window must lie inside what it claims: a stale or forged property never moves the panel.
  if (window.x < rect.x || window.y < rect.y || win_right > right || win_bottom > bottom) return std::nullopt;
  return rect;
}

}  // namespace qz_stream::linux_host_wing
