// The support viewer's two sets of media sockets (direct, and relay), what it tells the host of
// where it can be reached, which of the host's candidates it dials, and the dial route by route:
// direct first with 8 s, then the relay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "client/connect/reach.hpp"
#include "stream/support/exchange.hpp"
#include "stream/support/records.hpp"

namespace qz_stream::support_runtime {

enum class SupportRoute : std::uint8_t { direct = 0, relay = 1 };

inline constexpr std::size_t kMaxRoutingCandidates = 12;
inline constexpr qz_base::Duration kRouteBudget = std::chrono::seconds(8);

struct EndpointSets {
  std::shared_ptr<qz_net::reach::ViewerEndpoints> direct;
  std::shared_ptr<qz_net::reach::ViewerEndpoints> relay;
};

// Binds both sets on blocking threads at once ("direct_bind", "relay_bind" traces); a binding
// error fails it. `stun_server` none: no STUN question at all.
boost::asio::awaitable<EndpointSets> prepare_viewer_startup(std::optional<std::string> stun_server, bool trace,
                                                            qz_base::Clock& clock);

// The viewer's public addresses of both sets (sorted, each once), then the announced addresses
// that are support direct candidates (sorted by text, each once); at most 12 texts.
std::vector<std::string> viewer_routing_candidates(std::vector<qz_net::reach::Endpoint> direct_public,
                                                   std::vector<qz_net::reach::Endpoint> relay_public,
                                                   std::vector<std::string> announced);
// The same taken from the sets: each socket's announced addresses (direct set only) and its
// public address when it is a punchable support candidate.
std::vector<std::string> routing_candidates_of(const EndpointSets& sets);

// Validates the host's descriptor; relay only keeps the relay candidates ("support relay
// candidate unavailable" without any).
Descriptor select_dial_descriptor(Descriptor descriptor, bool relay_only);

struct RouteWin {
  std::string label;
  qz_net::quic::Connection connection;
  SupportRoute route = SupportRoute::direct;
};

// One dial of a route; the real one is ViewerEndpoints::connect with the pinned fingerprint.
using RouteDialer = std::function<boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>>(
    SupportRoute route, const std::vector<std::string>& candidates)>;

// Direct, then relay (a route without candidates is skipped), each under its trace and budget:
// the first connection wins. A rejected handshake, a changed identity or an unavailable desktop
// ends the dial at once; otherwise the last route's error ("support candidates unavailable" when
// nothing was dialed).
boost::asio::awaitable<RouteWin> connect_support_routes(const Descriptor& descriptor, bool trace,
                                                        const RouteDialer& dial);
// The dialer over both sets with the host's certificate fingerprint.
RouteDialer endpoint_dialer(EndpointSets sets, support_auth::Key32 fingerprint);

}  // namespace qz_stream::support_runtime
