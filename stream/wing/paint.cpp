/*
 * Draws paths, text and icons into 32-bit images in memory. Paths and icons go through Cairo,
 * while text is rasterised by stb_truetype and blended by source_over_pixel; the board functions
 * hand coverage to a callback instead. Callers pass unscaled coordinates and a factor k that turns
 * them into pixels. Colours arrive with red in the lowest byte, but image words are premultiplied
 * with alpha on top, then red, green and blue, so red and blue trade places on the way in. Fonts
 * are loaded once per process and kept, while glyph coverage and filtered icons are cached per
 * thread and lent out only briefly.
 */
#include "stream/wing/paint.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/embed.hpp"
#include "stream/session_tools/icons.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

// The Latin faces go into the read-only data as they are (stream/wing/assets.cmake passes their
// folder).
QZ_EMBED_FILE(qz_wing_inter_regular, QZ_WING_INTER_DIR "/Inter-Regular.otf");
QZ_EMBED_FILE(qz_wing_inter_semibold, QZ_WING_INTER_DIR "/Inter-SemiBold.otf");

// The linker supplies both ends of each font's bytes; fonts() takes the size as end minus begin.
extern "C" const unsigned char qz_wing_inter_regular_begin[], qz_wing_inter_regular_end[];
extern "C" const unsigned char qz_wing_inter_semibold_begin[], qz_wing_inter_semibold_end[];

namespace qz_stream::wing {

// The cast comes before the product, which could otherwise wrap at 32 bits. A zero word is a fully
// transparent pixel.
Image::Image(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), words_(std::size_t(width) * height, 0u) {}

// x and y must lie inside the image, as nothing is tested here. The colours stay premultiplied:
// the word 0x80402010 gives {0x40, 0x20, 0x10, 0x80}.
std::array<std::uint8_t, 4> Image::rgba_at(std::uint32_t x, std::uint32_t y) const {
  const std::uint32_t w = words_[std::size_t(y) * width_ + x];
  return {std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(w >> 24)};
}

std::vector<std::uint8_t> Image::to_rgba() const {
  std::vector<std::uint8_t> out(words_.size() * 4);
  // A word A R G B becomes the bytes R G B A: red and blue trade places, green and alpha stay.
  // Read as a little-endian word that is A B G R, which the compiler does several words at once.
  const std::uint32_t* __restrict src = words_.data();
  std::uint8_t* __restrict dst = out.data();
  for (std::size_t i = 0, n = words_.size(); i < n; ++i) {
    const std::uint32_t w = src[i];
    // For 0xFF112233 the mask keeps 0xFF002200, 0x11 moves to the bottom and 0x33 to bits 16 to
    // 23, which gives 0xFF332211 and so the bytes 11 22 33 FF.
    const std::uint32_t v = (w & 0xFF00FF00u) | ((w >> 16) & 0xFFu) | ((w & 0xFFu) << 16);
    const std::uint8_t bytes[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    std::memcpy(dst + i * 4, bytes, 4);
  }
  return out;
}

namespace {

PathOp move(float x, float y) { return {PathOp::Move, {{x, y}, {}, {}}}; }
PathOp line(float x, float y) { return {PathOp::Line, {{x, y}, {}, {}}}; }
PathOp cubic(float x1, float y1, float x2, float y2, float x3, float y3) {
  return {PathOp::Cubic, {{x1, y1}, {x2, y2}, {x3, y3}}};
}
PathOp close() { return {PathOp::Close, {}}; }

// The tab's outline from its top edge down to the slanted lower edge, shared by the panel and the
// collapsed tab.
void tab_edge(Path& p) {
  // Starts with a line, so the caller must already have a current point on the top edge. It ends
  // at (22, 47), where body_corner goes on.
  p.push_back(line(10, 0));
  p.push_back(cubic(7, 0, 4.4f, 0, 2.2f, 2.2f));
  p.push_back(cubic(0, 4.4f, 0, 7, 0, 10));
  p.push_back(line(0, 25.499546f));
  p.push_back(cubic(0, 28.499546f, 0, 31.099546f, 2.2f, 33.299545f));
  p.push_back(cubic(2.531094f, 33.63064f, 2.871248f, 33.911903f, 3.2204616f, 34.15084f));
  p.push_back(line(22, 47));
}

// Continues from (22, 47) down the left side and round the corner to (34, h). The first line runs
// downward only when h is at least 59, as h - 12 is then 47 or more.
void body_corner(Path& p, float h) {
  p.push_back(line(22, h - 12));
  p.push_back(cubic(22, h - 8.4f, 22, h - 5.28f, 24.64f, h - 2.64f));
  p.push_back(cubic(27.28f, h, 30.4f, h, 34, h));
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The surface draws straight into the image's words, so a Canvas must not outlive its image.
struct Canvas {
  Surface surface;
  Context cr;
};

// Gives nothing for an empty image or when Cairo refuses the surface. Rows are packed, so the
// stride is four bytes times the width. The scale by k applies to coordinates and line widths
// alike.
std::optional<Canvas> canvas(Image& image, float k) {
  if (image.width() == 0 || image.height() == 0) return std::nullopt;
  Surface s(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.words()),
                                                CAIRO_FORMAT_ARGB32, int(image.width()), int(image.height()),
                                                int(image.width() * 4)),
            cairo_surface_destroy);
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  Context cr(cairo_create(s.get()), cairo_destroy);
  cairo_scale(cr.get(), k, k);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  return Canvas{std::move(s), std::move(cr)};
}

// A path that yields nothing (no segment, or all of it on one point) is not drawn.
bool has_extent(const Path& path) {
  std::optional<Point> first;
  for (const auto& op : path) {
    // A cubic counts its control points too, so a curve that returns to its start still has
    // extent. Close carries no points.
    const int n = op.kind == PathOp::Cubic ? 3 : op.kind == PathOp::Close ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(op.p[i].x) || !std::isfinite(op.p[i].y)) return false;
      if (!first) first = op.p[i];
      else if (op.p[i].x != first->x || op.p[i].y != first->y) return true;
    }
  }
  return false;
}

