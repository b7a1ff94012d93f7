#include "base/child_signals.hpp"

#include <pthread.h>

#include <mutex>

namespace qz_base {

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  return set;
}

namespace {

// Runs in the child right after fork, before anything else there: only async-signal-safe calls.
void default_ending_signals_now() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(s, &dfl, nullptr);
  const sigset_t set = ending_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void default_ending_signals_in_forked_children() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, default_ending_signals_now); });
}

SpawnSignals::SpawnSignals() {
  ::posix_spawnattr_init(&attr_);
  const sigset_t ending = ending_signals();
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr_, &ending);
  ::posix_spawnattr_setsigmask(&attr_, &none);
  ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnSignals::~SpawnSignals() { ::posix_spawnattr_destroy(&attr_); }

}  // namespace qz_base
