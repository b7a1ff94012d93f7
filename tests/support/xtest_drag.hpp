// A drag with the pointer through XTEST, for the windows that draw a frame for every input event.
#pragma once

#include "tests/harness/x_person.hpp"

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

}  // namespace qz_test
