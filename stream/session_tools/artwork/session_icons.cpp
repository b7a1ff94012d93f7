// Draws the 35 session icons at build time and writes each as a 64 x 64 RGBA PNG inside
// a C++ array, in the order the viewer's icon numbers use. The drawings are this project's own:
// white line work on a 24-unit grid, so the viewer can take the alpha as a mask and tint it.
//
//   qz-session-icons OUT.inc
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
}
void poly(cairo_t* cr, std::initializer_list<double> xy, bool closed = false) {
  const double* p = xy.begin();
  cairo_move_to(cr, p[0], p[1]);
  for (std::size_t i = 2; i + 1 < xy.size(); i += 2) cairo_line_to(cr, p[i], p[i + 1]);
  if (closed) cairo_close_path(cr);
}
void box(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 1.5 * kPi);
  cairo_close_path(cr);
}
void circle(cairo_t* cr, double x, double y, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * kPi);
}
// A sheet with a folded corner, the base of the file icons.
void sheet(cairo_t* cr) {
  poly(cr, {14, 2, 6, 2, 4, 4, 4, 20, 6, 22, 18, 22, 20, 20, 20, 8}, false);
  cairo_line_to(cr, 14, 2);
  poly(cr, {14, 2, 14, 8, 20, 8});
}
void monitor(cairo_t* cr) {
  box(cr, 2, 3, 20, 14, 2);
  line(cr, 8, 21, 16, 21);
  line(cr, 12, 17, 12, 21);
}
void lens(cairo_t* cr) {
  circle(cr, 11, 11, 7);
  line(cr, 21, 21, 16, 16);
}
void eye(cairo_t* cr) {
  cairo_move_to(cr, 2, 12);
  cairo_curve_to(cr, 6, 5, 18, 5, 22, 12);
  cairo_curve_to(cr, 18, 19, 6, 19, 2, 12);
  circle(cr, 12, 12, 3);
}

struct Icon {
  const char* name;
  std::function<void(cairo_t*)> paths;
};

