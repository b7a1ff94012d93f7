#include "base/utf8.hpp"

#include <optional>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, ValidityAndTrim) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\u00e9\u20ac\U0001f600", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_base::utf8::is_valid(c.bytes), c.valid) << c.bytes;

  using qz_base::utf8::trim;
  EXPECT_EQ(trim(" \t\r\n\v\f a b \u00a0\u1680\u2000\u2009\u200a\u2028\u2029\u202f\u205f\u3000"), "a b");
  EXPECT_EQ(trim("\ufeffa\ufeff"), "\ufeffa\ufeff");
  EXPECT_EQ(trim("\u00a0\u00a0"), "");
  // Trimming stops at bytes that are not UTF-8 instead of reading through them.
  EXPECT_EQ(trim(" \xa0 a \xc2"), "\xa0 a \xc2");
  EXPECT_EQ(trim("a\x80\x80\x80\x80 "), "a\x80\x80\x80\x80");
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"short", 15, "short"},
      {"exactly-fifteen", 15, "exactly-fifteen"},
      {"qz-linux-decoder", 15, "qz-linux-decode"},
      // A two-byte character at bytes 14 and 15 must not be cut in half.
      {"qz-linux-deco\u00e9r", 14, "qz-linux-deco"},
      {"qz-linux-deco\u00e9r", 15, "qz-linux-deco\u00e9"},
      // Four-byte character straddling the cut.
      {"ab\U0001f600cd", 4, "ab"},
      {"ab\U0001f600cd", 6, "ab\U0001f600"},
      {"\U0001f600", 0, ""},
      // Not UTF-8 at the cut: the plain byte cut stands.
      {"abc\x80\x80\x80\x80\x80", 5, "abc\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qz_base::utf8::truncate(c.text, c.max), c.expected) << c.text << " @" << c.max;
  }
}

TEST(Utf8, Utf16LengthAndControls) {
  struct Case {
    std::string text;
    std::optional<std::size_t> units;
    bool control;
  };
  const Case cases[] = {
      {"", 0, false},
      {"desk", 4, false},
      {"\u00e9\u4e2d", 2, false},          // two BMP characters of two and three bytes
      {"\U0001f600", 2, false},             // outside the BMP: a surrogate pair
      {"a\tb", 3, true},                    // C0
      {"a\x7f", 2, true},                   // DEL
      {"a\u0085", 2, true},                 // C1 (NEL)
      {"a\u00a0", 2, false},                // no-break space is not a control
      {"a\x85", std::nullopt, false},       // a stray continuation byte is no character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qz_base::utf8::utf16_length(c.text), c.units) << c.text;
    EXPECT_EQ(qz_base::utf8::has_control(c.text), c.control) << c.text;
  }
}

}  // namespace
