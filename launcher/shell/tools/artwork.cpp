// Draws the launcher's artwork at build time and writes it as C++ arrays (8-bit RGBA, straight
// alpha, rows top-down): the logo in nine widths, the window and tray icons, the eleven 72 x 72
// line icons of the action buttons and the sign-in button's mark. All drawings are this
// project's own.
//
//   qz-launcher-artwork OUT.inc [INTER_BOLD.otf]
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Pixels are tightly packed: rgba holds width * height * 4 bytes, and pixel (x, y) starts at (y *
// width + x) * 4.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Runs `draw` on a transparent ARGB surface and returns straight-alpha RGBA.
Image render(int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  // Pending drawing has to be flushed before the pixel memory is read directly.
  cairo_surface_flush(s);
  Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Cairo may pad its rows, so the source steps by stride while the output stays packed.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t px;
      // ARGB32 is one 32-bit value in native byte order with alpha in the top byte, so reading it
      // whole and shifting works on either endianness.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const std::uint8_t a = px >> 24;
      // Cairo stores colours multiplied by alpha; this divides it back out, rounding to nearest.
      // For c = 64 and a = 128 it is (16320 + 64) / 128 = 128. Alpha 0 gives 0 instead of dividing
      // by zero, and the cap at 255 keeps the narrowing cast from wrapping.
      auto un = [&](std::uint32_t c) -> std::uint8_t { return a ? std::uint8_t(std::min(255u, (c * 255 + a / 2) / a)) : 0; };
      std::uint8_t* o = &img.rgba[(std::size_t(y) * w + x) * 4];
      o[0] = un((px >> 16) & 255);
      o[1] = un((px >> 8) & 255);
      o[2] = un(px & 255);
      o[3] = a;
    }
  }
  cairo_surface_destroy(s);
  return img;
}

// Leaves a closed path for the caller to fill or stroke. Cairo joins each arc to the previous one
// with a straight edge, going clockwise from the top right. Keep r within half the shorter side;
// at exactly half, as in the link icon's 10 x 6 with r = 3, the ends become semicircles.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Without a new sub-path, the first arc would be joined by a line to any point left in the
  // current path.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 1.5 * kPi);
  cairo_close_path(cr);
}

// The card stack on a 32 x 32 grid: violet, blue and green bands above a magenta card.
void card_stack(cairo_t* cr) {
  const double bands[3][3] = {{0.55, 0.36, 0.96}, {0.22, 0.35, 0.98}, {0.13, 0.77, 0.47}};
  for (int i = 0; i < 3; ++i) {
    // Each band is 8 high but starts 4.5 below the one before, at 3, 7.5 and 12, so a later band
    // covers the lower 3.5 of its predecessor.
    rounded_rect(cr, 6 + i * 0.0, 3 + i * 4.5, 20, 8, 2.5);
    cairo_set_source_rgb(cr, bands[i][0], bands[i][1], bands[i][2]);
    cairo_fill(cr);
  }
  // Painted last to lie over the bands: the third spans y 12 to 20, and the card hides it from
  // about 15 down.
  rounded_rect(cr, 3, 15, 26, 14, 3.5);
  cairo_set_source_rgb(cr, 0.86, 0.18, 0.62);
  cairo_fill(cr);
}

// Height follows the 1020 x 225 design size, rounded: width 156 gives 34.41, so 34 rows. With an
// empty font_path, or a font that FreeType cannot open, the result is the mark without the word,
// and nothing is reported.
Image logo(int width, const std::string& font_path, FT_Library ft) {
  const int height = static_cast<int>(std::lround(width * 225.0 / 1020.0));
  return render(width, height, [&](cairo_t* cr) {
    const double k = width / 1020.0;
    cairo_scale(cr, k, k);
    // The mark: the card stack at 225 units high.
    cairo_save(cr);
    cairo_translate(cr, 0, 0);
    // Multiplies with the outer scale, so the 32-unit grid fills 225 design units, about 7.03 per
    // grid unit.
    cairo_scale(cr, 225.0 / 32.0, 225.0 / 32.0);
    card_stack(cr);
    // Drops the mark's scale, so the word below is placed in 1020-unit coordinates.
    cairo_restore(cr);
    // The word, in Inter Bold.
    FT_Face face = nullptr;
    if (!font_path.empty() && FT_New_Face(ft, font_path.c_str(), 0, &face) == 0) {
      cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, 0);
      cairo_set_font_face(cr, cf);
      cairo_set_font_size(cr, 190);
      cairo_set_source_rgb(cr, 23 / 255.0, 23 / 255.0, 23 / 255.0);
      // Text starts on its baseline, so y = 182 is the foot of the letters; x = 262 clears the
      // card, whose right edge is at 29 * 7.03, about 204.
      cairo_move_to(cr, 262, 182);
      cairo_show_text(cr, "Quenzel");
      cairo_font_face_destroy(cf);
      FT_Done_Face(face);
    }
  });
}

