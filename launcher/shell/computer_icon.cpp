/*
 * Draws the computer marks with cairo and paints them as textures. A paint call derives the
 * texture side and a cache label from its arguments; the callback it passes along rasterises the
 * bitmap, stroking the screen first and then putting the system's mark over it. Drawing
 * coordinates are units of a 22 x 22 square, whatever the bitmap size. The macOS mark comes from
 * SVG path data read by a small parser, and path data it cannot read leaves just the screen.
 */
#include "launcher/shell/computer_icon.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include <fmt/format.h>

#include "launcher/shell/kit_context.hpp"

namespace qz_launcher::computer_icon {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The macOS computers' mark: a neutral drop of our own on a 24 x 24 view box.
constexpr std::string_view kMacMark =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M12 2.5c3.6 4.2 6.8 8 6.8 11.6"
    "c0 3.8-3 6.9-6.8 6.9c-3.8 0-6.8-3.1-6.8-6.9c0-3.6 3.2-7.4 6.8-11.6z\"/></svg>";

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ','; }

// Draws the path data into `cr` scaled into the mark's square; false when it holds anything but
// moves and relative cubic curves (the mark is then left out).
bool trace_path(cairo_t* cr, std::string_view data) {
  // The last letter stays in force, so further numbers after a curve are read as another curve
  // without a new letter.
  char command = 0;
  double cx = 0, cy = 0;
  auto place = [](double x, double y, double& px, double& py) {
    // Maps the 24-unit view box to a 9.5-unit square whose corner is at (11.6, 11), the lower
    // right of the drawing. The path's start (12, 2.5) lands at about (16.35, 11.99).
    px = x * 9.5 / 24 + 11.6;
    py = y * 9.5 / 24 + 11;
  };
  std::size_t i = 0;
  while (true) {
    while (i < data.size() && separator(data[i])) ++i;
    if (i >= data.size()) return true;
    const char c = data[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      command = c;
      ++i;
      if (c == 'z') {
        cairo_close_path(cr);
        continue;
      }
    }
    if (command == 'M') {
      // The two declarators are evaluated left to right, so x takes the first number and y the
      // second from the shared cursor.
      auto x = read_number(data, i), y = read_number(data, i);
      if (!x || !y) return false;
      cx = *x;
      cy = *y;
      double px, py;
      place(cx, cy, px, py);
      cairo_move_to(cr, px, py);
    } else if (command == 'c') {
      double v[6];
      for (double& d : v) {
        auto n = read_number(data, i);
        if (!n) return false;
        d = *n;
      }
      double p[6];
      // All three points are relative to where the curve starts, so the current point moves only
      // after the last of them is placed.
      place(cx + v[0], cy + v[1], p[0], p[1]);
      place(cx + v[2], cy + v[3], p[2], p[3]);
      place(cx + v[4], cy + v[5], p[4], p[5]);
      cairo_curve_to(cr, p[0], p[1], p[2], p[3], p[4], p[5]);
      cx += v[4];
      cy += v[5];
    } else {
      return false;
    }
  }
}

std::string_view path_data(std::string_view doc) {
  // The leading space keeps an attribute that merely ends in d, such as id, from matching. A
  // missing attribute or closing quote gives an empty view, which the caller treats as no mark.
  const auto start = doc.find(" d=\"");
  if (start == std::string_view::npos) return {};
  const auto end = doc.find('"', start + 4);
  if (end == std::string_view::npos) return {};
  return doc.substr(start + 4, end - start - 4);
}

