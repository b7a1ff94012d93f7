/*
 * Strict UTF-8 decoding and the helpers built on it. decode() reads one code point and returns its
 * byte length, or 0 for malformed bytes. Its callers advance by that length and differ in what
 * they make of a 0: is_valid() and utf16_length() give up, trim() stops there, has_control() steps
 * over one byte. trim() and truncate() return views into the caller's bytes, so the result must
 * not outlive them.
 */
#include "base/utf8.hpp"

namespace qz_base::utf8 {

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms, and F5 upwards because
  // the value would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Subtracting cannot wrap, since `i` is below the size.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800. `cp` is already
  // overwritten here, so callers must test the length first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = decode(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = decode(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back up to the first byte of the last code point (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = decode(text, start, cp);
    // The sequence must reach exactly to `end`; otherwise a stray continuation byte after a space
    // would be trimmed along with it.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A cut before a continuation byte would split a character: move back to that character's
  // lead byte (a sequence is at most 4 bytes, so at most 3 steps). Continuation bytes without a
  // lead byte are not UTF-8, and then the plain byte cut stands.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if ((at(max_bytes) & 0xC0) != 0x80) return text.substr(0, max_bytes);
  // For 61 E2 82 AC cut at 3, two steps back find E2, and one byte is kept.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const unsigned char b = at(max_bytes - back);
    if ((b & 0xC0) == 0xC0) return text.substr(0, max_bytes - back);
    if ((b & 0xC0) != 0x80) break;
  }
  return text.substr(0, max_bytes);
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(text, i, cp);
    if (n == 0) return std::nullopt;
    units += cp > 0xFFFF ? 2 : 1;
    i += n;
  }
  return units;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // Going on byte by byte still finds a control character after malformed bytes, as in FF 0A.
      ++i;
      continue;
    }
    if (is_control(cp)) return true;
    i += n;
  }
  return false;
}

}  // namespace qz_base::utf8
