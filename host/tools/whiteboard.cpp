/*
 * Rasterises whiteboard strokes and texts with Cairo and shows them in a click-through X11 window
 * above the captured area. Callers go through X11Whiteboard, which queues commands with a promise
 * for the answer; one Worker thread owns the X11 connection and carries them out in order. For an
 * update the worker checks authority and area, renders, checks again, shows the image and checks
 * once more, and between commands it keeps watching both so that a stale overlay comes down.
 * Surface offers the same window directly, without the queue or the authority checks. Images stay
 * in memory after an upload, to find the changed rectangle next time and to repaint exposed parts.
 */
#include "host/tools/whiteboard.hpp"

#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "host/tools/bridge.hpp"
#include "stream/wing/paint.hpp"

namespace qz_stream::whiteboard_x11 {

namespace {

using session_tools::BoardText;
using session_tools::Color;
using session_tools::Stroke;
using Steady = std::chrono::steady_clock;
namespace wing = qz_stream::wing;

// ---- drawing ------------------------------------------------------------------------------------

// A colour outside 0..1 (or NaN) would be clamped into something the viewer never chose, so the
// element is left out instead.
bool paintable(const Color& c) {
  for (float v : c) {
    // Written as a negated range test because a comparison with NaN is false: NaN fails it,
    // whereas testing v < 0 or v > 1 would let NaN through.
    if (!(v >= 0.0F && v <= 1.0F)) return false;
  }
  return true;
}

void set_colour(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c[0], c[1], c[2], c[3]); }

struct Pixel {
  double x;
  double y;
};

// Draws a stroke of a flat pen. A single point becomes an upright bar, 4.4 x 10 for width 10 and
// at least 1 pixel wide. Several points become one filled polygon whose ends are cut straight,
// without the round caps of an ordinary line.
void draw_flat(cairo_t* cr, const std::vector<Pixel>& p, double w) {
  if (p.size() == 1) {
    cairo_rectangle(cr, p[0].x - 0.22 * w, p[0].y - 0.5 * w, std::max(0.44 * w, 1.0), w);
    cairo_fill(cr);
    return;
  }
  const std::size_t n = p.size();
  std::vector<Pixel> offset(n);
  // Takes the direction at a point from its two neighbours, or from the point itself and one
  // neighbour at the ends, and turns it by 90 degrees to half the width. Going right with width 8
  // gives the offset (0, 4). Where the neighbours coincide there is no direction to divide by, so
  // a vertical offset stands in.
  for (std::size_t i = 0; i < n; ++i) {
    const Pixel& a = p[i == 0 ? 0 : i - 1];
    const Pixel& b = p[std::min(i + 1, n - 1)];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double len = std::hypot(dx, dy);
    offset[i] = len > 0.001 ? Pixel{-dy / len * w / 2, dx / len * w / 2} : Pixel{0, w / 2};
  }
  cairo_move_to(cr, p[0].x - offset[0].x, p[0].y - offset[0].y);
  for (std::size_t i = 1; i < n; ++i) cairo_line_to(cr, p[i].x - offset[i].x, p[i].y - offset[i].y);
  // Comes back along the other side in reverse order, which makes the two edges one closed
  // outline. Filling it once keeps a translucent colour even, where overlapping segments would
  // darken each other.
  for (std::size_t i = n; i-- > 0;) cairo_line_to(cr, p[i].x + offset[i].x, p[i].y + offset[i].y);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Scales the fractional points to pixels and picks one of four forms. A flat style comes first,
// even when a fill is also set; then a filled shape with its outline; then a dot for a lone point;
// then an open polyline. The stroke width is in pixels and isn't scaled with the board.
void draw_stroke(cairo_t* cr, const Stroke& s, double width, double height) {
  if (s.points.empty()) return;
  std::vector<Pixel> p;
  p.reserve(s.points.size());
  for (const auto& pt : s.points) p.push_back({pt[0] * width, pt[1] * height});
  const double w = s.width;
  const bool stroke_paint = paintable(s.color);
  if (s.style && s.style->flat) {
    if (!stroke_paint) return;
    set_colour(cr, s.color);
    draw_flat(cr, p, w);
    return;
  }
  auto path = [&](bool close) {
    cairo_move_to(cr, p[0].x, p[0].y);
    for (std::size_t i = 1; i < p.size(); ++i) cairo_line_to(cr, p[i].x, p[i].y);
    if (close) cairo_close_path(cr);
  };
  if (s.style && s.style->fill) {
    // Fill and outline are judged separately, so an impossible fill colour still leaves the
    // outline, and the other way round. cairo_fill consumes the current path, which is why the
    // outline builds it again.
    if (paintable(*s.style->fill)) {
      path(true);
      set_colour(cr, *s.style->fill);
      cairo_fill(cr);
    }
    if (stroke_paint) {
      path(true);
      set_colour(cr, s.color);
      cairo_set_line_width(cr, w);
      cairo_stroke(cr);
    }
    return;
  }
  if (!stroke_paint) return;
  set_colour(cr, s.color);
  if (p.size() == 1) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, p[0].x, p[0].y, w / 2, 0, 2 * M_PI);
    cairo_fill(cr);
    return;
  }
  path(false);
  cairo_set_line_width(cr, w);
  cairo_stroke(cr);
}

