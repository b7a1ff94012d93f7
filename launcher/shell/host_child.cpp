#include "launcher/shell/host_child.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "base/error.hpp"
#include "base/thread.hpp"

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
