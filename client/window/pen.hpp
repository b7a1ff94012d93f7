// Pen samples on the window thread: each accepted sample becomes a Pen record queued through the
// input journal, so that it keeps its order with the mouse buttons the desktop makes of the same
// pen contact; a button that reaches the viewer both ways goes to the host once. A pen hovering
// onto the window's chrome (the top bar, the 12-pixel border) is told to leave once.
//
// Mouse buttons wait in the journal for up to 8 ms while a pen is available, so that a pen sample
// of the same press can take their place; markers remember for 100 ms which buttons one path
// sent, so that the other path's copy is dropped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "client/input/dispatch.hpp"
#include "client/input/pen_x11.hpp"
#include "proto/input.hpp"

struct SDL_Window;
union SDL_Event;
struct SDL_KeyboardEvent;

namespace qz_client::linux {

using Instant = std::chrono::steady_clock::time_point;
using Token = qz_stream::input_dispatch::Token;
using Point = std::pair<std::uint16_t, std::uint16_t>;

struct Marker {
  std::uint64_t window = 0;
  bool pressed = false;
  std::uint8_t button = 0;
  Instant at{};
};

// Drops markers older than 100 ms from the front, then takes the first of this window, button and
// state; true when one was taken.
bool take_pen_mouse_marker(std::deque<Marker>& markers, std::uint64_t window, std::uint8_t button, bool pressed,
                           Instant now);

struct DeferredButton {
  std::uint8_t button = 0;
  bool pressed = false;
  Point at{};
  std::uint64_t window = 0;
  std::uint64_t t_us = 0;
  Token epoch = 0;
  Instant instant{};
};
struct PenEntry {
  bool in_range = false;
  Point at{};
  std::uint8_t button = 0;
  std::optional<bool> marker;  // the button state this entry stands for, when it stands for one
  std::uint64_t window = 0;
  Token epoch = 0;
  qz_proto::input::Pen msg;
};
struct QueuedMessage {
  qz_proto::input::InputMsg msg;
  Token epoch = 0;
};
using JournalEntry = std::variant<DeferredButton, PenEntry, QueuedMessage>;

// What the window knows of the place a sample lands.
struct PenView {
  bool known = false;  // the sample's window is the main window or a split window
  bool main = false;
  double width = 0, height = 0;  // the view's surface
  double bar_height = 0;          // the top bar (main window)
  // The overlay's panels and the tools' toolbar lie at this position (main window); empty: none.
  std::function<bool(double x, double y)> over_overlay;
  bool relative = false;          // relative mouse, the viewer's or the host's
  // The sample's position onto the host's desktop (0..65535), none off the video.
  std::function<std::optional<Point>(double x, double y)> normalize;
};

class PenPath {
 public:
  // `send` sends a record under an activation (InputDispatcher::send_for_active_epoch); true when
  // it went out.
  using Send = std::function<bool(Token, const qz_proto::input::InputMsg&)>;
  PenPath(Send send, std::function<std::optional<Token>()> active_epoch);

  // One sample from the reader, already accepted by the listener's epoch checks.
  void sample(const qz_stream::pen_x11::PenSample& s, const PenView& view, std::uint64_t t_us, Instant now);
  // A mouse button of the window: dropped when the pen already stood for it, otherwise held back
  // while a pen is available (else sent at once).
  void mouse_button(std::uint64_t window, std::uint8_t button, bool pressed, Point at, std::uint64_t t_us,
                    bool pen_available, Instant now);
  // A record of the window's other input: behind held-back input when there is any.
  void message(const qz_proto::input::InputMsg& msg);
  void flush(Instant now, bool force);
  // Empties everything without sending (pausing held input).
  void clear();
  // A window goes away (split view ends): a pen last in range over a window that `going` names
  // is told at its last position that it left range (every flag off, no pressure), so the host
  // ends an open stroke, and the pen's state is forgotten. True when that record went out. Flush
  // the journal first, so the position is the last one sent.
  bool leave_range(const std::function<bool(std::uint64_t window)>& going, std::uint64_t t_us);

  // Whether the pen already stood for this mouse press or release (recently sent, or queued):
  // the mouse copy is then dropped.
  bool pen_made(std::uint64_t window, std::uint8_t button, bool pressed, Instant now);
  // The first queued pen entry that stands for this button state loses its marker; true when
  // there was one.
  bool queued_pen_represents_mouse(std::uint64_t window, std::uint8_t button, bool pressed);

  const std::deque<JournalEntry>& journal() const { return journal_; }
  bool pen_in_range() const { return pen_in_range_; }

 private:
  void push_marker(std::deque<Marker>& q, Marker m);
  void leave_entry(const qz_stream::pen_x11::PenSample& s, Point at, std::uint64_t t_us, Token epoch);

  Send send_;
  std::function<std::optional<Token>()> active_epoch_;
  std::deque<JournalEntry> journal_;
  std::deque<Marker> pen_markers_, mouse_markers_;
  bool pen_in_range_ = false;
  std::optional<std::uint64_t> pen_window_;
  std::optional<Point> pen_last_;
};

}  // namespace qz_client::linux

namespace qz_client::linux {

// The window shell's window as the pen reader names it. Throws qz_base::Error with the context
// "window handle" when the handle cannot be had.
qz_stream::pen_x11::NativeWindow native_window(SDL_Window* window, std::uint64_t window_id);

// The window system's own events, which SDL hands over only while they are asked for: each user
// (the viewer's keys, the file browser's drags) holds them for as long as it needs them, and they
// stop once the last one lets go. Window thread only.
void hold_system_events(bool on);
// A key press or release of the X server as SDL hands it over just before its key event: pressed,
// and the X key code; none for any other event.
std::optional<std::pair<bool, std::uint32_t>> x11_key(const SDL_Event& event);
// The window system's code of each key event (kNoNative for none): keys without a usage of their
// own reach the host through the key map's "native:" entries. On X11 it is the X key code, which
// comes with the window-system event SDL hands over just before the key event; a release that
// comes without one has the code its press had. Other window systems (Wayland) hand over no such
// event: there the code is the X key code of the physical key that SDL's scancode stands for, so
// that one key map names the same keys on both.
class NativeKeyCodes {
 public:
  NativeKeyCodes();
  // The X key code of a window-system key event: pressed, code.
  void system_key(std::pair<bool, std::uint32_t> key) { pending_ = key; }
  // The code of `key` in a window of the X11 window system (`x11`) or of another one.
  std::uint32_t code_of(const SDL_KeyboardEvent& key, bool x11);

 private:
  std::optional<std::pair<bool, std::uint32_t>> pending_;  // pressed, X key code
  std::array<std::uint32_t, 512> down_{};                   // by scancode (below SDL_NUM_SCANCODES), while pressed
};

// Takes the keyboard for `window` on the window shell's own connection to the X server (a grab
// belongs to the connection that took it, so this renews a grab the shell holds and takes one it
// was refused): whether the window now has it. True where there is no X server to ask.
bool hold_x11_keyboard(SDL_Window* window);

}  // namespace qz_client::linux
