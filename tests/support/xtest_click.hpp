// Mouse clicks through XTEST at a point of a window, as a person would make them: the pointer
// comes in from outside (so that the window sees it enter), then presses and releases.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/window_shot.hpp"

namespace qz_test::shot {

// `clicks` presses at (px, py) in window coordinates of `w`.
inline void xtest_click(const Connection& x, xcb_window_t w, float px, float py, int clicks = 1) {
  auto* r = xcb_translate_coordinates_reply(x.get(), xcb_translate_coordinates(x.get(), w, x.root(), 0, 0), nullptr);
  ASSERT_TRUE(r);
  const auto rx = std::int16_t(r->dst_x + int(px)), ry = std::int16_t(r->dst_y + int(py));
  std::free(r);
  const auto sync = [&] { std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr)); };
  xcb_set_input_focus(x.get(), XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  xcb_test_fake_input(x.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), 1590, 990, 0);
  sync();
  xcb_test_fake_input(x.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), rx, ry, 0);
  sync();
  for (int i = 0; i < clicks; ++i) {
    // The GUI toolkit sees one press a frame: a second press comes a few frames later, well
    // inside its double-click time (0.3 s).
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xcb_test_fake_input(x.get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    sync();
    xcb_test_fake_input(x.get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    sync();
  }
}

// `steps` turns of the wheel (down when `down`, else up) with the pointer at (px, py) of `w`.
inline void xtest_wheel(const Connection& x, xcb_window_t w, float px, float py, int steps, bool down = true) {
  auto* r = xcb_translate_coordinates_reply(x.get(), xcb_translate_coordinates(x.get(), w, x.root(), 0, 0), nullptr);
  ASSERT_TRUE(r);
  const auto rx = std::int16_t(r->dst_x + int(px)), ry = std::int16_t(r->dst_y + int(py));
  std::free(r);
  const auto sync = [&] { std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr)); };
  xcb_test_fake_input(x.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), rx, ry, 0);
  sync();
  const std::uint8_t button = down ? 5 : 4;
  for (int i = 0; i < steps; ++i) {
    xcb_test_fake_input(x.get(), XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    xcb_test_fake_input(x.get(), XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
  }
  sync();
}

}  // namespace qz_test::shot
