// The wing's override-redirect X11 window on a connection of its own: an ARGB visual when a
// compositing manager runs, else the opaque root visual; each rendered image converted into the
// window's pixels, uploaded in whole-row pieces under the server's request bound, and the window's
// bounding and input shapes kept to the image's visible pixels. It also publishes where the wing
// is on the root window, for the launcher's support panel.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "stream/wing/pixels.hpp"
#include "stream/wing/style.hpp"

namespace qz_stream::wing {

struct WingRect {
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  bool operator==(const WingRect&) const = default;
};

// The class of the host's wing and of the launcher's support panel.
std::string wing_class(const std::string& title);

class XWing {
 public:
  // Opens the default display and creates the window, unmapped, 1 by 1 at 0,0. Throws
  // qz_base::Error ("XShape input support is required", "unsupported X11 visual", "missing X11
  // pixel format", or a request's error).
  explicit XWing(const std::string& title);
  ~XWing();
  XWing(const XWing&) = delete;
  XWing& operator=(const XWing&) = delete;

  // Renders at scale 1 and shows the image at `placement`, whose size must be the image's.
  void present_with_files(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board,
                          const WingRect& placement);
  void hide();
  // Removes the root property only while it still names this window.
  void unpublish();
  // Writes the root property: this window, the captured area and the wing's rectangle.
  void publish(std::int32_t area_x, std::int32_t area_y, std::uint32_t area_width, std::uint32_t area_height);

  xcb_connection_t* connection() const { return c_; }
  xcb_window_t window() const { return window_; }
  xcb_window_t root() const { return root_; }
  std::uint16_t screen_width() const { return screen_width_; }
  std::uint16_t screen_height() const { return screen_height_; }
  const PixelLayout& layout() const { return layout_; }
  xcb_atom_t rect_atom() const { return rect_atom_; }
  xcb_atom_t clipboard_atom() const { return clipboard_atom_; }
  xcb_atom_t utf8_atom() const { return utf8_atom_; }
  xcb_atom_t board_text_atom() const { return board_text_atom_; }
  bool mapped() const { return mapped_; }

 private:
  void check(xcb_void_cookie_t cookie, const char* what);

  xcb_connection_t* c_ = nullptr;
  PixelLayout layout_;
  xcb_window_t window_ = 0, root_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_colormap_t colormap_ = 0;
  xcb_atom_t rect_atom_ = 0, clipboard_atom_ = 0, utf8_atom_ = 0, board_text_atom_ = 0;
  struct Shaped {
    std::uint32_t width, height;
    bool collapsed;
    bool operator==(const Shaped&) const = default;
  };
  std::optional<Shaped> shaped_;
  std::uint16_t screen_width_ = 0, screen_height_ = 0;
  std::optional<WingRect> placement_;
  bool mapped_ = false;
  std::uint32_t max_request_units_ = 0;
};

}  // namespace qz_stream::wing
