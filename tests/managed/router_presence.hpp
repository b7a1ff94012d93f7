// What a Team host behind the home router of tests/netns/router.sh tells its controller: the
// address lists it publishes until one holds the router's public side (100.128.57.1).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "host/managed/presence.hpp"
#include "tests/fakes/team_controller.hpp"

namespace qz_test::router {

inline bool is_routers_public_side(const std::string& address) { return address.starts_with("100.128.57.1:"); }

// The address lists published after the first `earlier` publications, up to and including the
// first that holds an address of the router's public side; all of them when none does within
// `limit`.
inline std::vector<std::vector<std::string>> published_until_mapped(const qz_test::FakeTeamController& fake,
                                                                    std::size_t earlier, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::vector<std::vector<std::string>> out;
  for (std::size_t n = earlier + 1; std::chrono::steady_clock::now() < give_up; ++n) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - std::chrono::steady_clock::now());
    if (!fake.wait_requests("/v2/host/presence", n, std::max(left, std::chrono::seconds(1)))) break;
    const auto requests = fake.requests("/v2/host/presence");
    out.push_back(qz_base::json::decode<qz_stream::managed_session::PresenceRequest>(requests.at(n - 1).body).addresses);
    const auto& a = out.back();
    if (std::any_of(a.begin(), a.end(), is_routers_public_side)) break;
  }
  return out;
}

}  // namespace qz_test::router
