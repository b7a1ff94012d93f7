// Waiting for the launcher's window to have drawn what a test's input caused: the test sets the
// window's echo request after its input, on the same X connection (so the server delivers it
// after the input), and the launcher, started with QUENZEL_FRAME_ECHO, answers with the same
// number once it has presented every frame that input asked for. A picture read back after the
// answer shows the input's effect; one read before it may be the old picture.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/window_shot.hpp"

namespace qz_test::shot {

inline xcb_atom_t intern(const Connection& x, const char* name) {
  auto* r = xcb_intern_atom_reply(x.get(), xcb_intern_atom(x.get(), 0, std::uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

// True when the window answered within `bound` that it has drawn what the input sent on `x`
// before this call caused.
inline bool drawn(const Connection& x, xcb_window_t w, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  static std::uint32_t next = 0;
  const std::uint32_t asked = ++next;
  const xcb_atom_t request = intern(x, "_QUENZEL_ECHO_REQUEST"), echo = intern(x, "_QUENZEL_ECHO");
  xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, w, request, XCB_ATOM_CARDINAL, 32, 1, &asked);
  xcb_flush(x.get());
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto* r = xcb_get_property_reply(x.get(), xcb_get_property(x.get(), 0, w, echo, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool answered = r && r->format == 32 && xcb_get_property_value_length(r) == 4 &&
                          *static_cast<const std::uint32_t*>(xcb_get_property_value(r)) == asked;
    std::free(r);
    if (answered) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace qz_test::shot
