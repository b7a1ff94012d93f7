// The home router behind the default route.
//
// Port mapping asks the router of the default route for a forwarded port, so it has to know that
// router's port-control address (PCP and NAT-PMP listen on port 5351) and the interface leading to
// it. The kernel's procfs route tables are read, the best usable default route is kept, and its
// router must look like a local router: a private IPv4 address, or for IPv6 anything but the
// unspecified, loopback, multicast and IPv4-mapped addresses, on a known interface.
//
// Everything here blocks (procfs, getifaddrs) and keeps no state: async callers run it on the
// blocking pool. The *_in forms take the route table text and the interface list as arguments,
// so that tests can run the same rules on fixture tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qz_net::gateway {

using IpAddress = boost::asio::ip::address;
using Endpoint = boost::asio::ip::udp::endpoint;

// PCP and NAT-PMP servers listen here.
inline constexpr std::uint16_t kPortControlPort = 5351;

struct DefaultGateway {
  // The router's port-control service: router IP, port 5351; for a link-local IPv6 router the
  // scope id is the interface index.
  Endpoint server;
  // The index of the interface that leads to the router.
  std::uint32_t interface = 0;

  bool operator==(const DefaultGateway&) const = default;
};

// One address of a network interface, as getifaddrs lists it (IPv6 addresses whose first group is
// exactly fe80 are left out); `index` is what if_nametoindex gives, absent when it gives 0.
struct InterfaceAddress {
  std::string name;
  IpAddress address;
  std::optional<std::uint32_t> index;
};
using InterfaceList = std::function<std::vector<InterfaceAddress>()>;

// The operating system's interface-address list, in its own order. Throws the OS error.
std::vector<InterfaceAddress> interface_addresses();

// The best default route of the IPv4 (true) or IPv6 (false) table of this machine.
DefaultGateway default_route(bool ipv4);
// Validates a router address, optionally with a "%scope" suffix, for the interface `interface`
// (0 when the caller has none).
DefaultGateway parse_gateway(std::string_view text, std::uint32_t interface);
// The global IPv6 address of this host on the gateway's interface that a media socket bound to
// `local` uses, with local's port.
Endpoint ipv6_local(const DefaultGateway& gateway, const Endpoint& local);

// The index of an interface given by name (or by a nonzero decimal number), among `interfaces`
// (this machine's by default).
std::optional<std::uint32_t> interface_index(std::string_view name, const InterfaceList& interfaces = interface_addresses);

// The same rules over a given route table and interface list.
DefaultGateway default_route_in(std::string_view table, bool ipv4, const InterfaceList& interfaces);
DefaultGateway parse_gateway_in(std::string_view text, std::uint32_t interface, const InterfaceList& interfaces);
Endpoint ipv6_local_in(const DefaultGateway& gateway, const Endpoint& local, const InterfaceList& interfaces);

// 2000::/3 without 6to4 (2002::/16), 3fff::/16, 2001::/23 and the documentation block
// 2001:db8::/32: an address a router may open its firewall for.
bool is_global_v6(const boost::asio::ip::address_v6& address);

}  // namespace qz_net::gateway
