// The native handle of a window, apart from the rest of the window code: the window system's
// headers define names (None, Status, Bool) that clash with ours.
#include "base/error.hpp"
#include "client/window/pen.hpp"

// Last: these define macros (ButtonPress, None, Status) that our names would trip over.
#include <SDL.h>
#include <SDL_syswm.h>

namespace qz_client::linux {

qz_stream::pen_x11::NativeWindow native_window(SDL_Window* window, std::uint64_t window_id) {
  namespace px = qz_stream::pen_x11;
  px::NativeWindow native;
  native.window_id = window_id;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) {
    throw qz_base::Error("window handle", qz_base::Error(SDL_GetError()));
  }
  if (info.subsystem == SDL_SYSWM_X11) {
    native.kind = px::NativeWindow::Kind::Xlib;
    native.xid = info.info.x11.window;
  } else if (info.subsystem == SDL_SYSWM_WAYLAND) {
    native.kind = px::NativeWindow::Kind::Wayland;
  }
  return native;
}

}  // namespace qz_client::linux