// Strokes the screen and its stand. The plain screen is a closed shape; the other one is left open
// between (17.2, 9.4) and (11, 14.6), and its foot stops at x = 11, to leave the lower right
// corner for the mark.
void outline(cairo_t* cr, ComputerKind kind) {
  cairo_set_line_width(cr, 1.65);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 4);
  if (kind == ComputerKind::Unknown) {
    cairo_move_to(cr, 3, 1.8);
    cairo_line_to(cr, 19, 1.8);
    cairo_curve_to(cr, 21, 1.8, 21, 1.8, 21, 3.8);  // quadratic corners as cubics
    cairo_line_to(cr, 21, 13.4);
    cairo_curve_to(cr, 21, 15.4, 21, 15.4, 19, 15.4);
    cairo_line_to(cr, 3, 15.4);
    cairo_curve_to(cr, 1, 15.4, 1, 15.4, 1, 13.4);
    cairo_line_to(cr, 1, 3.8);
    cairo_curve_to(cr, 1, 1.8, 1, 1.8, 3, 1.8);
    cairo_close_path(cr);
    cairo_move_to(cr, 11, 15.4);
    cairo_line_to(cr, 11, 19.4);
    cairo_move_to(cr, 5.4, 19.4);
    cairo_line_to(cr, 16.6, 19.4);
  } else {
    cairo_move_to(cr, 11, 14.6);
    cairo_line_to(cr, 3, 14.6);
    cairo_curve_to(cr, 1.2, 14.6, 1.2, 14.6, 1.2, 12.8);
    cairo_line_to(cr, 1.2, 4.6);
    cairo_curve_to(cr, 1.2, 2.6, 1.2, 2.6, 3.2, 2.6);
    cairo_line_to(cr, 15.2, 2.6);
    cairo_curve_to(cr, 17.2, 2.6, 17.2, 2.6, 17.2, 4.6);
    cairo_line_to(cr, 17.2, 9.4);
    cairo_move_to(cr, 9.2, 14.6);
    cairo_line_to(cr, 9.2, 18.8);
    cairo_move_to(cr, 5.3, 18.8);
    cairo_line_to(cr, 11, 18.8);
  }
  cairo_stroke(cr);
}

void disc(cairo_t* cr, double x, double y, double r) {
  // Without a new sub-path cairo would join the arc to the current point with a straight line.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * kPi);
}

