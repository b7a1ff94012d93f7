#include "launcher/shell/host_child.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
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
    qz_base::Thread reaper("qz-host-reap", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper.detach();
  } catch (...) {
    // No thread: the kernel keeps the zombie until this process ends; the host is stopped.
  }
}

std::optional<int> ManagedHostChild::try_wait() {
  if (reaped_ || pid_ <= 0) throw qz_base::IoError(qz_base::IoKind::InvalidInput, "the host process was already waited for");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int error = errno;
    // No longer ours to wait for, so no longer ours to signal either: the number may already
    // name another process.
    pid_ = -1;
    throw qz_base::IoError::from_errno(error);
  }
  if (r == 0) return std::nullopt;
  reaped_ = true;
  return status;
}

bool exit_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace qz_stream::team_host

namespace qz_launcher::host_effects {

std::uint64_t ManagedHostState::begin_start() {
  if (phase != Idle) return 0;
  ++attempt;
  phase = Starting;
  message.reset();
  return attempt;
}

bool ManagedHostState::start_failed(std::uint64_t a, bool other_failure) {
  if (a != attempt || phase != Starting) return false;
  phase = Idle;
  message = other_failure ? "Could not start the company Host. Check the registration and Host settings, then try again."
                          : kAlreadyRunning;
  return true;
}

bool ManagedHostState::service_owned(std::uint64_t a) {
  if (a != attempt || phase != Starting) return false;
  phase = SystemService;
  message = kServiceHosts;
  return true;
}

void ManagedHostState::exited(bool success) {
  // A host asked to stop may end with any status: that was the request.
  const bool expected = success || phase == Stopping;
  phase = Idle;
  process_id = 0;
  message = expected ? "Company Host stopped."
                     : "The company Host process exited unexpectedly. Check Host settings before starting it again.";
}

}  // namespace qz_launcher::host_effects
