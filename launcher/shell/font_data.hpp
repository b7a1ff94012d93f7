// The Latin faces carried inside the program (Inter Regular, Medium and Bold from Debian's
// fonts-inter, taken in at build time), and where the Korean and Japanese faces are read from at
// run time (Noto Sans CJK from fonts-noto-cjk and fonts-noto-cjk-extra: together over 50 MB, too
// large to embed).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qz_launcher::font_data {

std::span<const std::uint8_t> inter_regular();
std::span<const std::uint8_t> inter_medium();
std::span<const std::uint8_t> inter_bold();

// 0 Regular, 1 Medium, 2 Bold.
enum class Weight : std::uint8_t { Regular, Medium, Bold };

// The Noto Sans CJK collection file of a weight (QUENZEL_CJK_FONT_DIR replaces its folder) and
// the faces in it: Japanese is face 0, Korean face 1.
std::string cjk_collection(Weight weight);
inline constexpr int kJapaneseFace = 0;
inline constexpr int kKoreanFace = 1;

}  // namespace qz_launcher::font_data
