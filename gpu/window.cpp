/*
 * Starts SDL2's video subsystem and wraps its windows, from which Vulkan surfaces are made. The
 * driver name is settled first, because SDL reads it during initialisation, and the name SDL
 * reports afterwards is the one kept. A Shell has to be alive before a Window is built and must
 * outlive it, since its destructor shuts SDL down. The usual path is Shell, its extension list, a
 * Vulkan instance made with that list, then a Window and its surface. Failed creation throws with
 * SDL's error text, while the queries fall back to empty or zero values.
 */
#include "gpu/window.hpp"

#include <SDL2/SDL_syswm.h>
#include <SDL2/SDL_vulkan.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/error.hpp"

namespace qz_gpu::shell {

namespace {

// SDL keeps only the latest message, so call this before another SDL call can replace it.
std::string sdl_error(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

// SDL gives X11 a title only through the C locale's conversion: outside a UTF-8 locale a title
// with characters beyond ASCII ends up as raw UTF-8 bytes in a Latin-1 WM_NAME and without the
// UTF-8 _NET_WM_NAME that window managers show. Both are set here as UTF-8 on SDL's own
// connection, so they follow its window creation in order.
void set_x11_title(SDL_Window* window, const std::string& title) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // SDL reads the version to learn the struct layout the caller was built with, so it is filled in
  // first. The x11 union member is meaningful only when the subsystem says X11.
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(title.size());
  for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME", "WM_NAME", "WM_ICON_NAME"}) {
    // With format 8 the length counts bytes, not characters: "Zoë" passes 4. No terminator is
    // sent.
    XChangeProperty(display, info.info.x11.window, XInternAtom(display, name, False), utf8, 8, PropModeReplace, bytes,
                    length);
  }
  // Xlib buffers requests; the flush sends the title now rather than with some later request.
  XFlush(display);
#else
  (void)window;
  (void)title;
#endif
}

// Starts SDL's video subsystem on Wayland in a child process and reports whether it came up.
bool wayland_starts() {
  // The trial runs in a child so that a failed or crashing start leaves this process's SDL state
  // untouched.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland");
    // The && matters: without a running driver the name is null, which std::string must not be
    // given.
    const int ok = SDL_Init(SDL_INIT_VIDEO) == 0 && std::string(SDL_GetCurrentVideoDriver()) == "wayland";
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has not exited normally, so a crash also counts as no Wayland.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string pick_video_driver() {
  // A forced driver is returned untested, and an empty variable counts as unset. The x11 fallback
  // is untested too; if it cannot start, the Shell constructor throws.
  if (const char* forced = std::getenv("SDL_VIDEODRIVER"); forced && *forced) return forced;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && wayland_starts()) return "wayland";
  return "x11";
}

Shell::Shell() {
  driver_ = pick_video_driver();
  SDL_SetHint(SDL_HINT_VIDEODRIVER, driver_.c_str());
  // The viewer paces its own presents; the screensaver stays off while a session is shown.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    throw qz_base::Error(sdl_error(fmt::format("start the window shell on {}", driver_).c_str()));
  }
  // A forced value may be a list such as "wayland,x11", so the name is read back from SDL.
  driver_ = SDL_GetCurrentVideoDriver();
}

Shell::~Shell() { SDL_Quit(); }

std::optional<Point> Shell::monitor_origin(std::uint64_t index) const {
  const int count = SDL_GetNumVideoDisplays();
  // Comparing in 64 bits before the cast to int keeps a huge index from wrapping to a valid one.
  // With two monitors, 0 and 1 pass and 2 gives nullopt.
  if (count <= 0 || index >= static_cast<std::uint64_t>(count)) return std::nullopt;
  SDL_Rect bounds{};
  if (SDL_GetDisplayBounds(static_cast<int>(index), &bounds) != 0) return std::nullopt;
  return Point{bounds.x, bounds.y};
}