void trace(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  for (const auto& op : path) {
    switch (op.kind) {
      case PathOp::Move: cairo_move_to(cr, op.p[0].x, op.p[0].y); break;
      case PathOp::Line: cairo_line_to(cr, op.p[0].x, op.p[0].y); break;
      case PathOp::Cubic: cairo_curve_to(cr, op.p[0].x, op.p[0].y, op.p[1].x, op.p[1].y, op.p[2].x, op.p[2].y); break;
      case PathOp::Close: cairo_close_path(cr); break;
    }
  }
}

// Red is the lowest byte and the top byte is ignored: 0x80332211 draws fully opaque with red 0x11,
// green 0x22 and blue 0x33.
void set_opaque(cairo_t* cr, std::uint32_t colour) {
  cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, ((colour >> 16) & 0xFF) / 255.0);
}

void stroke_traced(Image& image, const Path& path, std::uint32_t colour, float width, float k) {
  // With round caps Cairo would draw a dot for a line of zero length.
  if (!has_extent(path)) return;
  auto c = canvas(image, k);
  if (!c) return;
  trace(c->cr.get(), path);
  set_opaque(c->cr.get(), colour);
  // The width is in path units: 2 with k = 1.5 covers 3 pixels.
  cairo_set_line_width(c->cr.get(), width);
  cairo_set_line_cap(c->cr.get(), CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(c->cr.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(c->cr.get(), 4);
  cairo_stroke(c->cr.get());
  // Cairo may hold drawing back until the flush, and other code here reads and writes the words
  // directly.
  cairo_surface_flush(c->surface.get());
}

// ---- fonts ----

struct Face {
  std::vector<unsigned char> owned;  // the fallback's file; the Latin faces point into the program
  stbtt_fontinfo info{};
  // In font units. The descent is normally negative, so ascent - descent is the face's full
  // height.
  float ascent = 0, descent = 0;
};

struct Fonts {
  Face regular, semibold;
  std::optional<Face> fallback;
};

bool init_face(Face& face, const unsigned char* data, std::size_t size, int index) {
  // stb_truetype addresses the data with int offsets and is not told the size, so the size and the
  // face's offset are checked here.
  if (size > std::size_t(INT32_MAX)) return false;
  const int offset = stbtt_GetFontOffsetForIndex(data, index);
  if (offset < 0 || std::size_t(offset) >= size) return false;
  if (!stbtt_InitFont(&face.info, data, offset)) return false;
  int a = 0, d = 0, gap = 0;
  stbtt_GetFontVMetrics(&face.info, &a, &d, &gap);
  // This height is the divisor of each glyph's scale, so it must be positive.
  if (a - d <= 0) return false;
  face.ascent = float(a);
  face.descent = float(d);
  return true;
}

// A face of a font file on this machine; none when the file is missing, larger than `limit`,
// unreadable, or holds no valid face at `index`. The face's info points into its own bytes,
// which stay where they are when the face is moved.
std::optional<Face> read_face(const char* path, int index, std::uint64_t limit) {
  // Opened at the end, so tellg gives the size; its failure value of -1 falls under the test
  // below.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size <= 0 || std::uint64_t(size) > limit) return std::nullopt;
  in.seekg(0);
  Face face;
  face.owned.resize(std::size_t(size));
  if (!in.read(reinterpret_cast<char*>(face.owned.data()), size)) return std::nullopt;
  if (!init_face(face, face.owned.data(), face.owned.size(), index)) return std::nullopt;
  return face;
}

std::optional<Face> load_fallback() {
  static const struct {
    const char* path;
    int face;
  } kFiles[] = {
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", 1},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-DemiLight.ttc", 1},
      {"/usr/share/fonts/truetype/nanum/NanumGothic.ttf", 0},
  };
  // The first file that loads wins, so the order of the list is the order of preference.
  for (const auto& f : kFiles) {
    if (auto face = read_face(f.path, f.face, std::numeric_limits<std::int32_t>::max())) return face;
  }
  return std::nullopt;
}

const Fonts& fonts() {
  // Initialised once, even when several threads arrive together, and not freed. Glyphs and cache
  // keys hold pointers to these faces, which therefore stay valid as long as the process runs.
  static Fonts* loaded = [] {
    auto* f = new Fonts;
    if (!init_face(f->regular, qz_wing_inter_regular_begin,
                   std::size_t(qz_wing_inter_regular_end - qz_wing_inter_regular_begin), 0)) {
      std::fputs("bundled regular font is valid\n", stderr);
      std::abort();
    }
    if (!init_face(f->semibold, qz_wing_inter_semibold_begin,
                   std::size_t(qz_wing_inter_semibold_end - qz_wing_inter_semibold_begin), 0)) {
      std::fputs("bundled semibold font is valid\n", stderr);
      std::abort();
    }
    // A bundled face that fails to load ends the process, but a missing fallback is allowed: pick
    // then stays with the bundled face.
    f->fallback = load_fallback();
    return f;
  }();
  return *loaded;
}

struct Glyph {
  const Face* face;
  int index;
  float scale;
};

// Glyph 0 means that the face lacks the character. The fallback is taken only if it has the
// character; otherwise the bundled face draws its own glyph 0. The scale uses the chosen face's
// height: ascent 1900, descent -500 and 24 pixels give 24 / 2400 = 0.01 pixels per font unit.
Glyph pick(char32_t c, bool semibold, float pixels) {
  const Fonts& f = fonts();
  const Face* face = semibold ? &f.semibold : &f.regular;
  int g = stbtt_FindGlyphIndex(&face->info, int(c));
  if (g == 0 && f.fallback) {
    const int fb = stbtt_FindGlyphIndex(&f.fallback->info, int(c));
    if (fb != 0) {
      face = &*f.fallback;
      g = fb;
    }
  }
  return {face, g, pixels / (face->ascent - face->descent)};
}

// A glyph's coverage at one size and sub-pixel offset, as the rasteriser gives it.
struct Coverage {
  // x0 and y0 place the bitmap relative to the pen's whole pixel on the baseline; y0 is usually
  // negative, since y grows downward. alpha holds width bytes per row.
  int x0 = 0, y0 = 0, width = 0, height = 0;
  std::vector<unsigned char> alpha;
};

struct CoverageKey {
  const Face* face;
  int index;
  // sx and sy are the pen's fractions of a pixel. They belong to the key because another fraction
  // gives another bitmap.
  float scale, sx, sy;
  bool operator==(const CoverageKey&) const = default;
};

struct CoverageHash {
  std::size_t operator()(const CoverageKey& k) const {
    std::size_t h = std::hash<const void*>()(k.face) ^ (std::size_t(k.index) * 0x9E3779B97F4A7C15ull);
    // Multiplying after each xor makes the order count, so swapping sx and sy normally changes the
    // hash.
    for (const float f : {k.scale, k.sx, k.sy}) h = (h ^ std::hash<float>()(f)) * 0x100000001B3ull;
    return h;
  }
};

// Rasterising outlines is most of a text's cost, and a wing draws the same texts at the same
// places on every present: this thread keeps what it rasterised, emptied when it grows large.
const Coverage& glyph_coverage(const Glyph& g, float sx, float sy) {
  thread_local std::unordered_map<CoverageKey, Coverage, CoverageHash> cache;
  const CoverageKey key{g.face, g.index, g.scale, sx, sy};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Emptied before the insertion, so the entry about to be returned survives.
  if (cache.size() >= 4096) cache.clear();
  Coverage c;
  int x1 = 0, y1 = 0;
  stbtt_GetGlyphBitmapBoxSubpixel(&g.face->info, g.index, g.scale, g.scale, sx, sy, &c.x0, &c.y0, &x1, &y1);
  c.width = x1 - c.x0;
  c.height = y1 - c.y0;
  // A glyph without ink, such as a space, has an empty box. It and a box beyond 4096 pixels are
  // stored as 0 by 0, which the drawing loops skip.
  if (c.width > 0 && c.height > 0 && c.width <= 4096 && c.height <= 4096) {
    c.alpha.resize(std::size_t(c.width) * std::size_t(c.height));
    stbtt_MakeGlyphBitmapSubpixel(&g.face->info, c.alpha.data(), c.width, c.height, c.width, g.scale, g.scale, sx, sy,
                                  g.index);
  } else {
    c.width = c.height = 0;
  }
  return cache.emplace(key, std::move(c)).first->second;
}

}  // namespace

