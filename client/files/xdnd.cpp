#include "client/files/xdnd.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

// Last: the window system's headers define macros (None, Status, Bool) our names would trip over.
#include <SDL2/SDL_syswm.h>

namespace qz_stream::viewer_file_browser::native {

XdndAtoms XdndAtoms::intern() {
  XdndAtoms atoms;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const auto ask = [&](std::string_view name) {
      auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                          nullptr);
      const std::uint32_t atom = reply ? reply->atom : 0;
      std::free(reply);
      return atom;
    };
    atoms.position = ask("XdndPosition");
    atoms.leave = ask("XdndLeave");
  }
  xcb_disconnect(c);
  return atoms;
}

std::optional<XdndMessage> xdnd_message(const SDL_Event& event, const XdndAtoms& atoms, std::uint32_t xid) {
  if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  const XEvent& x = event.syswm.msg->msg.x11.event;
  if (x.type != ClientMessage || x.xclient.format != 32 || x.xclient.window != xid || xid == 0) return std::nullopt;
  const auto type = static_cast<std::uint32_t>(x.xclient.message_type);
  if (atoms.position != 0 && type == atoms.position) {
    // The root position rides in one word: x in the high 16 bits, y in the low.
    const auto word = static_cast<std::uint32_t>(x.xclient.data.l[2]);
    return XdndMessage{XdndMessage::Kind::Position, static_cast<std::int32_t>(word >> 16),
                       static_cast<std::int32_t>(word & 0xFFFF)};
  }
  if (atoms.leave != 0 && type == atoms.leave) return XdndMessage{XdndMessage::Kind::Leave};
  return std::nullopt;
}

}  // namespace qz_stream::viewer_file_browser::native