std::vector<std::string> Shell::vulkan_extensions() const {
  // SDL 2.26 needs a window to list the extensions; a hidden one is enough.
  SDL_Window* probe = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
  if (!probe) throw qz_base::Error(sdl_error("create a probe window"));
  unsigned count = 0;
  std::vector<const char*> names;
  // The first call gets only the count, the second fills the array.
  bool ok = SDL_Vulkan_GetInstanceExtensions(probe, &count, nullptr);
  if (ok) {
    names.resize(count);
    ok = SDL_Vulkan_GetInstanceExtensions(probe, &count, names.data());
  }
  // The message is copied before the probe is destroyed, as that call may overwrite it.
  std::string error = ok ? "" : sdl_error("list Vulkan surface extensions");
  SDL_DestroyWindow(probe);
  if (!ok) throw qz_base::Error(error);
  return std::vector<std::string>(names.begin(), names.begin() + count);
}

Window::Window(Shell& shell, const WindowOptions& options) : x11_(shell.x11()) {
  Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.borderless) flags |= SDL_WINDOW_BORDERLESS;
  if (options.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (options.hidden) flags |= SDL_WINDOW_HIDDEN;
  const Size size = options.size.value_or(Size{1280, 720});
  // A fullscreen window fills the monitor it is placed on.
  const int x = options.position ? options.position->x : SDL_WINDOWPOS_UNDEFINED;
  const int y = options.position ? options.position->y : SDL_WINDOWPOS_UNDEFINED;
  window_ = SDL_CreateWindow(options.title.c_str(), x, y,
                             static_cast<int>(size.width), static_cast<int>(size.height), flags);
  if (!window_) throw qz_base::Error(sdl_error("create window"));
  SDL_SetWindowMinimumSize(window_, static_cast<int>(options.min_size.width), static_cast<int>(options.min_size.height));
  id_ = SDL_GetWindowID(window_);
  // Runs after creation because SDL has by then written its own title properties, which these
  // replace.
  if (x11_) set_x11_title(window_, options.title);
}

Window::~Window() {
  if (window_) SDL_DestroyWindow(window_);
}

// Size in pixels, the one a swapchain needs; logical_size() is in window coordinates and may be
// smaller on a scaled display.
Size Window::inner_size() const {
  int w = 0, h = 0;
  SDL_Vulkan_GetDrawableSize(window_, &w, &h);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

Size Window::logical_size() const {
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

// Pixels per logical unit, from the widths alone: 2560 over 1280 gives 2.0. A zero width yields
// 1.0 instead of a division by zero.
double Window::scale_factor() const {
  const Size physical = inner_size();
  const Size logical = logical_size();
  if (logical.width == 0) return 1.0;
  return static_cast<double>(physical.width) / logical.width;
}

// The desktop fullscreen flag includes this bit, so the test covers both fullscreen kinds.
bool Window::fullscreen() const { return SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN; }
bool Window::maximized() const { return SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED; }
bool Window::decorated() const { return !(SDL_GetWindowFlags(window_) & SDL_WINDOW_BORDERLESS); }

// Returns 0, which is no valid X11 window id, on other drivers or when SDL gives no information.
std::uint32_t Window::x11_window() const {
  if (!x11_) return 0;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return static_cast<std::uint32_t>(info.info.x11.window);
}

// The instance must have been created with the extensions from vulkan_extensions(). The caller
// owns the surface and must destroy it before the instance.
VkSurfaceKHR Window::create_surface(VkInstance instance) const {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!SDL_Vulkan_CreateSurface(window_, instance, &surface)) throw qz_base::Error(sdl_error("create surface"));
  return surface;
}

void Window::set_title(const std::string& title) {
  SDL_SetWindowTitle(window_, title.c_str());
  if (x11_) set_x11_title(window_, title);
}

// Takes window coordinates: at scale 2, 1280x720 gives a drawable of 2560x1440.
void Window::set_logical_size(Size size) {
  SDL_SetWindowSize(window_, static_cast<int>(size.width), static_cast<int>(size.height));
}

}  // namespace qz_gpu::shell