// Runs along the bottom to the right, up to (161, 0), then down the tab's edge and round the
// corner back to (34, h), where it began.
Path panel_path(float h) {
  Path p{move(34, h), line(161, h), line(161, 0)};
  tab_edge(p);
  body_corner(p, h);
  p.push_back(close());
  return p;
}

// Left open, so the right side at x = 161 gets no stroke.
Path panel_stroke_path(float h) {
  Path p{move(161, 0)};
  tab_edge(p);
  body_corner(p, h);
  p.push_back(line(161, h));
  return p;
}

// Closing draws the side from (22, 47) back up to the start on the top edge.
Path tab_path() {
  Path p{move(22.772223f, 0)};
  tab_edge(p);
  p.push_back(close());
  return p;
}

Path rounded_rect_path(float x, float y, float w, float h, float radius) {
  // A NaN radius asks for half the width. The radius is then held to half the shorter side and to
  // at least 0: for 40 by 20, NaN becomes 20 and then 10, which gives fully round ends.
  float r = std::isnan(radius) ? w / 2 : radius;
  r = std::min({r, w / 2, h / 2});
  r = std::max(r, 0.0f);
  // With control points q * r from the ends of each corner, one cubic follows a quarter circle
  // closely.
  constexpr float q = 0.5522848f;
  return {move(x + r, y),
          line(x + w - r, y),
          cubic(x + w - r + q * r, y, x + w, y + r - q * r, x + w, y + r),
          line(x + w, y + h - r),
          cubic(x + w, y + h - r + q * r, x + w - r + q * r, y + h, x + w - r, y + h),
          line(x + r, y + h),
          cubic(x + r - q * r, y + h, x, y + h - r + q * r, x, y + h - r),
          line(x, y + r),
          cubic(x, y + r - q * r, x + r - q * r, y, x + r, y),
          close()};
}

