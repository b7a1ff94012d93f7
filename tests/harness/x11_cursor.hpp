// Sets the root window's cursor of a test X server to an ARGB image through RENDER.
#pragma once

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tests/harness/xvfb.hpp"

namespace qz_test {

// `argb` is premultiplied, w * h values, rows top to bottom. The cursor stays after the call.
inline void set_root_cursor(XClient& x, std::uint16_t w, std::uint16_t h, std::uint16_t xhot, std::uint16_t yhot,
                            const std::vector<std::uint32_t>& argb) {
  xcb_connection_t* c = x.get();
  // RENDER expects a client to state its version before its other requests; the answer goes
  // unused, and free accepts a null one.
  std::free(xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
  auto* formats = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  if (formats == nullptr) throw std::runtime_error("RENDER formats");
  xcb_render_pictformat_t argb32 = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem > 0;
       xcb_render_pictforminfo_next(&it)) {
    const auto& f = *it.data;
    // The masks are given unshifted, so this matches pixels laid out as 0xAARRGGBB: 0x80400000
    // reads as alpha 0x80, red 0x40.
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && f.direct.alpha_mask == 0xFF &&
        f.direct.alpha_shift == 24 && f.direct.red_shift == 16 && f.direct.green_shift == 8 && f.direct.blue_shift == 0) {
      argb32 = f.id;
      break;
    }
  }
  // The iterator points into this reply, so the id had to be copied out first.
  std::free(formats);
  if (argb32 == 0) throw std::runtime_error("no ARGB32 picture format");

  xcb_pixmap_t pixmap = xcb_generate_id(c);
  // The root only selects the screen here; depth 32 must match the picture format, whatever depth
  // the root has.
  xcb_create_pixmap(c, 32, pixmap, x.root(), w, h);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // At 32 bits a pixel rows need no padding, so a 16 x 16 image is exactly 1024 bytes; another
  // count of values breaks the request's length.
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, h, 0, 0, 0, 32, static_cast<std::uint32_t>(argb.size() * 4),
                reinterpret_cast<const std::uint8_t*>(argb.data()));
  xcb_render_picture_t picture = xcb_generate_id(c);
  xcb_render_create_picture(c, picture, pixmap, argb32, 0, nullptr);
  xcb_cursor_t cursor = xcb_generate_id(c);
  // The hotspot counts from the image's top left corner and must lie inside it.
  xcb_render_create_cursor(c, cursor, picture, xhot, yhot);
  std::uint32_t value = cursor;
  xcb_change_window_attributes(c, x.root(), XCB_CW_CURSOR, &value);
  // The cursor no longer depends on its source picture, so the drawing resources can go.
  xcb_render_free_picture(c, picture);
  xcb_free_pixmap(c, pixmap);
  xcb_free_gc(c, gc);
  x.sync();
}

}  // namespace qz_test
