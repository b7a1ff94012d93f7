// The window's input side: what the window thread does with keys, buttons, motion and the wheel
// of the viewer window. Hot keys are the viewer's own and never reach the host; everything else
// goes to the input dispatcher as input records, while remote input is on and attached.
//
// Kept apart from the window application so that its decisions can be driven without a window.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "client/input/client_key.hpp"
#include "client/input/dispatch.hpp"
#include "stream/hotkeys.hpp"
#include "client/input/keymap.hpp"
#include "client/window/app.hpp"

namespace qz_client::linux {

struct WindowInputOptions {
  bool input_enabled = true;  // false with --no-input
  bool log_keys = false;
  bool log_input = false;
  bool swap_cmd_ctrl = false;
  qz_stream::hotkeys::Map hotkeys;
  qz_stream::keymap::KeyMap keymap;
  // The one-shot request to send this desktop's clipboard now (the clipboard-sync hot key).
  std::shared_ptr<std::atomic<bool>> clipboard_sync;
};

// The window-thread activation of the dispatcher (its narrow interface of the window).
class DispatcherActivation final : public InputActivation {
 public:
  explicit DispatcherActivation(qz_stream::input_dispatch::InputDispatcher d) : d_(std::move(d)) {}
  void activate(std::uint64_t generation, std::uint64_t epoch) override;
  void pause_and_release(std::uint64_t generation) override;
  void suspend(std::uint64_t generation) override;

 private:
  qz_stream::input_dispatch::InputDispatcher d_;
};

class WindowInput {
 public:
  // What a key asks of the window besides (or instead of) input.
  enum class Action : std::uint8_t {
    None,
    Disconnect,
    ToggleStatus,
    ToggleFullscreen,
    SwitchDisplay,  // the switch-display hot key: the next display, quietly
    NextDisplay,    // F9: the next display, saying which (or that there is one)
    AddScreen,
    ClipboardSync,
    // The immersive, detach-mouse or relative-mouse hot key changed how the pointer is held: the
    // window applies its grab again (and input comes back when the pointer was attached again).
    PointerMode,
  };

  WindowInput(qz_stream::input_dispatch::InputDispatcher dispatcher, WindowInputOptions options);

  // A physical key (its W3C code name, empty when unknown; its native code or kNoNative).
  Action key(std::string_view code, std::uint32_t native, bool pressed, bool repeat, std::uint64_t generation);
  // The local modifier keys follow a physical key; `key` does this too. For keys that the
  // viewer's own menus and dialogs keep, so the flags stay true to the keyboard.
  void track_modifiers(std::string_view code, bool pressed);
  // The pointer moved to `at` (normalised onto the video; none when there is no video).
  void motion(std::optional<std::pair<std::uint16_t, std::uint16_t>> at);
  // A mouse button (wire code 0-4, or none for other buttons) at `at`, over the video or not.
  void button(std::optional<std::uint8_t> code, bool pressed, std::optional<std::pair<std::uint16_t, std::uint16_t>> at,
              bool over_video, std::uint64_t generation);
  // Wheel amounts in lines (multiplied by 120) or pixels.
  void wheel(double dx, double dy, bool lines);
  // Raw pointer motion while the pointer is locked in relative mode: a MouseMoveRel, each axis
  // clamped to 16 bits; nothing when both are 0.
  void relative_motion(double dx, double dy);
  void focus_gained() { focused_ = true; }
  void focus_lost(std::uint64_t generation);
  // A button is up on the host by another way (the pen's release stood for it).
  void forget_button(std::uint8_t code) { remote_buttons_ &= static_cast<std::uint8_t>(~(1u << code)); }
  // Releases everything held on the host and forgets what was sent.
  void pause_held_input(std::uint64_t generation);
  // Detaches remote input from the pointer until a click on the video.
  void release_pointer_to_local(std::uint64_t generation);

  bool input_suspended() const { return suspended_; }
  // The button whose next release is dropped (the reattach click's), if any.
  std::optional<std::uint8_t> swallowing() const { return swallow_release_; }
  // The buttons whose press went to the host and whose release has not (bit = button code).
  std::uint8_t remote_buttons() const { return remote_buttons_; }
  bool relative() const { return relative_mouse_ || host_relative_; }
  bool host_relative() const { return host_relative_; }
  void set_host_relative(bool on) { host_relative_ = on; }
  bool immersive() const { return immersive_; }
  void set_immersive(bool on) { immersive_ = on; }
  // View only ("보기 전용"): no key goes to the host, and F9 is the host's key again; the hot keys
  // stay the viewer's.
  void set_view_only(bool on) { view_only_ = on; }
  const std::set<std::uint16_t>& held_keys() const { return held_keys_; }
  std::uint64_t t_us() const;

  // Sends a record now (nothing while detached); "input queue stopped: {}" on a refusal. A route
  // that takes the record sends it instead.
  void send_input(const qz_proto::input::InputMsg& msg);
  // Where records go before the dispatcher: while a tablet pen is available the pen path holds
  // mouse buttons back (the pen may stand for them) and keeps later records behind them. True
  // when the route took the record.
  using Route = std::function<bool(const qz_proto::input::InputMsg&)>;
  void set_route(Route route) { route_ = std::move(route); }
  void send_key(std::uint32_t native, std::optional<std::uint16_t> builtin, bool pressed);
  // The usage a key is sent as (the key map and the Command/Control swap applied), or none.
  std::optional<std::uint16_t> outgoing_usage(std::uint32_t native, std::optional<std::uint16_t> builtin) const;
  // A key combination: every key pressed in order, then released in reverse, with one timestamp,
  // straight to the dispatcher (it goes out under whatever activation the caller made, detached
  // or not).
  void send_chord(const std::vector<std::uint16_t>& keys);

 private:
  qz_stream::input_dispatch::InputDispatcher dispatcher_;
  WindowInputOptions options_;
  std::chrono::steady_clock::time_point clock_origin_ = std::chrono::steady_clock::now();
  qz_stream::hotkeys::Held held_mods_;
  std::set<std::uint16_t> held_keys_;
  std::uint8_t remote_buttons_ = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_sent_;
  std::optional<std::uint8_t> swallow_release_;
  Route route_;
  bool suspended_ = false;
  bool focused_ = true;
  bool relative_mouse_ = false;
  bool host_relative_ = false;
  bool immersive_ = false;
  bool view_only_ = false;
};

// SDL's mouse button number as the wire's button code (left 0, right 1, middle 2, back 3,
// forward 4), or none.
std::optional<std::uint8_t> button_code(int sdl_button);

}  // namespace qz_client::linux
