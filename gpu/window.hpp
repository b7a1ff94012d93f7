// The window shell over SDL2: start-up of the video subsystem on X11 or Wayland, windows with a
// Vulkan surface, and the few window facts the presenter reads (inner size in physical pixels,
// fullscreen and maximized state, scale factor, the X11 window id).
//
// SDL2 2.26 crashes inside SDL_Init on a Wayland compositor without a seat (a headless
// compositor), so Wayland is first tried in a child process; when that child does not come back
// cleanly the shell starts on X11.
#pragma once

#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz_gpu::shell {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A place on the desktop in logical pixels.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The video driver to start: the SDL_VIDEODRIVER the user set; else "wayland" when a Wayland
// display is announced and a trial start in a child process succeeds; else "x11".
std::string pick_video_driver();

// Owns the SDL video subsystem for the life of the program's windows.
class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const std::string& driver() const noexcept { return driver_; }
  bool x11() const noexcept { return driver_ == "x11"; }
  // The instance extensions a Vulkan surface of this shell needs.
  std::vector<std::string> vulkan_extensions() const;
  // The top-left corner of the local monitor at `index` in the shell's order; none when there
  // is no such monitor.
  std::optional<Point> monitor_origin(std::uint64_t index) const;

 private:
  std::string driver_;
};

struct WindowOptions {
  std::string title = "Quenzel";
  std::optional<Size> size;  // logical; 1280 x 720 when unset
  std::optional<Point> position;  // logical; where the shell places it when unset
  Size min_size{380, 240};
  bool borderless = false;
  bool fullscreen = false;
  bool hidden = false;
};

class Window {
 public:
  Window(Shell& shell, const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  SDL_Window* handle() const noexcept { return window_; }
  std::uint32_t id() const noexcept { return id_; }
  // Inner size in physical pixels (the drawable).
  Size inner_size() const;
  Size logical_size() const;
  double scale_factor() const;
  bool fullscreen() const;
  bool maximized() const;
  bool x11() const noexcept { return x11_; }
  // The X11 window id for an X11 window, else 0.
  std::uint32_t x11_window() const;
  bool decorated() const;

  // A new Vulkan surface for this window; throws on failure.
  VkSurfaceKHR create_surface(VkInstance instance) const;

  void set_title(const std::string& title);
  void set_logical_size(Size size);
  // A redraw the event loop runs at its next turn.
  void request_redraw() noexcept { redraw_ = true; }
  bool redraw_pending() const noexcept { return redraw_; }
  bool take_redraw() noexcept {
    const bool r = redraw_;
    redraw_ = false;
    return r;
  }

 private:
  SDL_Window* window_ = nullptr;
  std::uint32_t id_ = 0;
  bool x11_ = false;
  bool redraw_ = true;
};

}  // namespace qz_gpu::shell
