// Rounded corners of a window on X11: the window's bounding and input shapes are set to a
// rounded rectangle built from horizontal spans (SHAPE extension), so clicks in the cut-off
// corners reach the desktop below. Corners are 12 logical pixels while the window is a normal
// window and square when it is maximised or fullscreen. The viewer's undecorated window rounds
// all four corners; the launcher's decorated window only the bottom two (the window manager draws
// the top). Every failure ends in square corners (radius 0) with at most one warning per window.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/window.hpp"

namespace qz_gpu::linux_window_shape {

struct Span {
  std::int16_t x, y;
  std::uint16_t width, height;
  friend bool operator==(const Span&, const Span&) = default;
};

// The corner radius in physical pixels (0: square corners).
float radius_for(bool fullscreen_or_maximized, std::uint32_t width, std::uint32_t height, double scale);
// The rectangles of a w x h rounded rectangle of radius r, rows merged where they agree; none
// when they cannot be expressed. With `bottom_only` the top corners stay square.
std::optional<std::vector<Span>> build_spans(std::uint32_t width, std::uint32_t height, float radius,
                                             bool bottom_only = false);

// Whether a window manager runs on the default display (the root's _NET_SUPPORTING_WM_CHECK
// names a window): without one nobody answers a fullscreen or maximise request.
bool window_manager_running();

// A private X connection and the window it shapes.
class X11Shape {
 public:
  X11Shape(xcb_connection_t* connection, std::uint32_t window) : c_(connection), window_(window) {}
  ~X11Shape();
  X11Shape(const X11Shape&) = delete;
  X11Shape& operator=(const X11Shape&) = delete;
  // Back to the plain rectangle; the first error.
  std::optional<std::string> reset();
  std::optional<std::string> apply(const std::vector<Span>& spans);

 private:
  xcb_connection_t* c_;
  std::uint32_t window_;
};

class WindowShape {
 public:
  explicit WindowShape(const qz_gpu::shell::Window& window, bool bottom_only = false);
  static WindowShape new_bottom_only(const qz_gpu::shell::Window& window) { return WindowShape(window, true); }
  WindowShape(WindowShape&&) noexcept = default;
  // Applies the shape for the window's state and returns the radius now in force.
  float update(const qz_gpu::shell::Window& window, std::uint32_t width, std::uint32_t height);
  bool available() const noexcept { return x11_ != nullptr; }

 private:
  void warn(const std::string& message);

  std::unique_ptr<X11Shape> x11_;
  struct Applied {
    std::uint32_t w, h;
    float r;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  std::optional<Applied> applied_;
  bool warned_ = false;
  bool bottom_only_ = false;
};

}  // namespace qz_gpu::linux_window_shape