// A line's width at `size` pixels: a tab is two sizes wide, any other character its face's
// advance (the first face of the board's list that has it).
double line_advance(const std::string& line, double size) {
  double x = 0;
  for (const char32_t c : wing::code_points(line)) {
    x += c == U'\t' ? 2 * size : wing::board_advance(c, static_cast<float>(size));
  }
  return x;
}

// Splits at line feeds and drops a carriage return standing right before one. A final line feed
// starts no further line: "ab\r\ncd\n" gives "ab" and "cd", while "a\n\nb" keeps its empty middle
// line. Empty text gives no lines, which extent_of counts as one row.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r' && lf != std::string::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Adds 14 to the width and 10 to the height, twice the inset of 7 and 5 at which draw_text starts
// its glyphs. The two functions must keep the same insets, tab width and 1.35 row height, or text
// would leave its bubble.
std::pair<double, double> extent_of(const BoardText& t) {
  const auto lines = text_lines(t.text);
  double widest = 0;
  for (const auto& line : lines) widest = std::max(widest, line_advance(line, t.size));
  const double rows = static_cast<double>(std::max<std::size_t>(lines.size(), 1));
  return {widest + 14, t.size * rows * 1.35 + 10};
}

// Glyph coverage goes into the premultiplied pixels directly: with h the coverage times the
// colour's alpha, a channel becomes old x (1 - h) + 255 x c x h, alpha old x (1 - h) + 255 x h.
void blend_glyph_pixel(cairo_surface_t* target, long x, long y, const Color& c, float coverage) {
  const int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
  // Glyphs near the border may reach past the image, and this writes to memory directly without
  // Cairo's clipping, so pixels outside must be dropped here.
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  auto* word = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(target) +
                                                std::size_t(y) * std::size_t(cairo_image_surface_get_stride(target))) +
               x;
  const double k = std::fabs(double(coverage)) * c[3];
  // For example, black at half coverage over an opaque white pixel gives k = 0.5: a colour channel
  // goes from 255 to 128 after rounding, and alpha stays 255 x 0.5 + 255 x 0.5 = 255.
  const auto mix = [k](std::uint32_t old, double value) {
    return static_cast<std::uint32_t>(std::clamp(std::round(old * (1 - k) + 255 * value * k), 0.0, 255.0));
  };
  const std::uint32_t p = *word;
  *word = mix(p >> 24, 1) << 24 | mix((p >> 16) & 0xff, c[0]) << 16 | mix((p >> 8) & 0xff, c[1]) << 8 |
          mix(p & 0xff, c[2]);
}

// Draws the bubble first, through Cairo, then the glyphs straight into the pixels. An impossible
// text colour drops the glyphs but keeps the bubble.
void draw_text(cairo_t* cr, const BoardText& t, double width, double height) {
  const double ax = t.point[0] * width;
  const double ay = t.point[1] * height;
  if (t.bubble) {
    const auto [w, h] = extent_of(t);
    cairo_rectangle(cr, ax, ay, w, h);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.94);
    cairo_fill(cr);
  }
  if (!paintable(t.color)) return;
  cairo_surface_t* target = cairo_get_target(cr);
  // Pending Cairo drawing, such as the bubble, must reach the memory before the glyphs are blended
  // over it. The matching mark_dirty at the end tells Cairo that the pixels changed behind its
  // back, so later drawing starts from them.
  cairo_surface_flush(target);
  const float size = t.size;
  double x = ax + 7, y = ay + 5;
  for (const char32_t c : wing::code_points(t.text)) {
    if (c == U'\t') {
      x += 2 * size;
    } else if (c == U'\n') {
      x = ax + 7;
      y += 1.35 * size;
    } else {
      wing::board_glyph(c, size, static_cast<float>(x), static_cast<float>(y),
                        [&](long px, long py, float coverage) { blend_glyph_pixel(target, px, py, t.color, coverage); });
      x += wing::board_advance(c, size);
    }
  }
  cairo_surface_mark_dirty(target);
}

// The rasteriser's premultiplied ARGB32 words (A in the top byte, native order) into the window's
// layout. Transparent pixels are zero in every layout, and most of a board is transparent.
void convert_in_place(std::vector<std::uint8_t>& pixels, const PixelLayout& layout) {
  constexpr PixelLayout native{};
  const bool little = std::endian::native == std::endian::little;
  // The common layout needs no work at all; the masks and the byte order must both match, since
  // equal masks with swapped bytes still need conversion.
  if (layout.red_mask == native.red_mask && layout.green_mask == native.green_mask &&
      layout.blue_mask == native.blue_mask && layout.alpha_mask == native.alpha_mask && layout.little_endian == little) {
    return;
  }
  // countr_zero of an empty mask would be 32, and shifting a 32-bit value by 32 is undefined. Zero
  // stands in, and the empty mask then removes the channel anyway.
  const auto shift = [](std::uint32_t mask) { return mask == 0 ? 0 : std::countr_zero(mask); };
  const int r = shift(layout.red_mask), g = shift(layout.green_mask), b = shift(layout.blue_mask),
            a = shift(layout.alpha_mask);
  const bool swap = layout.little_endian != little;
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    std::uint32_t p = 0;
    std::memcpy(&p, pixels.data() + i, 4);
    if (p == 0) continue;
    // Moves each channel to its place in the window's mask. Opaque red 0xffff0000 with red in the
    // lowest byte and blue in the third becomes 0xff0000ff. The swap for a foreign byte order
    // comes after this, on the finished word.
    std::uint32_t v = (((p >> 16) & 0xff) << r & layout.red_mask) | (((p >> 8) & 0xff) << g & layout.green_mask) |
                      ((p & 0xff) << b & layout.blue_mask) | ((p >> 24) << a & layout.alpha_mask);
    if (swap) v = __builtin_bswap32(v);
    std::memcpy(pixels.data() + i, &v, 4);
  }
}

