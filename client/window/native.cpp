// The native handle of a window, apart from the rest of the window code: the window system's
// headers define names (None, Status, Bool) that clash with ours.
#include <algorithm>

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

void hold_system_events(bool on) {
  static int holders = 0;
  holders = on ? holders + 1 : std::max(0, holders - 1);
  SDL_EventState(SDL_SYSWMEVENT, holders > 0 ? SDL_ENABLE : SDL_DISABLE);
}

std::optional<std::pair<bool, std::uint32_t>> x11_key(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  const XEvent& x = event.syswm.msg->msg.x11.event;
  if (x.type != KeyPress && x.type != KeyRelease) return std::nullopt;
  return std::pair<bool, std::uint32_t>{x.type == KeyPress, static_cast<std::uint32_t>(x.xkey.keycode)};
}

bool hold_x11_keyboard(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return true;
  // As the window shell asks for it: the window's own events keep coming to it.
  return XGrabKeyboard(info.info.x11.display, info.info.x11.window, True, GrabModeAsync, GrabModeAsync,
                       CurrentTime) == GrabSuccess;
}

}  // namespace qz_client::linux
