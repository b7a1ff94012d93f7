#include "stream/wing/window.hpp"

#include <xcb/render.h>
#include <xcb/shape.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_stream::wing {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto r = take(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr));
  if (!r) throw qz_base::Error(fmt::format("X11 intern atom {} failed", name));
  return r->atom;
}

std::optional<xcb_visualtype_t> find_visual(const xcb_screen_t* screen, std::uint8_t depth, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != depth) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) return *v.data;
    }
  }
  return std::nullopt;
}

// The first depth-32 TrueColor visual whose RENDER format carries an alpha byte beside the
// visual's own colour masks.
std::optional<std::pair<xcb_visualtype_t, std::uint32_t>> argb_visual(const xcb_screen_t* screen, int screen_number,
                                                                      const xcb_render_query_pict_formats_reply_t* formats) {
  auto format_of = [&](xcb_visualid_t visual) -> const xcb_render_pictforminfo_t* {
    xcb_render_pictformat_t id = 0;
    int n = 0;
    for (auto s = xcb_render_query_pict_formats_screens_iterator(formats); s.rem; xcb_render_pictscreen_next(&s), ++n) {
      if (n != screen_number) continue;
      for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
        for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v)) {
          if (v.data->visual == visual) id = v.data->format;
        }
      }
    }
    for (auto f = xcb_render_query_pict_formats_formats_iterator(formats); f.rem; xcb_render_pictforminfo_next(&f)) {
      if (id && f.data->id == id) return f.data;
    }
    return nullptr;
  };
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) continue;
      const auto* f = format_of(v.data->visual_id);
      if (!f || f->type != XCB_RENDER_PICT_TYPE_DIRECT || f->depth != 32) continue;
      const auto& dc = f->direct;
      if (dc.alpha_mask != 255 || dc.alpha_shift > 24 || dc.red_shift >= 32 || dc.green_shift >= 32 ||
          dc.blue_shift >= 32) {
        continue;
      }
      if ((std::uint32_t(dc.red_mask) << dc.red_shift) != v.data->red_mask ||
          (std::uint32_t(dc.green_mask) << dc.green_shift) != v.data->green_mask ||
          (std::uint32_t(dc.blue_mask) << dc.blue_shift) != v.data->blue_mask) {
        continue;
      }
      const std::uint32_t alpha = 255u << dc.alpha_shift;
      if (alpha & (v.data->red_mask | v.data->green_mask | v.data->blue_mask)) continue;
      return std::pair{*v.data, alpha};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string wing_class(const std::string& title) {
  using namespace std::string_literals;
  return title == "Quenzel host controls" ? "quenzel-host-wing\0Quenzel\0"s : "quenzel-support-wing\0Quenzel\0"s;
}

void XWing::check(xcb_void_cookie_t cookie, const char* what) {
  if (auto* e = xcb_request_check(c_, cookie)) {
    const int code = e->error_code;
    std::free(e);
    throw qz_base::Error(fmt::format("X11 {} failed with error {}", what, code));
  }
}

XWing::XWing(const std::string& title) {
  int n = 0;
  c_ = xcb_connect(nullptr, &n);
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    throw qz_base::Error("cannot connect to the X11 display");
  }
  try {
    auto shape = take(xcb_shape_query_version_reply(c_, xcb_shape_query_version(c_), nullptr));
    if (!shape || (shape->major_version <= 1 && shape->minor_version == 0)) {
      throw qz_base::Error("XShape input support is required");
    }
    const xcb_atom_t cm = intern(c_, fmt::format("_NET_WM_CM_S{}", n));
    auto owner = take(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, cm), nullptr));
    const bool composited = owner && owner->owner != XCB_NONE;
    auto formats = take(xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr));
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) throw qz_base::Error("unsupported X11 visual");
    const xcb_screen_t* screen = it.data;
    root_ = screen->root;
    screen_width_ = screen->width_in_pixels;
    screen_height_ = screen->height_in_pixels;

    std::optional<xcb_visualtype_t> visual;
    if (composited && formats) {
      if (auto argb = argb_visual(screen, n, formats.get())) {
        visual = argb->first;
        layout_.depth = 32;
        layout_.alpha_mask = argb->second;
      }
    }
    if (!visual) {
      visual = find_visual(screen, screen->root_depth, screen->root_visual);
      if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) throw qz_base::Error("unsupported X11 visual");
      layout_.depth = screen->root_depth;
      layout_.alpha_mask = 0;
    }
    layout_.red_mask = visual->red_mask;
    layout_.green_mask = visual->green_mask;
    layout_.blue_mask = visual->blue_mask;
    bool format_found = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
      if (f.data->depth == layout_.depth) {
        layout_.bits_per_pixel = f.data->bits_per_pixel;
        layout_.scanline_pad = f.data->scanline_pad;
        format_found = true;
        break;
      }
    }
    if (!format_found) throw qz_base::Error("missing X11 pixel format");
    layout_.little_endian = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    max_request_units_ = setup->maximum_request_length;

    colormap_ = xcb_generate_id(c_);
    window_ = xcb_generate_id(c_);
    gc_ = xcb_generate_id(c_);
    check(xcb_create_colormap_checked(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual->visual_id),
          "create colormap");
    const std::uint32_t values[] = {0, 0, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                                    colormap_};
    check(xcb_create_window_checked(c_, layout_.depth, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                    visual->visual_id,
                                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                        XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                    values),
          "create window");
    check(xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                      std::uint32_t(title.size()), title.data()),
          "set WM_NAME");
    const std::string cls = wing_class(title);
    check(xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                      std::uint32_t(cls.size()), cls.data()),
          "set WM_CLASS");
    check(xcb_create_gc_checked(c_, gc_, window_, 0, nullptr), "create graphics context");
    rect_atom_ = intern(c_, "_QUENZEL_COMPANY_WING_RECT_V1");
    clipboard_atom_ = intern(c_, "CLIPBOARD");
    utf8_atom_ = intern(c_, "UTF8_STRING");
    board_text_atom_ = intern(c_, "_QUENZEL_WING_BOARD_TEXT_V1");
    xcb_flush(c_);
  } catch (...) {
    xcb_disconnect(c_);
    throw;
  }
}

