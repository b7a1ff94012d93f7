// The one-time host password: its set of 57 characters, each as likely as any other, and ten of
// them each time.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "launcher/support/attended.hpp"

namespace {

namespace sc = qz_launcher::support;

TEST(HostPassword, EveryCharacterOfTheSetIsEquallyLikely) {
  std::map<char, int> bytes_per_character;
  for (int b = 0; b < 256; ++b) {
    const auto c = sc::password_character(static_cast<unsigned char>(b));
    EXPECT_EQ(c.has_value(), b < 228) << "byte " << b;
    if (c) ++bytes_per_character[*c];
  }
  ASSERT_EQ(bytes_per_character.size(), 57u);
  for (const auto& [c, n] : bytes_per_character) EXPECT_EQ(n, 4) << c;
  for (const char confusable : {'I', 'O', 'l', '0', '1'}) EXPECT_FALSE(bytes_per_character.count(confusable));
  EXPECT_EQ(sc::password_character(0), 'A');
  EXPECT_EQ(sc::password_character(56), '9');
  EXPECT_EQ(sc::password_character(57), 'A');
}

TEST(HostPassword, TenCharactersOfTheSet) {
  const std::string set = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  for (int i = 0; i < 200; ++i) {
    const std::string p = sc::generate_password();
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p.find_first_not_of(set), std::string::npos) << p;
  }
}

}  // namespace