// A white line icon on a 24-unit grid drawn at 72 x 72 pixels.
Image line_icon(const std::function<void(cairo_t*)>& paths) {
  return render(72, 72, [&](cairo_t* cr) {
    // 72 / 24 = 3, so the 2-unit pen comes out 6 pixels wide. Colour, pen, caps and joins are set
    // before paths runs; a callback only adds geometry, but must stroke it itself or nothing
    // appears.
    cairo_scale(cr, 3, 3);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    paths(cr);
  });
}

// Stroking clears the path, so separate calls never join up. Icons with corners build one path by
// hand instead, to get the round joins.
void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

void circle(cairo_t* cr, double x, double y, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * kPi);
  cairo_stroke(cr);
}

// The order here is the order of the generated table. Each name is written there as a string and,
// through camel, becomes part of C++ identifiers, so it must be unique and hold only letters,
// digits and hyphens.
std::vector<std::pair<std::string, Image>> action_icons() {
  std::vector<std::pair<std::string, Image>> out;
  out.emplace_back("chevron-right", line_icon([](cairo_t* cr) {
    cairo_move_to(cr, 9, 6);
    cairo_line_to(cr, 15, 12);
    cairo_line_to(cr, 9, 18);
    cairo_stroke(cr);
  }));
  out.emplace_back("arrow-up-right", line_icon([](cairo_t* cr) {
    line(cr, 7, 17, 17, 7);
    cairo_move_to(cr, 8, 7);
    cairo_line_to(cr, 17, 7);
    cairo_line_to(cr, 17, 16);
    cairo_stroke(cr);
  }));
  out.emplace_back("settings", line_icon([](cairo_t* cr) {
    circle(cr, 12, 12, 3);
    circle(cr, 12, 12, 7);
    for (int i = 0; i < 8; ++i) {
      const double a = i * kPi / 4;
      // Short spokes from radius 8 to 10, outside the ring of radius 7. For i = 2 the angle is 90
      // degrees, giving (12, 20) to (12, 22).
      line(cr, 12 + 8 * std::cos(a), 12 + 8 * std::sin(a), 12 + 10 * std::cos(a), 12 + 10 * std::sin(a));
    }
  }));
  out.emplace_back("link", line_icon([](cairo_t* cr) {
    rounded_rect(cr, 3, 9, 10, 6, 3);
    cairo_stroke(cr);
    rounded_rect(cr, 11, 9, 10, 6, 3);
    cairo_stroke(cr);
  }));
  out.emplace_back("monitor-check", line_icon([](cairo_t* cr) {
    rounded_rect(cr, 2, 3, 20, 14, 2);
    cairo_stroke(cr);
    line(cr, 12, 17, 12, 21);
    line(cr, 8, 21, 16, 21);
    cairo_move_to(cr, 9, 10);
    cairo_line_to(cr, 11, 12);
    cairo_line_to(cr, 15, 8);
    cairo_stroke(cr);
  }));
  out.emplace_back("key-round", line_icon([](cairo_t* cr) {
    circle(cr, 8, 15, 4);
    line(cr, 11, 12, 20, 3);
    line(cr, 17, 6, 20, 9);
    line(cr, 15, 8, 17, 10);
  }));
  out.emplace_back("users", line_icon([](cairo_t* cr) {
    circle(cr, 9, 8, 3.5);
    cairo_new_sub_path(cr);
    // With y pointing down, pi to 2 pi is the upper half: from (3, 20) over (9, 14) to (15, 20).
    cairo_arc(cr, 9, 20, 6, kPi, 2 * kPi);
    cairo_stroke(cr);
    cairo_new_sub_path(cr);
    // Draws just the right half of the second head, leaving the side towards the first one open.
    cairo_arc(cr, 16.5, 8, 3, -kPi / 2, kPi / 2);
    cairo_stroke(cr);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 17, 20, 5, 1.3 * kPi, 2 * kPi);
    cairo_stroke(cr);
  }));
  out.emplace_back("mic", line_icon([](cairo_t* cr) {
    rounded_rect(cr, 9, 2, 6, 12, 3);
    cairo_stroke(cr);
    cairo_new_sub_path(cr);
    // The lower half of the circle; its lowest point, (12, 17), is where the stem starts.
    cairo_arc(cr, 12, 11, 6, 0, kPi);
    cairo_stroke(cr);
    line(cr, 12, 17, 12, 21);
  }));
  out.emplace_back("network", line_icon([](cairo_t* cr) {
    rounded_rect(cr, 9, 2, 6, 5, 1);
    cairo_stroke(cr);
    rounded_rect(cr, 2, 17, 6, 5, 1);
    cairo_stroke(cr);
    rounded_rect(cr, 16, 17, 6, 5, 1);
    cairo_stroke(cr);
    line(cr, 12, 7, 12, 12);
    cairo_move_to(cr, 5, 17);
    cairo_line_to(cr, 5, 12);
    cairo_line_to(cr, 19, 12);
    cairo_line_to(cr, 19, 17);
    cairo_stroke(cr);
  }));
  out.emplace_back("accessibility", line_icon([](cairo_t* cr) {
    circle(cr, 12, 4.5, 1.8);
    line(cr, 5, 9, 19, 9);
    line(cr, 12, 9, 12, 14);
    cairo_move_to(cr, 8, 21);
    cairo_line_to(cr, 12, 14);
    cairo_line_to(cr, 16, 21);
    cairo_stroke(cr);
  }));
  out.emplace_back("download", line_icon([](cairo_t* cr) {
    line(cr, 12, 3, 12, 15);
    cairo_move_to(cr, 7, 10);
    cairo_line_to(cr, 12, 15);
    cairo_line_to(cr, 17, 10);
    cairo_stroke(cr);
    cairo_move_to(cr, 3, 15);
    cairo_line_to(cr, 3, 20);
    cairo_line_to(cr, 21, 20);
    cairo_line_to(cr, 21, 15);
    cairo_stroke(cr);
  }));
  // The support page's row controls.
  const auto eye_outline = [](cairo_t* cr) {
    cairo_move_to(cr, 2, 12);
    cairo_curve_to(cr, 5, 6, 9, 5, 12, 5);
    cairo_curve_to(cr, 15, 5, 19, 6, 22, 12);
    cairo_curve_to(cr, 19, 18, 15, 19, 12, 19);
    cairo_curve_to(cr, 9, 19, 5, 18, 2, 12);
    cairo_close_path(cr);
    cairo_stroke(cr);
    circle(cr, 12, 12, 3);
  };
  out.emplace_back("eye", line_icon(eye_outline));
  // Capturing by reference holds because line_icon runs the callback before it returns.
  out.emplace_back("eye-off", line_icon([&](cairo_t* cr) {
    eye_outline(cr);
    line(cr, 3, 3, 21, 21);
  }));
  out.emplace_back("copy", line_icon([](cairo_t* cr) {
    rounded_rect(cr, 8, 8, 13, 13, 2);
    cairo_stroke(cr);
    // Draws only the left and top edges of the back sheet, so no line crosses the front one, which
    // starts at (8, 8).
    cairo_move_to(cr, 4, 16);
    cairo_line_to(cr, 4, 5);
    cairo_curve_to(cr, 4, 4, 4, 3, 5, 3);
    cairo_line_to(cr, 16, 3);
    cairo_stroke(cr);
  }));
  out.emplace_back("refresh-cw", line_icon([](cairo_t* cr) {
    cairo_new_sub_path(cr);
    // Sweeps three quarters of a turn clockwise, starting near (9.5, 4.4), where the arrow head
    // below is drawn.
    cairo_arc(cr, 12, 12, 8, -0.6 * kPi, 0.9 * kPi);
    cairo_stroke(cr);
    cairo_move_to(cr, 9, 2);
    cairo_line_to(cr, 10, 5);
    cairo_line_to(cr, 7, 6.5);
    cairo_stroke(cr);
  }));
  out.emplace_back("chevron-down", line_icon([](cairo_t* cr) {
    cairo_move_to(cr, 6, 9);
    cairo_line_to(cr, 12, 15);
    cairo_line_to(cr, 18, 9);
    cairo_stroke(cr);
  }));
  return out;
}