const std::vector<Icon>& icons() {
  static const std::vector<Icon> set = {
      {"mouse-pointer-2", [](cairo_t* c) { poly(c, {4, 3, 11, 20, 13, 13, 20, 11}, true); }},
      {"pen", [](cairo_t* c) { poly(c, {17, 3, 21, 7, 8, 20, 3, 21, 4, 16}, true); }},
      {"highlighter", [](cairo_t* c) { poly(c, {9, 11, 15, 5, 19, 9, 13, 15}, true); poly(c, {9, 11, 4, 18, 6, 20, 13, 15}); line(c, 3, 22, 10, 22); }},
      {"eraser", [](cairo_t* c) { poly(c, {7, 21, 3, 17, 14, 4, 21, 11, 11, 21}, true); line(c, 8, 10, 15, 17); line(c, 11, 21, 21, 21); }},
      {"rectangle-horizontal", [](cairo_t* c) { box(c, 2, 6, 20, 12, 2); }},
      {"ellipse", [](cairo_t* c) { cairo_save(c); cairo_translate(c, 12, 12); cairo_scale(c, 10, 7); cairo_new_sub_path(c); cairo_arc(c, 0, 0, 1, 0, 2 * kPi); cairo_restore(c); }},
      {"case-sensitive", [](cairo_t* c) { poly(c, {2, 18, 6, 6, 10, 18}); line(c, 3.4, 14, 8.6, 14); circle(c, 17, 14.5, 3.5); line(c, 20.5, 11, 20.5, 18); }},
      {"message-square-text", [](cairo_t* c) { poly(c, {3, 4, 21, 4, 21, 16, 8, 16, 3, 21}, true); line(c, 7, 8, 17, 8); line(c, 7, 12, 14, 12); }},
      {"undo-2", [](cairo_t* c) { poly(c, {9, 14, 4, 9, 9, 4}); cairo_move_to(c, 4, 9); cairo_line_to(c, 14.5, 9); cairo_arc(c, 14.5, 14.5, 5.5, -kPi / 2, kPi / 2); cairo_line_to(c, 11, 20); }},
      {"trash-2", [](cairo_t* c) { line(c, 3, 6, 21, 6); poly(c, {5, 6, 6, 21, 18, 21, 19, 6}); poly(c, {9, 6, 9, 3, 15, 3, 15, 6}); line(c, 10, 11, 10, 17); line(c, 14, 11, 14, 17); }},
      {"eye", eye},
      {"eye-off", [](cairo_t* c) { eye(c); line(c, 3, 3, 21, 21); }},
      {"download", [](cairo_t* c) { line(c, 12, 3, 12, 15); poly(c, {7, 10, 12, 15, 17, 10}); poly(c, {3, 15, 3, 21, 21, 21, 21, 15}); }},
      {"files", [](cairo_t* c) { poly(c, {15, 2, 9, 2, 8, 3, 8, 17, 9, 18, 20, 18, 21, 17, 21, 8, 15, 2}); poly(c, {15, 2, 15, 8, 21, 8}); poly(c, {4, 7, 4, 21, 5, 22, 16, 22}); }},
      {"square-pen", [](cairo_t* c) { poly(c, {12, 3, 5, 3, 3, 5, 3, 19, 5, 21, 19, 21, 21, 19, 21, 12}); poly(c, {18, 2, 22, 6, 13, 15, 9, 15, 9, 11}, true); }},
      {"users", [](cairo_t* c) { circle(c, 9, 7, 4); cairo_move_to(c, 2, 21); cairo_curve_to(c, 2, 14, 16, 14, 16, 21); cairo_move_to(c, 16, 3.5); cairo_curve_to(c, 19, 5, 19, 9, 16, 10.5); cairo_move_to(c, 19, 14.5); cairo_curve_to(c, 21, 15.5, 22, 18, 22, 21); }},
      {"chevron-down", [](cairo_t* c) { poly(c, {6, 9, 12, 15, 18, 9}); }},
      {"chevron-up", [](cairo_t* c) { poly(c, {6, 15, 12, 9, 18, 15}); }},
      {"file-image", [](cairo_t* c) { sheet(c); circle(c, 9, 12, 1.5); poly(c, {20, 17, 15, 13, 6, 22}); }},
      {"file-text", [](cairo_t* c) { sheet(c); line(c, 8, 13, 16, 13); line(c, 8, 17, 16, 17); line(c, 8, 9, 10, 9); }},
      {"file", sheet},
      {"file-up", [](cairo_t* c) { sheet(c); line(c, 12, 18, 12, 12); poly(c, {9, 15, 12, 12, 15, 15}); }},
      {"ellipsis-vertical", [](cairo_t* c) { circle(c, 12, 5, 1); circle(c, 12, 12, 1); circle(c, 12, 19, 1); }},
      {"panel-right-close", [](cairo_t* c) { box(c, 3, 3, 18, 18, 2); line(c, 15, 3, 15, 21); poly(c, {8, 9, 11, 12, 8, 15}); }},
      {"x", [](cairo_t* c) { line(c, 6, 6, 18, 18); line(c, 18, 6, 6, 18); }},
      {"menu", [](cairo_t* c) { line(c, 4, 6, 20, 6); line(c, 4, 12, 20, 12); line(c, 4, 18, 20, 18); }},
      {"monitor", monitor},
      {"zoom-in", [](cairo_t* c) { lens(c); line(c, 8, 11, 14, 11); line(c, 11, 8, 11, 14); }},
      {"zoom-out", [](cairo_t* c) { lens(c); line(c, 8, 11, 14, 11); }},
      {"maximize", [](cairo_t* c) { poly(c, {8, 3, 3, 3, 3, 8}); poly(c, {16, 3, 21, 3, 21, 8}); poly(c, {3, 16, 3, 21, 8, 21}); poly(c, {21, 16, 21, 21, 16, 21}); }},
      {"arrow-left-right", [](cairo_t* c) { poly(c, {8, 3, 4, 7, 8, 11}); line(c, 4, 7, 20, 7); poly(c, {16, 13, 20, 17, 16, 21}); line(c, 20, 17, 4, 17); }},
      {"monitor-x", [](cairo_t* c) { monitor(c); line(c, 9.5, 7.5, 14.5, 12.5); line(c, 14.5, 7.5, 9.5, 12.5); }},
      {"minus", [](cairo_t* c) { line(c, 5, 12, 19, 12); }},
      {"square", [](cairo_t* c) { box(c, 3, 3, 18, 18, 2); }},
      {"copy", [](cairo_t* c) { box(c, 8, 8, 14, 14, 2); poly(c, {4, 16, 2, 14, 2, 4, 4, 2, 14, 2, 16, 4}); }},
  };
  return set;
}

std::vector<unsigned char> png(const Icon& icon) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 64.0 / 24.0, 64.0 / 24.0);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  icon.paths(cr);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::vector<unsigned char> bytes;
  const auto write = [](void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
  };
  const cairo_status_t status = cairo_surface_write_to_png_stream(s, write, &bytes);
  cairo_surface_destroy(s);
  if (status != CAIRO_STATUS_SUCCESS) bytes.clear();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qz-client-icons OUT.inc\n");
    return 2;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) {
    std::perror(tmp.c_str());
    return 1;
  }
  const auto& set = icons();
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto bytes = png(set[i]);
    if (bytes.empty()) {
      std::fprintf(stderr, "qz-client-icons: %s did not encode\n", set[i].name);
      std::fclose(out);
      return 1;
    }
    std::fprintf(out, "static const unsigned char kIcon%zu[] = {", i);
    for (std::size_t b = 0; b < bytes.size(); ++b) std::fprintf(out, "%s%u", b == 0 ? "\n" : b % 24 ? "," : ",\n", bytes[b]);
    std::fprintf(out, "};\n");
  }
  std::fprintf(out, "static const EmbeddedIcon kIcons[] = {\n");
  for (std::size_t i = 0; i < set.size(); ++i) std::fprintf(out, "    {\"%s\", kIcon%zu, sizeof kIcon%zu},\n", set[i].name, i, i);
  std::fprintf(out, "};\n");
  if (std::fclose(out) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
