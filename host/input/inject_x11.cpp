/*
 * Turns input records into XTEST events on an X connection of its own. handle wraps apply and logs
 * its errors; apply picks the translation by record kind, queues events with fake and flushes once
 * per record. Positions are mapped through target_, keys and buttons through fixed tables. The
 * keycodes now down are kept in held_, so that release_keys can lift them, at the latest in the
 * destructor unless the held state was abandoned.
 */
#include "host/input/inject_x11.hpp"

#include <xcb/xtest.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qz_stream::inject_x11 {

namespace {

namespace in = qz_proto::input;

// The X11 core protocol's event codes, which XTEST takes as the type of the event to fake.
constexpr std::uint8_t kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5, kMotion = 6;
// Wheel movement that makes one click.
constexpr std::int32_t kNotch = 120;
// The key that switches the input source (the LANG1 key).
constexpr std::uint8_t kNextSourceKey = 130;
// The X keycodes of usages 0xE0 to 0xE7, in that order, as x_keycode gives them: 0xE0 is Linux key
// 29, and 29 + 8 = 37. A change to those usages in linux_key must be made here too.
constexpr std::array<std::uint8_t, 8> kModifierKeys = {37, 50, 64, 133, 105, 62, 108, 134};

// Linux input key codes of the keyboard usages 0x00 to 0x65, as the kernel's HID keyboard table
// numbers them; 0 where the usage is no key.
constexpr std::array<std::uint8_t, 0x66> kLowKeys = {
    0,   0,   0,   0,   30,  48,  46, 32, 18, 33, 34, 35, 23, 36, 37, 38,   // 0x00
    50,  49,  24,  25,  16,  19,  31, 20, 22, 47, 17, 45, 21, 44, 2,  3,    // 0x10
    4,   5,   6,   7,   8,   9,   10, 11, 28, 1,  14, 15, 57, 12, 13, 26,   // 0x20
    27,  43,  43,  39,  40,  41,  51, 52, 53, 58, 59, 60, 61, 62, 63, 64,   // 0x30
    65,  66,  67,  68,  87,  88,  99, 70, 119, 110, 102, 104, 111, 107, 109, 106,  // 0x40
    105, 108, 103, 69,  98,  55,  74, 78, 96, 79, 80, 81, 75, 76, 77, 71,   // 0x50
    72,  73,  82,  83,  86,  127,                                            // 0x60
};

std::optional<std::uint8_t> linux_key(std::uint16_t u) {
  // Starting at 0x04 skips the table's zeros, so a returned code is never 0. Usage 0x04 gives 30;
  // 0x66 and 0x67 lie past the table and end as nullopt.
  if (u >= 0x04 && u <= 0x65) return kLowKeys[u];
  if (u >= 0x68 && u <= 0x6F) return static_cast<std::uint8_t>(183 + (u - 0x68));  // F13-F20
  switch (u) {
    case 0x7F: return 113;  // mute
    case 0x80: return 115;  // volume up
    case 0x81: return 114;  // volume down
    case 0x87: return 89;   // international 1 (ro)
    case 0x89: return 124;  // international 3 (yen)
    case 0x8A: return 92;   // international 4 (henkan)
    case 0x8B: return 94;   // international 5 (muhenkan)
    case 0x90: return 122;  // LANG1
    case 0x91: return 123;  // LANG2
    case 0xE0: return 29;
    case 0xE1: return 42;
    case 0xE2: return 56;
    case 0xE3: return 125;
    case 0xE4: return 97;
    case 0xE5: return 54;
    case 0xE6: return 100;
    case 0xE7: return 126;
    default: return std::nullopt;
  }
}

std::int16_t clamp16(double v) {
  const double r = std::round(v);  // halves away from zero
  // The limits are tested before the cast, since converting an out-of-range double to an integer
  // is undefined. 40000.0 becomes 32767.
  if (r < -32768.0) return -32768;
  if (r > 32767.0) return 32767;
  return static_cast<std::int16_t>(r);
}

const char* updown(bool pressed) { return pressed ? "down" : "up"; }

}  // namespace

std::optional<std::uint8_t> x_keycode(std::uint16_t hid_usage) {
  auto k = linux_key(hid_usage);
  if (!k) return std::nullopt;
  // X keycodes on Linux are the kernel's key codes plus 8: usage 0x04 is key 30 and keycode 38.
  // The largest code from linux_key is 190, so the sum fits in 8 bits.
  return static_cast<std::uint8_t>(*k + 8);
}

