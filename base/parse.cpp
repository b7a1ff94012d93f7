#include "base/parse.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qz_base {

namespace {

std::string_view int_message(ParseIntKind kind) {
  switch (kind) {
    case ParseIntKind::Empty: return "cannot parse integer from empty string";
    case ParseIntKind::InvalidDigit: return "invalid digit found in string";
    case ParseIntKind::PosOverflow: return "number too large to fit in target type";
    case ParseIntKind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

int digit_value(char c, unsigned radix) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    v = c - 'A' + 10;
  } else {
    return -1;
  }
  return v < static_cast<int>(radix) ? v : -1;
}

// Splits off an optional sign; returns the digits and whether the number is negative.
std::string_view strip_sign(std::string_view text, bool allow_minus, bool& negative) {
  if (text.empty()) throw ParseIntError(ParseIntKind::Empty);
  negative = false;
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) throw ParseIntError(ParseIntKind::InvalidDigit);
  }
  return text;
}

}  // namespace

ParseIntError::ParseIntError(ParseIntKind kind) : ErrorType(std::string(int_message(kind))), kind_(kind) {}

ParseFloatError::ParseFloatError(bool empty)
    : ErrorType(empty ? "cannot parse float from empty string" : "invalid float literal"), empty_(empty) {}

namespace detail {

std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max, unsigned radix) {
  bool negative = false;
  std::string_view digits = strip_sign(text, false, negative);
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, radix);
    if (d < 0) throw ParseIntError(ParseIntKind::InvalidDigit);
    if (value > (max - static_cast<std::uint64_t>(d)) / radix) throw ParseIntError(ParseIntKind::PosOverflow);
    value = value * radix + static_cast<std::uint64_t>(d);
  }
  return value;
}

unsigned __int128 parse_u128_digits(std::string_view text, unsigned radix) {
  bool negative = false;
  std::string_view digits = strip_sign(text, false, negative);
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (char c : digits) {
    int d = digit_value(c, radix);
    if (d < 0) throw ParseIntError(ParseIntKind::InvalidDigit);
    if (value > (max - static_cast<unsigned>(d)) / radix) throw ParseIntError(ParseIntKind::PosOverflow);
    value = value * radix + static_cast<unsigned>(d);
  }
  return value;
}

std::int64_t parse_signed(std::string_view text, std::int64_t min, std::int64_t max, unsigned radix) {
  bool negative = false;
  std::string_view digits = strip_sign(text, true, negative);
  // Accumulate the magnitude; the negative bound is one larger than the positive one.
  std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, radix);
    if (d < 0) throw ParseIntError(ParseIntKind::InvalidDigit);
    if (value > (limit - static_cast<std::uint64_t>(d)) / radix) {
      throw ParseIntError(negative ? ParseIntKind::NegOverflow : ParseIntKind::PosOverflow);
    }
    value = value * radix + static_cast<std::uint64_t>(d);
  }
  if (negative) return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
  return static_cast<std::int64_t>(value);
}

}  // namespace detail

unsigned __int128 parse_u128(std::string_view text, unsigned radix) { return detail::parse_u128_digits(text, radix); }


namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar: digits [. digits] or . digits, then an optional exponent.
bool decimal_literal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

}  // namespace

double parse_double(std::string_view text) {
  if (text.empty()) throw ParseFloatError(true);
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (iequals(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!decimal_literal(body)) throw ParseFloatError(false);
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value unset when it does not fit; strtod rounds to infinity, zero or
      // the nearest subnormal, which is what a reader of such a literal expects.
      std::string copy(body);
      errno = 0;
      value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
      throw ParseFloatError(false);
    }
  }
  return negative ? -value : value;
}

float parse_float(std::string_view text) {
  // Rounding through double first can differ from direct rounding only in rare halfway cases far
  // below any precision this system reads floats with (settings, scale factors).
  return static_cast<float>(parse_double(text));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

void parse_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    fail("expected {} hex characters, got {}", out.size() * 2, text.size());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Exactly two hex digits: a sign is not a digit here, and every byte is looked at on its own
    // so text that is not ASCII is refused rather than split inside a character.
    int hi = digit_value(text[2 * i], 16);
    int lo = digit_value(text[2 * i + 1], 16);
    if (hi < 0 || lo < 0) throw ParseIntError(ParseIntKind::InvalidDigit);
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) fail("odd number of hex digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  parse_hex_into(text, out);
  return out;
}

}  // namespace qz_base
