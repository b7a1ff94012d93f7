#include "launcher/host/child.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace qz_stream::team_host {

ManagedHostChild::ManagedHostChild(ManagedHostChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

ManagedHostChild& ManagedHostChild::operator=(ManagedHostChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

ManagedHostChild::~ManagedHostChild() { release(); }

void ManagedHostChild::release() noexcept {
  if (pid_ <= 0 || reaped_) return;
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  try {
    qz_base::Thread reaper("managed-host-reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper.detach();
  } catch (...) {
    // No thread: the kernel keeps the zombie until this process ends; the host is stopped.
  }
}

std::optional<int> poll_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw qz_base::IoError::last();
  if (r == 0) return std::nullopt;
  return status;
}

std::optional<int> kill_and_reap(pid_t pid) noexcept {
  ::kill(pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return status;
}

std::optional<int> ManagedHostChild::try_wait() {
  if (reaped_ || pid_ <= 0) throw qz_base::IoError(qz_base::IoKind::InvalidInput, "the host process was already waited for");
  std::optional<int> status;
  try {
    status = poll_child(pid_);
  } catch (const qz_base::IoError&) {
    // No longer ours to wait for, so no longer ours to signal either: the number may already
    // name another process.
    pid_ = -1;
    throw;
  }
  if (status) reaped_ = true;
  return status;
}

std::optional<int> ManagedHostChild::stop_owned(std::chrono::milliseconds timeout) {
  if (const auto status = try_wait()) return status;
  if (::kill(pid_, SIGTERM) != 0 && errno != ESRCH) throw qz_base::IoError::last();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto status = try_wait()) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
}

bool exit_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace qz_stream::team_host
