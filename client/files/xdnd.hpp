// The raw X11 drag-and-drop messages a window gets while a file is dragged over it: SDL answers
// the drag protocol itself but reports only the drop, so the browser reads where the pointer is
// (XdndPosition) and that the drag left (XdndLeave) from the window system's events that SDL
// passes through.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <optional>

namespace qz_stream::viewer_file_browser::native {

// The server's numbers for the message names; all zero when they cannot be asked for.
struct XdndAtoms {
  std::uint32_t position = 0;
  std::uint32_t leave = 0;
  // Asks the X server of $DISPLAY (atoms are the server's, whichever connection asks).
  static XdndAtoms intern();
};

struct XdndMessage {
  enum class Kind : std::uint8_t { Position, Leave } kind = Kind::Position;
  // The pointer on the root window (Position only).
  std::int32_t root_x = 0, root_y = 0;
};

// The drag message `event` carries for the X window `xid`, if it is one.
std::optional<XdndMessage> xdnd_message(const SDL_Event& event, const XdndAtoms& atoms, std::uint32_t xid);

}  // namespace qz_stream::viewer_file_browser::native
