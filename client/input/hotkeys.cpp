/*
 * Turns hot key text such as "ctrl+alt+end" into chords and keeps one optional chord per action
 * name. The parser trims and lower-cases each part between plus signs, checks the key against a
 * fixed set of names and returns a chord, no chord or an error text. The map fills itself with
 * built-in chords through that same parser, and a later override replaces an entry once its text
 * has parsed.
 */
#include "client/input/hotkeys.hpp"

#include <array>
#include <vector>

#include <fmt/core.h>

namespace qz_stream::hotkeys {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Aliases are not folded: "esc" and "escape" are both accepted, but the chord keeps the spelling
// that was given.
constexpr std::array<std::string_view, 28> kNamedKeys = {
    "escape", "esc",    "return", "enter",    "delete", "del",   "space",  "backspace", "tab",  "insert",
    "home",   "end",    "pageup", "pagedown", "up",     "down",  "left",   "right",     "minus", "equal",
    "comma",  "period", "slash",  "backslash", "semicolon", "apostrophe", "grave", "capslock"};

}  // namespace

bool known_key(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  // Covers f1 to f24. A bare "f" was already taken as a letter above, "f05" fails on its leading
  // zero and "f25" on the range. Returning early costs nothing, as no named key starts with f.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return name[1] != '0' && n >= 1 && n <= 24;
  }
  for (std::string_view k : kNamedKeys) {
    if (k == name) return true;
  }
  return false;
}

Chord::Parsed Chord::parse_checked(std::string_view text) {
  text = trim(text);
  if (text.empty() || lower(text) == "none") return std::optional<Chord>{};
  Chord chord;
  bool have_key = false;
  while (true) {
    const std::size_t plus = text.find('+');
    const std::string part = lower(trim(text.substr(0, plus)));
    // A trailing plus also ends here: "ctrl+" leaves an empty rest, and the loop goes round once
    // more because a plus was found.
    if (part.empty()) return std::string("empty component in hotkey");
    if (part == "ctrl" || part == "control") {
      chord.ctrl = true;
    } else if (part == "shift") {
      chord.shift = true;
    } else if (part == "alt" || part == "opt" || part == "option") {
      chord.alt = true;
    } else if (part == "meta" || part == "super" || part == "command" || part == "cmd" || part == "win") {
      chord.command = true;
    } else {
      if (!known_key(part)) return fmt::format("unsupported hotkey key {}", part);
      if (have_key) return std::string("a hotkey must contain exactly one key");
      chord.key = part;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    text = text.substr(plus + 1);
  }
  if (!have_key) return std::string("a hotkey needs a key, not only modifiers");
  return std::optional<Chord>(std::move(chord));
}

Map::Map() {
  const std::vector<std::pair<std::string_view, std::string_view>> defaults = {
      {"hotkey-menu", "ctrl+alt+shift+m"},          {"hotkey-stats", "ctrl+alt+shift+s"},
      {"hotkey-ignore", "none"},                    {"hotkey-send-cad", "ctrl+alt+end"},
      {"hotkey-immersive", "ctrl+alt+shift+i"},     {"hotkey-disconnect", "ctrl+alt+shift+q"},
      {"hotkey-add-screen", "ctrl+alt+shift+n"},    {"hotkey-window-mode", "ctrl+alt+shift+w"},
      {"hotkey-detach-mouse", "ctrl+alt+shift+z"},  {"hotkey-switch-display", "ctrl+alt+shift+d"},
      {"hotkey-relative-mouse", "ctrl+alt+shift+r"}, {"hotkey-clipboard-sync", "ctrl+alt+shift+c"},
  };
  for (const auto& [action, text] : defaults) {
    auto parsed = Chord::parse_checked(text);
    // A built-in text that did not parse would make std::get throw from the constructor.
    chords_[std::string(action)] = std::get<std::optional<Chord>>(parsed);
  }
}

bool Map::set(std::string_view action, std::string_view chord_text) {
  auto parsed = Chord::parse_checked(chord_text);
  if (auto* chord = std::get_if<std::optional<Chord>>(&parsed)) {
    // The text "none" parses too, so it stores an empty chord and switches the action off. Action
    // names are not checked; a new one simply adds an entry.
    chords_[std::string(action)] = *chord;
    return true;
  }
  return false;
}

std::optional<Chord> Map::get(std::string_view action) const {
  auto it = chords_.find(action);
  if (it == chords_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qz_stream::hotkeys
