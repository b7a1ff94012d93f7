// Child processes that stand in for hosts and the setup program in the launcher's tests: a shell
// line that exits with a status, never exits, or kills itself by a signal.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

extern char** environ;

namespace qz_launcher_test {

inline pid_t spawn_sh(const char* script) {
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// Waits until the child has ended, leaving its status to be collected.
inline void wait_exited(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
}

// A child that has already ended; with `steal` its status was collected by someone else, so the
// launcher can no longer read it.
inline pid_t ended_child(const char* script, bool steal) {
  const pid_t pid = spawn_sh(script);
  EXPECT_GT(pid, 0);
  wait_exited(pid);
  if (steal) {
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  return pid;
}

}  // namespace qz_launcher_test
