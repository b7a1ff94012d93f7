// A small X client of the tests that stands for an application on the host's desktop: one
// override-redirect window over the whole screen that holds the input focus and records what
// reaches it (key presses as keysyms, button presses with their positions).
//
// Deterministic without sleeps: whoever injects waits for its own server round trip first;
// drain() then makes one of its own, so every event the server made before it has arrived.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz_test {

struct XEventRecord {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp } kind;
  std::uint32_t keysym = 0;  // keys: the symbol with the Shift level the state selects
  std::uint8_t detail = 0;   // key code or button
  std::int16_t x = 0, y = 0;  // buttons: root position
};

class XRecorder {
 public:
  // Connects to `display` (DISPLAY when empty) and takes the focus.
  explicit XRecorder(const std::string& display = {}) {
    c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("recorder cannot connect to X");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                           XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    load_keymap();
    sync();
  }
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;
  ~XRecorder() { xcb_disconnect(c_); }

  xcb_connection_t* get() const { return c_; }
  std::uint16_t width() const { return screen_->width_in_pixels; }
  std::uint16_t height() const { return screen_->height_in_pixels; }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Everything recorded so far, after one round trip.
  const std::vector<XEventRecord>& drain() {
    sync();
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        records_.push_back({type == XCB_KEY_PRESS ? XEventRecord::KeyDown : XEventRecord::KeyUp,
                            keysym(k->detail, (k->state & XCB_MOD_MASK_SHIFT) != 0), k->detail, k->root_x, k->root_y});
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        records_.push_back({type == XCB_BUTTON_PRESS ? XEventRecord::ButtonDown : XEventRecord::ButtonUp, 0, b->detail,
                            b->root_x, b->root_y});
      }
      std::free(ev);
    }
    return records_;
  }
  // Reads events as they come until `done(records)` holds; false when `limit` passed first (the
  // limit guards a broken run, it paces nothing: the wait ends with the event).
  bool wait_for(const std::function<bool(const std::vector<XEventRecord>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(drain())) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  std::size_t count(XEventRecord::Kind kind) {
    std::size_t n = 0;
    for (const auto& r : records_) n += r.kind == kind;
    return n;
  }

  void clear() {
    drain();
    records_.clear();
  }

  // The keysyms of the key presses recorded so far, in order.
  std::vector<std::uint32_t> typed() {
    std::vector<std::uint32_t> out;
    for (const auto& r : drain()) {
      if (r.kind == XEventRecord::KeyDown) out.push_back(r.keysym);
    }
    return out;
  }

  // The key codes the server holds down now.
  std::set<std::uint8_t> keys_down() {
    auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    std::set<std::uint8_t> out;
    for (int i = 0; i < 256; ++i) {
      if (r->keys[i / 8] & (1u << (i % 8))) out.insert(static_cast<std::uint8_t>(i));
    }
    std::free(r);
    return out;
  }

  std::pair<std::int16_t, std::int16_t> pointer() {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
    std::pair<std::int16_t, std::int16_t> p{r->root_x, r->root_y};
    std::free(r);
    return p;
  }

  // The key code of a keysym at the first level that has it, or 0.
  std::uint8_t keycode_of(std::uint32_t sym) const {
    for (std::size_t i = 0; i < syms_.size(); ++i) {
      if (syms_[i] == sym) return static_cast<std::uint8_t>(min_ + i / per_);
    }
    return 0;
  }

 private:
  void load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_, count), nullptr);
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
    syms_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }
  std::uint32_t keysym(std::uint8_t code, bool shift) const {
    const std::size_t at = static_cast<std::size_t>(code - min_) * per_;
    if (at + 1 >= syms_.size()) return 0;
    const std::uint32_t lower = syms_[at], upper = syms_[at + 1];
    if (shift && upper != 0) return upper;
    return lower;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  std::uint8_t min_ = 8;
  std::size_t per_ = 1;
  std::vector<std::uint32_t> syms_;
  std::vector<XEventRecord> records_;
};

}  // namespace qz_test
