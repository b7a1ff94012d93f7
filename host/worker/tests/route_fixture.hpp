// A route state fed the way the root reader feeds it: the supervisor names a route and its
// worker and leases it for the next second of the boot clock. Shared by tests and benches.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "host/worker/group.hpp"

namespace qz_test::routes {

using namespace qz_stream::linux_session_ipc;

inline constexpr std::uint32_t kUid = 1000;

struct RouteFixture {
  qz_stream::linux_session_ipc::group::Routes routes{std::make_shared<std::mutex>(), std::make_shared<RouteState>()};

  RouteFixture() = default;
  RouteFixture(const RouteFixture&) = delete;
  ~RouteFixture() { stop_leasing(); }

  // The supervisor's lease cadence, for a test that runs longer than one lease (as any may in a
  // sanitizer build under load): from now on a thread of its own leases the current route's
  // worker for the next second every 250 ms, while one is attached and its route not expired.
  // `changed` runs after each renewal, as the root reader publishes its serial.
  void keep_leased(std::function<void()> changed = {}) {
    stop_leasing();
    {
      std::lock_guard lock(renew_mutex_);
      stop_ = false;
    }
    renewer_ = qz_base::Thread("qz-test-lease", [this, changed = std::move(changed)] {
      std::unique_lock lock(renew_mutex_);
      while (!renew_changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop_; })) {
        if (renew_once() && changed) changed();
      }
    });
  }
  void stop_leasing() {
    {
      std::lock_guard lock(renew_mutex_);
      stop_ = true;
    }
    renew_changed_.notify_all();
    if (renewer_.joinable()) renewer_.join();
  }

  void lease_route(std::uint64_t route, std::uint32_t pid = 40) {
    pending(route);
    worker(route, pid);
  }
  // The supervisor moves to `route`; its worker is not there yet.
  void pending(std::uint64_t route) { apply("pending", route, 0); }
  // The route's worker with its two sockets, leased for the next second.
  void worker(std::uint64_t route, std::uint32_t pid) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) qz_base::fail("socketpair failed");
    std::vector<OwnedFd> streams;
    streams.emplace_back(fds[0]);
    streams.emplace_back(fds[1]);
    apply("worker", route, pid, std::move(streams));
    apply("lease", route, pid);
  }
  // The previous route's worker was reaped, reported on `route`.
  void reaped(std::uint64_t route, std::uint32_t pid) { apply("reaped", route, pid); }

  void apply(const char* op, std::uint64_t route, std::uint32_t pid, std::vector<OwnedFd> fds = {}) {
    const std::uint64_t now = boot_ms();
    std::lock_guard lock(*routes.mutex);
    routes.state->apply({1, op, route, now, now + 1000, pid, kUid, "user"}, std::move(fds), now, kUid);
  }

 private:
  // One renewal of the attached worker's lease; false when there was none to renew.
  bool renew_once() {
    std::lock_guard lock(*routes.mutex);
    RouteState& s = *routes.state;
    const std::uint64_t now = boot_ms();
    // A lease names a later issue time than the last one: none twice in one millisecond.
    if (s.closed || s.expired || !s.worker || now <= s.last_issued_ms) return false;
    s.apply({1, "lease", s.route, now, now + 1000, s.worker->pid, kUid, "user"}, {}, now, kUid);
    return true;
  }

  std::mutex renew_mutex_;
  std::condition_variable renew_changed_;
  bool stop_ = false;
  qz_base::Thread renewer_;
};

}  // namespace qz_test::routes
