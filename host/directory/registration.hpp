// An ordinary host's registration with the directory, one connection's worth.
//
// register_host opens the connection, announces the host, waits for "registered", then serves:
// telemetry at the period the directory asks for, a new announcement whenever the direct
// addresses or the relayed address change, and for each `incoming` notice a punch admission that
// arms a rendezvous on the media socket of the viewer's family plus TURN permissions for the
// viewer's IP. It returns when the connection ends; the caller waits 5 s and calls it again.
//
//   for (;;) {
//     try { co_await register_host(addr, fp, sockets, relay, announce); err("signaling connection closed; retrying in 5s"); }
//     catch (const std::exception& e) { err(fmt::format("signaling: {}; retrying in 5s", chain(e))); }
//     co_await sleep_for(clock, 5s);
//   }
//
// The media sockets and the relay are seen through the narrow interfaces below (what this loop
// and the Team channel use of them), so the host's endpoint set implements them directly and
// tests hand in recording fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/portmap.hpp"
#include "net/stunsock.hpp"
#include "signal/message.hpp"
#include "stream/account.hpp"
#include "host/directory/localstats.hpp"
#include "host/directory/punch.hpp"

namespace qz_stream::signal_client {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;

// A rendezvous armed for one grant; dropping it removes it from its socket's registry.
class ArmedRendezvous {
 public:
  virtual ~ArmedRendezvous() = default;
};

// What registration and the Team channel use of one media socket.
class MediaSocket {
 public:
  virtual ~MediaSocket() = default;
  // None when the local address cannot be read.
  virtual std::optional<Endpoint> local_addr() const = 0;
  // The public address as STUN last observed it.
  virtual std::optional<Endpoint> public_addr() const = 0;
  // Arms an authenticated rendezvous for one grant in the host role; throws with the registry's
  // refusal.
  virtual std::unique_ptr<ArmedRendezvous> rendezvous(const std::string& token, std::vector<IpAddress> expected_ips,
                                                      std::vector<Endpoint> permitted, qz_base::Duration lifetime) = 0;
};

// One caller's watch of the relayed address.
class RelayWatch {
 public:
  virtual ~RelayWatch() = default;
  // Waits until the relayed address changes; the new one, or none when there is none.
  virtual boost::asio::awaitable<std::optional<Endpoint>> changed() = 0;
};

// What registration and the Team channel use of the host's TURN allocation.
class RelaySlot {
 public:
  virtual ~RelaySlot() = default;
  virtual std::optional<Endpoint> current() const = 0;
  // Asks the TURN server to permit `peer`; the outcome is not reported.
  virtual void create_permission(const IpAddress& peer) = 0;
  virtual std::unique_ptr<RelayWatch> watch() = 0;
};

using MediaSockets = std::vector<std::shared_ptr<MediaSocket>>;

// Adapters over the shared media socket (arming goes to the socket's own rendezvous registry,
// in the host role) and its TURN handle.
std::shared_ptr<MediaSocket> media_socket(qz_net::stunsock::Reflexive reflexive);
std::shared_ptr<RelaySlot> relay_slot(qz_net::stunsock::TurnHandle handle);

// A router port mapping of one media socket.
class PortMapping {
 public:
  virtual ~PortMapping() = default;
  virtual std::optional<Endpoint> current() const = 0;
  // Completes once an external address is known or the worker has ended.
  virtual boost::asio::awaitable<void> wait() = 0;
};

// Starts the router port-mapping worker (PCP, NAT-PMP or UPnP-IGD) for one media socket's local
// address on `runtime`, with the routes and clock of `env` (the machine's when null).
std::shared_ptr<PortMapping> router_mapping(const qz_base::RuntimeHandle& runtime, const Endpoint& local,
                                            std::shared_ptr<qz_net::portmap::Environment> env = nullptr);

// Returns once one of `mappings` has an external address, a worker behind them has ended, or
// `limit` has passed; at once when there are none or one already has an address.
boost::asio::awaitable<void> wait_for_a_mapping(const std::vector<std::shared_ptr<PortMapping>>& mappings,
                                                qz_base::Clock& clock, qz_base::Duration limit);

// Whether automatic router port mapping is on for `role`: QUENZEL_UPNP when set (on only for
// "1"), else "--no-upnp" / "--upnp" among the process's arguments ("--no-upnp" wins), else a
// `no-upnp` entry in the role's settings file turns it off; otherwise on.
bool upnp_enabled(account::Role role);

// The configured external addresses, then the punchable interface addresses a media socket can
// serve, "ip:port" each, at most 12 (see the implementation for the rules).
std::vector<std::string> host_addresses(std::uint16_t media_port, const MediaSockets& sockets);

// What the loop reads from its surroundings; tests replace any of them.
struct RegisterHooks {
  qz_base::Clock* clock = nullptr;                         // default clock when null
  std::function<void(const std::string&)> out;             // standard output when empty
  std::function<void(const std::string&)> err;             // standard error when empty
  std::function<std::uint32_t()> sessions;                 // the host's serving-session count
  std::function<std::unique_ptr<localstats::Sampler>()> sampler;  // a /proc sampler of 2 readings
  std::function<bool()> upnp;                              // upnp_enabled(Role::Host)
  std::function<std::shared_ptr<PortMapping>(const Endpoint&)> start_mapping;  // router_mapping when empty
  std::shared_ptr<qz_net::portmap::Environment> portmap_env;  // for router_mapping; the machine's when null
  std::function<std::vector<std::string>(std::uint16_t, const MediaSockets&)> addresses;  // host_addresses
  // Picks the first source checked on each wait (0-3); random when empty.
  std::function<unsigned()> rotation;
  // True once the host is stopping (the host's shutdown notifier). The registration then ends
  // its directory link itself, the close sent before it returns, so the directory drops the host
  // at once rather than at the link's idle time-out; keep_registered returns instead of
  // retrying. A sender that goes away counts as a stop. Never checked when absent.
  std::optional<qz_base::WatchReceiver<bool>> stop;
};

inline constexpr std::chrono::seconds kFirstTelemetryPeriod{5};
inline constexpr std::chrono::seconds kAddressPeriod{2};
inline constexpr std::chrono::seconds kMappingWait{3};
inline constexpr int kPermissionRequests = 8;
inline constexpr std::chrono::milliseconds kPermissionGap{250};

// One registration (see the file comment). Completes normally when an accepted registration
// ends (the directory closed the stream, or a later send failed) and when `hooks.stop` ended it;
// throws for everything that prevents the registration and for a receive or read error
// afterwards.
boost::asio::awaitable<void> register_host(std::string directory_address, std::optional<std::string> fingerprint,
                                           MediaSockets sockets, std::shared_ptr<RelaySlot> relay,
                                           qz_signal::HostAnnounce announce_template, RegisterHooks hooks = {});

inline constexpr std::chrono::seconds kRetryPause{5};

// The host's registration task: register_host again and again, 5 s after each end, printing
// "signaling connection closed; retrying in 5s" after an accepted registration ended and
// "signaling: {}; retrying in 5s" after a failure. Ends when cancelled, or when `hooks.stop` says
// the host is stopping (after the link's close has gone out).
boost::asio::awaitable<void> keep_registered(std::string directory_address, std::optional<std::string> fingerprint,
                                             MediaSockets sockets, std::shared_ptr<RelaySlot> relay,
                                             qz_signal::HostAnnounce announce_template, RegisterHooks hooks = {});

// The announced direct list: port-mapping addresses, then STUN-observed public addresses, then
// `configured`; each "ip:port" once, first occurrence first.
std::vector<std::string> announced_direct(const std::vector<std::shared_ptr<PortMapping>>& mappings,
                                          const MediaSockets& sockets, const std::vector<std::string>& configured);

// '["a", "b"]'.
std::string quoted_list(const std::vector<std::string>& items);

// The first socket whose local address can be read and has the family of `peer`.
std::shared_ptr<MediaSocket> socket_for_family(const MediaSockets& sockets, const Endpoint& peer);

// Eight TURN permission requests for `peer`, 250 ms apart, on `clock`.
boost::asio::awaitable<void> permission_burst(std::shared_ptr<RelaySlot> relay, IpAddress peer, qz_base::Clock& clock);

}  // namespace qz_stream::signal_client
