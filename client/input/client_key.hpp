// Physical keys as the window reports them, named after the W3C UI Events `code` values, and the
// keyboard usages they are sent as.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz_stream::client_key {

// The built-in usage of a physical key ("KeyA" is 0x04), or none for keys without one (the
// numeric keypad, Insert, PrintScreen, F13 and above, media keys...): those reach the host only
// through a "native:" entry of the key map.
std::optional<std::uint16_t> window_key_to_hid(std::string_view code);

// The W3C name of an SDL scancode, or empty for one this table does not name.
std::string_view code_of_scancode(int scancode);

// The X11 key code (the key's Linux input code + 8) of the physical key for which SDL reports
// `scancode` under Wayland, or none for a scancode that no key gives there. Key map entries name
// keys by this one number on every window system.
std::optional<std::uint32_t> x11_code_of_scancode(int scancode);

}  // namespace qz_stream::client_key
