// The viewer's directory lookups and the small helpers that the directory code of viewer and host
// share: the port-mapping switch, the advertised addresses, the viewer's public IP for a TURN
// permission, the split of a host record into direct and relay candidates, and the hooks that
// let the viewer endpoints find a host again by themselves.
//
//   qz_signal::HostInfo h = co_await lookup_with_endpoints(address, "desk", endpoints, fingerprint);
//   auto [direct, relay] = split_candidates(h);
//   enable_rediscovery(endpoints, address, fingerprint, "desk");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "net/stunsock.hpp"
#include "signal/message.hpp"
#include "client/connect/reach.hpp"

namespace qz_stream::signal_client {

inline constexpr std::size_t kMaxAdvertised = 12;
// The STUN server the viewer asks for its public IP before a plain lookup.
inline constexpr const char* kViewerStunServer = "stun.quenzel.net:3478";

// The port-mapping switch for the host (true) or the viewer (false): QUENZEL_UPNP decides alone
// when set; then --no-upnp / --upnp among the program's arguments; then a "no-upnp" entry in
// host.conf or config. On otherwise. Read afresh on every call.
bool upnp_enabled(bool host_role);
// The same with the arguments and the environment value given (for tests and callers that have
// them at hand).
bool upnp_enabled_from(bool host_role, const std::optional<std::string>& env, const std::vector<std::string>& args);

std::vector<std::string> host_addresses(std::uint16_t port, const std::vector<qz_net::stunsock::Reflexive>& handles);
std::vector<std::string> host_addresses_with_external(std::uint16_t port,
                                                      const std::vector<qz_net::stunsock::Reflexive>& handles,
                                                      const std::string& external);
// The same over bound addresses and an interface list (what the handles and the system give).
std::vector<std::string> advertised_addresses(std::uint16_t port, const std::vector<qz_net::reach::Endpoint>& bound,
                                              const std::string& external,
                                              const std::vector<qz_net::reach::IpAddress>& interfaces);

// Blocking: the viewer's public IPv4 address from one STUN exchange, or empty.
std::vector<std::string> viewer_peer_ips();
// The STUN server viewer_peer_ips asks (none: it asks nobody and returns empty). For tests.
void set_viewer_stun_server(std::optional<std::string> server);

// (direct candidates, relay addresses) of a host record.
std::pair<std::vector<std::string>, std::vector<std::string>> split_candidates(const qz_signal::HostInfo& host);

// The plain lookup: name and the STUN-seen public IP, one exchange under 15 seconds.
boost::asio::awaitable<qz_signal::HostInfo> lookup(std::string address, std::string name,
                                                   std::optional<std::string> fingerprint,
                                                   qz_base::Clock& clock = qz_base::default_clock());
// The lookup with punch data and rendezvous, with one retry on a failed exchange.
boost::asio::awaitable<qz_signal::HostInfo> lookup_with_endpoints(
    std::string address, std::string name, std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
    std::optional<std::string> fingerprint);

// Installs the rediscovery lookup and the relay fallback for a host found by name.
void enable_rediscovery(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints, std::string address,
                        std::optional<std::string> fingerprint, std::string name);

}  // namespace qz_stream::signal_client
