#include "stream/managed/capture_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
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

TEST(CaptureLock, OwnerIsTheNamedLiveProcess) {
  qz_test::TempFolder tmp("qz-caplock");
  const fs::path lock = tmp.path / "capture.lock";
  EXPECT_EQ(th::capture_owner_at(lock), std::nullopt);
  write(lock, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(th::capture_owner_at(lock), ::getpid());
  write(lock, "1");  // init: alive, and not ours to signal
  EXPECT_EQ(th::capture_owner_at(lock), 1);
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
