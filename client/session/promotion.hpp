// A session started on the relay keeps trying the host's direct path: one candidate race two
// seconds after the start, then every five seconds after a failed one, until a race wins. The
// winning connection goes to the session once; a session that stopped listening gets it closed
// with "promotion cancelled". Race failures are neither printed nor passed on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "client/connect/reach.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_client::linux::promotion {

using Found = std::pair<std::string, qz_net::quic::Connection>;
// One race over the direct candidates: the winner's text and connection, or an error.
using Race = std::function<boost::asio::awaitable<Found>()>;

boost::asio::awaitable<void> run(Race race, qz_base::UnboundedSender<Found> result, qz_base::Clock& clock);

// The task as the session starts it: races of 5 s over `candidates` from `endpoints`, accepting
// only the host with `fingerprint`. The races leave out the relayed addresses the session is on
// (`relayed`): the endpoints remember the relay as a path that won, and it would answer first.
boost::asio::awaitable<void> promote(std::vector<std::string> candidates, std::vector<qz_net::reach::Endpoint> relayed,
                                     std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                     qz_net::Fingerprint fingerprint, qz_base::UnboundedSender<Found> result);

}  // namespace qz_client::linux::promotion
