/*
 * Reads the user's key map and answers which usage a key press goes out as. The file is read
 * whole, checked as UTF-8 and handed to a line parser that tracks the current section, warns about
 * a bad line with its source and number, and carries on. Client entries are keyed either by usage
 * or by native key code, host entries by usage. Lookups for outgoing keys use the client entries,
 * trying the native code before the built-in usage.
 */
#include "client/input/keymap.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_value.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::keymap {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Carriage returns count as blanks, so files with CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string quoted(std::string_view s) {
  std::string out;
  qz_base::json::append_debug_string(out, s);
  return out;
}

// Empty text is no number. The limit is tested after each digit, so v is at most 0xFFFFFFFF before
// the next multiplication and the 64-bit value cannot wrap, however long the text is.
std::optional<std::uint64_t> digits(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return v;
}

struct Named {
  std::string_view name;
  std::uint16_t usage;
};
// Keyboard usages by lower-case name; several names may share one usage. The array size must match
// the list: a larger count would add entries with an empty name and usage 0, which an empty key
// would then match.
constexpr std::array<Named, 64> kNames = {{
    {"enter", 0x28},        {"return", 0x28},      {"escape", 0x29},       {"esc", 0x29},
    {"backspace", 0x2A},    {"tab", 0x2B},         {"space", 0x2C},        {"minus", 0x2D},
    {"equal", 0x2E},        {"bracketleft", 0x2F}, {"bracketright", 0x30}, {"backslash", 0x31},
    {"semicolon", 0x33},    {"quote", 0x34},       {"grave", 0x35},        {"backquote", 0x35},
    {"comma", 0x36},        {"period", 0x37},      {"slash", 0x38},        {"capslock", 0x39},
    {"printscreen", 0x46},  {"scrolllock", 0x47},  {"pause", 0x48},        {"insert", 0x49},
    {"home", 0x4A},         {"pageup", 0x4B},      {"delete", 0x4C},       {"forwarddelete", 0x4C},
    {"end", 0x4D},          {"pagedown", 0x4E},    {"right", 0x4F},        {"arrowright", 0x4F},
    {"left", 0x50},         {"arrowleft", 0x50},   {"down", 0x51},         {"arrowdown", 0x51},
    {"up", 0x52},           {"arrowup", 0x52},     {"intlbackslash", 0x64}, {"intlro", 0x87},
    {"intlyen", 0x89},      {"lang1", 0x90},       {"hangul", 0x90},       {"hanyeong", 0x90},
    {"lang2", 0x91},        {"hanja", 0x91},       {"lang3", 0x92},        {"katakana", 0x92},
    {"lang4", 0x93},        {"hiragana", 0x93},    {"ctrlleft", 0xE0},     {"controlleft", 0xE0},
    {"shiftleft", 0xE1},    {"altleft", 0xE2},     {"optionleft", 0xE2},   {"metaleft", 0xE3},
    {"superleft", 0xE3},    {"commandleft", 0xE3}, {"ctrlright", 0xE4},    {"controlright", 0xE4},
    {"shiftright", 0xE5},   {"altright", 0xE6},    {"optionright", 0xE6},  {"metaright", 0xE7},
}};

std::optional<std::uint16_t> named(std::string_view n) {
  if (n == "superright" || n == "commandright") return 0xE7;
  for (const auto& e : kNames) {
    if (e.name == n) return e.usage;
  }
  return std::nullopt;
}

}  // namespace

// The sign is accepted after the prefix and not before it: "0x+1F" gives 31, while "+0x1F" is read
// as decimal and fails at the x. A bare "0x" leaves no digits and fails.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return digits(text, 16);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits(text, 10);
}

