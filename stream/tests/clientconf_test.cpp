// The fingerprint check of the settings page: exactly 64 bytes of hexadecimal digits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/clientconf.hpp"

namespace {

TEST(ValidFingerprint, SixtyFourHexDigitsOfEitherCaseOnly) {
  const std::string lower(64, 'a');
  std::string mixed;
  for (int i = 0; i < 4; ++i) mixed += "0123456789abcDEF";
  std::string one_g = lower;
  one_g[31] = 'g';
  // "é" is two bytes: 62 digits and it make 64 bytes.
  const std::string multibyte = std::string(62, 'a') + "\xC3\xA9";
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"lower case", lower, true},
      {"upper case", std::string(64, 'F'), true},
      {"mixed case", mixed, true},
      {"63 digits", std::string(63, 'a'), false},
      {"65 digits", std::string(65, 'a'), false},
      {"one letter g", one_g, false},
      {"a multi-byte character", multibyte, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qz_stream::clientconf::valid_fingerprint(c.text), c.valid) << c.what;
}

}  // namespace
