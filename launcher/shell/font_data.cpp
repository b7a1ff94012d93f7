/*
 * Offers the embedded Latin faces as views of the program's own data and builds the path of the
 * CJK collection for a weight. Each embedded file is bounded by a begin and an end symbol, so a
 * span is made without copying.
 */
#include "launcher/shell/font_data.hpp"

#include <cstdlib>

#include "base/embed.hpp"

// The font files go into the read-only data as they are (assets.cmake passes their folder).
QZ_EMBED_FILE(qz_inter_regular, QZ_INTER_DIR "/Inter-Regular.otf");
QZ_EMBED_FILE(qz_inter_medium, QZ_INTER_DIR "/Inter-Medium.otf");
QZ_EMBED_FILE(qz_inter_bold, QZ_INTER_DIR "/Inter-Bold.otf");

extern "C" const std::uint8_t qz_inter_regular_begin[], qz_inter_regular_end[];
extern "C" const std::uint8_t qz_inter_medium_begin[], qz_inter_medium_end[];
extern "C" const std::uint8_t qz_inter_bold_begin[], qz_inter_bold_end[];

namespace qz_launcher::font_data {

std::span<const std::uint8_t> inter_regular() { return {qz_inter_regular_begin, qz_inter_regular_end}; }
std::span<const std::uint8_t> inter_medium() { return {qz_inter_medium_begin, qz_inter_medium_end}; }
std::span<const std::uint8_t> inter_bold() { return {qz_inter_bold_begin, qz_inter_bold_end}; }

std::string cjk_collection(Weight weight) {
  const char* dir = std::getenv("QUENZEL_CJK_FONT_DIR");
  // An unset or empty variable gives the default folder, so Medium becomes
  // "/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc". Whether the file exists is left to
  // the caller.
  const std::string folder = dir && *dir ? dir : "/usr/share/fonts/opentype/noto";
  switch (weight) {
    case Weight::Medium: return folder + "/NotoSansCJK-Medium.ttc";
    case Weight::Bold: return folder + "/NotoSansCJK-Bold.ttc";
    default: return folder + "/NotoSansCJK-Regular.ttc";
  }
}

}  // namespace qz_launcher::font_data
