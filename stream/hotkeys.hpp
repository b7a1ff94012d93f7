// Hot-key chords (modifiers and exactly one physical key): the viewer's twelve slots with their
// settings' names and defaults, and the lenient reading the launcher uses for its own hot keys.
//
// "Command" is the platform's command modifier; on this system a chord with it is typed with
// either Control or Super (see matches).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz_stream::hotkeys {

struct Chord {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool command = false;
  std::string key;  // the physical key's W3C code name: "KeyD", "Digit1", "F5", "Backspace"

  // The chord, no chord (an empty text or "none"), or the error text.
  using Parsed = std::variant<std::optional<Chord>, std::string>;
  static Parsed parse_checked(std::string_view text);
  // The lenient reading for callers that ignore a chord they cannot use: the chord, or nothing
  // for no chord ("none" in any case, an empty or blank text) and for any text that does not
  // parse (its message is dropped).
  static std::optional<Chord> parse(std::string_view text);

  friend bool operator==(const Chord&, const Chord&) = default;
};

// The modifiers held on this side when a key went down.
struct Held {
  bool ctrl = false, alt = false, shift = false, super = false;
};

// Whether `chord` is typed by `key` with `held`: the keys are equal, Alt and Shift agree; with
// Control held exactly one of the chord's Control and Command is set; without it the chord has no
// Control, and Command needs Super.
bool matches(const std::optional<Chord>& chord, std::string_view key, const Held& held);

enum class Slot : std::uint8_t {
  Disconnect,
  Menu,
  SwitchDisplay,
  AddScreen,
  WindowMode,
  Immersive,
  DetachMouse,
  RelativeMouse,
  SendCad,
  ClipboardSync,
  Stats,
  Ignore,
};
inline constexpr std::size_t kSlots = 12;

// The setting name of a slot ("hotkey-disconnect").
std::string_view setting_name(Slot slot);

class Map {
 public:
  // The defaults.
  Map();
  // A setting: an invalid text prints "ignoring invalid {}: {}" and changes nothing; an unknown
  // name is ignored silently; "none" or an empty text turns that hot key off. False when the
  // text was invalid.
  bool set(std::string_view setting, std::string_view chord_text);
  const std::optional<Chord>& get(Slot slot) const { return slots_[static_cast<std::size_t>(slot)]; }
  // By setting name; none for an unknown name or a hot key that is off.
  std::optional<Chord> get(std::string_view setting) const;

 private:
  std::array<std::optional<Chord>, kSlots> slots_;
};

}  // namespace qz_stream::hotkeys
