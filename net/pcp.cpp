#include "net/pcp.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "net/gateway.hpp"

namespace qz_net::pcp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::array<std::uint8_t, 16> mapped(const AddressV4& a) {
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  const auto b = a.to_bytes();
  std::memcpy(out.data() + 12, b.data(), 4);
  return out;
}

[[noreturn]] void throw_io(const boost::system::system_error& e) { throw qz_base::IoError(std::error_code(e.code())); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

std::array<std::uint8_t, 2> natpmp_address_request() { return {0, 0}; }

AddressV4 read_natpmp_address(ByteView reply) {
  if (reply.size() != kNatPmpAddressReplySize || reply[0] != 0 || reply[1] != 128 || get16(&reply[2]) != 0) {
    throw qz_base::Error("invalid NAT-PMP address response");
  }
  const AddressV4 address(get32(&reply[8]));
  if (!portmap::public_v4(address)) throw qz_base::Error("NAT-PMP external address is not public");
  return address;
}

std::array<std::uint8_t, kNatPmpMapRequestSize> natpmp_map_request(std::uint16_t internal_port,
                                                                   std::uint16_t suggested_port,
                                                                   std::uint32_t lifetime) {
  std::array<std::uint8_t, kNatPmpMapRequestSize> r{};
  r[0] = 0;
  r[1] = 1;
  put16(&r[4], internal_port);
  put16(&r[6], suggested_port);
  put32(&r[8], lifetime);
  return r;
}

std::pair<std::uint16_t, std::uint32_t> read_natpmp_map(ByteView reply, std::uint16_t internal_port,
                                                        std::uint32_t requested_lifetime) {
  if (reply.size() != kNatPmpMapReplySize || reply[0] != 0 || reply[1] != 129 || get16(&reply[2]) != 0 ||
      get16(&reply[8]) != internal_port) {
    throw qz_base::Error("invalid NAT-PMP mapping response");
  }
  const std::uint32_t lifetime = get32(&reply[12]);
  if (requested_lifetime == 0 && lifetime != 0) throw qz_base::Error("invalid NAT-PMP mapping response");
  return {get16(&reply[10]), lifetime};
}

std::array<std::uint8_t, kPcpMapSize> pcp_map_request(const Endpoint& local, const Nonce& nonce,
                                                      std::uint32_t lifetime, std::uint16_t suggested_port,
                                                      const std::optional<IpAddress>& suggested_address) {
  const bool v4 = local.address().is_v4();
  std::array<std::uint8_t, 16> suggestion{};
  if (suggested_address) {
    if (suggested_address->is_v4() != v4) {
      throw qz_base::Error("PCP suggested address family does not match local address");
    }
    if (v4) {
      if (!suggested_address->to_v4().is_unspecified()) suggestion = mapped(suggested_address->to_v4());
    } else {
      suggestion = suggested_address->to_v6().to_bytes();
    }
  }
  std::array<std::uint8_t, kPcpMapSize> r{};
  r[0] = 2;
  r[1] = 0x01;
  put32(&r[4], lifetime);
  const auto client = v4 ? mapped(local.address().to_v4()) : local.address().to_v6().to_bytes();
  std::memcpy(&r[8], client.data(), 16);
  std::memcpy(&r[24], nonce.data(), nonce.size());
  r[36] = 17;
  put16(&r[40], local.port());
  put16(&r[42], suggested_port);
  std::memcpy(&r[44], suggestion.data(), 16);
  return r;
}

PcpMapReply read_pcp_map(ByteView request, ByteView reply) {
  if (request.size() != kPcpMapSize || reply.size() != kPcpMapSize || reply[0] != 2 || reply[1] != 0x81 ||
      reply[3] != 0 || std::memcmp(&reply[24], &request[24], 12) != 0 || reply[36] != 17 ||
      get16(&reply[40]) != get16(&request[40])) {
    throw qz_base::Error("invalid PCP MAP response");
  }
  PcpMapReply out;
  out.lifetime = get32(&reply[4]);
  if (get32(&request[4]) == 0 && out.lifetime != 0) throw qz_base::Error("invalid PCP MAP response");
  out.external_port = get16(&reply[42]);
  std::memcpy(out.external_address.data(), &reply[44], 16);
  return out;
}

std::array<std::uint8_t, kPcpMapSize> pcp_deletion(ByteView request, const PcpMapReply& reply) {
  std::array<std::uint8_t, kPcpMapSize> r{};
  std::memcpy(r.data(), request.data(), kPcpMapSize);
  put32(&r[4], 0);
  put16(&r[42], reply.external_port);
  std::memcpy(&r[44], reply.external_address.data(), 16);
  return r;
}

AddressV4 decode_v4(ByteView bytes) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (bytes.size() != 16 || std::memcmp(bytes.data(), kPrefix, 12) != 0) {
    throw qz_base::Error("PCP external address is not IPv4-mapped");
  }
  return AddressV4(get32(&bytes[12]));
}

