// A host process that the launcher started as company host or Personal Host, and its reaping.
//
// The launcher keeps its host processes as children so that it can tell when one exits; a
// child it lets go of is stopped and reaped on a thread of its own, so the window thread never
// waits for a host to wind down and no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qz_stream::team_host {

// A child of this process without blocking: its wait status once it has exited (it is then
// reaped), none while it runs. A failed wait is thrown as the system's error.
std::optional<int> poll_child(pid_t pid);
// Kills the child (SIGKILL) and waits for it: its wait status, none when the wait failed.
std::optional<int> kill_and_reap(pid_t pid) noexcept;

class ManagedHostChild {
 public:
  // Takes over `pid`, a child of this process that nobody else waits for.
  explicit ManagedHostChild(pid_t pid) : pid_(pid) {}
  ManagedHostChild(ManagedHostChild&& other) noexcept;
  ManagedHostChild& operator=(ManagedHostChild&& other) noexcept;
  ManagedHostChild(const ManagedHostChild&) = delete;
  ManagedHostChild& operator=(const ManagedHostChild&) = delete;
  // A child still running gets SIGTERM and is reaped on the thread "managed-host-reaper".
  ~ManagedHostChild();

  std::uint32_t id() const { return std::uint32_t(pid_); }
  // Never blocks: none while it runs, its wait status once it has exited (it is then reaped).
  // A status that cannot be read throws qz_base::IoError with the system's reason.
  std::optional<int> try_wait();
  // Asks the host to stop (SIGTERM) and waits up to `timeout` for it: its wait status, or none
  // when it still runs then (nothing stronger is sent; the handle stays the owner). An error
  // of the wait or of the signal (other than the process being gone) is thrown.
  std::optional<int> stop_owned(std::chrono::milliseconds timeout);

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Whether a wait status is a normal exit with status 0.
bool exit_success(int wait_status);

}  // namespace qz_stream::team_host
