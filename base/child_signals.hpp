// What a child process of ours starts with, however it is made: the signals that end a process
// on request (and SIGPIPE, which ends one that writes where nobody reads) as this process itself
// was started with them (at their default action, or ignored
// where its parent left them ignored, as nohup does SIGHUP), and the blocked mask it was started
// with, whatever this process's own handlers and masks mean for it, so that a child can always
// be ended as its parent meant and ends on nothing its parent had it ignore.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace qz_base {

// SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGPIPE.
sigset_t ending_signals();

// From now on every child forked by this process (by our code or a library's, from any thread)
// gets the ending signals back as this process was started with them (see above) at once, so
// that one that never reaches exec still ends on SIGTERM. Once per process (run_main calls it);
// later calls do nothing. What the process was started with is read as it loads.
void default_ending_signals_in_forked_children();

// posix_spawn attributes that start the child so (posix_spawn runs no fork handlers, and a
// blocked mask survives exec). An ending signal this process was started with ignored and
// catches itself meanwhile comes to the child at its default action: posix_spawn can set a
// signal to its default only.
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
