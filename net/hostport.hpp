// The one reading of a "host:port" text that every address option, directory record and server
// setting goes through, so that they all accept and refuse the same texts.
//
// The rules:
//   - "name:port" or "192.0.2.1:port": the host is everything before the only colon; a host with
//     a colon in it is an IPv6 literal and needs brackets ("::1:3478" is refused, not guessed at).
//   - "[2001:db8::1]:port" or "[fe80::1%eth0]:port": the brackets hold an IPv6 literal, optionally
//     with a non-empty zone after '%'; anything else in brackets is refused.
//   - The port is one to five ASCII digits with a value from 1 to 65535 (no sign, no spaces);
//     an empty, zero or larger port is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace qz_net::hostport {

struct Parts {
  std::string_view host;  // without the brackets; an IPv6 literal keeps its "%zone"
  std::uint16_t port = 0;
  bool bracketed = false;  // the host was an IPv6 literal in brackets
};

// `text` split into host and port, or nullopt when it breaks a rule above. The host may be a
// name: whether it resolves is the caller's business.
std::optional<Parts> split(std::string_view text);

// split() for a text a person typed into an address field: a name or literal without a port
// takes `default_port`, and a bare IPv6 literal ("fe80::1", with no port) counts as bracketed
// with `default_port` too. A host holding a blank or a control character is refused.
std::optional<Parts> split_or_default(std::string_view text, std::uint16_t default_port);

// `text` as a socket address: an IPv4 literal without brackets or an IPv6 literal in them
// (names are refused).
std::optional<boost::asio::ip::udp::endpoint> endpoint(std::string_view text);

}  // namespace qz_net::hostport
