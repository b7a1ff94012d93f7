#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/error.hpp"

namespace {

using qz_base::Thread;

struct NameCase {
  const char* label;
  std::string input;
  std::string expected;
};

class TruncateName : public testing::TestWithParam<NameCase> {};

TEST_P(TruncateName, KeepsAtMostFifteenBytesOfWholeCharacters) {
  const auto& c = GetParam();
  std::string cut = qz_base::truncate_thread_name(c.input);
  EXPECT_EQ(cut, c.expected);
  EXPECT_LE(cut.size(), qz_base::kThreadNameMax);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TruncateName,
    testing::Values(
        NameCase{"short", "qz-net", "qz-net"},
        NameCase{"exactly15", "qz-linux-decode", "qz-linux-decode"},
        NameCase{"twentyBytes", "qz-linux-decoder-xyz", "qz-linux-decode"},
        // "é" (2 bytes) at bytes 14 and 15: cutting at 15 would split it, so it goes whole.
        NameCase{"twoByteAt14", "qz-linux-board\xC3\xA9", "qz-linux-board"},
        // "é" at bytes 13 and 14 ends right at the limit and stays.
        NameCase{"twoByteEndsAt15", "qz-linux-boar\xC3\xA9x", "qz-linux-boar\xC3\xA9"},
        // "€" (3 bytes) at bytes 13..15.
        NameCase{"threeByteAt13", "qz-linux-boar\xE2\x82\xAC", "qz-linux-boar"},
        // An emoji (4 bytes) at bytes 12..15.
        NameCase{"fourByteAt12", "qz-linux-boa\xF0\x9F\x98\x80", "qz-linux-boa"},
        NameCase{"zeroByte", std::string("qz\0tail", 7), "qz"},
        // Not UTF-8 at all: no character boundary to respect, the plain byte cut stands.
        NameCase{"onlyContinuationBytes", std::string(20, '\x80'), std::string(15, '\x80')}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(Thread, RunsUnderItsCutName) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  for (const Case& c : {Case{"qz-net", "qz-net"}, Case{"qz-linux-decoder-xyz", "qz-linux-decode"},
                        Case{"qz-linux-board\xC3\xA9", "qz-linux-board"}}) {
    std::string seen;
    Thread t(c.name, [&] { seen = qz_base::current_thread_name(); });
    t.join();
    EXPECT_EQ(seen, c.os_name) << c.name;
    EXPECT_EQ(t.name(), c.os_name) << c.name;
  }
}

TEST(Thread, SetCurrentThreadNameReadsBack) {
  std::string seen;
  Thread t("first", [&] {
    qz_base::set_current_thread_name("qz-video-format-worker");
    seen = qz_base::current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen, "qz-video-format");
}

class Boom : public qz_base::ErrorType<Boom> {
 public:
  Boom() : ErrorType("boom") {}
};

TEST(Thread, JoinRethrowsWhatEscapedTheBody) {
  Thread t("qz-fail", [] { throw qz_base::Error("encode frame", Boom()); });
  try {
    t.join();
    FAIL() << "join did not rethrow";
  } catch (const qz_base::Error& e) {
    EXPECT_TRUE(qz_base::has<Boom>(e));
    EXPECT_STREQ(e.what(), "encode frame: boom");
  }
  EXPECT_FALSE(t.joinable());
}

TEST(Thread, FailureNobodyCollectedIsPrintedOnce) {
  testing::internal::CaptureStderr();
  {
    Thread t("qz-fail", [] { throw qz_base::Error("open device", Boom()); });
  }  // joined by the destructor, the error never taken
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "thread qz-fail failed: open device: boom\n");
}

TEST(Thread, CollectedFailureIsNotPrinted) {
  testing::internal::CaptureStderr();
  {
    Thread t("qz-fail", [] { throw std::runtime_error("x"); });
    EXPECT_THROW(t.join(), std::runtime_error);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Thread, MoveAssignmentJoinsTheThreadItReplaces) {
  bool first_done = false;
  Thread t("qz-a", [&] { first_done = true; });
  t = Thread("qz-b", [] {});
  // The first thread was joined by the assignment: its write is visible without a race.
  EXPECT_TRUE(first_done);
  EXPECT_EQ(t.name(), "qz-b");
  t.join();
}

TEST(Thread, BlockingCallsAreRefusedOnlyOnRuntimeThreads) {
  EXPECT_FALSE(qz_base::on_runtime_thread());
  EXPECT_NO_THROW(qz_base::detail::check_may_block("recv_blocking"));
  {
    qz_base::detail::RuntimeThreadScope scope;
    EXPECT_TRUE(qz_base::on_runtime_thread());
    try {
      qz_base::detail::check_may_block("recv_blocking");
      FAIL() << "a blocking call was allowed on a runtime thread";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "recv_blocking would block a runtime thread");
    }
  }
  EXPECT_FALSE(qz_base::on_runtime_thread());
}

}  // namespace
