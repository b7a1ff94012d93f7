// Names shown to the user or sent to peers: cleaned of control characters and bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz_stream::display_name {

inline constexpr std::size_t kMaxBytes = 64;

// Trimmed, without characters below U+0020 and from U+007F to U+009F, at most 64 bytes of whole
// characters; none when nothing is left. Bytes that are not UTF-8 are dropped.
std::optional<std::string> sanitize(std::string_view text);

// sanitize(preferred), else sanitize(fallback), else "unnamed".
std::string resolve(std::string_view preferred, std::string_view fallback);

}  // namespace qz_stream::display_name
