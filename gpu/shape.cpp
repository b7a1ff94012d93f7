/*
 * Turns a window's size, scale and state into an outline held by the X server. WindowShape::update
 * drives it: radius_for picks the radius, build_spans turns that into rectangles, and X11Shape
 * sends them over its own connection and waits for the server's answer. The last accepted outline
 * is remembered, so an unchanged window sends nothing. Callers should draw with the radius update
 * returns, since it is 0 whenever the outline could not be set.
 */
#include "gpu/shape.hpp"

#include <xcb/shape.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.hpp"

namespace qz_gpu::linux_window_shape {

// The scale test is negated so that a NaN fails it too. Half the shorter side caps the radius: at
// scale 2 a 400 x 300 window gets min(24, 150) = 24, a 20 x 100 one min(24, 10) = 10.
float radius_for(bool full_or_max, std::uint32_t w, std::uint32_t h, double scale) {
  if (full_or_max) return 0.0f;
  if (w < 1 || w > 32767 || h < 1 || h > 32767 || !(scale >= 0 && scale <= 16)) return 0.0f;
  const float r = static_cast<float>(std::min(12.0 * scale, std::min(w, h) / 2.0));
  return std::isfinite(r) && r > 0 ? r : 0.0f;
}

std::optional<std::vector<Span>> build_spans(std::uint32_t w, std::uint32_t h, float r, bool bottom_only) {
  if (!(r > 0)) return std::nullopt;
  const std::uint32_t n = static_cast<std::uint32_t>(std::ceil(r));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  const std::uint32_t corner_rows = std::min(h, n);
  for (std::uint32_t y = 0; y < corner_rows; ++y) {
    const float dy_edge = std::min(float(y) + 0.5f, float(h) - (float(y) + 0.5f));
    const float dy = r - std::min(r, dy_edge);
    std::optional<std::uint32_t> inset;
    for (std::uint32_t j = 0; j < n; ++j) {
      const float dx_edge = std::min(float(j) + 0.5f, float(w) - (float(j) + 0.5f));
      const float dx = r - std::min(r, dx_edge);
      // A pixel stays when its centre lies less than half a pixel outside the arc, which keeps
      // partly covered edge pixels. With w = 800 and r = 12, row 0 has dy = 11.5 and the first j
      // to pass is 7: hypot(4.5, 11.5) is about 12.35, under 12.5.
      if (std::hypot(dx, dy) < r + 0.5f) {
        inset = j;
        break;
      }
    }
    if (!inset) return std::nullopt;
    rows.emplace_back(y, bottom_only ? 0 : *inset);
    if (h - 1 - y != y) rows.emplace_back(h - 1 - y, *inset);
  }
  // Written as row + n < h because h - n would wrap around in unsigned arithmetic when n exceeds
  // h.
  for (std::uint32_t row = n; row + n < h; ++row) rows.emplace_back(row, 0);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<Span> spans;
  for (auto [row, inset] : rows) {
    // Span holds 16-bit values, and a row whose two insets meet has no width left; either case
    // gives up the whole shape.
    if (inset > 32767 || 2 * std::uint64_t(inset) >= w || w - 2 * inset > 65535 || row > 32767) return std::nullopt;
    const auto x = static_cast<std::int16_t>(inset);
    const auto width = static_cast<std::uint16_t>(w - 2 * inset);
    // In an 800 x 600 window with radius 12, rows 7 to 592 all have inset 0 and become one span
    // 586 high.
    if (!spans.empty() && spans.back().x == x && spans.back().width == width &&
        std::uint32_t(spans.back().y) + spans.back().height == row) {
      if (spans.back().height == 65535) return std::nullopt;
      ++spans.back().height;
    } else {
      spans.push_back({x, static_cast<std::int16_t>(row), width, 1});
    }
  }
  return spans;
}

namespace {

// Blocks until the server has dealt with the request. The error belongs to the caller of
// xcb_request_check, so it is freed here once its code is copied; an empty result means success.
std::optional<std::string> checked(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what) {
  if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
    std::string text = std::string(what) + " failed with X error " + std::to_string(e->error_code);
    std::free(e);
    return text;
  }
  return std::nullopt;
}

}  // namespace

X11Shape::~X11Shape() { xcb_disconnect(c_); }

