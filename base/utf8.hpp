// UTF-8 text helpers shared by every reader of outside text (settings files, wire names,
// credentials) so that they all agree on what well-formed text and white space are.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qz_base::utf8 {

// The length of the well-formed UTF-8 sequence that starts at `i` (1 to 4) with its code point in
// `cp`, or 0 when the bytes there are not one (overlong forms, surrogates, values past U+10FFFF,
// stray continuation bytes and cut-short sequences are all refused). `i` must be < s.size().
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);
inline std::size_t decode(std::span<const unsigned char> s, std::size_t i, char32_t& cp) {
  return decode(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()), i, cp);
}

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without white space at either end. Bytes that are not UTF-8 count as text, so trimming
// stops at them rather than reading through them.
std::string_view trim(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// multi-byte character. Text that is not UTF-8 at the cut is cut at the byte.
std::string_view truncate(std::string_view text, std::size_t max_bytes);

// The length of `text` in UTF-16 code units (a character outside the Basic Multilingual Plane
// counts two), or none when `text` is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// A C0 or C1 control character: U+0000-U+001F or U+007F-U+009F.
constexpr bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Whether `text` holds a control character (bytes that are not UTF-8 are checked one by one, so
// a stray C1 byte is not one: only decoded characters count).
bool has_control(std::string_view text);

}  // namespace qz_base::utf8