std::optional<std::uint8_t> x_button(std::uint8_t index) {
  // X counts the middle button as 2 and the right one as 3, hence the swap. 4 to 7 are wheel
  // clicks, so indexes 3 and 4 go to 8 and 9.
  constexpr std::array<std::uint8_t, 5> kButtons = {1, 3, 2, 8, 9};
  if (index >= kButtons.size()) return std::nullopt;
  return kButtons[index];
}

std::pair<std::int16_t, std::int16_t> to_root(const Rect& r, std::uint16_t x, std::uint16_t y) {
  // Scales the 0 to 65535 range onto the rectangle, then shifts it by the origin. With width 1920
  // and x0 1920, x = 32768 gives about 960.01 + 1920, so 2880.
  return {clamp16(x / 65535.0 * r.width + r.x0), clamp16(y / 65535.0 * r.height + r.y0)};
}

// Keeps what is short of a whole notch for the next call, with its sign. Deltas of 50 and then 80
// return 0 and then 1, leaving 10.
int WheelRemainder::take(std::int32_t delta) {
  remainder_ += delta;
  const int notches = remainder_ / kNotch;  // truncates towards zero
  remainder_ -= notches * kNotch;
  return notches;
}

Injector Injector::with_options(bool log_keys, bool log_input, Rect target) {
  Injector inj;
  inj.display_ = qz_stream::x11::connect_display();
  inj.root_width_ = inj.display_.screen->width_in_pixels;
  inj.root_height_ = inj.display_.screen->height_in_pixels;
  xcb_connection_t* c = inj.display_.get();
  // This reply belongs to xcb's cache and must not be freed, unlike the version reply below.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (ext == nullptr || !ext->present) {
    throw qz_base::Error("XTEST version request", qz_base::Error("the server has no XTEST extension"));
  }
  auto cookie = xcb_test_get_version(c, 2, 2);
  xcb_generic_error_t* err = nullptr;
  xcb_test_get_version_reply_t* reply = xcb_test_get_version_reply(c, cookie, &err);
  if (reply == nullptr) {
    std::free(err);
    throw qz_base::Error("XTEST extension missing on this server");
  }
  std::free(reply);
  inj.target_ = target;
  inj.log_keys_ = log_keys;
  inj.log_input_ = log_input;
  return inj;
}

Injector::~Injector() {
  if (!display_.connection) return;
  if (!abandoned_) release_keys();
  // The connection closes right after: wait until the server has handled what it carried, so
  // that a released key is up before anyone looks.
  sync();
}

void Injector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_connection_t* c = display_.get();
  // On a broken connection xcb drops requests without telling the caller, so the state is checked
  // before queueing.
  if (xcb_connection_has_error(c) != 0) {
    throw qz_base::Error("XTestFakeInput", qz_stream::x11::ConnectionLost(
                                               qz_stream::x11::connection_error_text(xcb_connection_has_error(c))));
  }
  // Only queues the event; it leaves with a later flush. For motion, detail 0 means x and y are
  // absolute and 1 means they are relative.
  xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, display_.root, x, y, 0);
}

void Injector::flush() {
  xcb_connection_t* c = display_.get();
  if (xcb_flush(c) <= 0 || xcb_connection_has_error(c) != 0) {
    throw qz_base::Error("flush injected events", qz_base::Error(qz_stream::x11::connection_error_text(
                                                      xcb_connection_has_error(c))));
  }
}

void Injector::handle(const InputMsg& msg) {
  try {
    apply(msg);
  } catch (const qz_base::Error& e) {
    // The error stops here, so one failed record does not end the input thread.
    qz_base::log::warn(fmt::format("[inject] {}", e.chain()));
  }
}

