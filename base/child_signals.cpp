#include "base/child_signals.hpp"

#include <pthread.h>

#include <mutex>

namespace qz_base {

namespace {

// SIGPIPE is among them: a program of ours that ignores it (the host, so that a write to an X
// server or a pipe whose other end has gone fails as an error) must not pass that on.
constexpr int kEnding[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE};

// What this process was started with, before it set any handler or mask of its own: which
// ending signals its parent left ignored (nohup ignores SIGHUP, a shell's background job SIGINT)
// and its blocked mask. A child gets exactly that back, so that only what this process changed
// is undone.
struct Inherited {
  sigset_t ignored;
  sigset_t blocked;
};

Inherited read_inherited() {
  Inherited out{};
  sigemptyset(&out.ignored);
  for (int s : kEnding) {
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) {
      sigaddset(&out.ignored, s);
    }
  }
  sigemptyset(&out.blocked);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &out.blocked);
  return out;
}

const Inherited& inherited() {
  static const Inherited at_start = read_inherited();
  return at_start;
}

// Read while the program loads, before main sets anything.
[[maybe_unused]] const bool g_read_at_load = (inherited(), true);

// Runs in the child right after fork, before anything else there: only async-signal-safe calls.
void inherited_ending_signals_now() {
  const Inherited& at_start = inherited();
  for (int s : kEnding) {
    struct sigaction back {};
    back.sa_handler = sigismember(&at_start.ignored, s) ? SIG_IGN : SIG_DFL;
    sigemptyset(&back.sa_mask);
    ::sigaction(s, &back, nullptr);
  }
  sigset_t unblock;
  sigset_t block;
  sigemptyset(&unblock);
  sigemptyset(&block);
  for (int s : kEnding) sigaddset(sigismember(&at_start.blocked, s) ? &block : &unblock, s);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
}

}  // namespace

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEnding) sigaddset(&set, s);
  return set;
}

void default_ending_signals_in_forked_children() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)inherited();
    ::pthread_atfork(nullptr, nullptr, inherited_ending_signals_now);
  });
}

SpawnSignals::SpawnSignals() {
  ::posix_spawnattr_init(&attr_);
  const Inherited& at_start = inherited();
  // Ignored ones stay ignored across exec by themselves; a handler of ours becomes the default.
  sigset_t to_default = ending_signals();
  for (int s : kEnding) {
    if (sigismember(&at_start.ignored, s)) sigdelset(&to_default, s);
  }
  ::posix_spawnattr_setsigdefault(&attr_, &to_default);
  ::posix_spawnattr_setsigmask(&attr_, &at_start.blocked);
  ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnSignals::~SpawnSignals() { ::posix_spawnattr_destroy(&attr_); }

}  // namespace qz_base
