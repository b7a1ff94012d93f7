// The session icons the viewer's tools and the host's control panel share: 35 drawings of 64 x 64
// pixels carried inside each program as PNGs, chosen by number (1 pen, 13 File box, 14 whiteboard, 23 sidebar close, 30 files, 31 end menu,
// ...). Each is drawn as a single-colour mask the caller tints: decoding keeps only the alpha.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz_stream::session_icons {

inline constexpr std::size_t kIconCount = 35;
inline constexpr int kIconSide = 64;

// An icon as a white mask: the PNG's alpha, rows top-down (red, green and blue are all 255).
struct IconMask {
  std::array<std::uint8_t, std::size_t(kIconSide) * kIconSide> alpha{};
};

// The icon's name ("pen" for 1); the GUI's texture of it is "session-" and this name.
std::string_view icon_name(std::size_t index);
// The embedded PNG of an icon.
std::span<const std::uint8_t> icon_png(std::size_t index);
// Decodes a 64 x 64 PNG into its mask; throws qz_base::Error for bytes that are no PNG or an
// image of another size.
IconMask decode_icon_mask(std::span<const std::uint8_t> png);
// The icon's mask, decoded on first use and kept. An embedded icon that does not decode is a
// defect of the program: it stops with "bundled session icon PNG must decode".
const IconMask& icon_mask(std::size_t index);

}  // namespace qz_stream::session_icons
