// Exact number and hex parsing with the system's own error texts.
//
// Integers follow the usual strict decimal grammar: an optional sign ('+' always, '-' only for
// signed types), then at least one digit, nothing else (no spaces, no separators). Errors:
//   "cannot parse integer from empty string", "invalid digit found in string",
//   "number too large to fit in target type", "number too small to fit in target type".
// Floats: "cannot parse float from empty string", "invalid float literal"; a value too large for
// the type reads as infinity, as a too-small one reads as zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace qz_base {

// Why a number did not parse; the text is the error's message.
enum class ParseIntKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

class ParseIntError : public ErrorType<ParseIntError> {
 public:
  explicit ParseIntError(ParseIntKind kind);
  ParseIntKind kind() const noexcept { return kind_; }

 private:
  ParseIntKind kind_;
};

class ParseFloatError : public ErrorType<ParseFloatError> {
 public:
  explicit ParseFloatError(bool empty);
  bool empty() const noexcept { return empty_; }

 private:
  bool empty_;
};

namespace detail {
// Parses into the widest type; `min`/`max` are the target's bounds. `radix` is 10 or 16.
std::int64_t parse_signed(std::string_view text, std::int64_t min, std::int64_t max, unsigned radix);
std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max, unsigned radix);
}  // namespace detail

// Parses `text` as an integer of type T in `radix` (2 to 36 are not all needed: 10 and 16).
template <class T>
T parse_int(std::string_view text, unsigned radix = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(detail::parse_signed(text, std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max(), radix));
  } else {
    return static_cast<T>(detail::parse_unsigned(text, std::numeric_limits<T>::max(), radix));
  }
}

// The same grammar for an unsigned 128-bit integer (time stamps that a file may carry beyond
// 64 bits).
unsigned __int128 parse_u128(std::string_view text, unsigned radix = 10);

double parse_double(std::string_view text);
float parse_float(std::string_view text);

// Lowercase hex, two characters a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads `text` as pairs of hex digits (either case) into `out`, which must be exactly half as
// long as `text` (callers check the length first with their own message). A pair that is not two
// hex digits fails with "invalid digit found in string".
void parse_hex_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> parse_hex_array(std::string_view text) {
  if (text.size() != 2 * N) {
    fail("expected {} hex characters, got {}", 2 * N, text.size());
  }
  std::array<std::uint8_t, N> out{};
  parse_hex_into(text, out);
  return out;
}

// Any even-length hex text; an odd length fails with "odd number of hex digits".
std::vector<std::uint8_t> parse_hex(std::string_view text);

}  // namespace qz_base
