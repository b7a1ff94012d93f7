#include "net/gateway.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/text_table.hpp"

namespace qz_net::gateway {

namespace asio = boost::asio;

namespace {

std::uint16_t group(const asio::ip::address_v6::bytes_type& b, int i) {
  return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

using qz_base::text_table::split_fields;
using qz_base::text_table::split_lines;

template <class T>
std::optional<T> parse_number(std::string_view text, unsigned radix) {
  try {
    return qz_base::parse_int<T>(text, radix);
  } catch (const qz_base::ParseIntError&) {
    return std::nullopt;
  }
}

// A 128-bit hexadecimal number (optional "+", value within 128 bits) as 16 bytes, most
// significant first.
std::optional<asio::ip::address_v6::bytes_type> parse_hex128(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  if (text.size() > 32) return std::nullopt;
  std::string padded(32 - text.size(), '0');
  padded.append(text);
  asio::ip::address_v6::bytes_type bytes{};
  qz_base::parse_hex_into(padded, bytes);
  return bytes;
}

struct Candidate {
  std::string address;
  std::string interface;
  std::uint32_t metric;
};

std::optional<Candidate> ipv4_line(const std::vector<std::string_view>& f) {
  if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return std::nullopt;
  auto flags = parse_number<std::uint32_t>(f[3], 16);
  if (!flags || (*flags & 0x3) != 0x3) return std::nullopt;
  auto gw = parse_number<std::uint32_t>(f[2], 16);
  auto metric = parse_number<std::uint32_t>(f[6], 10);
  if (!gw || !metric) return std::nullopt;
  // The kernel prints the address in host (little-endian) order: the lowest byte is the first
  // octet.
  asio::ip::address_v4::bytes_type octets{
      static_cast<std::uint8_t>(*gw & 0xFF), static_cast<std::uint8_t>((*gw >> 8) & 0xFF),
      static_cast<std::uint8_t>((*gw >> 16) & 0xFF), static_cast<std::uint8_t>((*gw >> 24) & 0xFF)};
  return Candidate{asio::ip::address_v4(octets).to_string(), std::string(f[0]), *metric};
}

std::optional<Candidate> ipv6_line(const std::vector<std::string_view>& f) {
  if (f.size() < 10 || f[0] != std::string_view("00000000000000000000000000000000") || f[1] != "00" ||
      f[3] != "00") {
    return std::nullopt;
  }
  auto flags = parse_number<std::uint32_t>(f[8], 16);
  if (!flags || (*flags & 0x3) != 0x3) return std::nullopt;
  auto hop = parse_hex128(f[4]);
  auto metric = parse_number<std::uint32_t>(f[5], 16);
  if (!hop || !metric) return std::nullopt;
  return Candidate{asio::ip::address_v6(*hop).to_string(), std::string(f[9]), *metric};
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qz_base::IoError::last();
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw qz_base::IoError::last();
  return out.str();
}

}  // namespace

bool is_global_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  const std::uint16_t g0 = group(b, 0);
  const std::uint16_t g1 = group(b, 1);
  if ((g0 & 0xE000) != 0x2000) return false;
  if (g0 == 0x2002 || g0 == 0x3FFF) return false;
  if (g0 == 0x2001 && (g1 < 0x0200 || g1 == 0x0DB8)) return false;
  return true;
}

std::vector<InterfaceAddress> interface_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) throw qz_base::IoError::last();
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    IpAddress address;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      address = asio::ip::address_v4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      if (b[0] == 0xFE && b[1] == 0x80) continue;
      address = asio::ip::address_v6(b);
    } else {
      continue;
    }
    std::optional<std::uint32_t> index;
    if (unsigned i = if_nametoindex(it->ifa_name); i != 0) index = i;
    out.push_back(InterfaceAddress{it->ifa_name, address, index});
  }
  return out;
}

