// The launcher's fonts on the GUI toolkit. The toolkit (1.86) knows no font families: each
// family is one merged font chain per weight and size (Inter, then the first and the second CJK
// face), and the atlas holds only the glyphs the launcher can show: ASCII, the current language's
// catalogue texts and every further character a drawn text brought, which are added between
// frames. A change of the interface language reinstalls the fonts, so that Han characters come
// from the Japanese face in a Japanese interface and from the Korean face otherwise.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/i18n.hpp"

namespace qz_launcher::fonts {

enum class Family : std::uint8_t { Proportional, Monospace, Semibold, Bold };

// The sizes (points) the kit draws each family at; the first proportional size is the default.
struct Face {
  Family family;
  float size;
};
const std::vector<Face>& faces();

struct InstallReport {
  double build_ms = 0;           // building the atlas's pixels
  std::uint64_t atlas_bytes = 0; // RGBA bytes of the atlas texture
  int atlas_width = 0, atlas_height = 0;
  std::size_t glyphs = 0;        // distinct code points requested
  std::vector<std::string> warnings;  // missing CJK weights and what replaced them
};

// Registers the fonts on `io` for the display `language` at `pixels_per_point` and builds the
// atlas (the caller uploads it). A missing CJK weight falls back to the regular one, with one line
// on standard error the first time.
InstallReport install_fonts(ImGuiIO& io, i18n::Language language, float pixels_per_point);

// Takes the font data back from the atlas (the data is the program's and the font cache's, kept
// for the process): call before the GUI context is destroyed.
void release(ImGuiIO& io);

// The font of a family at a size (the nearest registered size of that family).
ImFont* font(Family family, float size);

// Records the characters of `text`; true when one of them is not in the atlas yet (the caller
// reinstalls the fonts between frames).
bool note_text(std::string_view text);
bool needs_rebuild();
// Asks for the fonts to be installed again between frames (the display language changed, which
// reorders the CJK faces).
void request_rebuild();

// Code points of `text` (invalid bytes are skipped).
std::vector<char32_t> code_points(std::string_view text);

// Whether every character of `text` has a real glyph (not the fallback) in `font`.
bool covers(const ImFont* font, std::string_view text);

// The characters the installed atlas was asked for that one of its faces draws with the
// fallback glyph instead (none of its fonts has them): what a page shows as a "?" box.
std::vector<char32_t> missing_glyphs();

}  // namespace qz_launcher::fonts
