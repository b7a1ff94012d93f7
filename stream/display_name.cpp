/*
 * Turns arbitrary text into a short display name: sanitize copies the permitted characters one at
 * a time, and resolve takes the first candidate that survives, so resolve never returns an empty
 * name.
 */
#include "stream/display_name.hpp"

#include "base/utf8.hpp"

namespace qz_stream::display_name {

std::optional<std::string> sanitize(std::string_view text) {
  text = qz_base::utf8::trim(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (n == 0) {
      ++i;  // not UTF-8: never passed on
      continue;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      if (out.size() + n > kMaxBytes) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // Trimmed again, since dropped control characters or the cut at 64 bytes can leave blanks at an
  // end.
  const std::string_view trimmed = qz_base::utf8::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string resolve(std::string_view preferred, std::string_view fallback) {
  if (auto s = sanitize(preferred)) return *s;
  if (auto s = sanitize(fallback)) return *s;
  return "unnamed";
}

}  // namespace qz_stream::display_name