// Turns each cubic into eight points and drops Close, so the last side is left implicit;
// panel_path gives 55 points. Separate subpaths would run together into one list.
std::vector<Point> flatten(const Path& path) {
  std::vector<Point> out;
  Point at{0, 0};
  for (const auto& op : path) {
    if (op.kind == PathOp::Move || op.kind == PathOp::Line) {
      at = op.p[0];
      out.push_back(at);
    } else if (op.kind == PathOp::Cubic) {
      for (int i = 1; i <= 8; ++i) {
        const float t = float(i) / 8, u = 1 - t;
        // The weights of the start, the two control points and the end. They add up to 1; at t =
        // 1/2 they are 1/8, 3/8, 3/8 and 1/8, and at t = 1 only the end counts.
        const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        out.push_back({a * at.x + b * op.p[0].x + c * op.p[1].x + d * op.p[2].x,
                       a * at.y + b * op.p[0].y + c * op.p[1].y + d * op.p[2].y});
      }
      // Moved on only after the loop, because all eight points are computed from the curve's old
      // start.
      at = op.p[2];
    }
  }
  return out;
}

void fill_path(Image& image, const Path& path, std::uint32_t colour, float k) {
  if (!has_extent(path)) return;
  auto c = canvas(image, k);
  if (!c) return;
  trace(c->cr.get(), path);
  set_opaque(c->cr.get(), colour);
  // With the winding rule, parts that overlap in the same direction stay filled instead of leaving
  // a hole.
  cairo_set_fill_rule(c->cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_fill(c->cr.get());
  cairo_surface_flush(c->surface.get());
}

void stroke_path(Image& image, const Path& path, std::uint32_t colour, float width, float k) {
  stroke_traced(image, path, colour, width, k);
}

// The points form one path, so the joins between segments are rounded. Fewer than two points, or
// points that all coincide, draw nothing.
void draw_line(Image& image, std::span<const Point> points, std::uint32_t colour, float width, float k) {
  if (points.size() < 2) return;
  Path p{move(points[0].x, points[0].y)};
  for (std::size_t i = 1; i < points.size(); ++i) p.push_back(line(points[i].x, points[i].y));
  stroke_traced(image, p, colour, width, k);
}

void source_over_pixel(Image& image, long x, long y, std::uint32_t colour, float coverage) {
  // Points outside the image are ignored, so the text loops need not clip at its edges.
  if (x < 0 || y < 0 || x >= long(image.width()) || y >= long(image.height())) return;
  // clamp would let NaN through, and the test for a <= 0 would not catch it either.
  if (std::isnan(coverage)) return;
  float a = std::clamp(coverage, 0.0f, 1.0f) * float(colour >> 24) / 255.0f;
  a = std::clamp(a, 0.0f, 1.0f);
  if (a <= 0) return;
  std::uint32_t& w = image.words()[std::size_t(y) * image.width() + std::size_t(x)];
  // src is a plain colour and dst is already premultiplied, so only src is multiplied by a. With a
  // = 0.25, a red of 255 over an empty pixel gives 63.75, rounded to 64, and the alpha also
  // becomes 64.
  const auto blend = [a](float src, std::uint32_t dst) {
    return std::uint32_t(std::clamp(std::round(src * a + float(dst) * (1 - a)), 0.0f, 255.0f));
  };
  const std::uint32_t r = blend(float(colour & 0xFF), (w >> 16) & 0xFF);
  const std::uint32_t g = blend(float((colour >> 8) & 0xFF), (w >> 8) & 0xFF);
  const std::uint32_t b = blend(float((colour >> 16) & 0xFF), w & 0xFF);
  const std::uint32_t al = blend(255.0f, w >> 24);
  w = (al << 24) | (r << 16) | (g << 8) | b;
}

// Decodes UTF-8 without failing. A bad sequence yields U+FFFD and skips one byte only, so decoding
// resumes at once: E2 82 41 gives U+FFFD, U+FFFD and 'A'.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of bytes that must follow the lead byte; 9 marks a byte that cannot lead.
    const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Requires the lead byte and its n followers to be present, so the loop cannot read past the
    // end.
    bool ok = n <= 3 && s.size() - i > n;
    char32_t v = n == 0 ? c : n == 1 ? (c & 0x1Fu) : n == 2 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t j = 1; ok && j <= n; ++j) {
      const auto cc = static_cast<unsigned char>(s[i + j]);
      ok = (cc >> 6) == 2;
      v = (v << 6) | (cc & 0x3Fu);
    }
    out.push_back(ok ? v : char32_t(0xFFFD));
    i += ok ? n + 1 : 1;
  }
  return out;
}

