#include "stream/hostlock.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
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

#include "stream/managed/capture_lock.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace cd = qz_stream::configdir;
namespace hl = qz_stream::hostlock;
namespace th = qz_stream::team_host;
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
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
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
  return qz_test::reap_bounded(pid, "the locking child to end");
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

// Takes CAP_SYS_PTRACE out of this thread's effective set while it lives, so that this thread
// (root in CI) reads /proc/<pid>/exe as an ordinary reader would: not for a process that is not
// dumpable. (Root's own capability would let it read any program; this is how the rows hold as
// root too.)
class WithoutPtraceCapability {
 public:
  WithoutPtraceCapability() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutPtraceCapability() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// In a forked child: gives up CAP_SYS_PTRACE for good (also across exec), so that a reader
// without it is denied this process's program only when it is not dumpable, not for the
// capabilities root's processes hold beyond the reader's.
void give_up_ptrace_capability() {
  (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const std::uint32_t bit = 1u << (CAP_SYS_PTRACE % 32);
  data[CAP_SYS_PTRACE / 32].effective &= ~bit;
  data[CAP_SYS_PTRACE / 32].permitted &= ~bit;
  data[CAP_SYS_PTRACE / 32].inheritable &= ~bit;
  (void)::syscall(SYS_capset, &header, data);
}

// A capture lock and a session file name a live host while their number is a qz-host of this
// user, or a process of this user whose program cannot be read (not dumpable, or started under
// a wrapper): that may be the host, and its files stay. A number that a readable other program
// or another user's process took since (the host was killed outright, its files stayed) names
// nobody, and the files go, as they do once the process is gone. The launcher's view of the
// capture's owner agrees.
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
    path program;               // empty: no program run; the forked child makes itself not dumpable
    std::optional<uid_t> user;  // none: this test's own
    bool gone;                  // ended before the files are read
    bool live;
  };
  const Row rows[] = {
      {"a qz-host of this user", fake_host, std::nullopt, false, true},
      {"its number taken by another program", "/bin/sleep", std::nullopt, false, false},
      {"its number taken by another user's host", fake_host, uid_t{65534}, false, false},
      {"a process that has exited", fake_host, std::nullopt, true, false},
      {"a process of this user whose program cannot be read", {}, std::nullopt, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.user && ::geteuid() != 0) {
      std::cerr << "skipped without root: " << r.what << "\n";
      continue;
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      give_up_ptrace_capability();
      if (r.program.empty()) {
        ::prctl(PR_SET_DUMPABLE, 0);
        const char done = 1;
        (void)::write(ready[1], &done, 1);
        for (;;) ::pause();
      }
      if (r.user && (::setgid(*r.user) != 0 || ::setuid(*r.user) != 0)) ::_exit(126);
      const char* argv[] = {r.program.c_str(), "600", nullptr};
      ::execv(r.program.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (r.program.empty()) {
      char done = 0;
      EXPECT_EQ(::read(ready[0], &done, 1), 1) << "the child never made itself not dumpable";
    } else {
      wait_for_exec(pid, r.program);
    }
    ::close(ready[0]);
    if (r.gone) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
    write(lock, " " + std::to_string(pid) + "\n");
    write(session, fmt::format("{{\n  \"port\": 7000,\n  \"pid\": {}\n}}\n", pid));
    {
      const WithoutPtraceCapability as_a_reader;
      // Only the program of the process that is not dumpable is hidden from this reader.
      if (!r.gone && !r.user) {
        std::error_code ec;
        (void)std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
        EXPECT_EQ(static_cast<bool>(ec), r.program.empty()) << ec.message();
      }
      // The launcher's view first: it only reads.
      EXPECT_EQ(th::capture_owner_at(lock), r.live ? std::optional<pid_t>(pid) : std::nullopt);
      EXPECT_TRUE(std::filesystem::exists(lock));
      EXPECT_EQ(hl::live_pid_at(lock), r.live ? std::optional<std::int32_t>(pid) : std::nullopt);
      EXPECT_EQ(std::filesystem::exists(lock), r.live);
      const auto sessions = hl::live_session_files(tmp.path());
      EXPECT_EQ(sessions.size(), r.live ? 1u : 0u);
      if (!sessions.empty()) {
        EXPECT_EQ(sessions[0].pid, pid);
      }
      EXPECT_EQ(std::filesystem::exists(session), r.live);
      if (r.program.empty()) {
        // Only a host proved by its program is ever asked to stop: nothing is sent to one that
        // cannot be told from a host, and it keeps the lock.
        EXPECT_FALSE(hl::stop_expected_pid_at(lock, pid, 10ms));
        EXPECT_EQ(::kill(pid, 0), 0);
        EXPECT_TRUE(std::filesystem::exists(lock));
      }
    }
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
