#include <gtest/gtest.h>

#include "stream/display_name.hpp"
#include "stream/hotkeys.hpp"

namespace {

using qz_stream::display_name::resolve;
using qz_stream::display_name::sanitize;

TEST(DisplayName, SanitizeTable) {
  struct C {
    std::string in;
    std::optional<std::string> out;
  };
  std::string kana;
  for (int i = 0; i < 22; ++i) kana += "\xE3\x81\x82";  // 22 three-byte characters
  const std::vector<C> cases = {
      {"  Ann  ", "Ann"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {kana, kana.substr(0, 63)},
      {"\x01\x02 \t", std::nullopt},
      {"a\x7f" "b\xC2\x85" "c", "abc"},
      {" x \x01", "x"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize(c.in), c.out);
  }
  EXPECT_EQ(resolve("\x01", " host "), "host");
  EXPECT_EQ(resolve("", ""), "unnamed");
  EXPECT_EQ(resolve("me", "host"), "me");
}

TEST(Hotkeys, ChordTexts) {
  using qz_stream::hotkeys::Chord;
  struct C {
    const char* text;
    const char* error;  // nullptr: parses
    bool none = false;
  };
  const std::vector<C> cases = {
      {"ctrl+alt+m", nullptr},
      {" Control + Shift + F12 ", nullptr},
      {"cmd+escape", nullptr},
      {"", nullptr, true},
      {"NONE", nullptr, true},
      {"ctrl++m", "empty component in hotkey"},
      {"ctrl+q+w", "a hotkey must contain exactly one key"},
      {"ctrl+alt", "a hotkey needs a key, not only modifiers"},
      {"ctrl+f25", "unsupported hotkey key \"f25\""},
      {"Ctrl+F13", "unsupported hotkey key \"F13\""},
      {"A+B", "a hotkey must contain exactly one key"},
      {"Ctrl+M+", "empty component in hotkey"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Chord::parse_checked(c.text);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::optional<Chord>>(parsed)) << std::get<std::string>(parsed);
      EXPECT_EQ(!std::get<std::optional<Chord>>(parsed).has_value(), c.none);
    }
  }
  qz_stream::hotkeys::Map map;
  EXPECT_TRUE(map.set("hotkey-menu", "alt+f1"));
  EXPECT_EQ(map.get("hotkey-menu")->key, "F1");
  EXPECT_FALSE(map.set("hotkey-menu", "alt+"));
  EXPECT_EQ(map.get("hotkey-menu")->key, "F1");
}

}  // namespace