void draw_text(Image& image, std::string_view text, std::uint32_t colour, bool semibold, float x, float y,
               float limit, float size, float k) {
  // The height from ascent to descent in pixels: size 10 with k = 2 gives 27. text_width must use
  // the same factor, or its measure would not fit the drawn text.
  const float pixels = size * 1.35f * k;
  const float right = (x + limit) * k;
  float pen = x * k;
  for (char32_t c : code_points(text)) {
    const Glyph g = pick(c, semibold, pixels);
    // y is the top of the line, so the baseline lies one ascent below it.
    const float ox = pen, oy = y * k + g.face->ascent * g.scale;
    // The pen is split into whole pixel and fraction: at 10.3 the bitmap is placed from 10 and
    // rasterised with an offset of 0.3, so the spacing is not rounded to pixels.
    const float fx = std::floor(ox), fy = std::floor(oy);
    const Coverage& cov = glyph_coverage(g, ox - fx, oy - fy);
    const int x0 = cov.x0, y0 = cov.y0, w = cov.width, h = cov.height;
    const std::vector<unsigned char>& coverage = cov.alpha;
    if (w > 0 && h > 0) {
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          const long px = long(fx) + x0 + col, py = long(fy) + y0 + row;
          // Cuts the text at the limit pixel by pixel, so the last glyph may show in part.
          if (float(px) >= right) continue;
          const unsigned char cv = coverage[std::size_t(row) * std::size_t(w) + std::size_t(col)];
          if (cv) source_over_pixel(image, px, py, colour, float(cv) / 255.0f);
        }
      }
    }
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&g.face->info, g.index, &advance, &bearing);
    pen += float(advance) * g.scale;
    if (pen >= right) break;
  }
}

