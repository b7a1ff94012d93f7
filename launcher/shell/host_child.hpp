// A host process that the launcher started and supervises, and the company host's phases.
//
// The launcher keeps its host processes as children so that it can tell when one exits; a
// child it lets go of is stopped and reaped on a thread of its own, so the window thread never
// waits for a host to wind down and no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qz_stream::team_host {

class ManagedHostChild {
 public:
  // Takes over `pid`, a child of this process that nobody else waits for.
  explicit ManagedHostChild(pid_t pid) : pid_(pid) {}
  ManagedHostChild(ManagedHostChild&& other) noexcept;
  ManagedHostChild& operator=(ManagedHostChild&& other) noexcept;
  ManagedHostChild(const ManagedHostChild&) = delete;
  ManagedHostChild& operator=(const ManagedHostChild&) = delete;
  // A child still running gets SIGTERM and is reaped on the thread "qz-host-reap".
  ~ManagedHostChild();

  std::uint32_t id() const { return std::uint32_t(pid_); }
  // Never blocks: none while it runs, its wait status once it has exited (it is then reaped).
  // A status that cannot be read throws qz_base::IoError with the system's reason.
  std::optional<int> try_wait();

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Whether a wait status is a normal exit with status 0.
bool exit_success(int wait_status);

}  // namespace qz_stream::team_host

namespace qz_launcher::host_effects {

// The company host as the launcher sees it.
struct ManagedHostState {
  enum Phase : std::uint32_t { Idle = 0, Starting = 1, Running = 2, OtherHost = 3, SystemService = 4, Stopping = 5 };
  std::optional<std::string> message;
  std::uint32_t phase = Idle;
  std::uint32_t process_id = 0;  // meaningful while Running or OtherHost
  std::uint64_t attempt = 0;

  // A new start from Idle: the next attempt, Starting, no message. Returns the attempt (0: not
  // idle, nothing started).
  std::uint64_t begin_start();
  // A start of `attempt` failed: back to Idle with the reason (only for the current attempt
  // while Starting). Answers whether it applied.
  bool start_failed(std::uint64_t attempt, bool other_failure);
  // The system session service hosts for `attempt` (only the current one while Starting).
  bool service_owned(std::uint64_t attempt);
  // The company host child exited.
  void exited(bool success);
};

inline constexpr const char* kAlreadyRunning =
    "Host already running. Started by another Quenzel window or outside Quenzel.";
inline constexpr const char* kServiceHosts =
    "The Linux system service manages hosting. Online availability has not been confirmed.";

}  // namespace qz_launcher::host_effects
