// A person at a private X server, through XTEST: pointer moves, presses and clicks, keys found
// by their key symbols, and the X server's notices a test waits on instead of a clock (changes
// of a window's contents, property changes).
#pragma once

#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qz_test {

// Whether another client of the X server can take the pointer and the keyboard now (it cannot
// while a window holds them); what it took it gives back at once.
inline std::pair<bool, bool> pointer_and_keyboard_free(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* p = xcb_grab_pointer_reply(c, xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                        XCB_NONE, XCB_NONE, XCB_CURRENT_TIME), nullptr);
  auto* k = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  const std::pair<bool, bool> out{p && p->status == XCB_GRAB_STATUS_SUCCESS, k && k->status == XCB_GRAB_STATUS_SUCCESS};
  std::free(p);
  std::free(k);
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return out;
}

// XTEST on the viewer's display, with keys found by their key symbols.
class Person {
 public:
  Person() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    min_ = setup->min_keycode;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_, static_cast<std::uint8_t>(setup->max_keycode - min_ + 1)), nullptr);
    per_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);
  }
  ~Person() { xcb_disconnect(c_); }
  xcb_connection_t* c() const { return c_; }
  void chord(std::initializer_list<xcb_keysym_t> syms) {
    for (auto sym : syms) fake(XCB_KEY_PRESS, keycode(sym), 0, 0);
    for (auto it = std::rbegin(syms); it != std::rend(syms); ++it) fake(XCB_KEY_RELEASE, keycode(*it), 0, 0);
  }
  void tap(xcb_keysym_t sym) {
    const std::uint8_t code = keycode(sym);
    fake(XCB_KEY_PRESS, code, 0, 0);
    fake(XCB_KEY_RELEASE, code, 0, 0);
  }
  void click(xcb_window_t w, int x, int y) {
    auto* r = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    const int rx = r->dst_x + x, ry = r->dst_y + y;
    std::free(r);
    fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(rx), static_cast<std::int16_t>(ry));
    fake(XCB_BUTTON_PRESS, 1, 0, 0);
    fake(XCB_BUTTON_RELEASE, 1, 0, 0);
  }
  void move(xcb_window_t w, int x, int y) {
    auto* r = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(r->dst_x + x), static_cast<std::int16_t>(r->dst_y + y));
    std::free(r);
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  // Reports every change of the window's contents from now on.
  void watch(xcb_window_t w) {
    std::free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
    xcb_damage_create(c_, xcb_generate_id(c_), w, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    sync();
  }
  // Waits for the next change of a watched window (the viewer redraws at its next loop turn):
  // false when none came within `limit` (a window that has stopped changing, a lost
  // connection), so that a test waiting on a picture that never comes ends instead of hanging.
  bool changed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        std::free(e);
        return true;
      }
      if (xcb_connection_has_error(c_) != 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  // Reports the window's property changes and the moves of top-level windows from now on.
  void watch_state(xcb_window_t w) {
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, mask);
    const std::uint32_t root_mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, root_mask);
    sync();
  }
  std::pair<int, int> origin(xcb_window_t w) {
    auto* r = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    std::pair<int, int> p{r->dst_x, r->dst_y};
    std::free(r);
    return p;
  }
  // The atoms of `name` on `w` (a list of atoms, such as _NET_WM_STATE).
  std::vector<xcb_atom_t> atoms(xcb_window_t w, const char* name) {
    const xcb_atom_t property = atom(name);
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, XCB_ATOM_ATOM, 0, 64), nullptr);
    std::vector<xcb_atom_t> out;
    if (r) {
      const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
      std::free(r);
    }
    return out;
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  bool wm_running() {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool yes = r && xcb_get_property_value_length(r) >= 4;
    std::free(r);
    return yes;
  }
  bool shaped(xcb_window_t w) {
    auto* r = xcb_shape_query_extents_reply(c_, xcb_shape_query_extents(c_, w), nullptr);
    const bool yes = r && r->bounding_shaped;
    std::free(r);
    return yes;
  }
  void root_move(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)); }
  void press(bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, 0, 0); }
  // Waits until `test` holds, looking again after each event of a watched window.
  template <class F>
  bool until(F test) {
    for (int i = 0; i < 5000; ++i) {
      if (test()) return true;
      if (!changed()) return false;
    }
    return test();
  }
  void resize(xcb_window_t w, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t v[] = {width, height};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }

  // The X key code of the first key that carries `sym`.
  std::uint8_t keycode(xcb_keysym_t sym) const {
    for (std::size_t i = 0; i < syms_.size(); ++i) {
      if (syms_[i] == sym) return static_cast<std::uint8_t>(min_ + i / per_);
    }
    throw std::runtime_error("no key for a key symbol");
  }

 private:
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::uint8_t min_ = 8, per_ = 1;
  std::vector<xcb_keysym_t> syms_;
};

// Waits for the next change of a window `person` watches, at most `limit` (a window with nothing
// new to show draws nothing, so a quiet moment is no failure).
inline void changed_within(Person& person, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  xcb_connection_t* c = person.c();
  if (xcb_generic_event_t* queued = xcb_poll_for_event(c)) {
    std::free(queued);
    return;
  }
  pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  }
}

}  // namespace qz_test
