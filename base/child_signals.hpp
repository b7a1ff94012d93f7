// What a child process of ours starts with, however it is made: the signals that end a process
// on request at their default action and unblocked, whatever this process's handlers and blocked
// masks mean for it, so that a child can always be ended.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace qz_base {

// SIGTERM, SIGINT, SIGHUP and SIGUSR1.
sigset_t ending_signals();

// From now on every child forked by this process (by our code or a library's, from any thread)
// gets the ending signals back at their default action and unblocked at once, so that one that
// never reaches exec still ends on SIGTERM. Once per process (run_main calls it); later calls do
// nothing.
void default_ending_signals_in_forked_children();

// posix_spawn attributes that start the child so (posix_spawn runs no fork handlers, and a
// blocked mask survives exec).
class SpawnSignals {
 public:
  SpawnSignals();
  ~SpawnSignals();
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace qz_base