// The result is in image pixels, with k already applied, and not in the caller's unscaled units.
float text_width(std::string_view text, bool semibold, float size, float k) {
  const float pixels = size * 1.35f * k;
  float width = 0;
  std::optional<Glyph> last;
  for (char32_t c : code_points(text)) {
    const Glyph g = pick(c, semibold, pixels);
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&g.face->info, g.index, &advance, &bearing);
    width += float(advance) * g.scale;
    // Kerning is looked up by two glyph indices of one face, so a pair that spans two faces gets
    // none.
    if (last && last->face == g.face) {
      width += float(stbtt_GetGlyphKernAdvance(&g.face->info, last->index, g.index)) * g.scale;
    }
    last = g;
  }
  return width;
}

bool has_fallback_font() { return fonts().fallback.has_value(); }

namespace {

// The whiteboard's faces after the regular one, read once per process; a file that is missing,
// too large, unreadable or does not parse is left out.
const std::vector<Face>& board_fallbacks() {
  static const std::vector<Face>* loaded = [] {
    static const struct {
      const char* path;
      int face;
    } kFiles[] = {
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1},
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-DemiLight.ttc", 1},
        {"/usr/share/fonts/truetype/nanum/NanumGothic.ttf", 0},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    };
    auto* faces = new std::vector<Face>;
    for (const auto& f : kFiles) {
      // Unlike load_fallback this keeps every face that loads, in list order, with a limit of 32
      // MiB per file. The vector does not change once it is built, so board_pick may keep pointers
      // into it.
      if (auto face = read_face(f.path, f.face, 33'554'432)) faces->push_back(std::move(*face));
    }
    return faces;
  }();
  return *loaded;
}