// Releases the surface when render_board leaves early by an exception. The surface borrows the
// image's bytes, so it has to be destroyed while they still exist.
struct CairoSurface {
  cairo_surface_t* s;
  ~CairoSurface() { cairo_surface_destroy(s); }
};
struct CairoContext {
  cairo_t* c;
  ~CairoContext() { cairo_destroy(c); }
};

// ---- the window ---------------------------------------------------------------------------------

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Replies from xcb are allocated with malloc and belong to the caller. A null reply, which stands
// for failure, is held as null and never freed, so callers test the pointer before use.
template <class T>
Reply<T> owned(T* p) {
  return Reply<T>(p, &std::free);
}

// Waits for the server's verdict on a request, which costs a round trip. The cookie must come from
// a _checked call; errors of plain calls arrive as events instead. The error is freed before the
// throw, so nothing leaks.
void check(xcb_connection_t* c, xcb_void_cookie_t cookie, std::string_view what) {
  if (auto* e = xcb_request_check(c, cookie)) {
    const int code = e->error_code;
    std::free(e);
    throw qz_base::Error(fmt::format("X11 {} failed with error {}", what, code));
  }
}

unsigned bits(std::uint32_t v) { return static_cast<unsigned>(std::popcount(v)); }

// An override-redirect ARGB window over the shared area; its input shape is empty, so clicks
// reach whatever lies below.
class SurfaceCore {
 public:
  SurfaceCore() {
    // Under a Wayland session an X11 window could still be opened through Xwayland, so a
    // successful connection alone would prove nothing about what is being captured.
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
      throw qz_base::Error("native Wayland capture cannot use an X11 overlay");
    }
    int screen_number = 0;
    c_ = xcb_connect(nullptr, &screen_number);
    // xcb_connect doesn't return null on failure but a connection in an error state, which still
    // has to be disconnected to release its memory.
    if (xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      c_ = nullptr;
      throw qz_base::Error("cannot connect to the X11 display");
    }
    try {
      open(screen_number);
    } catch (...) {
      // The destructor doesn't run when a constructor throws, so the connection is closed here.
      // Closing it also makes the server drop whatever open() had created by then.
      xcb_disconnect(c_);
      c_ = nullptr;
      throw;
    }
  }

  SurfaceCore(const SurfaceCore&) = delete;
  SurfaceCore& operator=(const SurfaceCore&) = delete;

  ~SurfaceCore() {
    if (c_ == nullptr) return;
    xcb_destroy_window(c_, window_);
    xcb_free_gc(c_, gc_);
    xcb_free_colormap(c_, colormap_);
    xcb_flush(c_);
    xcb_disconnect(c_);
  }

  const PixelLayout& layout() const { return layout_; }

  // Asks for the root window's size on each call, so a changed screen size counts at once. The
  // sums are done in 64 bits to avoid overflow. On a root 1920 wide, x = 1000 with width 1000 ends
  // at 2000 and is refused; a failed query is refused too.
  bool supports(const Area& a) {
    auto geometry = owned(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
    if (!geometry) return false;
    const std::uint64_t pixels = std::uint64_t{a.width} * a.height;
    return a.x >= 0 && a.y >= 0 && a.width >= 1 && a.width <= 32767 && a.height >= 1 && a.height <= 32767 &&
           pixels <= kMaxOverlayPixels && std::int64_t{a.x} + a.width <= geometry->width &&
           std::int64_t{a.y} + a.height <= geometry->height;
  }

  // With unchanged bounds just the changed rectangle is sent. Otherwise the window is hidden,
  // moved, resized and mapped, and gets the whole image. The new image is remembered after the
  // upload has succeeded, since the next comparison takes it for what the window holds.
  void show(const Area& area, BoardImage image, bool raise) {
    if (!supports(area)) throw qz_base::Error("invalid X11 capture bounds");
    if (shown_ && area == bounds_) {
      upload_changes(image);
    } else {
      hide();
      // The values must follow the order of the mask bits: x, y, width, height. supports() has
      // already ruled out negative positions.
      const std::uint32_t values[] = {static_cast<std::uint32_t>(area.x), static_cast<std::uint32_t>(area.y),
                                      area.width, area.height};
      xcb_configure_window(c_, window_,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           values);
      xcb_map_window(c_, window_);
      // Must come after the mapping: X11 keeps nothing drawn into an unmapped window.
      upload_region(image, 0, 0, image.width, image.height);
    }
    if (raise) {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(c_);
    image_ = std::move(image);
    bounds_ = area;
    shown_ = true;
  }

  // Forgets the image and the shown state before asking the server, so even when the unmap throws,
  // the next show() sends a full image instead of comparing with lost contents.
  void hide() {
    image_.reset();
    shown_ = false;
    check(c_, xcb_unmap_window_checked(c_, window_), "UnmapWindow");
    xcb_flush(c_);
  }

  bool shown() const { return shown_; }

  // The whole window takes the pointer only while drawing input is on and something is shown.
  void set_drawing_input(bool on) {
    xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(bounds_.width), static_cast<std::uint16_t>(bounds_.height)};
    const bool take = on && shown_;
    check(c_,
          xcb_shape_rectangles_checked(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_, 0,
                                       0, take ? 1 : 0, take ? &all : nullptr),
          "ShapeRectangles");
    xcb_flush(c_);
  }

  // Takes up to `limit` events without waiting and leaves the rest queued. Coordinates are
  // relative to the window. Keys and other kinds are passed on as Other, so they still count
  // towards the limit.
  std::vector<SurfaceEvent> read_events(std::size_t limit) {
    std::vector<SurfaceEvent> out;
    while (out.size() < limit) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (event == nullptr) break;
      // The top bit marks events that another client sent, and masking it off treats those like
      // the server's own.
      switch (event->response_type & 0x7f) {
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          const auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
          out.push_back({(event->response_type & 0x7f) == XCB_BUTTON_PRESS ? SurfaceEvent::Press : SurfaceEvent::Release,
                         b->detail, b->event_x, b->event_y});
          break;
        }
        case XCB_MOTION_NOTIFY: {
          const auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(event);
          out.push_back({SurfaceEvent::Motion, 0, m->event_x, m->event_y});
          break;
        }
        case XCB_EXPOSE:
          out.push_back({SurfaceEvent::Expose, 0, 0, 0});
          break;
        default:
          out.push_back({SurfaceEvent::Other, 0, 0, 0});
          break;
      }
      std::free(event);
    }
    // xcb_poll_for_event returns null both for an empty queue and for a broken connection, so the
    // difference has to be asked for afterwards.
    if (const int e = xcb_connection_has_error(c_)) throw qz_base::Error(fmt::format("X11 connection error {}", e));
    return out;
  }

  // Repaints the window from the remembered image. It is the counterpart to an Expose event
  // reported by read_events(), which itself repaints nothing.
  void upload_all() {
    if (!shown_ || !image_) return;
    upload_region(*image_, 0, 0, image_->width, image_->height);
    xcb_flush(c_);
  }

  // Drains the same event queue as read_events() but discards all events except for the fact of an
  // exposure, so one surface should be served by one of the two. Several exposures lead to a
  // single full repaint, needed because the server doesn't keep the contents of uncovered parts.
  void poll_expose() {
    bool exposed = false;
    while (auto* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
      std::free(event);
    }
    if (const int e = xcb_connection_has_error(c_)) throw qz_base::Error(fmt::format("X11 connection error {}", e));
    if (exposed && shown_ && image_) {
      upload_region(*image_, 0, 0, image_->width, image_->height);
      xcb_flush(c_);
    }
  }

 private:
  void open(int screen_number) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) throw qz_base::Error("X11 screen unavailable");
    xcb_screen_t* screen = it.data;
    root_ = screen->root;

    // A compositing manager owns the selection with this name for its screen. Without one, the
    // transparent parts of a 32-bit window wouldn't be blended with the desktop, and the overlay
    // would hide it.
    const std::string name = fmt::format("_NET_WM_CM_S{}", screen_number);
    auto atom = owned(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    auto owner = atom ? owned(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom->atom), nullptr))
                      : owned<xcb_get_selection_owner_reply_t>(nullptr);
    if (!owner || owner->owner == XCB_NONE) throw qz_base::Error("X11 compositor unavailable");

    auto shape = owned(xcb_shape_query_version_reply(c_, xcb_shape_query_version(c_), nullptr));
    // Input shapes came with version 1.1 of the extension, so 1.0 is refused; without them the
    // overlay would catch the clicks.
    if (!shape || (shape->major_version <= 1 && shape->minor_version == 0)) {
      throw qz_base::Error("XShape input support unavailable");
    }
    const xcb_visualtype_t* visual = find_visual(screen, screen_number);
    check_pixmap_format(setup);

    colormap_ = xcb_generate_id(c_);
    window_ = xcb_generate_id(c_);
    gc_ = xcb_generate_id(c_);
    check(c_, xcb_create_colormap_checked(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual->visual_id),
          "CreateColormap");
    // The values follow the mask bits in ascending order: background, border, override-redirect,
    // events, colormap. Border and colormap must be given because the window's depth can differ
    // from the root's, and inheriting them would then fail with a match error. Pixel 0 makes the
    // background transparent.
    const std::uint32_t values[] = {0, 0, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                        XCB_EVENT_MASK_EXPOSURE,
                                    colormap_};
    check(c_,
          xcb_create_window_checked(c_, 32, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                    visual->visual_id,
                                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                        XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                    values),
          "CreateWindow");
    const std::string title = "Quenzel whiteboard";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    // Empties the input shape before the window is ever mapped, so there is no moment in which it
    // could catch a click.
    check(c_,
          xcb_shape_rectangles_checked(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_,
                                       0, 0, 0, nullptr),
          "ShapeRectangles");
    xcb_flush(c_);
  }

  // Finds a 32-bit TrueColor visual whose RENDER format has real alpha, and stores the channel
  // masks and the server's byte order in layout_. The core visual description knows nothing of
  // alpha, hence the detour through RENDER. The returned pointer refers to setup data that lives
  // as long as the connection.
  const xcb_visualtype_t* find_visual(xcb_screen_t* screen, int screen_number) {
    auto formats = owned(xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr));
    if (!formats) throw qz_base::Error("X11 RENDER extension unavailable");
    auto format_of = [&](xcb_visualid_t id) -> const xcb_render_pictforminfo_t* {
      auto s = xcb_render_query_pict_formats_screens_iterator(formats.get());
      for (int i = 0; i < screen_number && s.rem; ++i) xcb_render_pictscreen_next(&s);
      if (!s.rem) return nullptr;
      for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
        for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v)) {
          if (v.data->visual != id) continue;
          for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.get()); f.rem;
               xcb_render_pictforminfo_next(&f)) {
            if (f.data->id == v.data->format) return f.data;
          }
        }
      }
      return nullptr;
    };
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) continue;
        const auto* f = format_of(v.data->visual_id);
        if (f == nullptr || f->type != XCB_RENDER_PICT_TYPE_DIRECT || f->depth != 32) continue;
        const auto& dr = f->direct;
        // Bounds the shifts first, because shifting a 32-bit value by 32 or more is undefined.
        if (dr.red_shift >= 32 || dr.green_shift >= 32 || dr.blue_shift >= 32 || dr.alpha_shift >= 32) continue;
        if (dr.alpha_mask != 255 || dr.red_mask != 255 || dr.green_mask != 255 || dr.blue_mask != 255) continue;
        const std::uint32_t r = std::uint32_t{dr.red_mask} << dr.red_shift;
        const std::uint32_t g = std::uint32_t{dr.green_mask} << dr.green_shift;
        const std::uint32_t b = std::uint32_t{dr.blue_mask} << dr.blue_shift;
        const std::uint32_t a = std::uint32_t{dr.alpha_mask} << dr.alpha_shift;
        if (r != v.data->red_mask || g != v.data->green_mask || b != v.data->blue_mask) continue;
        // Four masks of 8 bits fill 32 bits exactly when none overlap; if alpha shared red's
        // place, 24 bits would be set and the visual is skipped.
        if (bits(r | g | b | a) != 32) continue;
        layout_ = {r, g, b, a, xcb_get_setup(c_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST};
        return v.data;
      }
    }
    throw qz_base::Error("X11 compositor has no compatible ARGB visual");
  }

  // Ensures that a row takes width x 4 bytes with no padding, which upload_region() relies on when
  // it computes offsets and request sizes.
  static void check_pixmap_format(const xcb_setup_t* setup) {
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
      if (f.data->depth != 32) continue;
      if (f.data->bits_per_pixel != 32 || f.data->scanline_pad != 32) {
        throw qz_base::Error("unsupported X11 ARGB pixel layout");
      }
      return;
    }
    throw qz_base::Error("X11 32-bit pixel layout unavailable");
  }

  void upload_changes(const BoardImage& image) {
    if (const auto r = changed_region(image_ ? &*image_ : nullptr, image)) upload_region(image, r->x, r->y, r->width, r->height);
  }

  // Sends the rectangle in strips that fit the server's request limit. With 34 rows per request,
  // 1080 rows take 32 requests, the last with 26 rows. Each strip is checked before the next one
  // goes out, so a failure throws with part of the rectangle already drawn.
  void upload_region(const BoardImage& image, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
    if (h == 0 || w == 0) return;
    const std::uint32_t per = rows_per_request(xcb_get_maximum_request_length(c_), w);
    const std::uint64_t row = std::uint64_t{w} * 4;
    // Full-width rows lie back to back in the image and can be sent from where they are. A
    // narrower rectangle has gaps between its rows, so each strip is first packed into the buffer.
    const bool whole_rows = x == 0 && w == image.width;
    std::vector<std::uint8_t> buffer;
    for (std::uint32_t done = 0; done < h;) {
      const std::uint32_t rows = std::min<std::uint32_t>(per, h - done);
      const std::uint8_t* data = nullptr;
      const std::size_t first = std::size_t{y} + done;
      if (whole_rows) {
        data = image.pixels.data() + first * image.stride;
      } else {
        buffer.resize(rows * row);
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::memcpy(buffer.data() + r * row, image.pixels.data() + (first + r) * image.stride + std::size_t{x} * 4,
                      row);
        }
        data = buffer.data();
      }
      check(c_,
            xcb_put_image_checked(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, w, static_cast<std::uint16_t>(rows), x,
                                  static_cast<std::int16_t>(first), 0, 32, static_cast<std::uint32_t>(rows * row),
                                  data),
            "PutImage");
      done += rows;
    }
  }

  xcb_connection_t* c_ = nullptr;
  std::optional<BoardImage> image_;
  PixelLayout layout_;
  bool shown_ = false;
  Area bounds_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_colormap_t colormap_ = 0;
  xcb_window_t root_ = 0;
};

