// The launcher's own artwork, drawn at build time (launcher/shell/tools/artwork.cpp): the
// horizontal logo in nine widths, the window and tray icons (a stack of rounded cards), the
// eleven line icons of the action buttons and the sign-in button's mark.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz_launcher::brand {

inline constexpr std::array<int, 9> kLogoWidths = {156, 195, 234, 273, 312, 390, 468, 624, 1020};

// The logo bitmap width nearest to `pixels` (the smaller on a tie).
int logo_width_for(long pixels);

struct LogoPlacement {
  ImVec2 min, max;  // the image rectangle in points, on physical pixels
  int bitmap_width = 0;
  long pixel_width = 0, pixel_height = 0;
};
// Where the logo goes in the rectangle at `pixels_per_point`: as large as fits, centred.
LogoPlacement place_logo(ImVec2 min, ImVec2 max, float pixels_per_point);

// Paints the logo into the rectangle through `draw`.
void paint_logo(ImDrawList* draw, ImVec2 min, ImVec2 max, float pixels_per_point);

// RGBA bytes of a logo width (one of kLogoWidths) and its height.
std::span<const std::uint8_t> logo_rgba(int width, int& height);
// 32 x 32 RGBA, 4,096 bytes each.
std::span<const std::uint8_t> window_icon();
std::span<const std::uint8_t> tray_icon();
// A 72 x 72 white line icon by name; unknown names give the chevron.
std::span<const std::uint8_t> action_icon(std::string_view name);
// The 64 x 64 mark of the sign-in button.
std::span<const std::uint8_t> sign_in_mark();

}  // namespace qz_launcher::brand