// Takes the first face that has the character, or glyph 0 of the regular face when none does. Here
// size is the full height in pixels, without the factor that draw_text applies.
Glyph board_pick(char32_t c, float size) {
  const Face* face = &fonts().regular;
  int g = stbtt_FindGlyphIndex(&face->info, int(c));
  if (g == 0) {
    for (const Face& f : board_fallbacks()) {
      if (const int found = stbtt_FindGlyphIndex(&f.info, int(c)); found != 0) {
        face = &f;
        g = found;
        break;
      }
    }
  }
  return {face, g, size / (face->ascent - face->descent)};
}

}  // namespace

// Uses the same face and scale as board_glyph, so adding the result to x gives the place of the
// next character. No kerning is included.
float board_advance(char32_t c, float size) {
  const Glyph g = board_pick(c, size);
  int advance = 0, bearing = 0;
  stbtt_GetGlyphHMetrics(&g.face->info, g.index, &advance, &bearing);
  return float(advance) * g.scale;
}

// top is the upper edge of the line. put receives each pixel with some coverage, as a value above
// 0 and up to 1; positions may be negative or outside the target, so put has to clip. It must not
// draw other glyphs on this thread, because the bitmap being read is on loan from the cache.
void board_glyph(char32_t c, float size, float x, float top, const std::function<void(long, long, float)>& put) {
  const Glyph g = board_pick(c, size);
  const float oy = top + g.face->ascent * g.scale;
  const float fx = std::floor(x), fy = std::floor(oy);
  const Coverage& cov = glyph_coverage(g, x - fx, oy - fy);
  for (int row = 0; row < cov.height; ++row) {
    for (int col = 0; col < cov.width; ++col) {
      const unsigned char cv = cov.alpha[std::size_t(row) * std::size_t(cov.width) + std::size_t(col)];
      if (cv) put(long(fx) + cov.x0 + col, long(fy) + cov.y0 + row, float(cv) / 255.0f);
    }
  }
}

std::size_t board_face_count() { return 1 + board_fallbacks().size(); }

namespace {

// A session icon tinted and filtered at one size and one sub-pixel offset, premultiplied, with a
// margin that holds everything the filter spreads past the icon's edge. Painting it over an image
// at a whole-pixel offset gives the same pixels as filtering the icon onto the image directly
// (over nothing, "over" keeps the filtered pixels as they are), so a wing that draws the same
// icons at the same places every present filters each only once.
struct IconPatch {
  int index = 0;
  std::uint32_t tint = 0;
  float pixels = 0, fx = 0, fy = 0;  // the icon's side and sub-pixel offset, in image pixels
  int side = 0;
  std::vector<std::uint32_t> words;
};

// In pixels on each side. filter_icon shifts the icon inward by this much, and draw_session_icon
// moves the patch back by the same amount.
constexpr int kIconMargin = 4;

std::optional<IconPatch> filter_icon(int index, std::uint32_t tint, float pixels, float fx, float fy) {
  namespace icons = qz_stream::session_icons;
  const icons::IconMask& mask = icons::icon_mask(std::size_t(index));
  // The icon is an alpha mask: every pixel takes the tint, premultiplied by its own alpha.
  std::vector<std::uint32_t> tinted(mask.alpha.size());
  for (std::size_t i = 0; i < tinted.size(); ++i) {
    const std::uint32_t a = mask.alpha[i];
    // The tint's own alpha is ignored. The division rounds down, so no channel exceeds the alpha,
    // as premultiplied pixels require: a full red tint at mask value 128 gives red 128.
    tinted[i] = (a << 24) | (((tint & 0xFF) * a / 255) << 16) | ((((tint >> 8) & 0xFF) * a / 255) << 8) |
                (((tint >> 16) & 0xFF) * a / 255);
  }
  // 20 pixels give a side of 20 + 1 + 8 = 29; the extra pixel makes room for the sub-pixel offset,
  // which is below 1.
  IconPatch patch{index, tint, pixels, fx, fy, int(std::ceil(pixels)) + 1 + 2 * kIconMargin, {}};
  if (patch.side <= 0 || patch.side > 4096) return std::nullopt;
  patch.words.assign(std::size_t(patch.side) * std::size_t(patch.side), 0u);
  Surface target(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(patch.words.data()),
                                                     CAIRO_FORMAT_ARGB32, patch.side, patch.side, patch.side * 4),
                 cairo_surface_destroy);
  Surface icon(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(tinted.data()), CAIRO_FORMAT_ARGB32,
                                                   icons::kIconSide, icons::kIconSide, icons::kIconSide * 4),
               cairo_surface_destroy);
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(icon.get()) != CAIRO_STATUS_SUCCESS) {
    return std::nullopt;
  }
  Context cr(cairo_create(target.get()), cairo_destroy);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  // The shift comes before the scale, so the margin and the offset count in patch pixels and not
  // in icon units.
  cairo_translate(cr.get(), kIconMargin + fx, kIconMargin + fy);
  cairo_scale(cr.get(), pixels / icons::kIconSide, pixels / icons::kIconSide);
  cairo_set_source_surface(cr.get(), icon.get(), 0, 0);
  // Cairo's best filter is its cubic convolution: the icon keeps soft edges when shrunk.
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
  cairo_paint(cr.get());
  cairo_surface_flush(target.get());
  return patch;
}