// ---- the worker ---------------------------------------------------------------------------------

using Outcome = std::optional<std::string>;  // an error text, or none for success

// One board update on its way to the worker. It holds copies of the elements, because a caller
// that times out may leave while the worker still reads them. The shared abandoned flag is how
// that caller says it no longer wants the result.
struct Apply {
  std::promise<Outcome> reply;
  std::vector<Stroke> strokes;
  std::vector<BoardText> texts;
  Steady::time_point queued_at;
  Authority authority;
  std::shared_ptr<std::atomic<bool>> abandoned;
  bool visible = false;
};
struct Supports {
  Area area;
  std::promise<bool> reply;
};
struct Clear {
  std::promise<void> reply;
};
using Command = std::variant<Apply, Supports, Clear>;

// The command queue: unbounded, first in first out, closed once the handle is gone.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Command> items;
  bool closed = false;
  bool gone = false;  // the worker has ended

  // False once the worker has ended: nobody would answer.
  bool push(Command c) {
    {
      std::lock_guard lock(mutex);
      if (gone) return false;
      items.push_back(std::move(c));
    }
    ready.notify_one();
    return true;
  }
  // Called by the worker as it ends; dropping the queued commands breaks their promises, so
  // their callers stop waiting at once.
  void finish() {
    // Declared before the lock and therefore destroyed after it is released: the promises break,
    // and wake their callers, without the mutex held. Setting gone under the same lock as the swap
    // means no command can slip in behind it.
    std::deque<Command> dropped;
    std::lock_guard lock(mutex);
    gone = true;
    dropped.swap(items);
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_one();
  }
  // Nothing within `wait`: an empty command; closed and drained: false.
  bool pop(std::optional<Command>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    ready.wait_for(lock, wait, [this] { return closed || !items.empty(); });
    if (!items.empty()) {
      out.emplace(std::move(items.front()));
      items.pop_front();
      return true;
    }
    return !closed;
  }
};

