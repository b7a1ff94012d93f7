#include "stream/managed/capture_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "tests/harness/stand_in_host.hpp"
#include "tests/support/temp_folder.hpp"

namespace th = qz_stream::team_host;
namespace fs = std::filesystem;

namespace {

// A process id that named a process a moment ago: the child has exited and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

// The lock at a path: what it names decides between passing, "already running" and a specific
// error; the lock itself is never changed by the check.
TEST(CaptureLock, WhatTheLockNames) {
  qz_test::TempFolder tmp("qz-caplock");
  const fs::path lock = tmp.path / "capture.lock";
  const std::string me = std::to_string(::getpid());
  const std::string running = fmt::format("host process {} is already running", me);
  const std::string invalid = "capture lock contains an invalid process id";
  struct Case {
    const char* what;
    std::function<void()> make;  // empty: no lock at all
    std::string error;           // empty: the check passes
  } cases[] = {
      {"no lock", {}, ""},
      {"a live process", [&] { write(lock, me); }, running},
      {"white space around it", [&] { write(lock, " \t" + me + "\n"); }, running},
      {"a process that is gone", [&] { write(lock, std::to_string(gone_pid()) + "\n"); }, ""},
      {"letters", [&] { write(lock, "12ab"); }, invalid},
      {"empty", [&] { write(lock, ""); }, invalid},
      {"zero", [&] { write(lock, "0"); }, invalid},
      {"negative", [&] { write(lock, "-7"); }, invalid},
      {"beyond 32 bits", [&] { write(lock, "4294967296"); }, invalid},
      {"not UTF-8", [&] { write(lock, me + "\xff"); }, invalid},
      {"over 32 bytes", [&] { write(lock, std::string(33, '1')); }, lock.string() + " is too large"},
      {"a directory", [&] { fs::create_directory(lock); }, lock.string() + " must be a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(lock);
    if (c.make) c.make();
    try {
      th::ensure_capture_lock_clear_at(lock);
      EXPECT_EQ(c.error, "") << c.what << ": passed";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.what;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(lock)), static_cast<bool>(c.make)) << c.what << ": the lock was touched";
  }
}

// The owner is this process or a live host of this user; a live process that is certainly no
// host (a readable other program, as the lock's other readers judge it) owns nothing.
TEST(CaptureLock, OwnerIsTheNamedLiveHost) {
  qz_test::TempFolder tmp("qz-caplock");
  const fs::path lock = tmp.path / "capture.lock";
  EXPECT_EQ(th::capture_owner_at(lock), std::nullopt);
  write(lock, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(th::capture_owner_at(lock), ::getpid());
  const qz_test::StandInHost host;
  write(lock, std::to_string(host.pid()));
  EXPECT_EQ(th::capture_owner_at(lock), host.pid());
  qz_test::Child sleeper = qz_test::Child::spawn({"/bin/sleep", "600"});
  // /proc names the program only once exec happened.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::error_code ec; fs::read_symlink(fmt::format("/proc/{}/exe", sleeper.pid()), ec) != fs::canonical("/bin/sleep");) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "sleep never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  write(lock, std::to_string(sleeper.pid()));
  EXPECT_EQ(th::capture_owner_at(lock), std::nullopt);
  EXPECT_TRUE(fs::exists(lock)) << "the lock is only read";
}

// A lock planted as a link is not followed, even when it points at a live process's lock.
TEST(CaptureLock, ALinkIsRefused) {
  qz_test::TempFolder tmp("qz-caplock");
  const fs::path real = tmp.path / "elsewhere";
  write(real, std::to_string(::getpid()));
  const fs::path lock = tmp.path / "capture.lock";
  fs::create_symlink(real, lock);
  try {
    th::ensure_capture_lock_clear_at(lock);
    ADD_FAILURE() << "a link was followed";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "open " + lock.string());
  }
}

// The registration's digest is of exactly the file's bytes, and only of a private file of this
// user within its bound.
TEST(RegistrationSnapshot, DigestsAPrivateBoundedFile) {
  qz_test::TempFolder tmp("qz-caplock");
  const fs::path file = tmp.path / "managed-host.json";
  write(file, "abc");
  ::chmod(file.c_str(), 0600);
  const std::array<std::uint8_t, 32> abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(th::registration_snapshot(file), abc);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"group-readable", [&] { ::chmod(file.c_str(), 0640); }, file.string() + " must be mode 0600 or stricter"},
      {"65,537 bytes", [&] { write(file, std::string(65537, 'x')); ::chmod(file.c_str(), 0600); },
       file.string() + " is too large"},
  };
  for (const auto& c : cases) {
    c.make();
    try {
      (void)th::registration_snapshot(file);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.what;
    }
  }
}
