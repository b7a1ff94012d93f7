// The wing's drawing primitives: panel and rounded-rectangle outlines, fills, strokes and
// polylines through Cairo, text through stb_truetype coverage with a Korean fallback face, the
// tinted session icons and the one-pixel source-over they all end in. Every call takes the
// drawing scale k (pixels per design unit); shapes are built in design units.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qz_stream::wing {

// Premultiplied pixels in Cairo's native layout (one 32-bit word a pixel, alpha in the top byte),
// so that Cairo draws into it in place; `to_rgba` gives the red, green, blue, alpha bytes the
// window and the tests take. A new image is wholly transparent.
class Image {
 public:
  Image(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t* words() { return words_.data(); }
  const std::uint32_t* words() const { return words_.data(); }
  // The pixel at (x, y) as red, green, blue, alpha bytes (premultiplied).
  std::array<std::uint8_t, 4> rgba_at(std::uint32_t x, std::uint32_t y) const;
  std::vector<std::uint8_t> to_rgba() const;

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint32_t> words_;
};

// A colour: red in the lowest byte, then green, blue and alpha in the highest (#245ED4 opaque is
// 0xFFD45E24). Shapes ignore the alpha byte; text scales its coverage by it.
constexpr std::uint32_t rgb(std::uint32_t hex) {
  return 0xFF000000u | ((hex & 0xFF) << 16) | (hex & 0xFF00) | ((hex >> 16) & 0xFF);
}

struct Point {
  float x, y;
};

struct PathOp {
  enum Kind : std::uint8_t { Move, Line, Cubic, Close } kind;
  Point p[3];
};
using Path = std::vector<PathOp>;

Path panel_path(float height);
Path panel_stroke_path(float height);
Path rounded_rect_path(float x, float y, float width, float height, float radius);
// The closed outline of the collapsed tab.
Path tab_path();
// The outline as a polygon, each cubic cut into eight straight pieces (for hit testing).
std::vector<Point> flatten(const Path& path);

void fill_path(Image& image, const Path& path, std::uint32_t colour, float k);
void stroke_path(Image& image, const Path& path, std::uint32_t colour, float width, float k);
void draw_line(Image& image, std::span<const Point> points, std::uint32_t colour, float width, float k);

// Text whose top is at y, starting at x and cut off at x + limit (design units), at font size
// `size`. Characters the Latin faces lack come from the Korean fallback when one is installed.
void draw_text(Image& image, std::string_view text, std::uint32_t colour, bool semibold, float x, float y,
               float limit, float size, float k);
// The text's width in pixels, kerning included (drawing leaves kerning out).
float text_width(std::string_view text, bool semibold, float size, float k);
// Whether a fallback face for the Korean labels was found on this machine.
bool has_fallback_font();

void source_over_pixel(Image& image, long x, long y, std::uint32_t colour, float coverage);

// Session icon `index` (0 to 34) tinted, its top-left corner at (x, y), `size` units a side.
// Returns false, drawing nothing, for an index outside the set.
bool draw_session_icon(Image& image, int index, std::uint32_t tint, float x, float y, float size, float k);

// UTF-8 to code points; a malformed byte becomes U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

// The whiteboard's texts use the panel's regular face first, then each of the Korean and Latin
// fallback faces found on this machine (at most 32 MiB a file); a character takes the first face
// that has it, the first face when none has. A text of size s is scaled so that the face's ascent
// minus its descent is s pixels.
//
// The advance of `c` at size `size`, in pixels.
float board_advance(char32_t c, float size);
// The coverage (0 to 1) of `c` drawn with its pen at x and its line's top at `top` (the baseline
// is the scaled ascent below): `put` is called once for each pixel the glyph touches.
void board_glyph(char32_t c, float size, float x, float top, const std::function<void(long, long, float)>& put);
// How many faces the whiteboard's texts have (1 when no fallback was found).
std::size_t board_face_count();

}  // namespace qz_stream::wing
