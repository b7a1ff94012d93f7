// Router port mapping for one media socket.
//
// PortMapping::start launches a worker that checks the route, holds a UPnP mapping (IPv4 only),
// else a PCP or NAT-PMP lease, renews it, watches the default route, and withdraws the mapping
// when anything changes or when the last handle is gone. Attempts that publish nothing back off
// 1, 2, 4, 8, 16 then 30 seconds; after a mapping has ended the next attempt starts after 1 s. The
// worker never gives up while a handle exists, and every way out publishes none first.
//
// Whether mappings are started at all is the caller's decision (the automatic port-mapping
// switch); the worker only ever sees the media socket's local address.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/pcp.hpp"
#include "net/portmap_route.hpp"

namespace qz_net::portmap {

inline constexpr std::chrono::seconds kRouteLimit{2};
inline constexpr std::chrono::seconds kDiscoveryLimit{3};
inline constexpr std::chrono::seconds kFirstPause{1};
inline constexpr std::chrono::seconds kLongestPause{30};

// "1.2.3.4:5" or "[2001:db8::1]:5".
std::string endpoint_text(const Endpoint& endpoint);

class PortMapping {
 public:
  // Starts the worker as a detached task on `runtime`; never fails.
  static PortMapping start(const qz_base::RuntimeHandle& runtime, Endpoint media,
                           std::shared_ptr<Environment> env = system_environment());

  // The external address of the mapping held now, if any.
  MaybeEndpoint current() const { return rx_.current(); }
  // True once the worker has ended.
  bool finished() const { return rx_.is_finished(); }
  const MappingReceiver& receiver() const { return rx_; }

  // Returns when one of the handles has an address, every worker behind them has ended, or the
  // budget (on `clock`) has passed.
  static boost::asio::awaitable<void> wait_any(std::vector<PortMapping> handles, qz_base::Duration budget,
                                               qz_base::Clock& clock);

 private:
  explicit PortMapping(MappingReceiver rx) : rx_(std::move(rx)) {}
  MappingReceiver rx_;
};

// The worker's body (see the header comment).
boost::asio::awaitable<void> worker(Endpoint media, MappingPublisher publisher, std::shared_ptr<Environment> env);

// Publishes a PCP or NAT-PMP lease and renews it until it must go, then deletes it.
boost::asio::awaitable<void> maintain_gateway_lease(const MappingPublisher& publisher, pcp::Lease lease,
                                                    std::shared_ptr<Environment> env);

}  // namespace qz_net::portmap
