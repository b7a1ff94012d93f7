#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

TEST(Secret, WipeOnExitZeroesWhatItGuardsHoweverTheScopeEnds) {
  std::string token = "bearer-credential";
  std::optional<std::string> maybe = std::string("device-code");
  std::optional<std::string> absent;
  try {
    const qz_base::WipeOnExit a(token);
    const qz_base::WipeOnExit b(maybe);
    const qz_base::WipeOnExit c(absent);
    throw std::runtime_error("request failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(token, std::string(17, '\0'));
  ASSERT_TRUE(maybe);
  EXPECT_EQ(*maybe, std::string(11, '\0'));
  EXPECT_FALSE(absent);
}

}  // namespace