// The patches this thread drew lately; a wing shows a few dozen icons, so a small list that is
// emptied when full keeps every present's icons.
const IconPatch* icon_patch(int index, std::uint32_t tint, float pixels, float fx, float fy) {
  thread_local std::vector<IconPatch> patches;
  for (const auto& p : patches) {
    if (p.index == index && p.tint == tint && p.pixels == pixels && p.fx == fx && p.fy == fy) return &p;
  }
  auto made = filter_icon(index, tint, pixels, fx, fy);
  // A failure is not remembered, so the next call tries again.
  if (!made) return nullptr;
  if (patches.size() >= 256) patches.clear();
  patches.push_back(std::move(*made));
  return &patches.back();
}

}  // namespace

bool draw_session_icon(Image& image, int index, std::uint32_t tint, float x, float y, float size, float k) {
  namespace icons = qz_stream::session_icons;
  if (index < 0 || std::size_t(index) >= icons::kIconCount) return false;
  const float px = x * k, py = y * k, pixels = size * k;
  // Bounds the position before it is split: at 1e6 a float still resolves a sixteenth of a pixel,
  // so the fraction keeps some meaning.
  if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(pixels) || std::fabs(px) > 1e6f ||
      std::fabs(py) > 1e6f) {
    return false;
  }
  const float left = std::floor(px), top = std::floor(py);
  const IconPatch* patch = icon_patch(index, tint, pixels, px - left, py - top);
  if (patch == nullptr) return false;
  // The scale is 1 because the position and the patch are already in image pixels.
  auto c = canvas(image, 1);
  if (!c) return false;
  // Cairo asks for a writable pointer, but a surface used as a source is only read, so the cached
  // patch stays unchanged.
  Surface source(cairo_image_surface_create_for_data(
                     reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(patch->words.data())),
                     CAIRO_FORMAT_ARGB32, patch->side, patch->side, patch->side * 4),
                 cairo_surface_destroy);
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) return false;
  // For px = 12.25 the patch goes to 12 - 4 = 8. The icon starts 4.25 pixels inside it and so
  // lands at 12.25, while the whole-pixel shift spares a second filtering.
  cairo_set_source_surface(c->cr.get(), source.get(), left - kIconMargin, top - kIconMargin);
  cairo_paint(c->cr.get());
  cairo_surface_flush(c->surface.get());
  return true;
}

}  // namespace qz_stream::wing
