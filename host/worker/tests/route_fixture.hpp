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
  group::Routes routes{std::make_shared<std::mutex>(), std::make_shared<RouteState>()};

  void lease_route(std::uint64_t route, std::uint32_t pid = 40) {
    const std::uint64_t now = boot_ms();
    RouteState& s = *routes.state;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) qz_base::fail("socketpair failed");
    std::vector<OwnedFd> streams;
    streams.emplace_back(fds[0]);
    streams.emplace_back(fds[1]);
    s.apply({1, "pending", route, now, now + 1000, 0, kUid, "user"}, {}, now, kUid);
    s.apply({1, "worker", route, now, now + 1000, pid, kUid, "user"}, std::move(streams), now, kUid);
    s.apply({1, "lease", route, now, now + 1000, pid, kUid, "user"}, {}, now, kUid);
  }
};

}  // namespace qz_test::routes
