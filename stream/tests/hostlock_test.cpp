#include "stream/hostlock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/harness/process.hpp"

namespace {

namespace cd = qz_stream::configdir;
namespace hl = qz_stream::hostlock;
using std::filesystem::path;
using namespace std::chrono_literals;

TEST(HostSessionDir, FollowsTheProfileAndTheDataHome) {
  struct Case {
    const char* name;
    cd::ProfileRoot root;
    std::optional<path> xdg, home;
    std::optional<path> expected;
  };
  const Case cases[] = {
      {"profile override", cd::ProfileRoot(path("/p")), path("/x"), path("/h"), path("/p/runtime")},
      {"data home", cd::ProfileRoot(), path("/x"), path("/h"), path("/x/quenzel")},
      {"home", cd::ProfileRoot(), std::nullopt, path("/h"), path("/h/.local/share/quenzel")},
      {"neither", cd::ProfileRoot(), std::nullopt, std::nullopt, std::nullopt},
      {"unusable profile", cd::ProfileRoot(cd::ProfileDirError::empty()), path("/x"), path("/h"), std::nullopt},
      // A place relative to the working directory would give each working directory a lock.
      {"empty data home", cd::ProfileRoot(), path(""), path("/h"), path("/h/.local/share/quenzel")},
      {"relative data home", cd::ProfileRoot(), path("x"), path("/h"), path("/h/.local/share/quenzel")},
      {"relative home", cd::ProfileRoot(), std::nullopt, path("h"), std::nullopt},
      {"relative both", cd::ProfileRoot(), path("x"), path("h"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hl::session_dir_for(c.root, c.xdg, c.home), c.expected);
  }
  // The capture lock ignores the profile override: two profiles of one user share it.
  EXPECT_EQ(hl::ordinary_dir_for(path("/x"), path("/h")), path("/x/quenzel"));
}

TEST(HostLock, LockTextIsASigned32BitNumber) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},       {" \t4242 \n", 4242}, {"+42", 42},       {"-7", -7},          {"0", 0},
      {"+", std::nullopt},  {"-", std::nullopt},  {"", std::nullopt}, {"+-1", std::nullopt}, {"4a", std::nullopt},
      {"2147483648", std::nullopt}, {"1 2", std::nullopt}, {"\xff" "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hl::parse_lock_pid(c.text), c.pid) << c.text;
}

void write(const path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A child of this test that runs `program` with `args`, SIGTERM ignored when asked (the
// disposition survives exec).
pid_t start(const path& program, const std::vector<std::string>& args, bool ignore_term = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(HostLock, MalformedOrForeignLocksNameNoHostAndStay) {
  qz_test::TempDir tmp("qz-hostlock");
  const path lock = tmp.path() / "capture.lock";
  write(tmp.path() / "target", std::to_string(::getppid()));
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"letters", [&] { write(lock, "abc"); }},
      {"lone sign", [&] { write(lock, "+"); }},
      {"zero", [&] { write(lock, "0"); }},
      {"negative", [&] { write(lock, "-12"); }},
      {"own id", [&] { write(lock, std::to_string(::getpid())); }},
      {"33 bytes", [&] { write(lock, std::string(32, ' ') + "1"); }},
      {"not UTF-8", [&] { write(lock, "1\xff"); }},
      {"a link", [&] { std::filesystem::create_symlink(tmp.path() / "target", lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lock);
    c.plant();
    EXPECT_EQ(hl::live_pid_at(lock), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(lock)));
  }
  std::filesystem::remove(lock);
  EXPECT_EQ(hl::live_pid_at(lock), std::nullopt);
  if (::geteuid() == 0) {
    write(lock, std::to_string(::getppid()));
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    EXPECT_EQ(hl::live_pid_at(lock), std::nullopt) << "a lock of another user";
    EXPECT_TRUE(std::filesystem::exists(lock));
  }
}

// Waits (bounded) until `pid` runs `program`: /proc names the program only once exec happened.
void wait_for_exec(pid_t pid, const path& program) {
  const path expected_exe = std::filesystem::canonical(program);
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec && exe == expected_exe) return;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << pid << " never ran " << program;
}

// A capture lock and a session file name a live host only while their number is a qz-host of
// this user: a number that a process of another program or of another user took since (the
// host was killed outright, its files stayed) names nobody, and the file goes, as it does once
// the process is gone.
TEST(HostLock, LiveProcessIsFoundAndAStaleLockRemoved) {
  qz_test::TempDir tmp("qz-hostlock");
  ::chmod(tmp.path().c_str(), 0755);
  const path lock = tmp.path() / "capture.lock";
  const path session = tmp.path() / "session-7000.json";
  const path fake_host = tmp.path() / "qz-host";
  std::filesystem::copy_file("/bin/sleep", fake_host);
  ::chmod(fake_host.c_str(), 0755);
  struct Row {
    const char* what;
    path program;
    std::optional<uid_t> user;  // none: this test's own
    bool gone;                  // ended before the files are read
    bool live;
  };
  const Row rows[] = {
      {"a qz-host of this user", fake_host, std::nullopt, false, true},
      {"its number taken by another program", "/bin/sleep", std::nullopt, false, false},
      {"its number taken by another user's host", fake_host, uid_t{65534}, false, false},
      {"a process that has exited", fake_host, std::nullopt, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.user && ::geteuid() != 0) {
      std::cerr << "skipped without root: " << r.what << "\n";
      continue;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (r.user && (::setgid(*r.user) != 0 || ::setuid(*r.user) != 0)) ::_exit(126);
      const char* argv[] = {r.program.c_str(), "600", nullptr};
      ::execv(r.program.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    wait_for_exec(pid, r.program);
    if (r.gone) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
    write(lock, " " + std::to_string(pid) + "\n");
    write(session, fmt::format("{{\n  \"port\": 7000,\n  \"pid\": {}\n}}\n", pid));
    EXPECT_EQ(hl::live_pid_at(lock), r.live ? std::optional<std::int32_t>(pid) : std::nullopt);
    EXPECT_EQ(std::filesystem::exists(lock), r.live);
    const auto sessions = hl::live_session_files(tmp.path());
    EXPECT_EQ(sessions.size(), r.live ? 1u : 0u);
    if (!sessions.empty()) {
      EXPECT_EQ(sessions[0].pid, pid);
    }
    EXPECT_EQ(std::filesystem::exists(session), r.live);
    if (!r.gone) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
    std::filesystem::remove(lock);
    std::filesystem::remove(session);
  }
}

TEST(HostLock, HoldWritesTheIdAloneAndReleaseSparesAnotherHost) {
  qz_test::TempDir tmp("qz-hostlock");
  const path dir = tmp.path() / "a" / "quenzel";
  hl::hold_in(dir, 4242);
  std::ifstream in(dir / "capture.lock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "4242");
  EXPECT_FALSE(hl::release_in(dir, 4243));
  EXPECT_TRUE(std::filesystem::exists(dir / "capture.lock"));
  EXPECT_TRUE(hl::release_in(dir, 4242));
  EXPECT_FALSE(std::filesystem::exists(dir / "capture.lock"));
}

// The stop is sent only to a qz-host of this user that was running when the lock was written.
TEST(HostLock, StopSignalsOnlyTheHostThatWroteTheLock) {
  qz_test::TempDir tmp("qz-hostlock");
  const path lock = tmp.path() / "capture.lock";
  const path fake_host = tmp.path() / "qz-host";
  std::filesystem::copy_file("/bin/sleep", fake_host);

  struct Case {
    const char* name;
    path program;
    bool ignore_term;
    bool backdate_lock;
    bool expected;
    bool still_running;
  };
  const Case cases[] = {
      // No host holds such a lock: it is stale, and nothing is sent.
      {"a sleep named by the lock", "/bin/sleep", false, false, true, true},
      {"a host that stops", fake_host, false, false, true, false},
      {"a host that ignores the stop", fake_host, true, false, false, true},
      {"a host that started after the lock", fake_host, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start(c.program, {"600"}, c.ignore_term);
    // The exec must have happened before /proc names the program; wait for it.
    const path expected_exe = std::filesystem::canonical(c.program);
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
      if (!ec && exe == expected_exe) break;
      std::this_thread::sleep_for(1ms);
    }
    write(lock, std::to_string(pid));
    if (c.backdate_lock) {
      const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
    }
    // Reaps the host as soon as it ends, so that it stops being alive.
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      reap(pid);
      ended = true;
    });
    EXPECT_EQ(hl::stop_expected_pid_at(lock, pid, 300ms), c.expected);
    if (c.still_running) {
      EXPECT_TRUE(!ended.load() && ::kill(pid, 0) == 0);
    } else {
      // A host that is ending is no host even before its parent reaps it: it ends, and the
      // waiter reaps it.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!ended.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(ended.load()) << "the host did not end";
    }
    ::kill(pid, SIGKILL);
    waiter.join();
    std::filesystem::remove(lock);
  }
  // No host at all, or another one: nothing to stop.
  EXPECT_TRUE(hl::stop_expected_pid_at(lock, 4242, 10ms));
  EXPECT_FALSE(hl::stop_expected_pid_at(lock, 0, 10ms));
}

}  // namespace
