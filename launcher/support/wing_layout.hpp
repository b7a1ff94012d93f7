// Where the support controls window goes: its size from the panel style, directly above the
// host's own control panel when that one publishes where it is, else the bottom-right corner;
// and which published anchor is trusted. Pure functions, so the placement tables run without a
// display; the window itself reads the X properties and geometry and hands them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qz_stream::host_wing_style {

// The members of the control panel's style that decide the support controls window's size: the
// panel renderer's size rule for them, kept here so the placement tables need no renderer.
struct PanelStyle {
  std::uint64_t entry_count = 1;
  bool collapsed = false;
  bool expanded = true;
};

// Pixels at `scale` (a positive finite number up to 4), or (0, 0) for another scale or a size
// outside 1..4096. At scale 1: 209 x 228 expanded with one entry, 209 x 197 not expanded,
// 30 x 72 collapsed.
std::pair<std::uint32_t, std::uint32_t> dimensions(const PanelStyle& style, float scale);

}  // namespace qz_stream::host_wing_style

namespace qz_stream::linux_host_wing {

struct Placement {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// A screen area as the host's panel publishes it (signed 32-bit edges).
struct AnchorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const AnchorRect&, const AnchorRect&) = default;
};

// The panel of `width` x `height` at the right edge of the published area (clipped to the
// screen), its bottom 12 pixels above the anchor window's top `anchor_top`; `reserved` is the
// full panel's height, so a collapsed panel keeps the full panel's top edge. None when it does
// not fit.
std::optional<Placement> placement_size_with_anchor(const AnchorRect& anchor, std::uint16_t screen_width,
                                                    std::uint16_t screen_height, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t reserved,
                                                    std::int16_t anchor_top);

// The bottom-right corner of the screen, the top edge where the full panel's (`reserved` high)
// would be; none when the panel is larger than the screen or would leave it.
std::optional<Placement> corner_placement(std::uint16_t screen_width, std::uint16_t screen_height, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t reserved);

// What the window found about the published anchor.
struct AnchorWindow {
  bool viewable = false;
  // WM_CLASS as read (STRING, at most 32 bytes).
  std::string_view wm_class;
  bool same_root = false;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

inline constexpr std::string_view kAnchorClass{"quenzel-host-wing\0Quenzel\0", 26};

// The published rectangle when the property (`format`, `values`) names a host control window
// that is viewable, of the host panel's class, and lies inside the rectangle clipped to the
// screen; none otherwise (the panel then goes to the corner).
std::optional<AnchorRect> trusted_anchor(std::uint8_t format, const std::vector<std::uint32_t>& values,
                                         const AnchorWindow& window, std::uint16_t screen_width,
                                         std::uint16_t screen_height);

}  // namespace qz_stream::linux_host_wing