// A mask of XCB_NONE removes the shape. The input shape is reset even when the bounding one
// failed, so one error does not keep the other from being undone.
std::optional<std::string> X11Shape::reset() {
  auto first = checked(c_, xcb_shape_mask_checked(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_NONE),
                       "shape mask reset (bounding)");
  auto second = checked(c_, xcb_shape_mask_checked(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window_, 0, 0, XCB_NONE),
                        "shape mask reset (input)");
  const int flushed = xcb_flush(c_);
  if (first) return first;
  if (second) return second;
  if (flushed <= 0) return std::string("X11 connection flush failed");
  return std::nullopt;
}

// Stops at the first error, which can leave the bounding shape set without the input shape; update
// answers any error with reset.
std::optional<std::string> X11Shape::apply(const std::vector<Span>& spans) {
  std::vector<xcb_rectangle_t> rects;
  rects.reserve(spans.size());
  for (const Span& s : spans) rects.push_back({s.x, s.y, s.width, s.height});
  for (auto [kind, what] : {std::pair{XCB_SHAPE_SK_BOUNDING, "shape rectangles (bounding)"},
                            std::pair{XCB_SHAPE_SK_INPUT, "shape rectangles (input)"}}) {
    if (auto e = checked(c_,
                         xcb_shape_rectangles_checked(c_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window_, 0,
                                                      0, static_cast<std::uint32_t>(rects.size()), rects.data()),
                         what))
      return e;
  }
  if (xcb_flush(c_) <= 0) return std::string("X11 connection flush failed");
  return std::nullopt;
}

WindowShape::WindowShape(const qz_gpu::shell::Window& window, bool bottom_only) : bottom_only_(bottom_only) {
  const std::uint32_t id = window.x11_window();
  if (id == 0) return;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_shape_query_version_reply_t* v = xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr);
  // Input shapes came with SHAPE 1.1. A missing reply leaves v null and counts as unusable.
  const bool usable = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 1));
  std::free(v);
  if (!usable) {
    xcb_disconnect(c);
    return;
  }
  x11_ = std::make_unique<X11Shape>(c, id);
}

void WindowShape::warn(const std::string& message) {
  if (warned_) return;
  warned_ = true;
  qz_base::log::warn("linux window shape: {}", message);
}

float WindowShape::update(const qz_gpu::shell::Window& window, std::uint32_t w, std::uint32_t h) {
  if (!x11_) {
    warn("native rounded input shape unavailable; using square corners");
    return 0.0f;
  }
  const float r = radius_for(window.fullscreen() || window.maximized(), w, h, window.scale_factor());
  if (applied_ && *applied_ == Applied{w, h, r}) return r;
  if (r == 0.0f) {
    if (auto e = x11_->reset()) {
      // With no state remembered, the next update talks to the server again instead of returning
      // early.
      applied_.reset();
      warn("native window shape reset failed (" + *e + "); using square corners");
    } else {
      applied_ = Applied{w, h, 0.0f};
    }
    return 0.0f;
  }
  auto spans = build_spans(w, h, r, bottom_only_);
  if (!spans) {
    // An outline for an earlier size may still be in force, so it is removed before square corners
    // are reported.
    x11_->reset();
    applied_.reset();
    warn("native rounded input geometry unavailable; using square corners");
    return 0.0f;
  }
  if (auto e = x11_->apply(*spans)) {
    const bool restored = !x11_->reset();
    applied_.reset();
    warn("native rounded input shape failed (" + *e + "); rollback " +
         (restored ? "restored square" : "failed; X11 connection may be unavailable"));
    return 0.0f;
  }
  applied_ = Applied{w, h, r};
  return r;
}

bool window_manager_running() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return false;
  }
  bool running = false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  static const char kName[] = "_NET_SUPPORTING_WM_CHECK";
  // The 1 asks for the atom only if it already exists, so a name nobody has interned comes back as
  // XCB_ATOM_NONE.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(kName) - 1, kName), nullptr);
  if (screen && atom && atom->atom != XCB_ATOM_NONE) {
    xcb_get_property_reply_t* prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (prop) {
      // The request asks for one 32-bit unit, so 4 bytes mean a whole window id is there.
      running = prop->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(prop) >= 4;
      free(prop);
    }
  }
  free(atom);
  xcb_disconnect(c);
  return running;
}

}  // namespace qz_gpu::linux_window_shape