std::optional<std::uint32_t> interface_index(std::string_view name, const InterfaceList& interfaces) {
  if (auto n = parse_number<std::uint32_t>(name, 10); n && *n != 0) return n;
  std::vector<InterfaceAddress> list;
  try {
    list = interfaces();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& entry : list) {
    if (entry.name == name) return entry.index;
  }
  return std::nullopt;
}

DefaultGateway parse_gateway_in(std::string_view text, std::uint32_t interface, const InterfaceList& interfaces) {
  std::string_view address_text = text;
  std::uint32_t index = interface;
  if (auto pct = text.rfind('%'); pct != std::string_view::npos) {
    address_text = text.substr(0, pct);
    auto scope = interface_index(text.substr(pct + 1), interfaces);
    if (!scope) throw qz_base::Error("invalid gateway scope");
    if (interface != 0 && interface != *scope) throw qz_base::Error("gateway scope does not match its interface");
    index = *scope;
  }
  boost::system::error_code ec;
  const IpAddress address = asio::ip::make_address(std::string(address_text), ec);
  if (ec) throw qz_base::Error("gateway must be a numeric IP", qz_base::IoError(std::error_code(ec)));
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    const bool local = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
    if (!local) throw qz_base::Error("gateway is not a usable local router");
    return DefaultGateway{Endpoint(address, kPortControlPort), index};
  }
  auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  const std::uint16_t g0 = group(b, 0);
  if (v6.is_unspecified() || v6.is_loopback() || g0 > 0xFEFF || v6.is_v4_mapped() || index == 0) {
    throw qz_base::Error("gateway is not a usable local router");
  }
  // The text form's own scope (if any) is replaced by the checked index.
  asio::ip::address_v6 router(b, (g0 & 0xFFC0) == 0xFE80 ? index : 0);
  return DefaultGateway{Endpoint(router, kPortControlPort), index};
}

DefaultGateway default_route_in(std::string_view table, bool ipv4, const InterfaceList& interfaces) {
  std::optional<DefaultGateway> best;
  std::uint32_t best_metric = 0;
  for (auto line : split_lines(table)) {
    const auto fields = split_fields(line);
    const auto candidate = ipv4 ? ipv4_line(fields) : ipv6_line(fields);
    if (!candidate) continue;
    const auto index = interface_index(candidate->interface, interfaces);
    if (!index) continue;
    std::optional<DefaultGateway> gateway;
    try {
      gateway = parse_gateway_in(candidate->address, *index, interfaces);
    } catch (const qz_base::Error&) {
      continue;
    }
    if (!best || candidate->metric < best_metric) {
      best = gateway;
      best_metric = candidate->metric;
    }
  }
  if (!best) throw qz_base::Error("no usable default gateway");
  return *best;
}

Endpoint ipv6_local_in(const DefaultGateway& gateway, const Endpoint& local, const InterfaceList& interfaces) {
  if (!local.address().is_v6() || !gateway.server.address().is_v6()) {
    throw qz_base::Error("IPv6 mapping family mismatch");
  }
  const auto wanted = local.address().to_v6();
  for (const auto& entry : interfaces()) {
    if (entry.index != gateway.interface || !entry.address.is_v6()) continue;
    const auto v6 = entry.address.to_v6();
    if (!is_global_v6(v6)) continue;
    if (!wanted.is_unspecified() && v6.to_bytes() != wanted.to_bytes()) continue;
    return Endpoint(asio::ip::address_v6(v6.to_bytes()), local.port());
  }
  throw qz_base::Error("no global IPv6 media address on the gateway interface");
}

DefaultGateway default_route(bool ipv4) {
  const std::string table = read_file(ipv4 ? "/proc/net/route" : "/proc/net/ipv6_route");
  return default_route_in(table, ipv4, interface_addresses);
}

DefaultGateway parse_gateway(std::string_view text, std::uint32_t interface) {
  return parse_gateway_in(text, interface, interface_addresses);
}

Endpoint ipv6_local(const DefaultGateway& gateway, const Endpoint& local) {
  return ipv6_local_in(gateway, local, interface_addresses);
}

}  // namespace qz_net::gateway
