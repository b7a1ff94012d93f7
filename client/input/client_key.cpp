#include "client/input/client_key.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

namespace qz_stream::client_key {

namespace {

struct Entry {
  std::string_view code;
  std::uint16_t usage;
};

// 89 keys: letters, digits, punctuation, modifiers, editing and arrow keys, F1-F12.
constexpr std::array<Entry, 89> kTable = {{
    {"Backquote", 0x35}, {"Backslash", 0x31}, {"BracketLeft", 0x2F}, {"BracketRight", 0x30}, {"Comma", 0x36},
    {"Digit0", 0x27}, {"Digit1", 0x1E}, {"Digit2", 0x1F}, {"Digit3", 0x20}, {"Digit4", 0x21}, {"Digit5", 0x22},
    {"Digit6", 0x23}, {"Digit7", 0x24}, {"Digit8", 0x25}, {"Digit9", 0x26}, {"Equal", 0x2E}, {"IntlBackslash", 0x64},
    {"IntlRo", 0x87}, {"IntlYen", 0x89}, {"KeyA", 0x04}, {"KeyB", 0x05}, {"KeyC", 0x06}, {"KeyD", 0x07},
    {"KeyE", 0x08}, {"KeyF", 0x09}, {"KeyG", 0x0A}, {"KeyH", 0x0B}, {"KeyI", 0x0C}, {"KeyJ", 0x0D}, {"KeyK", 0x0E},
    {"KeyL", 0x0F}, {"KeyM", 0x10}, {"KeyN", 0x11}, {"KeyO", 0x12}, {"KeyP", 0x13}, {"KeyQ", 0x14}, {"KeyR", 0x15},
    {"KeyS", 0x16}, {"KeyT", 0x17}, {"KeyU", 0x18}, {"KeyV", 0x19}, {"KeyW", 0x1A}, {"KeyX", 0x1B}, {"KeyY", 0x1C},
    {"KeyZ", 0x1D}, {"Minus", 0x2D}, {"Period", 0x37}, {"Quote", 0x34}, {"Semicolon", 0x33}, {"Slash", 0x38},
    {"AltLeft", 0xE2}, {"AltRight", 0xE6}, {"Backspace", 0x2A}, {"CapsLock", 0x39}, {"ControlLeft", 0xE0},
    {"ControlRight", 0xE4}, {"Enter", 0x28}, {"SuperLeft", 0xE3}, {"SuperRight", 0xE7}, {"ShiftLeft", 0xE1},
    {"ShiftRight", 0xE5}, {"Space", 0x2C}, {"Tab", 0x2B}, {"Lang1", 0x90}, {"Lang2", 0x91}, {"Lang3", 0x92},
    {"Lang4", 0x93}, {"Delete", 0x4C}, {"End", 0x4D}, {"Home", 0x4A}, {"PageDown", 0x4E}, {"PageUp", 0x4B},
    {"ArrowDown", 0x51}, {"ArrowLeft", 0x50}, {"ArrowRight", 0x4F}, {"ArrowUp", 0x52}, {"Escape", 0x29},
    {"F1", 0x3A}, {"F2", 0x3B}, {"F3", 0x3C}, {"F4", 0x3D}, {"F5", 0x3E}, {"F6", 0x3F}, {"F7", 0x40}, {"F8", 0x41},
    {"F9", 0x42}, {"F10", 0x43}, {"F11", 0x44}, {"F12", 0x45},
}};

// SDL numbers its scancodes by keyboard usage; the names of the ones with a W3C code that the
// viewer knows, plus the keys that only a key map entry can send.
std::unordered_map<int, std::string_view> scancode_names() {
  std::unordered_map<int, std::string_view> out;
  for (const auto& e : kTable) out.emplace(e.usage, e.code);
  // The usages of the table are SDL's scancodes, except where SDL numbers a key otherwise.
  out[0x32] = "Backslash";  // the non-US hash key sits where Backslash is on ISO boards
  out[0x49] = "Insert";
  out[0x46] = "PrintScreen";
  out[0x47] = "ScrollLock";
  out[0x48] = "Pause";
  out[0x53] = "NumLock";
  out[0x65] = "ContextMenu";
  return out;
}


// SDL's scancode of each Linux input code (the index), as SDL assigns them to the key events of a
// Wayland seat: the X server's evdev numbering less its offset of 8.
constexpr std::array<std::uint16_t, 231> kLinuxScancodes = {
    0, 41, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 45, 46, 42, 43, 20, 26, 8, 21, 23, 28, 24, 12, 18, 19, 47,
    48, 40, 224, 4, 22, 7, 9, 10, 11, 13, 14, 15, 51, 52, 53, 225, 49, 29, 27, 6, 25, 5, 17, 16, 54, 55, 56,
    229, 85, 226, 44, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 83, 71, 95, 96, 97, 86, 92, 93, 94, 87, 89,
    90, 91, 98, 99, 230, 257, 100, 68, 69, 135, 146, 147, 138, 136, 139, 0, 88, 228, 84, 70, 230, 0, 74, 82,
    75, 80, 79, 77, 81, 78, 73, 76, 0, 127, 129, 128, 102, 103, 215, 72, 0, 99, 144, 145, 137, 227, 231, 101,
    155, 121, 0, 122, 0, 124, 0, 125, 126, 123, 117, 118, 266, 0, 282, 0, 0, 0, 0, 0, 283, 284, 264, 0, 0, 0,
    0, 265, 274, 267, 270, 271, 0, 281, 281, 258, 261, 259, 260, 0, 285, 0, 0, 104, 269, 273, 0, 0, 0, 0, 0,
    182, 183, 0, 121, 104, 105, 106, 107, 108, 109, 110, 111, 0, 0, 0, 0, 257, 0, 0, 0, 0, 261, 0, 0, 0, 0, 0,
    0, 261, 286, 0, 70, 0, 0, 0, 0, 265, 0, 268, 0, 0, 0, 0, 0, 155, 275, 276, 263, 277, 278, 279, 280};

// Codes that the table gives a scancode that belongs to another key as well (the level-3 shift
// stands for right Alt, Stop for Cancel, the configuration key for F13): a key event of that
// scancode is the other key's.
constexpr std::array<std::uint16_t, 3> kSecondNames = {84, 128, 171};

// The inverse of kLinuxScancodes: where several codes share a scancode, the lowest that is not a
// second name.
std::array<std::uint16_t, 512> linux_codes() {
  std::array<std::uint16_t, 512> out{};
  for (std::size_t code = kLinuxScancodes.size(); code-- > 1;) {
    if (std::find(kSecondNames.begin(), kSecondNames.end(), code) != kSecondNames.end()) continue;
    if (const std::uint16_t sc = kLinuxScancodes[code]; sc != 0) out[sc] = static_cast<std::uint16_t>(code);
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> window_key_to_hid(std::string_view code) {
  static const std::unordered_map<std::string_view, std::uint16_t> table = [] {
    std::unordered_map<std::string_view, std::uint16_t> t;
    for (const auto& e : kTable) t.emplace(e.code, e.usage);
    return t;
  }();
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string_view code_of_scancode(int scancode) {
  static const auto names = scancode_names();
  auto it = names.find(scancode);
  return it == names.end() ? std::string_view{} : it->second;
}

std::optional<std::uint32_t> x11_code_of_scancode(int scancode) {
  static const auto codes = linux_codes();
  if (scancode <= 0 || static_cast<std::size_t>(scancode) >= codes.size() || codes[scancode] == 0) return std::nullopt;
  return codes[scancode] + 8u;
}

}  // namespace qz_stream::client_key
