#include "client/window/input.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qz_client::linux {

namespace id = qz_stream::input_dispatch;
namespace in = qz_proto::input;
namespace hk = qz_stream::hotkeys;

void DispatcherActivation::activate(std::uint64_t generation, std::uint64_t epoch) {
  if (epoch != 0) {
    d_.activate_capture_epoch(generation, epoch);
  } else {
    d_.activate(generation);
  }
}

void DispatcherActivation::pause_and_release(std::uint64_t generation) {
  try {
    d_.pause_and_release(generation);
  } catch (const id::InputError&) {
    // A suspended or faulted session has nothing to release.
  }
}

void DispatcherActivation::suspend(std::uint64_t generation) { d_.suspend(generation); }

std::optional<std::uint8_t> button_code(int sdl_button) {
  switch (sdl_button) {
    case 1: return 0;  // left
    case 3: return 1;  // right
    case 2: return 2;  // middle
    case 4: return 3;  // back
    case 5: return 4;  // forward
    default: return std::nullopt;
  }
}

WindowInput::WindowInput(id::InputDispatcher dispatcher, WindowInputOptions options)
    : dispatcher_(std::move(dispatcher)), options_(std::move(options)) {
  // Enter, Backspace, arrows, modifiers and pointer positions go to the log as they are sent:
  // whoever reads the log can follow what was done on the host.
  if (options_.log_input) {
    qz_base::log::warn(
        "--log-input is on: every input record but text keys is written to standard error, pointer positions, "
        "Enter, Backspace, arrows and modifiers included");
  }
}

std::uint64_t WindowInput::t_us() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - clock_origin_).count());
}

void WindowInput::send_input(const in::InputMsg& msg) {
  if (suspended_) return;
  if (options_.log_input) qz_base::log::warn(fmt::format("input: {}", in::debug_string(msg)));
  if (route_ && route_(msg)) return;
  auto r = dispatcher_.send(msg);
  if (const auto* e = std::get_if<id::InputError>(&r)) qz_base::log::warn(fmt::format("input queue stopped: {}", e->what()));
}

void WindowInput::send_chord(const std::vector<std::uint16_t>& keys) {
  const std::uint64_t t = t_us();
  const auto send = [&](std::uint16_t usage, bool pressed) {
    const in::InputMsg msg = in::Key{usage, pressed, t};
    if (options_.log_input) qz_base::log::warn(fmt::format("input: {}", in::debug_string(msg)));
    auto r = dispatcher_.send(msg);
    if (const auto* e = std::get_if<id::InputError>(&r)) qz_base::log::warn(fmt::format("input queue stopped: {}", e->what()));
  };
  for (const std::uint16_t k : keys) send(k, true);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) send(*k, false);
}

std::optional<std::uint16_t> WindowInput::outgoing_usage(std::uint32_t native, std::optional<std::uint16_t> builtin) const {
  std::optional<std::uint16_t> usage = options_.keymap.remap_outgoing(native, builtin);
  if (usage && options_.swap_cmd_ctrl) {
    switch (*usage) {
      case 0xE0: usage = 0xE3; break;
      case 0xE3: usage = 0xE0; break;
      case 0xE4: usage = 0xE7; break;
      case 0xE7: usage = 0xE4; break;
      default: break;
    }
  }
  return usage;
}

void WindowInput::send_key(std::uint32_t native, std::optional<std::uint16_t> builtin, bool pressed) {
  const std::optional<std::uint16_t> usage = outgoing_usage(native, builtin);
  if (options_.log_keys) {
    if (!usage) {
      if (native != qz_stream::keymap::kNoNative && !builtin) {
        qz_base::log::warn(fmt::format(
            "key: native {:#04x} is unmapped \xE2\x80\x94 add `native:{:#04x} = <name>` under [client] in ~/.quenzel/keymap",
            native, native));
      } else {
        qz_base::log::warn("key: unidentified and unmapped; nothing to send");
      }
    } else if (in::is_text_usage(*usage) || (builtin && in::is_text_usage(*builtin))) {
      // Keys include passwords: which character was typed is never printed.
      qz_base::log::warn("key: (text key)");
    } else {
      const std::string n = native != qz_stream::keymap::kNoNative ? fmt::format("{:#04x}", native) : "-";
      const std::string b = builtin ? fmt::format("{:#04x}", *builtin) : "-";
      qz_base::log::warn(fmt::format("key: native {} builtin {} -> HID {:#04x}{}", n, b, *usage,
                                     (!builtin || *builtin != *usage) ? " (remapped)" : ""));
    }
  }
  if (!usage) return;
  if (pressed) {
    held_keys_.insert(*usage);
  } else {
    held_keys_.erase(*usage);
  }
  send_input(in::Key{*usage, pressed, t_us()});
}

void WindowInput::track_modifiers(std::string_view code, bool pressed) {
  if (code == "AltLeft" || code == "AltRight") held_mods_.alt = pressed;
  if (code == "ControlLeft" || code == "ControlRight") held_mods_.ctrl = pressed;
  if (code == "SuperLeft" || code == "SuperRight") held_mods_.super = pressed;
  if (code == "ShiftLeft" || code == "ShiftRight") held_mods_.shift = pressed;
}

