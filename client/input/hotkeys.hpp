// The viewer's hot keys: a chord is a set of modifiers and exactly one key.
//
// Only the checked parser and the map of overrides live here so far; the window side that
// matches key events against the chords comes with the viewer window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz_stream::hotkeys {

struct Chord {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool command = false;
  std::string key;  // lower-case key name from the key table

  // The chord, no chord (empty text or "none"), or the error text.
  using Parsed = std::variant<std::optional<Chord>, std::string>;
  static Parsed parse_checked(std::string_view text);

  friend bool operator==(const Chord&, const Chord&) = default;
};

// Whether `name` (lower case) is a key of the viewer's key table.
bool known_key(std::string_view name);

class Map {
 public:
  // The built-in chords.
  Map();
  // Replaces the chord of `action` ("hotkey-menu" and the rest); a text that does not parse
  // leaves the map unchanged and returns false.
  bool set(std::string_view action, std::string_view chord_text);
  // The action's chord, none when it has none.
  std::optional<Chord> get(std::string_view action) const;

 private:
  std::map<std::string, std::optional<Chord>, std::less<>> chords_;
};

}  // namespace qz_stream::hotkeys