XWing::~XWing() {
  try {
    unpublish();
  } catch (const qz_base::Error&) {
    // the connection is going away; nothing left to tidy on the server
  }
  xcb_destroy_window(c_, window_);
  xcb_free_gc(c_, gc_);
  xcb_free_colormap(c_, colormap_);
  xcb_flush(c_);
  xcb_disconnect(c_);
}

void XWing::present_with_files(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board,
                               const WingRect& placement) {
  const WingImage img = render_with_linux_files(view, files, board, 1.0f);
  if (img.width != placement.width || img.height != placement.height) {
    throw qz_base::Error("wing dimensions changed during render");
  }
  const Converted converted = convert_pixels(img.pixels, img.width, img.height, layout_);
  const std::vector<ShapeRect> runs = shape_runs(img.pixels, img.width, img.height);
  // The request bounds come before any request, so a present that cannot be sent whole sends
  // nothing.
  const std::uint32_t rows = rows_per_request(max_request_units_, runs.size(), converted.stride);
  if (placement_ != placement) {
    const std::uint32_t geometry[] = {std::uint32_t(std::int32_t(placement.x)), std::uint32_t(std::int32_t(placement.y)),
                                      placement.width, placement.height};
    check(xcb_configure_window_checked(c_, window_,
                                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                           XCB_CONFIG_WINDOW_HEIGHT,
                                       geometry),
          "configure wing");
  }
  const Shaped shape{img.width, img.height, view.collapsed};
  if (shaped_ != shape) {
    std::vector<xcb_rectangle_t> rects;
    rects.reserve(runs.size());
    for (const auto& r : runs) rects.push_back({r.x, r.y, r.width, r.height});
    for (xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
      check(xcb_shape_rectangles_checked(c_, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0,
                                         std::uint32_t(rects.size()), rects.data()),
            "shape wing");
    }
  }
  for (std::uint32_t top = 0; top < img.height; top += rows) {
    const std::uint32_t count = std::min(rows, img.height - top);
    check(xcb_put_image_checked(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, std::uint16_t(img.width),
                                std::uint16_t(count), 0, std::int16_t(top), 0, layout_.depth,
                                count * converted.stride, converted.bytes.data() + std::size_t(top) * converted.stride),
          "upload wing");
  }
  if (!mapped_) check(xcb_map_window_checked(c_, window_), "map wing");
  const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  check(xcb_configure_window_checked(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above), "raise wing");
  xcb_flush(c_);
  placement_ = placement;
  shaped_ = shape;
  mapped_ = true;
}

void XWing::hide() {
  if (!mapped_) return;
  xcb_unmap_window(c_, window_);
  xcb_flush(c_);
  mapped_ = false;
}

void XWing::publish(std::int32_t area_x, std::int32_t area_y, std::uint32_t area_width, std::uint32_t area_height) {
  const WingRect p = placement_.value_or(WingRect{});
  const std::uint32_t values[9] = {window_,
                                   std::uint32_t(area_x),
                                   std::uint32_t(area_y),
                                   area_width,
                                   area_height,
                                   std::uint32_t(std::int32_t(p.x)),
                                   std::uint32_t(std::int32_t(p.y)),
                                   p.width,
                                   p.height};
  check(xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, root_, rect_atom_, XCB_ATOM_CARDINAL, 32, 9, values),
        "publish wing");
  xcb_flush(c_);
}

void XWing::unpublish() {
  auto r = take(xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, rect_atom_, XCB_ATOM_CARDINAL, 0, 9), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return;
  std::uint32_t first = 0;
  std::memcpy(&first, xcb_get_property_value(r.get()), 4);
  if (first != window_) return;
  xcb_delete_property(c_, root_, rect_atom_);
  xcb_flush(c_);
}

}  // namespace qz_stream::wing
