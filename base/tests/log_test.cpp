/*
 * Checks where log lines go and when a trace switch counts as on. Without a sink, info lines reach
 * stdout and warnings stderr; a scoped sink takes both until it is destroyed, and scopes nest.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace log = qz_base::log;

TEST(Log, LinesGoWholeToTheirStreamWithoutASink) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log::info("progress");
  log::warn("problem {} of {}", 1, "two");
  // A ready-made string is not treated as a format, so its braces and leading carriage return must
  // come through unchanged.
  log::info(std::string("\r[tag] {not a template}"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "problem 1 of two\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "progress\n\r[tag] {not a template}\n");
}

TEST(Log, ASinkTakesTheLinesAndTheOneBeforeComesBack) {
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  auto keep = [](std::vector<std::string>& into) {
    return [&into](bool error, const std::string& line) { into.push_back((error ? "E " : "O ") + line); };
  };
  {
    const log::ScopedSink first(keep(outer));
    log::warn("a");
    {
      const log::ScopedSink second(keep(inner));
      log::info("b {:.1f} ms", 2.25);
    }
    log::info("c");
  }
  EXPECT_EQ(outer, (std::vector<std::string>{"E a", "O c"}));
  // 2.25 is exact in binary and so a true tie at one decimal; formatting rounds it to the even
  // digit, giving 2.2 and not 2.3.
  EXPECT_EQ(inner, (std::vector<std::string>{"O b 2.2 ms"}));
  testing::internal::CaptureStderr();
  log::warn("back on the stream");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "back on the stream\n");
}

TEST(Log, ATraceSwitchIsOnOnlyWhenExactlyOne) {
  const struct {
    const char* value;  // null: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"1 ", false}, {"true", false}, {"11", false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QZ_LOG_TEST_TRACE", c.value, 1);
    else ::unsetenv("QZ_LOG_TEST_TRACE");
    // The value must match as a whole: "1 " and "11" begin with 1 and still count as off.
    EXPECT_EQ(log::trace_on("QZ_LOG_TEST_TRACE"), c.on) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QZ_LOG_TEST_TRACE");
}

}  // namespace