void Injector::apply(const InputMsg& msg) {
  bool sent = true;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, in::MouseMoveAbs>) {
          relative_ = false;
          auto [px, py] = to_root(target_, m.x, m.y);
          fake(kMotion, 0, px, py);
        } else if constexpr (std::is_same_v<M, in::MouseMoveRel>) {
          relative_ = true;
          fake(kMotion, 1, m.dx, m.dy);
        } else if constexpr (std::is_same_v<M, in::MouseButton>) {
          auto [px, py] = to_root(target_, m.x, m.y);
          // After relative motion the record's position is not applied, or a click would make the
          // pointer jump.
          if (!relative_) fake(kMotion, 0, px, py);
          auto button = x_button(m.button);
          if (!button) {
            sent = false;  // the motion leaves with the next record's flush
            return;
          }
          if (log_input_) {
            qz_base::log::warn(fmt::format("[inject] button {} {} at {},{}", m.button, updown(m.pressed), px, py));
          }
          fake(m.pressed ? kButtonPress : kButtonRelease, *button, px, py);
        } else if constexpr (std::is_same_v<M, in::MouseWheel>) {
          // X has no wheel event: each notch is a press and release of a button, with the sign
          // choosing which.
          auto click = [&](int notches, std::uint8_t up, std::uint8_t down) {
            const std::uint8_t b = notches > 0 ? up : down;
            for (int i = 0; i < std::abs(notches); ++i) {
              fake(kButtonPress, b, 0, 0);
              fake(kButtonRelease, b, 0, 0);
            }
          };
          // A dy of 250 from an empty remainder clicks button 4 twice and keeps 10.
          click(wheel_v_.take(m.dy), 4, 5);
          click(wheel_h_.take(m.dx), 6, 7);
        } else if constexpr (std::is_same_v<M, in::Key>) {
          auto code = x_keycode(m.hid_usage);
          if (!code) {
            if (log_keys_) qz_base::log::warn(fmt::format("[inject] unmapped HID usage {:#x}", m.hid_usage));
            sent = false;
            return;
          }
          // Which key was typed is never traced: keys include passwords. Control, navigation
          // and function keys are named; a key that makes text reads as "(text key)".
          if (log_keys_) {
            if (in::is_text_usage(m.hid_usage)) {
              qz_base::log::warn(fmt::format("[inject] (text key) {}", updown(m.pressed)));
            } else {
              qz_base::log::warn(fmt::format("[inject] hid {:#x} -> keycode {} {}", m.hid_usage, *code, updown(m.pressed)));
            }
          }
          if (m.pressed) {
            // held_ is a set, so repeated presses of a key leave one entry and one release is
            // enough.
            held_.insert(*code);
          } else {
            held_.erase(*code);
          }
          fake(m.pressed ? kKeyPress : kKeyRelease, *code, 0, 0);
        } else if constexpr (std::is_same_v<M, in::NextInputSource>) {
          fake(kKeyPress, kNextSourceKey, 0, 0);
          fake(kKeyRelease, kNextSourceKey, 0, 0);
        } else {
          sent = false;  // pen, cursor mode and gamepads are not X11 input
        }
      },
      msg);
  if (sent) flush();
}

void Injector::release_keys() {
  std::set<std::uint8_t> keys;
  // Emptying held_ first makes a second call harmless: after run_inject's release, the destructor
  // finds nothing left to send.
  keys.swap(held_);
  for (std::uint8_t k : keys) {
    try {
      fake(kKeyRelease, k, 0, 0);
    } catch (const qz_base::Error&) {
    }
  }
  (void)xcb_flush(display_.get());
}

void Injector::clear_system_modifiers() {
  // Releases are sent whether or not the keys are down, because held_ knows only the presses made
  // through this injector.
  for (std::uint8_t k : kModifierKeys) {
    try {
      fake(kKeyRelease, k, 0, 0);
    } catch (const qz_base::Error&) {
    }
  }
  (void)xcb_flush(display_.get());
}

// Forgets held keys and partial notches without sending releases. The flag also keeps the
// destructor from releasing keys pressed after this call.
void Injector::abandon_held_state() {
  held_.clear();
  wheel_v_.clear();
  wheel_h_.clear();
  abandoned_ = true;
}

void Injector::retarget_display(Rect target) {
  target_ = target;
  xcb_connection_t* c = display_.get();
  auto cookie = xcb_get_geometry(c, display_.root);
  xcb_generic_error_t* err = nullptr;
  // The root window may have changed size along with the display. If the query fails, the previous
  // size stays in use.
  if (auto* g = xcb_get_geometry_reply(c, cookie, &err)) {
    root_width_ = g->width;
    root_height_ = g->height;
    std::free(g);
  }
  std::free(err);
}

void Injector::sync() {
  xcb_connection_t* c = display_.get();
  // The server handles a connection's requests in order, so any reply shows that the earlier
  // events were processed. The focus itself is not used.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace qz_stream::inject_x11
