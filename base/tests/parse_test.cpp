/*
 * Pins down what the text parsers accept and the exact messages they fail with, for integers in a
 * given radix, floating-point numbers and hex byte strings. The integer tests pass through a
 * helper that turns a value or an error into one string, so a table cell can hold either. The
 * float and hex tests catch the exceptions themselves.
 */
#include "base/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

template <class T>
std::string int_outcome(std::string_view text, unsigned radix = 10) {
  // std::to_string has no overload for 8-bit types, so they are promoted to int and print as
  // digits, not as a character.
  try {
    return std::to_string(qz_base::parse_int<T>(text, radix));
  } catch (const qz_base::ParseIntError& e) {
    return e.what();
  }
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

TEST(ParseInt, UnsignedAndSignedBoundsAndErrors) {
  struct Case {
    std::string_view text;
    std::string u16, i8, u64, i64;
  };
  // Columns follow the order u16, i8, u64, i64. A minus sign is an invalid digit for unsigned
  // types, even in "-0", so they never report "too small". A lone sign is a digit error and not an
  // empty one.
  const Case cases[] = {
      {"0", "0", "0", "0", "0"},
      {"+7", "7", "7", "7", "7"},
      {"-0", kDigit, "0", kDigit, "0"},
      {"65535", "65535", kLarge, "65535", "65535"},
      {"65536", kLarge, kLarge, "65536", "65536"},
      {"-128", kDigit, "-128", kDigit, "-128"},
      {"-129", kDigit, kSmall, kDigit, "-129"},
      {"127", "127", "127", "127", "127"},
      {"18446744073709551615", kLarge, kLarge, "18446744073709551615", kLarge},
      {"18446744073709551616", kLarge, kLarge, kLarge, kLarge},
      {"9223372036854775807", kLarge, kLarge, "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", kDigit, kSmall, kDigit, "-9223372036854775808"},
      {"-9223372036854775809", kDigit, kSmall, kDigit, kSmall},
      {"", kEmpty, kEmpty, kEmpty, kEmpty},
      {"+", kDigit, kDigit, kDigit, kDigit},
      {"-", kDigit, kDigit, kDigit, kDigit},
      {" 1", kDigit, kDigit, kDigit, kDigit},
      {"1 ", kDigit, kDigit, kDigit, kDigit},
      {"1_000", kDigit, kDigit, kDigit, kDigit},
      {"0x10", kDigit, kDigit, kDigit, kDigit},
      {"++1", kDigit, kDigit, kDigit, kDigit},
      {"00012", "12", "12", "12", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(int_outcome<std::uint16_t>(c.text), c.u16);
    EXPECT_EQ(int_outcome<std::int8_t>(c.text), c.i8);
    EXPECT_EQ(int_outcome<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(int_outcome<std::int64_t>(c.text), c.i64);
  }
}

TEST(ParseInt, Hex) {
  EXPECT_EQ(int_outcome<std::uint8_t>("ff", 16), "255");
  EXPECT_EQ(int_outcome<std::uint8_t>("Fe", 16), "254");
  // Hex 100 is 256, one more than an 8-bit value can hold.
  EXPECT_EQ(int_outcome<std::uint8_t>("100", 16), kLarge);
  EXPECT_EQ(int_outcome<std::uint8_t>("g0", 16), kDigit);
  EXPECT_EQ(int_outcome<std::uint32_t>("DEADbeef", 16), "3735928559");
}

TEST(ParseFloat, GrammarAndRange) {
  struct Case {
    std::string_view text;
    std::optional<double> value;  // nullopt: an error
    bool empty_error = false;
  };
  // Magnitudes outside the range of double are results and not errors: 1e400 gives infinity and
  // 1e-400 gives zero. Digits may be missing on one side of the point but not on both, and hex
  // floats are refused.
  const Case cases[] = {
      {"1.5", 1.5},   {"+2", 2.0},     {"-0.25", -0.25}, {".5", 0.5},     {"5.", 5.0},
      {"1e3", 1e3},   {"1E-2", 1e-2},  {"2.5e+1", 25.0}, {"1e400", INFINITY}, {"-1e400", -INFINITY},
      {"1e-400", 0.0}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
      {"", std::nullopt, true}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
      {"1.5x", std::nullopt}, {" 1", std::nullopt}, {"0x1p3", std::nullopt}, {"--1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    try {
      double v = qz_base::parse_double(c.text);
      ASSERT_TRUE(c.value.has_value()) << "parsed as " << v;
      EXPECT_EQ(v, *c.value);
    } catch (const qz_base::ParseFloatError& e) {
      ASSERT_FALSE(c.value.has_value()) << e.what();
      EXPECT_STREQ(e.what(), c.empty_error ? "cannot parse float from empty string" : "invalid float literal");
    }
  }
  // NaN compares unequal even to itself, so it cannot be a row in the table above, which uses
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(qz_base::parse_double("NaN")));
}

TEST(Hex, RoundTripAndStrictPairs) {
  std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(qz_base::to_hex(bytes), "000fa5ff");
  EXPECT_EQ(qz_base::parse_hex("000FA5ff"), bytes);
  auto arr = qz_base::parse_hex_array<2>("beEF");
  EXPECT_EQ(arr[0], 0xbe);
  EXPECT_EQ(arr[1], 0xef);
  // Each string has an even length, so it is the digits that must be refused. "+f" is the telling
  // pair: the integer parser takes a leading plus, so a pair handed to it unchecked would pass as
  // 15.
  for (std::string_view bad : {"+f00", "0g", "\xc3\xa9", " 1"}) {
    SCOPED_TRACE(std::string(bad));
    try {
      qz_base::parse_hex(bad);
      FAIL();
    } catch (const qz_base::ParseIntError& e) {
      EXPECT_STREQ(e.what(), "invalid digit found in string");
    }
  }
  // Three digits leave one without a partner, which is an error even though each digit is valid.
  EXPECT_THROW(qz_base::parse_hex("abc"), qz_base::Error);
}

}  // namespace
