// The host mode of the test supervisor: the root supervisor's part for a persistent host. It
// starts the host as the test user with no display, one desktop-session worker at a time on the
// desktop's display, and keeps the host's route state with the root messages in their order:
// "pending", "worker" with the worker's two sockets, a 1000 ms "lease" every 250 ms, and on a
// route change "pending" of the new route, "reaped" of the old worker and the new "worker".
// SIGTERM stops the host first, then the worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qz_test::host_mode {

struct Options {
  std::string program;       // the persistent host (qz-host)
  std::string worker;        // the worker program (qz-host)
  std::string display;       // the desktop's X display
  std::string home;          // the test user's home; a fresh one below a root-only folder when empty
  std::uint64_t route = 1;   // the first route
  std::optional<int> route_change_after;  // seconds
  std::string worker_log;    // the workers' standard error; the supervisor's when empty
  std::string profile;       // the host's QUENZEL_PROFILE_DIR; none when empty
  // Seconds after which the supervisor stops its worker and exits, leaving the host running
  // without its root supervisor (the host is then not tied to the supervisor's death).
  std::optional<int> leave_after;
};

// Runs until SIGTERM or the host's end; returns the host's exit status (1 when it was killed).
int run(const Options& options);

}  // namespace qz_test::host_mode
