#include "base/child_signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// This process as a program that handles SIGTERM itself and blocks it on its threads.
struct HandledAndBlocked {
  struct sigaction before {};
  sigset_t mask_before{};
  HandledAndBlocked() {
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    ::sigaction(SIGTERM, &handler, &before);
    const sigset_t term = qz_base::ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &term, &mask_before);
  }
  ~HandledAndBlocked() {
    ::sigaction(SIGTERM, &before, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  }
};

// A child that a library forks and that never reaches exec still ends on SIGTERM; one started
// with posix_spawn starts with nothing blocked.
TEST(ChildSignals, AForkedOrSpawnedChildEndsOnSigterm) {
  qz_base::default_ending_signals_in_forked_children();
  HandledAndBlocked parent;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(::kill(forked, SIGTERM), 0);
  int status = 0;
  // Ended within 10 s, or it kept the handler or the blocked mask (then it is killed).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t ended = 0;
  while ((ended = ::waitpid(forked, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(forked, SIGKILL);
    ::waitpid(forked, &status, 0);
    FAIL() << "the forked child did not end on SIGTERM";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;

  // The spawned shell reports its blocked and caught signals as /proc shows them.
  const std::string report = ::testing::TempDir() + "child_signals_" + std::to_string(::getpid());
  const std::string script = "grep -E '^Sig(Blk|Cgt):' /proc/self/status > '" + report + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const qz_base::SpawnSignals signals;
  pid_t spawned = -1;
  ASSERT_EQ(::posix_spawn(&spawned, "/bin/sh", nullptr, signals.get(), const_cast<char* const*>(argv), environ), 0);
  ASSERT_EQ(::waitpid(spawned, &status, 0), spawned);
  std::ifstream in(report);
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      seen = true;
      EXPECT_EQ(line.find_first_not_of("0\t ", 7), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(seen) << "the spawned shell did not report its blocked signals";
  std::remove(report.c_str());
}

}  // namespace
