// Groundwork of port mapping: the mapping channel, the route check and the pause that ends when
// nobody listens any more.
//
// The mapping channel is a latest-value cell of an optional external address. The worker owns the
// publishing side (the UPnP upkeep gets a clone while it runs); every PortMapping handle is a
// receiving side. Unlike base's watch channel, the publishing side can be cloned and can wait
// until the last receiver has gone, which is how a worker learns to withdraw its mapping.
//
// The route check says whether a mapping can work at all for a media socket: which router serves
// the default route, which local address that router sees, and that the media socket really sits
// on that interface. It runs again before every renewal, so a new DHCP lease or a new router ends
// a mapping instead of leaving a stale one published.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/wait_queue.hpp"

namespace qz_net::portmap {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;
using AddressV4 = boost::asio::ip::address_v4;
using MaybeEndpoint = std::optional<Endpoint>;

// True unless the address is in a private, shared, loopback, link-local, documentation,
// benchmarking, 6to4-relay, multicast or reserved range (all of 192.0.0.0/16 counts as reserved).
bool public_v4(const AddressV4& address);

// ---------------------------------------------------------------------------------------------
// Mapping channel

namespace detail {
struct MappingState {
  std::mutex mutex;
  MaybeEndpoint value;
  std::uint64_t version = 0;
  std::size_t receivers = 1;
  std::size_t publishers = 1;
  qz_base::detail::WaitQueue changes{mutex};    // receivers wait for a value or the publishers' end
  qz_base::detail::WaitQueue abandoned{mutex};  // publishers wait for the last receiver to go
};
struct MappingKey {
  explicit MappingKey() = default;
};
}  // namespace detail

class MappingReceiver;

// A publishing side. Copies (clone) are further publishers; receivers see the end when all are
// gone.
class MappingPublisher {
 public:
  MappingPublisher() = default;
  MappingPublisher(detail::MappingKey, std::shared_ptr<detail::MappingState> state) : state_(std::move(state)) {}
  MappingPublisher(MappingPublisher&&) noexcept = default;
  MappingPublisher& operator=(MappingPublisher other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  MappingPublisher(const MappingPublisher&) = delete;
  ~MappingPublisher();

  MappingPublisher clone() const;
  // Replaces the value and wakes every waiting receiver.
  void publish(MaybeEndpoint value) const;
  MaybeEndpoint current() const;
  std::size_t receiver_count() const;
  bool is_closed() const { return receiver_count() == 0; }
  // Completes once no receiver is left (at once when none is). Cancellable.
  boost::asio::awaitable<void> closed() const;
  MappingReceiver subscribe() const;

 private:
  std::shared_ptr<detail::MappingState> state_;
};

// A receiving side; copies are further receivers.
class MappingReceiver {
 public:
  MappingReceiver() = default;
  MappingReceiver(detail::MappingKey, std::shared_ptr<detail::MappingState> state) : state_(std::move(state)) {}
  MappingReceiver(const MappingReceiver& other);
  MappingReceiver(MappingReceiver&&) noexcept = default;
  MappingReceiver& operator=(MappingReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MappingReceiver();

  MaybeEndpoint current() const;
  // True once every publisher is gone.
  bool is_finished() const;
  // Waits until the channel holds an address (true) or every publisher is gone (false).
  // Cancellable.
  boost::asio::awaitable<bool> wait_address() const;

 private:
  std::shared_ptr<detail::MappingState> state_;
};

std::pair<MappingPublisher, MappingReceiver> mapping_channel();

// ---------------------------------------------------------------------------------------------
// Route check

// The IPv4 route of a media socket: the default router (always private) and the address that
// router sees for the socket.
struct MediaRoute {
  AddressV4 gateway;
  Endpoint local;
  bool operator==(const MediaRoute&) const = default;
};

// What a PCP or NAT-PMP lease is made for: the router's port-control address and the local
// address to map.
struct PreparedRoute {
  Endpoint server;
  Endpoint local;
};
// Equal in family, address, port, and for IPv6 also flow label and scope id.
bool same_route(const PreparedRoute& a, const PreparedRoute& b);

// Where the port-mapping code reads its routes and its time. The worker, the lease upkeep and UPnP
// discovery take one, so that tests can hand in a manual clock and routes to a fake router on
// loopback (with a fake router's SSDP port in place of the multicast group).
class Environment {
 public:
  virtual ~Environment() = default;
  virtual qz_base::Clock& clock();
  virtual boost::asio::awaitable<MediaRoute> route(Endpoint media);
  virtual boost::asio::awaitable<PreparedRoute> prepare(Endpoint media);
  // Where discovery sends its M-SEARCH for gateway G: G port 1900, then the SSDP group.
  virtual std::vector<Endpoint> ssdp_targets(const AddressV4& gateway);
};
// The machine's routes and clock.
std::shared_ptr<Environment> system_environment();

// The IPv4 route check on this machine's tables.
boost::asio::awaitable<MediaRoute> route(Endpoint media);
// The default IPv4 router (blocking).
AddressV4 default_gateway();
// The route check for either family.
boost::asio::awaitable<PreparedRoute> prepare(Endpoint media);

// Pauses for `pause` on `clock`; true as soon as the channel has no receiver left (at once when
// it has none already), false when the pause ran out first.
boost::asio::awaitable<bool> wait_or_closed(const MappingPublisher& publisher, qz_base::Duration pause,
                                            qz_base::Clock& clock);

// The message of an error followed by each of its causes, each after ": ".
std::string error_text(const std::exception_ptr& error);

}  // namespace qz_net::portmap