// The sign-in button's mark: a neutral key-in-a-ring of our own, 64 x 64.
Image sign_in_mark() {
  return render(64, 64, [](cairo_t* cr) {
    cairo_set_line_width(cr, 5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgb(cr, 0.22, 0.35, 0.98);
    // No scale is set, so units are pixels: radius 27 plus half the pen is 29.5, which fits the 32
    // available.
    cairo_arc(cr, 32, 32, 27, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.13, 0.77, 0.47);
    cairo_arc(cr, 24, 32, 7, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_move_to(cr, 31, 32);
    cairo_line_to(cr, 46, 32);
    cairo_line_to(cr, 46, 39);
    cairo_stroke(cr);
  });
}

// "chevron-right" -> "ChevronRight", for the arrays' names.
std::string camel(const std::string& name) {
  std::string id;
  bool up = true;
  for (char c : name) {
    if (c == '-') {
      up = true;
      continue;
    }
    // The cast matters because toupper is undefined for negative char values.
    id += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return id;
}

// Emits a width, a height and a byte array, all named from name, which must therefore be unique in
// the output and valid inside an identifier.
void write_image(std::FILE* out, const std::string& name, const Image& img) {
  std::fprintf(out, "inline constexpr int k%sWidth = %d;\ninline constexpr int k%sHeight = %d;\n", name.c_str(),
               img.width, name.c_str(), img.height);
  std::fprintf(out, "inline constexpr std::uint8_t k%s[] = {", name.c_str());
  for (std::size_t i = 0; i < img.rgba.size(); ++i) {
    if (i % 24 == 0) std::fputs("\n", out);
    std::fprintf(out, "%u,", img.rgba[i]);
  }
  std::fputs("\n};\n", out);
}

}  // namespace

// Returns 2 for wrong usage, 1 for a failure and 0 once the output is in place. The output has no
// include lines, so whatever includes it must already have std::uint8_t declared.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qz-launcher-artwork OUT.inc [INTER_BOLD.otf]\n");
    return 2;
  }
  const std::string font = argc > 2 ? argv[2] : "";
  FT_Library ft = nullptr;
  if (FT_Init_FreeType(&ft) != 0) {
    std::fprintf(stderr, "qz-launcher-artwork: FreeType did not start\n");
    return 1;
  }
  // Output goes to a sibling file that is renamed at the end, so a run that stops halfway leaves
  // an earlier OUT.inc untouched.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fputs("// Drawn by qz-launcher-artwork at build time; not edited by hand.\n", out);
  const int widths[] = {156, 195, 234, 273, 312, 390, 468, 624, 1020};
  for (int w : widths) write_image(out, "Logo" + std::to_string(w), logo(w, font, ft));
  // These pointers name the arrays just written, so the table must follow them. It keeps the order
  // of widths but carries no sizes; those are in the kLogo...Width and Height constants.
  std::fputs("inline constexpr const std::uint8_t* kLogos[] = {", out);
  for (int w : widths) std::fprintf(out, "kLogo%d,", w);
  std::fputs("};\n", out);
  // card_stack uses a 32-unit grid, so it fits 32 x 32 pixels without scaling.
  const Image icon = render(32, 32, card_stack);
  write_image(out, "WindowIcon", icon);
  write_image(out, "TrayIcon", icon);
  const auto icons = action_icons();
  for (const auto& [name, img] : icons) {
    write_image(out, "Icon" + camel(name), img);
  }
  std::fputs("struct ActionArtwork {\n  const char* name;\n  const std::uint8_t* rgba;\n};\n", out);
  std::fputs("inline constexpr ActionArtwork kActionArtwork[] = {\n", out);
  // Runs over the same list through the same camel call, so each kIcon name matches an array
  // written above.
  for (const auto& [name, img] : icons) {
    std::fprintf(out, "    {\"%s\", kIcon%s},\n", name.c_str(), camel(name).c_str());
  }
  std::fputs("};\n", out);
  write_image(out, "SignInMark", sign_in_mark());
  // Buffered data may only be written at fclose, so its failure counts as a failed run; the
  // short-circuit then skips the rename and the target stays as it was.
  if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  FT_Done_FreeType(ft);
  return 0;
}