WindowInput::Action WindowInput::key(std::string_view code, std::uint32_t native, bool pressed, bool repeat,
                                     std::uint64_t generation) {
  track_modifiers(code, pressed);

  const bool act = pressed && !repeat;
  auto chord = [&](hk::Slot s) { return hk::matches(options_.hotkeys.get(s), code, held_mods_); };
  const bool enabled = options_.input_enabled && !view_only_;
  const bool sending = enabled && !suspended_;
  // A key down on the host goes up there, though the modifiers pressed meanwhile make its release
  // a hot key's: kept here, the host would hold it (and repeat it) until the next pause.
  if (!pressed && sending) {
    const auto builtin = qz_stream::client_key::window_key_to_hid(code);
    if (const auto usage = outgoing_usage(native, builtin); usage && held_keys_.contains(*usage)) {
      send_key(native, builtin, false);
      return Action::None;
    }
  }
  if (chord(hk::Slot::Disconnect)) return act ? Action::Disconnect : Action::None;
  if (chord(hk::Slot::Menu) || chord(hk::Slot::Stats)) return act ? Action::ToggleStatus : Action::None;
  if (chord(hk::Slot::WindowMode)) return act ? Action::ToggleFullscreen : Action::None;
  if (chord(hk::Slot::SwitchDisplay)) return act ? Action::SwitchDisplay : Action::None;
  if (chord(hk::Slot::AddScreen)) return act ? Action::AddScreen : Action::None;
  if (chord(hk::Slot::Immersive)) {
    if (!act) return Action::None;
    immersive_ = !immersive_;
    return Action::PointerMode;
  }
  if (immersive_ && chord(hk::Slot::DetachMouse)) {
    if (!act) return Action::None;
    suspended_ = !suspended_;
    if (suspended_) pause_held_input(generation);
    return Action::PointerMode;
  }
  if (chord(hk::Slot::RelativeMouse)) {
    if (!act) return Action::None;
    relative_mouse_ = !relative_mouse_;
    return Action::PointerMode;
  }
  if (chord(hk::Slot::Ignore)) return Action::None;
  if (sending && chord(hk::Slot::SendCad)) {
    if (act) {
      const std::uint64_t t = t_us();
      for (auto [u, p] : {std::pair{0xE0, true}, {0xE2, true}, {0x4C, true}, {0x4C, false}, {0xE2, false}, {0xE0, false}}) {
        send_input(in::Key{static_cast<std::uint16_t>(u), p, t});
      }
    }
    return Action::None;
  }
  if (chord(hk::Slot::ClipboardSync)) {
    if (act && options_.clipboard_sync) options_.clipboard_sync->store(true);
    return act ? Action::ClipboardSync : Action::None;
  }

  // F11 is always the viewer's; F9 too while remote input is on.
  if (code == "F11") return act ? Action::ToggleFullscreen : Action::None;
  if (code == "F9" && enabled) return act ? Action::NextDisplay : Action::None;
  if (!sending || repeat) return Action::None;
  send_key(native, qz_stream::client_key::window_key_to_hid(code), pressed);
  return Action::None;
}

void WindowInput::motion(std::optional<std::pair<std::uint16_t, std::uint16_t>> at) {
  if (!options_.input_enabled || suspended_ || relative() || !at || at == pointer_sent_) return;
  pointer_sent_ = at;
  send_input(in::MouseMoveAbs{at->first, at->second, t_us()});
}

void WindowInput::button(std::optional<std::uint8_t> code, bool pressed,
                         std::optional<std::pair<std::uint16_t, std::uint16_t>> at, bool over_video,
                         std::uint64_t generation) {
  if (!options_.input_enabled) return;
  if (suspended_) {
    // The reattach click: a left press on the video brings input back and is not sent.
    if (pressed && code == 0 && focused_ && over_video) {
      suspended_ = false;
      swallow_release_ = 0;
      qz_base::log::info("remote input resumed; reattach click consumed");
    }
    return;
  }
  if (!pressed && swallow_release_ && code == swallow_release_) {
    swallow_release_.reset();
    return;
  }
  if (swallow_release_ || !code) return;
  if (!at) {
    pause_held_input(generation);
    return;
  }
  motion(at);
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << *code);
  if (pressed) {
    remote_buttons_ |= bit;
  } else {
    remote_buttons_ &= static_cast<std::uint8_t>(~bit);
  }
  send_input(in::MouseButton{*code, pressed, at->first, at->second, t_us()});
}

void WindowInput::wheel(double dx, double dy, bool lines) {
  if (!options_.input_enabled || suspended_) return;
  auto axis = [&](double v) {
    if (lines) v *= 120.0;
    if (!std::isfinite(v)) v = 0;
    return static_cast<std::int16_t>(std::clamp(v, -32767.0, 32767.0));
  };
  const std::int16_t x = axis(dx), y = axis(dy);
  if (x == 0 && y == 0) return;
  send_input(in::MouseWheel{x, y, t_us()});
}

void WindowInput::relative_motion(double dx, double dy) {
  if (!options_.input_enabled || suspended_ || !relative()) return;
  auto axis = [](double v) {
    if (!std::isfinite(v)) return std::int16_t{0};
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  };
  const std::int16_t x = axis(dx), y = axis(dy);
  if (x == 0 && y == 0) return;
  send_input(in::MouseMoveRel{x, y, t_us()});
}

void WindowInput::pause_held_input(std::uint64_t generation) {
  try {
    dispatcher_.pause_and_release(generation);
  } catch (const id::InputError&) {
  }
  held_keys_.clear();
  remote_buttons_ = 0;
  pointer_sent_.reset();
}

void WindowInput::focus_lost(std::uint64_t generation) {
  focused_ = false;
  swallow_release_.reset();
  pause_held_input(generation);
  held_mods_ = {};
}

void WindowInput::release_pointer_to_local(std::uint64_t generation) {
  pause_held_input(generation);
  suspended_ = true;
  swallow_release_.reset();
  held_mods_ = {};
}

}  // namespace qz_client::linux
