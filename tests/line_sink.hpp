// Lines that code under test prints through a sink, waited for with a bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz_test {

class Lines {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // Until a line holds `part` `n` times.
  bool wait_for(const std::string& part, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(part) >= n; });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(const std::string& part) const {
    std::lock_guard lock(mu_);
    return count_locked(part);
  }

 private:
  std::size_t count_locked(const std::string& part) const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits (up to 20 s of real time) until `done()` holds, for state that other threads change
// without telling anyone.
template <class Done>
bool eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Moves a manual clock on by `step` whenever something sleeps on it, until `done()` holds (or a
// bound of rounds passes). For schedules run by several tasks that park at their own pace.
template <class Clock, class Done>
bool run_clock_until(Clock& clock, Done done, std::chrono::milliseconds step) {
  for (int i = 0; i < 1000000; ++i) {
    if (done()) return true;
    if (clock.sleepers() > 0) {
      clock.advance(step);
    } else {
      std::this_thread::yield();
    }
  }
  return done();
}

}  // namespace qz_test