void mark(cairo_t* cr, ComputerKind kind, std::string_view doc) {
  // Body and discs are traced in the same direction, so under the winding rule their overlaps stay
  // filled; the even-odd rule would turn them into holes.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  switch (kind) {
    case ComputerKind::Linux: {
      disc(cr, 16.2, 12.9, 2.3);
      cairo_move_to(cr, 14.4, 13.9);
      for (auto [x, y] : {std::pair{18.0, 13.9}, {19.6, 17.9}, {18.3, 19.4}, {14.1, 19.4}, {12.8, 17.9}}) {
        cairo_line_to(cr, x, y);
      }
      cairo_close_path(cr);
      disc(cr, 13.8, 19.4, 1.15);
      disc(cr, 18.6, 19.4, 1.15);
      cairo_fill(cr);
      cairo_save(cr);
      // Clearing cuts real transparency into the mark, so whatever lies behind the icon shows
      // through. The save and restore around it keep the operator from reaching later drawing.
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      disc(cr, 16.2, 17.3, 2.15);
      disc(cr, 15.5, 12.5, 0.48);
      disc(cr, 16.9, 12.5, 0.48);
      cairo_fill(cr);
      cairo_restore(cr);
      break;
    }
    case ComputerKind::Windows: {
      // A neutral mark of our own: a window with a title bar.
      cairo_rectangle(cr, 12.2, 12, 8.3, 8.3);
      cairo_fill(cr);
      cairo_save(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      // Leaves a frame 1.2 units wide at the left, right and bottom and 2.6 at the top, which
      // reads as the title bar.
      cairo_rectangle(cr, 13.4, 14.6, 5.9, 4.5);
      cairo_fill(cr);
      cairo_restore(cr);
      break;
    }
    case ComputerKind::MacOs: {
      cairo_new_path(cr);
      const std::string_view data = path_data(doc);
      if (!data.empty() && trace_path(cr, data)) {
        cairo_fill(cr);
      } else {
        // A failed trace may have left part of a path behind; it is dropped, not filled.
        cairo_new_path(cr);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

// These codes differ from the enum's own values and go into the texture label, so two kinds must
// not share one.
std::uint8_t kind_code(ComputerKind kind) {
  switch (kind) {
    case ComputerKind::MacOs: return 1;
    case ComputerKind::Linux: return 2;
    case ComputerKind::Windows: return 3;
    default: return 0;
  }
}

std::uint32_t texture_side(float size, float p) {
  // Size 16 at scale 1.5 gives 96. Size 10 at scale 1 would give 40 and is raised to 64; size 200
  // would give 800 and is held at 512.
  return static_cast<std::uint32_t>(std::clamp<long>(std::lround(double(p) * size * 4), 64, 512));
}

// A sign or a second dot ends the number, so packed data needs no separators: "0-6.8-3.1" reads as
// 0, -6.8 and -3.1. The cursor moves only on success.
std::optional<float> read_number(std::string_view data, std::size_t& cursor) {
  std::size_t i = cursor;
  while (i < data.size() && separator(data[i])) ++i;
  if (i >= data.size()) return std::nullopt;
  const std::size_t start = i;
  if (data[i] == '+' || data[i] == '-') ++i;
  bool digit = false, dot = false;
  while (i < data.size()) {
    if (data[i] >= '0' && data[i] <= '9') {
      digit = true;
    } else if (data[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
    ++i;
  }
  if (!digit) return std::nullopt;
  cursor = i;
  // The copy supplies the terminating zero that strtof needs and a view lacks.
  return std::strtof(std::string(data.substr(start, i - start)).c_str(), nullptr);
}

material::Bitmap rasterise_with_path(ComputerKind kind, material::Colour colour, std::uint32_t n,
                                     std::string_view doc) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(n), int(n));
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, n / 22.0, n / 22.0);
  cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  outline(cr, kind);
  mark(cr, kind, doc);
  cairo_destroy(cr);
  // Pending drawing has to reach the pixel memory before it is read directly.
  cairo_surface_flush(s);
  material::Bitmap bm{n, n, std::vector<std::uint8_t>(std::size_t(n) * n * 4)};
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      std::uint32_t px;
      // Cairo stores each pixel as one native-endian word, so copying the word and shifting it
      // gives the same channels on either byte order. Rows are stride bytes apart, which need not
      // equal n * 4.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const std::uint32_t a = px >> 24;
      // Undoes cairo's premultiplied alpha with rounding: a channel of 64 at alpha 128 becomes
      // (16320 + 64) / 128 = 128. Alpha 0 would divide by zero and gives 0 instead.
      auto un = [a](std::uint32_t c) { return std::uint8_t(a ? std::min(255u, (c * 255 + a / 2) / a) : 0); };
      std::uint8_t* o = &bm.rgba[(std::size_t(y) * n + x) * 4];
      o[0] = un((px >> 16) & 255);
      o[1] = un((px >> 8) & 255);
      o[2] = un(px & 255);
      o[3] = std::uint8_t(a);
    }
  }
  cairo_surface_destroy(s);
  return bm;
}

material::Bitmap rasterise(ComputerKind kind, material::Colour colour, std::uint32_t n) {
  return rasterise_with_path(kind, colour, n, kMacMark);
}

void paint(ImDrawList* draw, float p, material::Colour colour, ComputerKind kind, float x, float y, float size) {
  const std::uint32_t n = texture_side(size, p);
  const std::uint8_t code = kind_code(kind);
  const std::string colours = fmt::format("[{}, {}, {}, {}]", colour.r, colour.g, colour.b, colour.a);
  // Everything that changes the pixels is in the label: kind, colour and side. A new input to the
  // drawing has to be added here too, or different pictures would share a label.
  const std::string label = fmt::format("computer-os-{}-{}-{}", code, colours, n);
  auto texture = kit::kept_texture("quenzel-computer-os-icon-textures/" + label, label,
                                   [&](std::uint32_t& w, std::uint32_t& h, std::vector<std::uint8_t>& rgba) {
                                     auto bm = rasterise(kind, colour, n);
                                     w = bm.width;
                                     h = bm.height;
                                     rgba = std::move(bm.rgba);
                                   });
  float side = size, cx = x, cy = y;
  if (kind == ComputerKind::Unknown) {
    // The plain screen is 20 units wide, the others 16. Shrinking it to 16.4 and moving it left
    // puts its centre near 9.3, close to the 9.2 of the others, so screens line up in a list.
    side = 0.82f * size;
    cx = x - 0.077f * size;
    cy = y - 0.038f * size;
  }
  draw->AddImage(texture.id(), ImVec2(cx - side / 2, cy - side / 2), ImVec2(cx + side / 2, cy + side / 2));
}

}  // namespace qz_launcher::computer_icon
