// The company host's phases as the launcher shows them; the host process itself is a
// ManagedHostChild.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/host/child.hpp"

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
