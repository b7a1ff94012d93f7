#include "launcher/shell/frame_echo.hpp"

#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>

#include <cstdlib>

namespace qz_launcher {

#if defined(SDL_VIDEO_DRIVER_X11)

// On SDL's own connection: the echo follows the frames presented through it in order.
struct FrameEcho::Impl {
  Display* display = nullptr;
  ::Window window = 0;
  Atom request = 0, echo = 0;
  std::optional<std::uint32_t> due;
};

std::unique_ptr<FrameEcho> FrameEcho::open(SDL_Window* window) {
  if (!std::getenv("QUENZEL_FRAME_ECHO")) return nullptr;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = info.info.x11.display;
  impl->window = info.info.x11.window;
  impl->request = XInternAtom(impl->display, "_QUENZEL_ECHO_REQUEST", False);
  impl->echo = XInternAtom(impl->display, "_QUENZEL_ECHO", False);
  // SDL selects property changes on its windows; it passes them on only when asked to.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return std::unique_ptr<FrameEcho>(new FrameEcho(std::move(impl)));
}

bool FrameEcho::take(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT) return false;
  const SDL_SysWMmsg* msg = event.syswm.msg;
  if (!msg || msg->subsystem != SDL_SYSWM_X11) return true;
  const XEvent& x = msg->msg.x11.event;
  if (x.type != PropertyNotify || x.xproperty.window != impl_->window || x.xproperty.atom != impl_->request ||
      x.xproperty.state != PropertyNewValue) {
    return true;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(impl_->display, impl_->window, impl_->request, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 && data) {
    // Xlib hands 32-bit items back as longs.
    impl_->due = static_cast<std::uint32_t>(reinterpret_cast<const unsigned long*>(data)[0]);
  }
  if (data) XFree(data);
  return true;
}

void FrameEcho::idle() {
  if (!impl_->due) return;
  const unsigned long value = *impl_->due;
  XChangeProperty(impl_->display, impl_->window, impl_->echo, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XFlush(impl_->display);
  impl_->due.reset();
}

#else

struct FrameEcho::Impl {};
std::unique_ptr<FrameEcho> FrameEcho::open(SDL_Window*) { return nullptr; }
bool FrameEcho::take(const SDL_Event&) { return false; }
void FrameEcho::idle() {}

#endif

FrameEcho::FrameEcho(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameEcho::~FrameEcho() = default;

}  // namespace qz_launcher
