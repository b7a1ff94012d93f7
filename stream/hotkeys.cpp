#include "stream/hotkeys.hpp"

#include <fmt/format.h>

#include "base/json_value.hpp"
#include "base/log.hpp"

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

// The key of a part, as its W3C code name; empty when it is no key of the table.
std::string key_of(const std::string& p) {
  if (p.size() == 1 && p[0] >= 'a' && p[0] <= 'z') return std::string("Key") + static_cast<char>(p[0] - 'a' + 'A');
  if (p.size() == 1 && p[0] >= '0' && p[0] <= '9') return std::string("Digit") + p[0];
  if ((p.size() == 2 || p.size() == 3) && p[0] == 'f' && p[1] >= '1' && p[1] <= '9') {
    const int n = p.size() == 2 ? p[1] - '0' : (p[2] >= '0' && p[2] <= '9' ? (p[1] - '0') * 10 + (p[2] - '0') : 0);
    if (n >= 1 && n <= 12) return fmt::format("F{}", n);
    return {};
  }
  if (p == "tab") return "Tab";
  if (p == "esc" || p == "escape") return "Escape";
  if (p == "del" || p == "delete") return "Delete";
  if (p == "enter" || p == "return") return "Enter";
  if (p == "space") return "Space";
  if (p == "backspace") return "Backspace";
  return {};
}

constexpr std::array<std::pair<std::string_view, std::string_view>, kSlots> kSettings = {{
    {"hotkey-disconnect", "Command+Alt+D"},
    {"hotkey-menu", "Command+Shift+M"},
    {"hotkey-switch-display", "Command+Shift+D"},
    {"hotkey-add-screen", "Command+Shift+N"},
    {"hotkey-window-mode", "Command+Shift+F"},
    {"hotkey-immersive", "Command+Shift+I"},
    {"hotkey-detach-mouse", "Command+Alt+M"},
    {"hotkey-relative-mouse", "Command+Shift+R"},
    {"hotkey-send-cad", "Ctrl+Alt+Backspace"},
    {"hotkey-clipboard-sync", "Command+Shift+V"},
    {"hotkey-stats", "Command+Shift+S"},
    {"hotkey-ignore", "none"},
}};

}  // namespace

Chord::Parsed Chord::parse_checked(std::string_view text) {
  text = trim(text);
  if (text.empty() || lower(text) == "none") return std::optional<Chord>{};
  Chord chord;
  bool have_key = false;
  for (;;) {
    const std::size_t plus = text.find('+');
    const std::string part = lower(trim(text.substr(0, plus)));
    if (part.empty()) return std::string("empty component in hotkey");
    if (part == "ctrl" || part == "control") {
      chord.ctrl = true;
    } else if (part == "alt" || part == "opt" || part == "option") {
      chord.alt = true;
    } else if (part == "shift") {
      chord.shift = true;
    } else if (part == "meta" || part == "super" || part == "cmd" || part == "win" || part == "command") {
      chord.command = true;
    } else {
      if (have_key) return std::string("a hotkey must contain exactly one key");
      std::string key = key_of(part);
      if (key.empty()) {
        std::string q;
        qz_base::json::append_debug_string(q, trim(text.substr(0, plus)));
        return fmt::format("unsupported hotkey key {}", q);
      }
      chord.key = std::move(key);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    text = text.substr(plus + 1);
  }
  if (!have_key) return std::string("a hotkey needs a key, not only modifiers");
  return std::optional<Chord>(std::move(chord));
}

bool matches(const std::optional<Chord>& chord, std::string_view key, const Held& held) {
  if (!chord || chord->key.empty() || key.empty() || chord->key != key) return false;
  if (held.alt != chord->alt || held.shift != chord->shift) return false;
  if (held.ctrl) return chord->ctrl != chord->command;
  if (chord->ctrl) return false;
  return !chord->command || held.super;
}

std::string_view setting_name(Slot slot) { return kSettings[static_cast<std::size_t>(slot)].first; }

Map::Map() {
  for (std::size_t i = 0; i < kSlots; ++i) slots_[i] = std::get<std::optional<Chord>>(Chord::parse_checked(kSettings[i].second));
}

std::optional<Chord> Chord::parse(std::string_view text) {
  auto parsed = parse_checked(text);
  if (auto* chord = std::get_if<std::optional<Chord>>(&parsed)) return std::move(*chord);
  return std::nullopt;
}

bool Map::set(std::string_view setting, std::string_view chord_text) {
  auto parsed = Chord::parse_checked(chord_text);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    qz_base::log::warn(fmt::format("ignoring invalid {}: {}", setting, *err));
    return false;
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (kSettings[i].first == setting) slots_[i] = std::get<std::optional<Chord>>(parsed);
  }
  return true;
}

std::optional<Chord> Map::get(std::string_view setting) const {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (kSettings[i].first == setting) return slots_[i];
  }
  return std::nullopt;
}

}  // namespace qz_stream::hotkeys
