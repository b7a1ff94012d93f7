// A route state fed the way the root reader feeds it: the supervisor names a route and its
// worker and leases it for the next second of the boot clock. Shared by tests and benches.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "host/worker/group.hpp"

namespace qz_test::routes {

using namespace qz_stream::linux_session_ipc;

inline constexpr std::uint32_t kUid = 1000;

struct RouteFixture {
  qz_stream::linux_session_ipc::group::Routes routes{std::make_shared<std::mutex>(), std::make_shared<RouteState>()};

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
};

}  // namespace qz_test::routes
