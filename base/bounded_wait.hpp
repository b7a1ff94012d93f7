// Waits for another thread's event that give up.
//
// A wait whose event may never come (a test's wait for the code under test, the manual clock's
// wait for a sleeper) ends after a bound of real time by throwing WaitExpired, which says what it
// waited for and what it saw instead. So a missed wake-up fails at once with its reason rather
// than hanging its program until an outside limit kills it without a word.
//
// Usage:
//   std::unique_lock lock(mutex);
//   qz_base::wait_bounded(cv, lock, "2 datagrams sent", [&] { return sent.size() >= 2; },
//                         [&] { return fmt::format("{} sent", sent.size()); });
//   auto value = qz_base::get_bounded(future, "the reader's result");
//   auto frame = rt.block_on(qz_base::bounded(read_frame(stream), "the host's answer"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "base/wait_expired.hpp"

namespace qz_base {

// Waits on `cv` (with `lock` held) until `ready()` holds; after `bound` throws WaitExpired naming
// `what` and the text `seen()` gives of the state at that moment (called with the lock held).
template <class Ready, class Seen>
void wait_bounded(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::string_view what, Ready ready,
                  Seen seen, std::chrono::seconds bound = kWaitBound) {
  if (cv.wait_for(lock, bound, std::move(ready))) return;
  throw WaitExpired(what, seen(), bound);
}

// The same for a state no condition variable announces: `ready()` is looked at again and again,
// the thread yielding between looks. `ready()` may also move the state on (a test that moves its
// manual clock while it waits).
template <class Ready, class Seen>
void poll_bounded(std::string_view what, Ready ready, Seen seen, std::chrono::seconds bound = kWaitBound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) throw WaitExpired(what, seen(), bound);
    std::this_thread::yield();
  }
}

// The result of `future` (its failure rethrown), waiting at most `bound` for it.
template <class T>
T get_bounded(std::future<T>& future, std::string_view what, std::chrono::seconds bound = kWaitBound) {
  if (future.wait_for(bound) != std::future_status::ready) throw WaitExpired(what, "no result", bound);
  return future.get();
}

// `op` under the bound of one wait in real time, for a test's read or step that might never end:
// WaitExpired naming `what` when it has not ended by then (it is cancelled first).
template <class T>
boost::asio::awaitable<T> bounded(boost::asio::awaitable<T> op, std::string what, std::chrono::seconds bound = kWaitBound) {
  try {
    co_return co_await timeout(default_clock(), bound, std::move(op));
  } catch (const TimedOut&) {
    throw WaitExpired(what, "it unfinished", bound);
  }
}

// Moves `clock` on by `step` whenever something sleeps on it, until `done()` holds: for a test
// that runs a schedule of waits to its end in a moment of real time. WaitExpired naming `what`
// past the bound.
template <class Done>
void advance_until(ManualClock& clock, Duration step, std::string_view what, Done done,
                   std::chrono::seconds bound = kWaitBound) {
  poll_bounded(
      what,
      [&] {
        if (done()) return true;
        if (clock.sleepers() > 0) clock.advance(step);
        return false;
      },
      [&] { return fmt::format("{} sleepers at {} ns", clock.sleepers(), clock.now().time_since_epoch().count()); },
      bound);
}

// For a step of a test that is long by design (a stream of hundreds of frames, a flood that waits
// out the host's admission limits): the calling thread's blocking waits (see
// set_blocking_wait_bound) are bounded at `bound` while this lives, in place of the test
// program's bound for one step.
class LongStep {
 public:
  explicit LongStep(std::chrono::seconds bound) : before_(blocking_wait_bound()) { set_blocking_wait_bound(bound); }
  ~LongStep() { set_blocking_wait_bound(before_); }
  LongStep(const LongStep&) = delete;
  LongStep& operator=(const LongStep&) = delete;

 private:
  std::optional<std::chrono::seconds> before_;
};

// Runs `wait` (a bounded wait above) where an expired wait cannot be thrown past: the thread it
// waited for would then be joined on the way out (a std::async future, a joining thread of the
// waiter's own), which would hang anew. Past its bound the program says why and ends at once.
template <class Wait>
decltype(auto) or_end_program(Wait wait) {
  try {
    return wait();
  } catch (const WaitExpired&) {
    std::fprintf(stderr, "ending the program: the wait above cannot be left\n");
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace qz_base