// Tries hexadecimal, then single characters, then function keys, then the name table. Text is
// lower-cased but not trimmed, so callers pass it without blanks around it. A plain decimal such
// as "39" is not a usage and gives nothing.
std::optional<std::uint16_t> parse_hid(std::string_view text) {
  const std::string n = lower(text);
  if (n.size() > 2 && n[0] == '0' && n[1] == 'x') {
    auto v = digits(std::string_view(n).substr(2), 16);
    if (!v || *v >= 0x10000) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  if (n.size() == 1) {
    const char c = n[0];
    // Letters run on from 0x04, so "c" is 0x06. Digits start with 1 at 0x1E and 0 comes after 9,
    // at 0x27.
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(0x04 + (c - 'a'));
    if (c >= '1' && c <= '9') return static_cast<std::uint16_t>(0x1E + (c - '1'));
    if (c == '0') return 0x27;
    return std::nullopt;
  }
  if (n.size() >= 2 && n[0] == 'f') {
    std::string_view rest = std::string_view(n).substr(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (auto v = digits(rest, 10)) {
      // The function keys lie in two separate runs: f1 to f12 are 0x3A to 0x45, f13 to f24 are
      // 0x68 to 0x73. Names such as "forwarddelete" also start with f; their rest is not a number,
      // so they fall through to the table.
      if (*v >= 1 && *v <= 12) return static_cast<std::uint16_t>(0x39 + *v);
      if (*v >= 13 && *v <= 24) return static_cast<std::uint16_t>(0x5B + *v);
      return std::nullopt;
    }
  }
  return named(n);
}

KeyMap KeyMap::parse(std::string_view source, std::string_view text) {
  KeyMap map;
  enum class Section { None, Client, Host } section = Section::None;
  std::size_t line_no = 0;
  // The line_no test lets empty text enter the loop once; its single empty line then breaks out
  // and the map stays empty.
  while (!text.empty() || line_no == 0) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    // A hash cuts the line wherever it stands; there is no quoting that would keep one in a key or
    // value.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) {
      if (text.empty()) break;
      continue;
    }
    const std::string at = fmt::format("{}:{}", source, line_no);
    auto warn = [&](const std::string& what) { qz_base::log::warn(fmt::format("{}: {}", at, what)); };
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = lower(trim(line.substr(1, line.size() - 2)));
      if (name == "client") {
        section = Section::Client;
      } else if (name == "host") {
        section = Section::Host;
      } else {
        warn(fmt::format("unknown section [{}]; entries below are ignored", name));
        // Leaving the previous section matters: otherwise the entries below an unknown header
        // would land in the section before it.
        section = Section::None;
      }
    } else if (const std::size_t eq = line.find('='); eq == std::string_view::npos) {
      warn(fmt::format("expected `key = value`, got {}", quoted(line)));
    } else if (section == Section::None) {
      warn("entry before any [client]/[host] section; ignored");
    } else {
      const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (section == Section::Client) {
        std::optional<Source> src;
        // The prefix is matched in all lower or all upper case, both seven characters long; a
        // mixed spelling goes to parse_hid and is reported as an unknown key.
        if (key.starts_with("native:") || key.starts_with("NATIVE:")) {
          if (auto n = parse_number(key.substr(7))) src = Native{*n};
        } else if (auto u = parse_hid(key)) {
          src = *u;
        }
        if (!src) {
          warn(fmt::format("unknown source key {}", quoted(key)));
          continue;
        }
        auto to = parse_hid(value);
        if (!to) {
          warn(fmt::format("unknown HID usage {}", quoted(value)));
          continue;
        }
        // A later line for the same key replaces the earlier one. Native codes and usages are
        // different alternatives of the variant, so "native:4" and "a", which is usage 4, do not
        // collide.
        map.client_[*src] = *to;
      } else {
        auto from = parse_hid(key);
        if (!from) {
          warn(fmt::format("unknown HID usage {}", quoted(key)));
          continue;
        }
        auto to = parse_number(value);
        if (!to) {
          warn(fmt::format("host targets are numeric virtual keycodes, got {}", quoted(value)));
          continue;
        }
        map.host_[*from] = *to;
      }
    }
    if (text.empty()) break;
  }
  return map;
}

KeyMap KeyMap::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that does not exist is the normal case and gives an empty map without a warning.
    if (!std::filesystem::exists(path, ec) && !ec) return {};
    qz_base::log::warn(fmt::format("keymap {}: {}", path.string(), std::strerror(errno)));
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Checked for the whole file before parsing, so one invalid byte discards every entry and not
  // just its line.
  if (!qz_base::utf8::is_valid(s)) {
    qz_base::log::warn(fmt::format("keymap {}: stream did not contain valid UTF-8", path.string()));
    return {};
  }
  KeyMap map = parse(path.string(), s);
  if (map.client_entries() != 0 || map.host_entries() != 0) {
    qz_base::log::info(fmt::format("keymap {}: {} client, {} host entries", path.string(), map.client_entries(),
                                   map.host_entries()));
  }
  return map;
}

KeyMap KeyMap::load_default() {
  auto path = qz_stream::configdir::file("keymap");
  if (!path) return {};
  return load(*path);
}

// A native entry wins over a usage entry, and without either the built-in usage passes unchanged.
// The result is not looked up again, so "capslock = ctrlleft" together with "ctrlleft = capslock"
// swaps the two keys. A key with no native entry and no built-in usage gives nothing to send.
std::optional<std::uint16_t> KeyMap::remap_outgoing(std::uint32_t native, std::optional<std::uint16_t> builtin) const {
  if (auto it = client_.find(Native{native}); it != client_.end()) return it->second;
  if (!builtin) return std::nullopt;
  if (auto it = client_.find(*builtin); it != client_.end()) return it->second;
  return builtin;
}

}  // namespace qz_stream::keymap
