// A thread a test starts itself, whose waits give up.
//
// The test programs bound their main thread's blocking waits (block_on, a channel's *_blocking,
// the manual clock's block_until); a thread the test starts has no such bound unless it sets one,
// and a join of a thread that never ends hangs the program until the test runner kills it without
// a word. A TestThread bounds both: its body's blocking waits as the main thread's are, and its
// join, which past the bound says what it waited for and ends the program (the thread cannot be
// left running behind the objects it uses).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/thread.hpp"
#include "base/wait_expired.hpp"

namespace qz_test {

// The bound of a test thread's blocking waits, as the test programs' main thread has it.
inline constexpr std::chrono::seconds kThreadWaitBound = 2 * qz_base::kWaitBound;

class TestThread {
 public:
  enum class Waits {
    Bounded,  // the body is the test's own code: its blocking waits give up as the main thread's
    AsInProgram,  // the body runs the code under test, whose waits are as long as in the programs
  };

  TestThread() = default;
  // `what` names the thread's work for the message of a join that does not end.
  template <class F>
  TestThread(std::string what, F body, Waits waits = Waits::Bounded)
      : what_(std::move(what)), ended_(std::make_shared<Ended>()) {
    thread_ = std::thread([ended = ended_, waits, body = std::move(body)]() mutable {
      if (waits == Waits::Bounded) qz_base::set_blocking_wait_bound(kThreadWaitBound);
      struct Announce {
        Ended& e;
        ~Announce() {
          std::lock_guard lock(e.mutex);
          e.done = true;
          e.cv.notify_all();
        }
      } announce{*ended};
      body();
    });
  }
  TestThread(TestThread&&) noexcept = default;
  TestThread& operator=(TestThread&& other) noexcept {
    if (this != &other) {
      join();
      what_ = std::move(other.what_);
      ended_ = std::move(other.ended_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() { join(); }

  bool joinable() const noexcept { return thread_.joinable(); }

  // Joins the thread once its body has ended, waiting at most `bound` for that; past it the
  // program says what it waited for and ends.
  void join(std::chrono::seconds bound = kThreadWaitBound) noexcept {
    if (!thread_.joinable()) return;
    {
      std::unique_lock lock(ended_->mutex);
      if (!ended_->cv.wait_for(lock, bound, [&] { return ended_->done; })) {
        std::fprintf(stderr, "waited %lld s for %s to end; saw it still running: ending the program\n",
                     static_cast<long long>(bound.count()), what_.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
    thread_.join();
  }

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::string what_;
  std::shared_ptr<Ended> ended_;
  std::thread thread_;
};

}  // namespace qz_test
