#include "launcher/shell/font_data.hpp"

#include <cstdlib>

// The font files go into the read-only data as they are; the assembler takes them in at build
// time (assets.cmake passes their folder).
#define QZ_EMBED(symbol, file)                                    \
  asm(".section .rodata\n"                                        \
      ".balign 16\n"                                              \
      ".global " #symbol "_begin\n" #symbol "_begin:\n"            \
      ".incbin \"" QZ_INTER_DIR "/" file "\"\n"                    \
      ".global " #symbol "_end\n" #symbol "_end:\n"                \
      ".previous\n")

QZ_EMBED(qz_inter_regular, "Inter-Regular.otf");
QZ_EMBED(qz_inter_medium, "Inter-Medium.otf");
QZ_EMBED(qz_inter_bold, "Inter-Bold.otf");

extern "C" const std::uint8_t qz_inter_regular_begin[], qz_inter_regular_end[];
extern "C" const std::uint8_t qz_inter_medium_begin[], qz_inter_medium_end[];
extern "C" const std::uint8_t qz_inter_bold_begin[], qz_inter_bold_end[];

namespace qz_launcher::font_data {

std::span<const std::uint8_t> inter_regular() { return {qz_inter_regular_begin, qz_inter_regular_end}; }
std::span<const std::uint8_t> inter_medium() { return {qz_inter_medium_begin, qz_inter_medium_end}; }
std::span<const std::uint8_t> inter_bold() { return {qz_inter_bold_begin, qz_inter_bold_end}; }

std::string cjk_collection(Weight weight) {
  const char* dir = std::getenv("QUENZEL_CJK_FONT_DIR");
  const std::string folder = dir && *dir ? dir : "/usr/share/fonts/opentype/noto";
  switch (weight) {
    case Weight::Medium: return folder + "/NotoSansCJK-Medium.ttc";
    case Weight::Bold: return folder + "/NotoSansCJK-Bold.ttc";
    default: return folder + "/NotoSansCJK-Regular.ttc";
  }
}

}  // namespace qz_launcher::font_data