struct Target {
  Area area;
  Authority authority;
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Worker {
 public:
  Worker(std::shared_ptr<Queue> queue, std::shared_ptr<const AreaSource> source)
      : queue_(std::move(queue)), source_(std::move(source)) {}

  // Creates the window on this thread, so the connection is used by one thread from start to end.
  // The queue is finished before a failed start is reported. After the loop the window and its
  // connection go first, then the queue, so callers still waiting are released last.
  void run(std::promise<Outcome> started) {
    qz_base::set_current_thread_name("quenzel-whiteboard-x11");
    try {
      surface_.emplace();
    } catch (const std::exception& e) {
      queue_->finish();
      started.set_value(std::string(e.what()));
      return;
    }
    started.set_value(std::nullopt);
    try {
      loop();
    } catch (const std::exception& e) {
      fmt::print(stderr, "Quenzel X11 whiteboard closed: {}\n", e.what());
    }
    hide_quietly();
    surface_.reset();
    queue_->finish();
  }

 private:
  void loop() {
    for (;;) {
      std::optional<Command> command;
      // The 100 ms limit sets the pace of the checks below when no command arrives: an overlay
      // whose authority has ended or whose area has moved comes down about that soon.
      if (!queue_->pop(command, std::chrono::milliseconds(100))) return;
      if (command) handle(*command);
      if (target_ && (!target_->authority || !target_->authority() || current() != target_->area)) {
        hide_quietly();
        target_.reset();
      }
      // Throws when the connection has broken, which ends the loop and the worker; later updates
      // are then rejected by the queue.
      surface_->poll_expose();
    }
  }

  std::optional<Area> current() const { return source_ && *source_ ? (*source_)() : std::nullopt; }

  void hide_quietly() {
    try {
      if (surface_) surface_->hide();
    } catch (const std::exception&) {
      // Already gone with its connection; nothing is left to take down.
    }
  }

  void handle(Command& command) {
    if (auto* s = std::get_if<Supports>(&command)) {
      bool ok = false;
      try {
        ok = surface_->supports(s->area);
      } catch (const std::exception&) {
      }
      s->reply.set_value(ok);
    } else if (auto* c = std::get_if<Clear>(&command)) {
      hide_quietly();
      target_.reset();
      // Answers even when hiding failed, so a caller of clear() isn't left waiting.
      c->reply.set_value();
    } else {
      auto& a = std::get<Apply>(command);
      a.reply.set_value(apply(a));
    }
  }

  // Turns exceptions into an error text, so one failed update doesn't end the worker. Any error
  // also takes down the board shown before, including one left by an earlier update.
  Outcome apply(Apply& a) {
    const auto start = Steady::now();
    const double queued = ms(start - a.queued_at);
    double render_ms = 0;
    double show_ms = 0;
    Outcome result;
    try {
      result = draw(a, render_ms, show_ms);
    } catch (const std::exception& e) {
      result = std::string(e.what());
    }
    if (result) {
      hide_quietly();
      target_.reset();
    }
    linux_session_tools::whiteboard_diagnostic(
        fmt::format("stage=x11_apply queued_ms={:.1f} render_ms={:.1f} show_ms={:.1f} total_ms={:.1f} ok={}", queued,
                    render_ms, show_ms, ms(Steady::now() - start), result ? "false" : "true"));
    return result;
  }

  // Returns an error text, or nothing on success. Authority, abandonment and area are checked
  // before rendering, after it and after showing, because each of these steps takes time in which
  // they may change. Hiding needs no area, so it works even when the capture target is gone.
  Outcome draw(Apply& a, double& render_ms, double& show_ms) {
    auto holds = [&] { return a.authority && a.authority(); };
    if (a.abandoned->load()) return "whiteboard request expired";
    if (!holds()) return "session authority expired";
    if (!a.visible) {
      surface_->hide();
      target_.reset();
      return std::nullopt;
    }
    const auto area = current();
    if (!area) return "selected X11 capture target unavailable";
    if (!surface_->supports(*area)) return "selected X11 capture bounds are unavailable";
    auto t = Steady::now();
    BoardImage image = render_board(*area, a.strokes, a.texts, surface_->layout());
    render_ms = ms(Steady::now() - t);
    // Rendering a large board may outlast the caller's patience, and this check keeps an image
    // nobody waits for from being shown.
    if (a.abandoned->load() || !holds()) return "whiteboard request expired";
    if (current() != area) return "selected X11 capture target changed";
    t = Steady::now();
    surface_->show(*area, std::move(image), true);
    show_ms = ms(Steady::now() - t);
    if (!a.abandoned->load() && holds() && current() == area) {
      // Set after the last check has passed; from here on loop() watches this area and authority.
      target_ = Target{*area, a.authority};
      return std::nullopt;
    }
    surface_->hide();
    return "session authority or capture target changed";
  }

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<const AreaSource> source_;
  std::optional<SurfaceCore> surface_;
  std::optional<Target> target_;
};

class X11Whiteboard final : public Whiteboard {
 public:
  X11Whiteboard(std::shared_ptr<Queue> queue, std::thread thread) : queue_(std::move(queue)), thread_(std::move(thread)) {}

