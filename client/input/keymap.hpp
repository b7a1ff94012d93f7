// The user's key map, the file `keymap` in the profile folder: which usage a key is sent as.
//
//   [client]
//   capslock = ctrlleft          # Caps Lock goes out as Left Control
//   native:0x87 = lang1          # a key the window knows only by its native code
//   [host]
//   a = 38                       # read and counted; nothing in the viewer uses it
//
// Nothing in it can stop the viewer: a missing or unreadable file, or bad lines, leave an empty
// or partial map with one line on standard error per problem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

namespace qz_stream::keymap {

// Decimal (optional "+") or "0x"/"0X" and hexadecimal (optional "+" after the prefix), fitting
// u32; nothing else.
std::optional<std::uint32_t> parse_number(std::string_view text);
// A key name ("a", "f12", "capslock", "0x39"...), case-insensitive, as its usage.
std::optional<std::uint16_t> parse_hid(std::string_view text);

inline constexpr std::uint32_t kNoNative = 0xFFFFFFFF;

class KeyMap {
 public:
  struct Native {
    std::uint32_t code;
    friend auto operator<=>(const Native&, const Native&) = default;
  };
  using Source = std::variant<std::uint16_t, Native>;  // a usage or a native key code

  static KeyMap load_default();
  static KeyMap load(const std::filesystem::path& path);
  static KeyMap parse(std::string_view source, std::string_view text);

  // The usage to send for a key with this native code (kNoNative for none) and built-in usage.
  std::optional<std::uint16_t> remap_outgoing(std::uint32_t native, std::optional<std::uint16_t> builtin) const;

  std::size_t client_entries() const { return client_.size(); }
  std::size_t host_entries() const { return host_.size(); }

 private:
  std::map<Source, std::uint16_t> client_;
  std::map<std::uint16_t, std::uint32_t> host_;
};

}  // namespace qz_stream::keymap
