// Driving the viewer's file browser through XTEST: opening it from the viewer's toolbar, and
// drags in windows that draw a frame for every input event.
#pragma once

#include <optional>

#include "tests/harness/x_person.hpp"
#include "tests/support/window_shot.hpp"

namespace qz_test {

// Drags from one place of `w` to another, each step once the window redrew for the one before.
inline void drag(Person& person, xcb_window_t w, int x0, int y0, int x1, int y1) {
  person.move(w, x0, y0);
  changed_within(person);
  person.press(true);
  changed_within(person);
  person.move(w, x0 + 12, y0 + 4);
  changed_within(person);
  person.move(w, (x0 + x1) / 2, (y0 + y1) / 2);
  changed_within(person);
  person.move(w, x1, y1);
  changed_within(person);
  person.press(false);
  changed_within(person);
}

// The files button of `viewer` (640 points wide), the first of the toolbar in the 52-point bar
// (232 points in from its right edge, 9 below its top, the buttons 3 in), clicked until the
// browser's window appears; none after 20 tries.
inline constexpr int kFilesButtonX = 640 - 232 + 3 + 14, kFilesButtonY = 9 + 3 + 14;
inline std::optional<xcb_window_t> open_file_browser(Person& person, shot::Connection& x, xcb_window_t viewer) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    person.move(viewer, kFilesButtonX, kFilesButtonY);
    changed_within(person);
    person.click(viewer, kFilesButtonX, kFilesButtonY);
    if (auto w = shot::wait_window(x, "파일 전송 — ", std::chrono::seconds(3))) return w;
  }
  return std::nullopt;
}

}  // namespace qz_test
