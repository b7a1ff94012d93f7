// Absolute web addresses the way a browser reads them, for the places that compare or store an
// address a person typed or a server sent (a Team service's origin, its approval page).
//
// Boost.URL splits the text by RFC 3986; on top of that this applies the WHATWG rules for the
// special schemes http and https that change what an address means: the scheme and host are
// lowercased, a host that ends in a number is an IPv4 address in any of its number forms
// ("127.1", "0x7f.1", "017700000001") and is written as a dotted quad, an IPv6 host is written in
// its canonical form, the default port is dropped, an empty path becomes "/" and dot segments
// are resolved. An empty query or fragment ("?" or "#" with nothing after it) is kept apart from
// none. Forms that a browser would repair or map are refused instead: white space and controls,
// backslashes, non-ASCII hosts (no IDNA mapping is linked; the services' hosts are ASCII) and
// percent-encoded hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz_signal::web_origin {

struct WebUrl {
  std::string scheme;  // lowercase
  std::string username;
  std::string password;
  std::string host;  // http/https: normalised as above; other schemes: as written
  std::optional<std::uint16_t> port;  // none for the scheme's default port (or none given)
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  std::string opaque;                   // other schemes: everything after "scheme:", as written

  bool special() const { return scheme == "http" || scheme == "https"; }
  // "scheme://host[:port]".
  std::string origin() const;
  // The whole address in its normalised form.
  std::string text() const;
};

struct ParseRules {
  // Refuse the IPv4 number forms other than the plain dotted quad (a configured directory
  // address is read strictly: "127.1" there is a typing error, not an address).
  bool dotted_ipv4_only = false;
};

// Parses an absolute URL; fails with the parser's reason ("relative URL without a base", "empty
// host", "invalid IPv4 address", "the host has characters this client does not accept", ...).
WebUrl parse(std::string_view text, const ParseRules& rules = {});

}  // namespace qz_signal::web_origin
