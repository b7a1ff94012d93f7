/*
 * Checks that wrapped errors keep their context texts and typed cause, and that a failure becomes
 * an exit code. The tests throw through with_context or build errors directly, then compare the
 * joined text and look up causes by type or kind. The last one swaps the global stderr while
 * run_main runs.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace {

class Busy : public qz_base::ErrorType<Busy> {
 public:
  Busy() : ErrorType("store is busy") {}
};

TEST(ErrorChain, ContextJoinsOutermostFirstAndKeepsTypedCause) {
  try {
    qz_base::with_context("load settings", [] {
      // The inner wrapper runs first, so its text lands next to the cause and "load settings" ends
      // up in front.
      qz_base::with_contextf([] { throw Busy(); }, "lock {}", "/p/.lock");
    });
    FAIL() << "no error";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "load settings: lock /p/.lock: store is busy");
    EXPECT_EQ(e.chain(" <- "), "load settings <- lock /p/.lock <- store is busy");
    EXPECT_EQ(e.message(), "load settings");
    // The typed cause survives being wrapped twice.
    const Busy* busy = qz_base::find<Busy>(e);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->message(), "store is busy");
    EXPECT_FALSE(qz_base::has<qz_base::IoError>(e));
  }
}

TEST(ErrorChain, ForeignExceptionsBecomeErrors) {
  struct Case {
    std::function<void()> thrower;
    std::string expected;
    bool io;
  };
  // A system_error keeps its errno, so ENOENT also answers as NotFound. The thrown int carries no
  // text and gets a fixed one.
  const std::vector<Case> cases = {
      {[] { throw std::system_error(ENOENT, std::system_category()); },
       "read x: No such file or directory (os error 2)", true},
      {[] { throw std::runtime_error("boom"); }, "read x: boom", false},
      {[] { throw 42; }, "read x: unknown failure", false},
  };
  for (const auto& c : cases) {
    try {
      qz_base::with_context("read x", c.thrower);
      FAIL();
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.chain(), c.expected);
      EXPECT_EQ(qz_base::is_io_kind(e, qz_base::IoKind::NotFound), c.io);
    }
  }
}

TEST(ErrorChain, IoErrorKinds) {
  auto e = qz_base::IoError::from_errno(EEXIST);
  EXPECT_EQ(e.kind(), qz_base::IoKind::AlreadyExists);
  EXPECT_EQ(e.code().value(), EEXIST);
  // An IoError built from a kind and a text shows that text alone, with no os error suffix.
  qz_base::IoError own(qz_base::IoKind::InvalidInput, "refusing to replace a settings symlink");
  EXPECT_STREQ(own.what(), "refusing to replace a settings symlink");
  qz_base::Error wrapped = own.context("save host.conf");
  EXPECT_EQ(qz_base::io_kind(wrapped), qz_base::IoKind::InvalidInput);
}

TEST(ErrorChain, RunMainPrintsChainAndExitsOne) {
  // run_main writes to stderr; capture it through a temporary file.
  std::FILE* saved = stderr;
  char path[] = "/tmp/qz-error-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::FILE* capture = fdopen(fd, "w+");
  stderr = capture;
  int rc = qz_base::run_main([]() -> int { throw qz_base::Error("start host", Busy()); });
  int ok = qz_base::run_main([] { return 0; });
  // Restore stderr before closing the capture, or later output would go to a closed stream.
  // Closing also flushes the line that is read back below.
  stderr = saved;
  std::fclose(capture);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::remove(path);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(line, "Error: start host: store is busy");
}

}  // namespace
