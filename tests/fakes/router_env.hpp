// Routes and time for the port-mapping code when it talks to the fake router on loopback: the
// "default router" is 127.0.0.1, PCP and NAT-PMP go to the fake's port-control socket, SSDP goes
// to the fake's SSDP socket only (never to the multicast group), and time is a manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/portmap_route.hpp"
#include "net/stunsock.hpp"

namespace qz_test::router {

class FakeEnvironment : public qz_net::portmap::Environment {
 public:
  using Endpoint = qz_net::portmap::Endpoint;
  explicit FakeEnvironment(qz_base::ManualClock& clock) : clock_(clock) {}

  qz_base::Clock& clock() override { return clock_; }

  boost::asio::awaitable<qz_net::portmap::MediaRoute> route(Endpoint media) override {
    auto [local, error] = state(media);
    if (!error.empty()) throw qz_base::Error(error);
    co_return qz_net::portmap::MediaRoute{boost::asio::ip::make_address_v4("127.0.0.1"), local};
  }
  boost::asio::awaitable<qz_net::portmap::PreparedRoute> prepare(Endpoint media) override {
    auto [local, error] = state(media);
    if (!error.empty()) throw qz_base::Error(error);
    std::lock_guard lock(mutex_);
    co_return qz_net::portmap::PreparedRoute{port_control_, local};
  }
  std::vector<Endpoint> ssdp_targets(const qz_net::portmap::AddressV4&) override {
    std::lock_guard lock(mutex_);
    return ssdp_ ? std::vector<Endpoint>{*ssdp_} : std::vector<Endpoint>{};
  }

  void set_port_control(Endpoint e) {
    std::lock_guard lock(mutex_);
    port_control_ = e;
  }
  void set_ssdp(std::optional<Endpoint> e) {
    std::lock_guard lock(mutex_);
    ssdp_ = e;
  }
  // The host's address on the default-route interface (a new DHCP lease changes it).
  void set_local_ip(const std::string& ip) {
    std::lock_guard lock(mutex_);
    local_ip_ = ip;
  }
  // Every route check fails with this text (empty: succeeds).
  void set_route_error(std::string error) {
    std::lock_guard lock(mutex_);
    route_error_ = std::move(error);
  }

 private:
  std::pair<Endpoint, std::string> state(const Endpoint& media) {
    std::lock_guard lock(mutex_);
    return {Endpoint(boost::asio::ip::make_address(local_ip_), media.port()), route_error_};
  }

  qz_base::ManualClock& clock_;
  std::mutex mutex_;
  Endpoint port_control_;
  std::optional<Endpoint> ssdp_;
  std::string local_ip_ = "127.0.0.1";
  std::string route_error_;
};

// How long a test waits for a line or a parked sleeper before it fails, saying what it waited
// for: the work between two of them takes milliseconds on the manual clock, and the namespace
// script bounds each of its runs at a minute, after which nothing the test says is seen.
inline constexpr std::chrono::seconds kScheduleWait{45};

// Collects the toolkit's console lines ("O " standard output, "E " standard error).
class Lines {
 public:
  Lines() {
    qz_base::log::set_sink([this](bool error, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back((error ? "E " : "O ") + line);
      cv_.notify_all();
    });
  }
  ~Lines() { qz_base::log::set_sink(nullptr); }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Blocks until a line equal to `line` has been printed (at least `times` times). A line that
  // has not come within kScheduleWait never will (the schedule went another way): the test fails
  // with what was printed instead of hanging until the suite's time-out.
  void wait_for(const std::string& line, std::size_t times = 1) const {
    std::unique_lock lock(mutex_);
    const bool seen = cv_.wait_for(lock, kScheduleWait, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
    if (!seen) fail("line not printed " + std::to_string(times) + " time(s): " + line);
  }
  // Blocks until the `nth` (from 0) line starting with `prefix` has been printed; returns it.
  // Bounded as wait_for is.
  std::string wait_for_prefix(const std::string& prefix, std::size_t nth = 0) const {
    std::unique_lock lock(mutex_);
    std::string found;
    const bool seen = cv_.wait_for(lock, kScheduleWait, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0 && seen++ == nth) {
          found = l;
          return true;
        }
      }
      return false;
    });
    if (!seen) fail("no line " + std::to_string(nth + 1) + " starting with: " + prefix);
    return found;
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  // Called with the lock held.
  [[noreturn]] void fail(const std::string& what) const {
    std::string printed;
    for (const auto& l : lines_) printed += "\n  " + l;
    throw std::runtime_error(what + "; printed:" + printed);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits until the code under test is parked on a deadline at least `at_least` ahead and returns
// how far ahead. Deadlines of exchanges in flight (a route check's limit while the check itself is
// ending) are short-lived: a deadline counts only once it has stayed the earliest for a while of
// yielding, so the test does not move time under an operation that is about to finish. That
// while is 2000 yields or, once 200 of them have passed, 200 ms: beside busy processes a yield
// gives up a whole time slice (0.6 ms against 6 us on an idle machine), and 2000 of them for
// every pause ran the namespace script's router runs past their bound.
inline qz_base::Duration wait_for_pause(qz_base::ManualClock& clock, qz_base::Duration at_least) {
  qz_base::Instant candidate{};
  int steady = -1;  // -1: no candidate
  std::chrono::steady_clock::time_point candidate_since;
  const auto until = std::chrono::steady_clock::now() + kScheduleWait;
  for (;;) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("nothing parked on a deadline " +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at_least).count()) +
                               " ms or more ahead");
    }
    if (clock.sleepers() == 0) {
      std::this_thread::yield();
      continue;
    }
    const auto next = clock.next_deadline();
    if (next && *next - clock.now() >= at_least) {
      if (steady >= 0 && candidate == *next) {
        ++steady;
        if (steady >= 2000 ||
            (steady >= 200 && std::chrono::steady_clock::now() - candidate_since >= std::chrono::milliseconds(200))) {
          return *next - clock.now();
        }
      } else {
        candidate = *next;
        candidate_since = std::chrono::steady_clock::now();
        steady = 0;
      }
    } else {
      steady = -1;
    }
    std::this_thread::yield();
  }
}

// For a wait told apart by its length and by how many sleepers are parked with it: waits until at
// least `sleepers` are parked and the earliest deadline is exactly `step` ahead, then moves the
// clock by `step`. Unlike advance_to_pause it never moves time under a shorter-lived limit of
// another length, however slow the machine is.
inline void advance_exact(qz_base::ManualClock& clock, qz_base::Duration step, std::size_t sleepers = 1) {
  const auto until = std::chrono::steady_clock::now() + kScheduleWait;
  for (;;) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error(
          "no " + std::to_string(sleepers) + " sleeper(s) parked with the earliest deadline exactly " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step).count()) + " ms ahead");
    }
    if (clock.sleepers() < sleepers) {
      std::this_thread::yield();
      continue;
    }
    const auto next = clock.next_deadline();
    if (next && *next - clock.now() == step && clock.sleepers() >= sleepers) {
      clock.advance(step);
      return;
    }
    std::this_thread::yield();
  }
}

// wait_for_pause, then moves the clock to that deadline. Returns the step.
inline qz_base::Duration advance_to_pause(qz_base::ManualClock& clock, qz_base::Duration at_least) {
  const auto step = wait_for_pause(clock, at_least);
  clock.advance(step);
  return step;
}

}  // namespace qz_test::router
