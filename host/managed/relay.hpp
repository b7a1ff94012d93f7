// Relay credentials of an enrolled host: short-lived relay settings issued by the Team controller
// for the host token. Without them the host runs on direct paths only ("continuing direct").
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "stream/managed/policy.hpp"
#include "net/turn.hpp"

namespace qz_stream::managed_session {

// The controller's relay settings, fetched once before the endpoints bind; none (with a line on
// standard error) when the controller gives none.
boost::asio::awaitable<std::optional<qz_net::turn::TurnConfig>> turn_config(PolicyRef policy);

// What the relay layer calls, on a blocking thread, when its allocation can no longer be
// refreshed: fresh settings or none. One line is printed for each run of failures.
using TurnRenewal = std::function<std::optional<qz_net::turn::TurnConfig>()>;
std::optional<TurnRenewal> turn_renewal(PolicyRef policy);

}  // namespace qz_stream::managed_session
