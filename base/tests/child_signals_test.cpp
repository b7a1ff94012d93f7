#include "base/child_signals.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "tests/harness/process.hpp"

extern char** environ;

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
  status = qz_test::reap_bounded(spawned, "the spawned shell to end");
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

// The ending signals' state of a process as one line: for each of SIGTERM, SIGINT, SIGHUP,
// SIGUSR1 and SIGPIPE "I" ignored, "C" caught or "D" default, and "B" blocked or "-".
std::string state_of(const sigset_t& ignored, const sigset_t& caught, const sigset_t& blocked) {
  std::string out;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) {
    out += sigismember(&ignored, s) ? 'I' : sigismember(&caught, s) ? 'C' : 'D';
    out += sigismember(&blocked, s) ? 'B' : '-';
  }
  return out;
}

// The same read from a /proc/<pid>/status text.
std::string state_in_status(std::istream& in) {
  sigset_t sets[3];
  for (auto& set : sets) sigemptyset(&set);
  const char* keys[] = {"SigIgn:", "SigCgt:", "SigBlk:"};
  std::string line;
  while (std::getline(in, line)) {
    for (int k = 0; k < 3; ++k) {
      if (line.rfind(keys[k], 0) != 0) continue;
      const unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
      for (int s = 1; s < 64; ++s) {
        if (bits & (1ULL << (s - 1))) sigaddset(&sets[k], s);
      }
    }
  }
  return state_of(sets[0], sets[1], sets[2]);
}

// The program the next test starts under its parent's signal settings: run as every program of
// ours runs (run_main), it catches SIGTERM, blocks SIGTERM and SIGUSR1 and ignores SIGPIPE as a
// host does, then writes what a forked child and a spawned shell start with.
TEST(ChildSignals, DISABLED_ChildrenOfAProgramStartedSo) {
  const char* report = std::getenv("QZ_CHILD_SIGNALS_REPORT");
  ASSERT_NE(report, nullptr);
  const int status = qz_base::run_main([&] {
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    ::sigaction(SIGTERM, &handler, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t forked = ::fork();
    if (forked < 0) return 1;
    if (forked == 0) {
      sigset_t ignored, caught, blocked;
      sigemptyset(&ignored);
      sigemptyset(&caught);
      for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        if (now.sa_handler == SIG_IGN) sigaddset(&ignored, s);
        else if (now.sa_handler != SIG_DFL) sigaddset(&caught, s);
      }
      ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
      const std::string line = state_of(ignored, caught, blocked);
      (void)!::write(pipe_fds[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buf[64];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    ::waitpid(forked, nullptr, 0);

    const std::string status_copy = std::string(report) + ".status";
    const std::string script = "exec cat /proc/self/status > '" + status_copy + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const qz_base::SpawnSignals signals;
    pid_t spawned = -1;
    if (::posix_spawn(&spawned, "/bin/sh", nullptr, signals.get(), const_cast<char* const*>(argv), environ) != 0) {
      return 1;
    }
    ::waitpid(spawned, nullptr, 0);
    std::ifstream status_in(status_copy);
    std::ofstream(report) << "forked " << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) << "\n"
                          << "spawned " << state_in_status(status_in) << "\n";
    std::remove(status_copy.c_str());
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A child gets back only what this program changed: an ending signal the program was started
// with ignored (nohup's SIGHUP, a background job's SIGINT) stays ignored in its children, and
// one it catches, blocks or ignores itself comes to them at its default action, unblocked.
TEST(ChildSignals, AnIgnoredSignalTheProgramWasStartedWithStaysIgnoredInItsChildren) {
  struct Row {
    const char* what;
    std::vector<int> ignored;
    const char* children;
  };
  const Row rows[] = {
      {"started plainly", {}, "D-D-D-D-D-"},
      {"under nohup", {SIGHUP}, "D-D-I-D-D-"},
      {"a shell's background job", {SIGINT}, "D-I-D-D-D-"},
      {"both", {SIGINT, SIGHUP}, "D-I-I-D-D-"},
      // A parent that ignores SIGPIPE and passes that on: the program's own ignoring is undone,
      // its parent's is not.
      {"by a parent that had it ignore SIGPIPE", {SIGPIPE}, "D-D-D-D-I-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string report = ::testing::TempDir() + "child_signals_started_" + std::to_string(::getpid());
    std::remove(report.c_str());
    std::vector<std::string> env_texts{"QZ_CHILD_SIGNALS_REPORT=" + report};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("QZ_CHILD_SIGNALS_REPORT=", 0) != 0) env_texts.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) ::signal(s, SIG_DFL);
      for (int s : row.ignored) ::signal(s, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      // Its own test report is not this test's.
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet >= 0) ::dup2(quiet, 1);
      const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                            "--gtest_filter=ChildSignals.DISABLED_ChildrenOfAProgramStartedSo", nullptr};
      ::execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    const int status = qz_test::reap_bounded(program, "the test program started again to end");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("forked ") + row.children + "\nspawned " + row.children + "\n");
    std::remove(report.c_str());
  }
}

}  // namespace