  ~X11Whiteboard() override {
    queue_->close();
    // The worker notices the closed queue within its 100 ms wait.
    if (thread_.joinable()) thread_.join();
  }

  void apply(bool visible, const std::vector<Stroke>& strokes, const std::vector<BoardText>& texts,
             const Authority& authority) override {
    Apply a;
    // The future and the local copy of the flag must be taken before the command is moved into the
    // queue; afterwards it belongs to the worker.
    auto reply = a.reply.get_future();
    a.strokes = strokes;
    a.texts = texts;
    a.queued_at = Steady::now();
    a.authority = authority;
    a.abandoned = std::make_shared<std::atomic<bool>>(false);
    a.visible = visible;
    auto abandoned = a.abandoned;
    if (!queue_->push(std::move(a))) throw qz_base::Error("X11 whiteboard worker stopped");
    // Gives up after five seconds and marks the request abandoned, so a worker that gets to it
    // later doesn't leave it on screen. A broken promise also counts as ready and makes get()
    // throw below.
    if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      abandoned->store(true);
      throw qz_base::Error("X11 whiteboard did not respond");
    }
    Outcome outcome;
    try {
      outcome = reply.get();
    } catch (const std::future_error&) {
      // The worker went away with the request still queued.
      abandoned->store(true);
      throw qz_base::Error("X11 whiteboard did not respond");
    }
    if (outcome) throw qz_base::Error(*outcome);
  }