bool acceptable_mapping(const IpAddress& external, const Endpoint& local, std::uint16_t external_port,
                        std::uint32_t lifetime) {
  if (lifetime < 8 || lifetime > 120 || external_port < 1024) return false;
  if (local.address().is_v6()) {
    if (!external.is_v6()) return false;
    const auto ext = external.to_v6();
    return gateway::is_global_v6(ext) && ext.to_bytes() == local.address().to_v6().to_bytes() &&
           external_port == local.port();
  }
  return external.is_v4() && portmap::public_v4(external.to_v4());
}

// ---------------------------------------------------------------------------------------------
// Exchanges

asio::awaitable<Bytes> exchange(Socket& socket, ByteView request, std::size_t expected, qz_base::Clock& clock) {
  static constexpr qz_base::Duration kWaits[] = {250ms, 500ms, 1000ms};
  for (const auto wait : kWaits) {
    try {
      co_await socket.async_send(asio::buffer(request.data(), request.size()), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw_io(e);
    }
    std::array<std::uint8_t, 128> buffer{};
    std::size_t n = 0;
    try {
      n = co_await qz_base::timeout_at(clock, clock.now() + wait,
                                       socket.async_receive(asio::buffer(buffer), asio::use_awaitable));
    } catch (const qz_base::TimedOut&) {
      continue;
    } catch (const boost::system::system_error& e) {
      throw_io(e);
    }
    if (n == expected) co_return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  throw qz_base::Error("gateway request timed out or returned malformed packets");
}

asio::awaitable<AddressV4> natpmp_public_ip(Socket& socket, qz_base::Clock& clock) {
  const auto request = natpmp_address_request();
  const auto reply = co_await exchange(socket, request, kNatPmpAddressReplySize, clock);
  co_return read_natpmp_address(reply);
}

asio::awaitable<std::pair<std::uint16_t, std::uint32_t>> natpmp_map(Socket& socket, std::uint16_t internal_port,
                                                                    std::uint16_t suggested_port,
                                                                    std::uint32_t lifetime, qz_base::Clock& clock) {
  const auto request = natpmp_map_request(internal_port, suggested_port, lifetime);
  const auto reply = co_await exchange(socket, request, kNatPmpMapReplySize, clock);
  co_return read_natpmp_map(reply, internal_port, lifetime);
}

asio::awaitable<MappingGrant> pcp_map(Socket& socket, Endpoint local, Nonce nonce,
                                      std::uint32_t lifetime, std::uint16_t suggested_port,
                                      std::optional<IpAddress> suggested_address, qz_base::Clock& clock) {
  const auto request = pcp_map_request(local, nonce, lifetime, suggested_port, suggested_address);
  const auto raw = co_await exchange(socket, request, kPcpMapSize, clock);
  const PcpMapReply reply = read_pcp_map(request, raw);

  // A refused grant is deleted before its error goes up; the deletion's own outcome does not
  // matter (the grant expires by itself at the latest).
  auto delete_grant = [&]() -> asio::awaitable<void> {
    const auto deletion = pcp_deletion(request, reply);
    try {
      (void)co_await exchange(socket, deletion, kPcpMapSize, clock);
    } catch (const std::exception&) {
    }
  };

  IpAddress external;
  if (local.address().is_v6()) {
    external = asio::ip::address_v6(reply.external_address);
  } else {
    std::optional<std::string> refused;
    try {
      external = decode_v4(reply.external_address);
    } catch (const qz_base::Error& e) {
      refused = e.message();
    }
    if (refused) {
      if (lifetime != 0) co_await delete_grant();
      throw qz_base::Error(fmt::format("invalid PCP IPv4 external address: {}", *refused));
    }
  }
  if (lifetime != 0 && !acceptable_mapping(external, local, reply.external_port, reply.lifetime)) {
    co_await delete_grant();
    throw qz_base::Error("unsafe PCP lease");
  }
  co_return MappingGrant{Endpoint(external, reply.external_port), reply.lifetime};
}

Nonce random_nonce() {
  Nonce nonce{};
  std::size_t got = 0;
  while (got < nonce.size()) {
    const ssize_t n = getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::Error("OS random source unavailable for PCP ownership nonce");
    }
    got += static_cast<std::size_t>(n);
  }
  return nonce;
}

// ---------------------------------------------------------------------------------------------
// Lease

std::string_view protocol_name(Protocol protocol) { return protocol == Protocol::Pcp ? "PCP" : "NAT-PMP"; }

Lease::Lease(std::unique_ptr<Socket> socket, Endpoint server, Endpoint local, MappingGrant grant, Protocol protocol,
             Nonce nonce)
    : socket_(std::move(socket)),
      server_(server),
      local_(local),
      grant_(grant),
      protocol_(protocol),
      nonce_(nonce) {}

asio::awaitable<Lease> Lease::create(portmap::PreparedRoute route, qz_base::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_unique<Socket>(ex);
  try {
    socket->open(route.local.protocol());
    socket->bind(Endpoint(route.local.address(), 0));
    socket->connect(route.server);
  } catch (const boost::system::system_error& e) {
    throw_io(e);
  }
  // The socket closes with its owner on every error path below.
  const Nonce nonce = random_nonce();
  std::optional<IpAddress> suggestion;
  if (route.local.address().is_v6()) suggestion = route.local.address();
  const std::uint16_t suggested_port = route.local.address().is_v6() ? route.local.port() : 0;

  std::exception_ptr pcp_error;
  try {
    auto grant = co_await pcp_map(*socket, route.local, nonce, kRequestedLifetime, suggested_port, suggestion, clock);
    co_return Lease(std::move(socket), route.server, route.local, grant, Protocol::Pcp, nonce);
  } catch (...) {
    pcp_error = std::current_exception();
  }
  const std::string pcp_text = portmap::error_text(pcp_error);
  if (route.server.address().is_v6()) {
    throw qz_base::Error("IPv6 PCP MAP failed", *qz_base::to_error(pcp_error));
  }

  AddressV4 public_ip;
  try {
    public_ip = co_await natpmp_public_ip(*socket, clock);
  } catch (...) {
    throw qz_base::Error(fmt::format("PCP failed ({}); NAT-PMP address query failed", pcp_text),
                         qz_base::to_error(std::current_exception()));
  }
  const std::uint16_t internal = route.local.port();
  const auto [port, lifetime] = co_await natpmp_map(*socket, internal, 0, kRequestedLifetime, clock);
  if (!acceptable_mapping(public_ip, route.local, port, lifetime)) {
    try {
      (void)co_await natpmp_map(*socket, internal, port, 0, clock);
    } catch (const std::exception&) {
    }
    throw qz_base::Error("NAT-PMP returned an unsafe mapping");
  }
  co_return Lease(std::move(socket), route.server, route.local, MappingGrant{Endpoint(public_ip, port), lifetime},
                  Protocol::NatPmp, nonce);
}

asio::awaitable<MappingGrant> Lease::renew(qz_base::Clock& clock) {
  MappingGrant next;
  if (protocol_ == Protocol::Pcp) {
    next = co_await pcp_map(*socket_, local_, nonce_, kRequestedLifetime, grant_.external.port(),
                            grant_.external.address(), clock);
  } else {
    const auto public_ip = co_await natpmp_public_ip(*socket_, clock);
    const auto [port, lifetime] =
        co_await natpmp_map(*socket_, local_.port(), grant_.external.port(), kRequestedLifetime, clock);
    next = MappingGrant{Endpoint(public_ip, port), lifetime};
  }
  if (!acceptable_mapping(next.external.address(), local_, next.external.port(), next.lifetime)) {
    if (protocol_ == Protocol::NatPmp) {
      try {
        (void)co_await natpmp_map(*socket_, local_.port(), next.external.port(), 0, clock);
      } catch (const std::exception&) {
      }
    }
    throw qz_base::Error("gateway returned an unsafe renewed mapping");
  }
  grant_ = next;
  co_return next;
}

asio::awaitable<void> Lease::remove(qz_base::Clock& clock) {
  try {
    if (protocol_ == Protocol::Pcp) {
      (void)co_await pcp_map(*socket_, local_, nonce_, 0, grant_.external.port(), grant_.external.address(), clock);
    } else {
      (void)co_await natpmp_map(*socket_, local_.port(), grant_.external.port(), 0, clock);
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  socket_->close(ignored);
}

}  // namespace qz_net::pcp
