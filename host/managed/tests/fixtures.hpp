// What the managed-host tests share: the error text of a call, and a lease and a policy for
// host "host-1" of workspace "ws-1".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tests/harness/error_of.hpp"
#include "stream/managed/policy.hpp"
#include "stream/managed/records.hpp"

namespace qz_test::managed {

using qz_test::error_of;

// A lease that validate_lease accepts: issued at `server_time`, for `lifetime_ms`.
inline qz_stream::managed_session::ManagedLease lease(std::int64_t server_time, std::int64_t lifetime_ms = 30'000,
                                                      std::uint64_t renew_after_ms = 20'000) {
  qz_stream::managed_session::ManagedLease l;
  l.session_id = "s-1";
  l.workspace_id = "ws-1";
  l.host_id = "host-1";
  l.viewer_id = "v-1";
  l.user_id = "u-1";
  l.permission = "control";
  l.server_time = server_time;
  l.expires_at = server_time + lifetime_ms;
  l.renew_after_ms = renew_after_ms;
  return l;
}

// The policy of that host, talking to `authority` with a host token of 64 hex digits.
inline std::shared_ptr<qz_stream::managed_session::ManagedHostPolicy> policy(std::string authority,
                                                                             std::string token = std::string(64, 'a')) {
  auto p = std::make_shared<qz_stream::managed_session::ManagedHostPolicy>();
  p->authority = std::move(authority);
  p->workspace_id = "ws-1";
  p->host_id = "host-1";
  p->host_token = std::move(token);
  return p;
}

}  // namespace qz_test::managed
