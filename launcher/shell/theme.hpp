// The launcher's look on the GUI toolkit: its light style with the launcher's palette (text
// 171717, secondary text 72726F, primary blue 3859F9, outlines E8E8E5 on white) and spacing.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace qz_launcher::theme {

// An opaque sRGB colour from 0xRRGGBB, with an optional alpha.
constexpr ImU32 rgb(std::uint32_t hex, std::uint8_t alpha = 255) {
  return IM_COL32((hex >> 16) & 255, (hex >> 8) & 255, hex & 255, alpha);
}

inline constexpr ImU32 kText = rgb(0x171717);
inline constexpr ImU32 kSecondary = rgb(0x72726F);
inline constexpr ImU32 kBlue = rgb(0x3859F9);
inline constexpr ImU32 kOutline = rgb(0xE8E8E5);
inline constexpr ImU32 kWhite = rgb(0xFFFFFF);
inline constexpr ImU32 kTint = rgb(0xEDF0FF);
inline constexpr ImU32 kWarning = rgb(0x85580D);
inline constexpr ImU32 kError = rgb(0xAD2D45);

// Light colours with the launcher's changes, item spacing 10 x 10, button padding 14 x 8.
void apply(ImGuiStyle& style);

}  // namespace qz_launcher::theme
