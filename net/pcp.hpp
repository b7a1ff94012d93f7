// PCP (MAP opcode, UDP only) and NAT-PMP (external address, map UDP) against the home router's
// port-control service on port 5351.
//
// Only what a media socket needs: one finite UDP mapping, asked for with a short lifetime and
// renewed by the port-mapping worker. A grant is published only after it passed the acceptance
// rule: a lifetime of 8 to 120 s, an external port of 1024 or above, and a public external
// address (for IPv6: exactly the media socket's own global address and port, since the router
// may only open its firewall for it). A grant that breaks the rule is deleted at once.
//
// Every exchange uses a UDP socket that the caller connected to the router, so the kernel hands
// over only the router's datagrams; each request is sent at most three times, 250, 500 and
// 1000 ms apart (on the given clock), and only a reply of the exact expected length ends an
// attempt with success. Its content is judged by the caller, and a reply that fails the checks
// is not retried.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "net/portmap_route.hpp"

namespace qz_net::pcp {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;
using AddressV4 = boost::asio::ip::address_v4;
using Socket = boost::asio::ip::udp::socket;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kPcpMapSize = 60;
inline constexpr std::size_t kNatPmpAddressReplySize = 12;
inline constexpr std::size_t kNatPmpMapRequestSize = 12;
inline constexpr std::size_t kNatPmpMapReplySize = 16;
// Every lease asks for this long.
inline constexpr std::uint32_t kRequestedLifetime = 120;

struct MappingGrant {
  Endpoint external;
  std::uint32_t lifetime = 0;
  bool operator==(const MappingGrant&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Messages (pure; each reader throws its own error text)

std::array<std::uint8_t, 2> natpmp_address_request();
// A 12-byte external-address reply: the external address. "invalid NAT-PMP address response",
// "NAT-PMP external address is not public".
AddressV4 read_natpmp_address(ByteView reply);

std::array<std::uint8_t, kNatPmpMapRequestSize> natpmp_map_request(std::uint16_t internal_port,
                                                                   std::uint16_t suggested_port,
                                                                   std::uint32_t lifetime);
// A 16-byte map reply to that request: (external port, lifetime). "invalid NAT-PMP mapping
// response".
std::pair<std::uint16_t, std::uint32_t> read_natpmp_map(ByteView reply, std::uint16_t internal_port,
                                                        std::uint32_t requested_lifetime);

// The MAP request. Fails with "PCP suggested address family does not match local address".
std::array<std::uint8_t, kPcpMapSize> pcp_map_request(const Endpoint& local, const Nonce& nonce,
                                                      std::uint32_t lifetime, std::uint16_t suggested_port,
                                                      const std::optional<IpAddress>& suggested_address);
struct PcpMapReply {
  std::uint32_t lifetime = 0;
  std::uint16_t external_port = 0;
  std::array<std::uint8_t, 16> external_address{};
};
// Checks a 60-byte reply against its request: "invalid PCP MAP response".
PcpMapReply read_pcp_map(ByteView request, ByteView reply);
// The request that deletes what `reply` granted for `request`.
std::array<std::uint8_t, kPcpMapSize> pcp_deletion(ByteView request, const PcpMapReply& reply);

// 16 bytes of an IPv4-mapped address: the IPv4 address, else "PCP external address is not
// IPv4-mapped".
AddressV4 decode_v4(ByteView bytes);

// Whether a grant may be published for the media socket `local` (see the header comment).
bool acceptable_mapping(const IpAddress& external, const Endpoint& local, std::uint16_t external_port,
                        std::uint32_t lifetime);

// ---------------------------------------------------------------------------------------------
// Exchanges on a socket connected to the router

// Sends `request` up to three times and returns the first reply of `expected` bytes. "gateway
// request timed out or returned malformed packets" after three attempts; socket errors at once.
boost::asio::awaitable<Bytes> exchange(Socket& socket, ByteView request, std::size_t expected,
                                       qz_base::Clock& clock);
boost::asio::awaitable<AddressV4> natpmp_public_ip(Socket& socket, qz_base::Clock& clock);
boost::asio::awaitable<std::pair<std::uint16_t, std::uint32_t>> natpmp_map(Socket& socket,
                                                                           std::uint16_t internal_port,
                                                                           std::uint16_t suggested_port,
                                                                           std::uint32_t lifetime,
                                                                           qz_base::Clock& clock);
// A MAP exchange. A grant for a nonzero lifetime that breaks the acceptance rule (or gives an
// IPv4 client a non-IPv4 address) is deleted before the error is thrown.
boost::asio::awaitable<MappingGrant> pcp_map(Socket& socket, Endpoint local, Nonce nonce,
                                             std::uint32_t lifetime, std::uint16_t suggested_port,
                                             std::optional<IpAddress> suggested_address, qz_base::Clock& clock);

// 12 bytes from the operating system's random source.
Nonce random_nonce();

// ---------------------------------------------------------------------------------------------
// A lease held by the port-mapping worker

enum class Protocol { Pcp, NatPmp };
std::string_view protocol_name(Protocol protocol);

class Lease {
 public:
  // Opens a socket from the local address to the router and asks for a mapping with PCP, then,
  // for an IPv4 router, with NAT-PMP.
  static boost::asio::awaitable<Lease> create(portmap::PreparedRoute route, qz_base::Clock& clock);

  // Extends the mapping by another 120 s and returns the new grant (also stored). "gateway
  // returned an unsafe renewed mapping" when the router's answer breaks the acceptance rule.
  boost::asio::awaitable<MappingGrant> renew(qz_base::Clock& clock);
  // Deletes the mapping (outcome ignored) and closes the socket.
  boost::asio::awaitable<void> remove(qz_base::Clock& clock);

  const Endpoint& server() const { return server_; }
  const Endpoint& local() const { return local_; }
  const MappingGrant& grant() const { return grant_; }
  Protocol protocol() const { return protocol_; }
  const Nonce& nonce() const { return nonce_; }

 private:
  Lease(std::unique_ptr<Socket> socket, Endpoint server, Endpoint local, MappingGrant grant, Protocol protocol,
        Nonce nonce);

  std::unique_ptr<Socket> socket_;
  Endpoint server_;
  Endpoint local_;
  MappingGrant grant_;
  Protocol protocol_;
  Nonce nonce_;
};

}  // namespace qz_net::pcp
