// The one-byte launcher commands that the activation socket and the tray send to the window
// thread. Only the launcher sends and reads them, so they stay with the launcher until a second
// program needs them.
#pragma once

#include <cstdint>

namespace qz_stream::launcher_menu {

enum class Action : std::uint8_t {
  Open = 0,                  // show, focus and redraw the window
  ThisComputerSettings = 1,  // open this computer's connection settings, then show the window
  Quit = 2,                  // orderly shutdown
};

}  // namespace qz_stream::launcher_menu
