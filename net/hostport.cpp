#include "net/hostport.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace qz_net::hostport {

namespace ip = boost::asio::ip;

namespace {

std::optional<std::uint16_t> port_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<ip::address_v6> v6_literal(std::string_view host) {
  const auto percent = host.find('%');
  if (percent != std::string_view::npos && percent + 1 == host.size()) return std::nullopt;  // empty zone
  boost::system::error_code ec;
  const auto v6 = ip::make_address_v6(std::string(host), ec);
  if (ec) return std::nullopt;
  return v6;
}

}  // namespace

std::optional<Parts> split(std::string_view text) {
  Parts out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    port = text.substr(close + 2);
    if (!v6_literal(out.host)) return std::nullopt;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (out.host.empty()) return std::nullopt;
  }
  const auto p = port_of(port);
  if (!p) return std::nullopt;
  out.port = *p;
  return out;
}

std::optional<Parts> split_or_default(std::string_view text, std::uint16_t default_port) {
  auto out = split(text);
  if (!out) {
    if (text.empty() || text.front() == '[') return std::nullopt;
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons == 0) {
      out = Parts{text, default_port, false};
    } else if (colons >= 2 && v6_literal(text)) {
      out = Parts{text, default_port, true};
    } else {
      return std::nullopt;
    }
  }
  for (const char c : out->host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return out;
}

std::optional<ip::udp::endpoint> endpoint(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return std::nullopt;
  if (parts->bracketed) return ip::udp::endpoint(*v6_literal(parts->host), parts->port);
  boost::system::error_code ec;
  const auto v4 = ip::make_address_v4(std::string(parts->host), ec);
  if (ec) return std::nullopt;
  return ip::udp::endpoint(v4, parts->port);
}

}  // namespace qz_net::hostport