  // Waits at most a second and reports nothing: a worker that has ended has already taken its
  // window down.
  void clear() override {
    Clear c;
    auto reply = c.reply.get_future();
    if (!queue_->push(std::move(c))) return;
    (void)reply.wait_for(std::chrono::seconds(1));
  }

  // Treats a stopped worker, a late answer and a broken promise alike as unsupported. The short
  // wait also means that a long render ahead in the queue can lead to false.
  bool supports(const Area& area) override {
    Supports s{area, {}};
    auto reply = s.reply.get_future();
    if (!queue_->push(std::move(s))) return false;
    if (reply.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) return false;
    try {
      return reply.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

 private:
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace

// Returns the smallest box holding every differing pixel, or nothing for equal images. Images of
// different size can't be compared by position, so the whole new one is returned.
std::optional<Region> changed_region(const BoardImage* shown, const BoardImage& next) {
  if (shown == nullptr || shown->width != next.width || shown->height != next.height || shown->stride != next.stride) {
    return Region{0, 0, next.width, next.height};
  }
  std::uint32_t top = next.height;
  std::uint32_t bottom = 0;
  std::uint32_t left = next.width;
  std::uint32_t right = 0;
  for (std::uint32_t y = 0; y < next.height; ++y) {
    const auto* a = next.pixels.data() + std::size_t{y} * next.stride;
    const auto* b = shown->pixels.data() + std::size_t{y} * next.stride;
    // Skips equal rows with a single comparison, which keeps the usual small change cheap. The
    // pixel loop runs just for rows that differ.
    if (std::memcmp(a, b, next.stride) == 0) continue;
    top = std::min(top, y);
    bottom = y;
    for (std::uint32_t x = 0; x < next.width; ++x) {
      if (std::memcmp(a + x * 4, b + x * 4, 4) != 0) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  // top keeps its start value exactly when no row differed. Right and bottom are the last changed
  // positions, hence the + 1: columns 2 to 9 give width 8.
  if (top == next.height) return std::nullopt;
  return Region{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
                static_cast<std::uint16_t>(right - left + 1), static_cast<std::uint16_t>(bottom - top + 1)};
}

// The limit counts 4-byte units. With 16 units and width 3, the budget is 64 - 32 = 32 bytes and a
// row takes 12, so two rows fit. Below eight units the unsigned subtraction would wrap round to a
// huge budget, so those are rejected first.
std::uint32_t rows_per_request(std::uint64_t limit, std::uint16_t width) {
  if (limit < 8) throw qz_base::Error("invalid X11 request bound");
  const std::uint64_t budget = limit * 4 - 32;  // room for the PutImage header
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (row > budget) throw qz_base::Error("X11 whiteboard row exceeds request bound");
  // The inner maximum avoids dividing by zero for an empty width, and the upper bound is the
  // largest height a request's 16-bit field can hold.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(budget / std::max<std::uint64_t>(row, 1), 1, 65535));
}

std::pair<double, double> text_extent(const BoardText& text) { return extent_of(text); }

// Uses the area's size and not its position, since elements are placed as fractions of it. Strokes
// are drawn in order and texts after them, so a text lies above any stroke. Empty areas are
// refused with the same error as oversized ones.
BoardImage render_board(const Area& area, const std::vector<Stroke>& strokes, const std::vector<BoardText>& texts,
                        const PixelLayout& layout) {
  const std::uint64_t pixels = std::uint64_t{area.width} * area.height;
  if (area.width == 0 || area.height == 0 || area.width > 32767 || area.height > 32767 || pixels > kMaxOverlayPixels) {
    throw qz_base::Error("whiteboard dimensions are too large");
  }
  const int w = static_cast<int>(area.width);
  const int h = static_cast<int>(area.height);
  // The rasteriser draws straight into the image's own bytes (its ARGB32 rows of width x 4 bytes
  // have no padding), so a window with the rasteriser's layout takes them as they are and any
  // other is converted in place: no second full-size buffer, no copy.
  BoardImage image;
  image.width = static_cast<std::uint16_t>(w);
  image.height = static_cast<std::uint16_t>(h);
  image.stride = area.width * 4;
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w) != w * 4) {
    throw qz_base::Error("whiteboard pixel buffer mismatch");
  }
  // New bytes are zero, which is a transparent board. From here until the surface is gone the
  // vector must not be resized, because Cairo draws into its memory.
  image.pixels.resize(std::size_t{image.stride} * area.height);
  CairoSurface surface{cairo_image_surface_create_for_data(image.pixels.data(), CAIRO_FORMAT_ARGB32, w, h, w * 4)};
  if (cairo_surface_status(surface.s) != CAIRO_STATUS_SUCCESS) {
    throw qz_base::Error("whiteboard dimensions are too large");
  }
  {
    CairoContext cr{cairo_create(surface.s)};
    cairo_set_antialias(cr.c, CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_operator(cr.c, CAIRO_OPERATOR_OVER);
    cairo_set_fill_rule(cr.c, CAIRO_FILL_RULE_WINDING);
    cairo_set_line_cap(cr.c, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr.c, CAIRO_LINE_JOIN_ROUND);
    cairo_set_miter_limit(cr.c, 4);
    for (const auto& s : strokes) draw_stroke(cr.c, s, w, h);
    for (const auto& t : texts) draw_text(cr.c, t, w, h);
  }
  // Finishes Cairo's pending work before the bytes are read and converted directly.
  cairo_surface_flush(surface.s);
  if (cairo_image_surface_get_data(surface.s) != image.pixels.data() ||
      image.pixels.size() != std::size_t{image.stride} * area.height) {
    throw qz_base::Error("whiteboard pixel buffer mismatch");
  }
  convert_in_place(image.pixels, layout);
  return image;
}

// Keeps the xcb types inside this source file; the Surface methods just forward to the core.
// Unlike the Worker they bring no thread, so errors reach the caller as exceptions.
struct Surface::Impl {
  SurfaceCore core;
};

Surface::Surface() : impl_(std::make_unique<Impl>()) {}
Surface::~Surface() = default;
const PixelLayout& Surface::layout() const { return impl_->core.layout(); }
bool Surface::supports(const Area& area) { return impl_->core.supports(area); }
void Surface::show(const Area& area, BoardImage image, bool raise) { impl_->core.show(area, std::move(image), raise); }
void Surface::hide() { impl_->core.hide(); }
bool Surface::shown() const { return impl_->core.shown(); }
void Surface::set_drawing_input(bool on) { impl_->core.set_drawing_input(on); }
std::vector<SurfaceEvent> Surface::read_events(std::size_t limit) { return impl_->core.read_events(limit); }
void Surface::upload_all() { impl_->core.upload_all(); }

// Starts the worker and waits until its window exists or has failed, so a returned whiteboard is
// known to have started. The thread shares ownership of the queue and the source and can outlive
// this call.
std::shared_ptr<Whiteboard> Whiteboard::create(std::shared_ptr<const AreaSource> source) {
  auto queue = std::make_shared<Queue>();
  std::promise<Outcome> started;
  auto report = started.get_future();
  std::thread thread;
  try {
    thread = std::thread([queue, source, p = std::move(started)]() mutable {
      Worker(std::move(queue), std::move(source)).run(std::move(p));
    });
  } catch (const std::system_error& e) {
    throw qz_base::Error(e.what());
  }
  if (report.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // A worker stuck in its start can't be joined without blocking the caller, so it is detached.
    // With the queue closed it ends by itself if the start completes later.
    queue->close();
    thread.detach();
    throw qz_base::Error("X11 whiteboard initialization timed out");
  }
  Outcome outcome;
  try {
    outcome = report.get();
  } catch (const std::future_error&) {
    outcome = std::string("X11 whiteboard initialization timed out");
    thread.join();
    throw qz_base::Error(*outcome);
  }
  if (outcome) {
    // The worker has already finished its queue and is about to return, so this join is short. A
    // thread object destroyed while still joinable would terminate the program.
    thread.join();
    throw qz_base::Error(fmt::format("X11 whiteboard unavailable: {}", *outcome));
  }
  return std::make_shared<X11Whiteboard>(std::move(queue), std::move(thread));
}

}  // namespace qz_stream::whiteboard_x11
