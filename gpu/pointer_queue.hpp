// The pointer's events handed to the GUI toolkit in the order they came, at most one press or
// release a frame, each where it happened. The toolkit's own SDL backend keeps only whether a
// press came since the last frame and reads the pointer's place when the frame starts: two
// clicks that come before a frame (a quick user, a loaded machine) become one, made where the
// pointer is by then. Here every click is a press frame and a release frame at its own place;
// what is left waits for the next frames, which the loop draws without waiting for input.
// A double-click is judged by when its presses came, not by when the frames took them: on a
// loaded machine two frames can outlast the toolkit's double-click time.
// A window that takes its keys here too gets them the same way: the toolkit's backend only marks
// a key held or not, so a key pressed and released between two frames (Backspace, Return, an
// arrow) was lost, and text typed after a click could reach the field before the click did.
// Each key changes at most once a frame, in order with the pointer and the text.
#pragma once

#include <SDL2/SDL.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace qz_gpu {

class PointerQueue {
 public:
  // `keys`: keys and text wait here too (a window whose keys all go to the toolkit); without,
  // they go on as they come (the viewer's bar, which routes them to the host or itself).
  explicit PointerQueue(bool keys = false) : keys_(keys) {}
  // Takes the pointer's events (motion, buttons, wheel, the pointer leaving the window), and
  // keys and text when it keeps them; false for every other event, which goes to the toolkit
  // as before.
  bool take(const SDL_Event& event);
  // Sets this frame's pointer into `io` (after the backend's frame start, over what it read):
  // every event up to and including the first press or release, keys and text handed to `pass`
  // (the toolkit's backend) in their place. A frame ends before a key that already changed in
  // it, before text that follows a key's press (the toolkit takes a frame's text before its
  // keys), and before a press or release that follows keys or text. True when events are left
  // for the next frames.
  using Pass = std::function<void(const SDL_Event&)>;
  bool feed(ImGuiIO& io, const Pass& pass);
  bool pending() const { return !items_.empty(); }

 private:
  enum class Kind : std::uint8_t { Move, Down, Up, Wheel, Leave, Key, Text };
  struct Item {
    Kind kind;
    float x = 0, y = 0;  // window points; the wheel's steps for Wheel
    int button = 0;      // 0 left, 1 right, 2 middle
    std::uint32_t at_ms = 0;  // SDL's time of a press
    SDL_Event typed{};        // a key's or text's own event, for the backend
  };
  void time_press(ImGuiIO& io, const Item& press);

  bool keys_;
  std::deque<Item> items_;
  bool seen_ = false;  // a pointer event came: its place, not the backend's reading, holds
  ImVec2 at_{-FLT_MAX, -FLT_MAX};
  std::array<bool, 3> down_{};
  std::array<std::optional<std::uint32_t>, 3> last_press_ms_{};
};

}  // namespace qz_gpu
