/*
 * Turns an absolute URL into a WebUrl whose parts are normalised, so that two spellings of one
 * http or https address compare equal. The text is first screened for characters a browser would
 * repair, then split by Boost.URL, and then the host, port and path are rewritten one after
 * another. A host whose last label is a number goes through the IPv4 functions, which accept the
 * short, octal and hexadecimal forms. Other schemes skip all that and keep their text as written.
 * Failures are thrown with a reason; nothing is returned half parsed.
 */
#include "signal/web_origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_signal::web_origin {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7f may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One part of a WHATWG IPv4 address: decimal, "0x" hexadecimal or "0" octal; none when it is
// not a number at all.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;  // "0x" alone is zero
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Also catches digits too large for the base: "08" is read as octal, so its 8 gives none.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // The clamp is 2^32, one above the largest address. One more hexadecimal digit makes at most
    // 2^36 + 15, far from overflowing 64 bits, and the value is clamped again.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays out of range without overflow
  }
  return value;
}

// Whether a host is an IPv4 address to a WHATWG parser: its last label (ignoring one trailing
// dot) is all digits or a "0x" number.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // An empty last label, as in "a.." after one dot is dropped, is not a number, so the host is
  // treated as a name.
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (part.empty() || count == 4) qz_base::fail("invalid IPv4 address");
    const auto n = ipv4_number(part);
    if (!n) qz_base::fail("invalid IPv4 address");
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) qz_base::fail("invalid IPv4 address");
  }
  // The limit is 256 to the power of the bytes left: 2^24 for two parts, 2^8 for four. With a
  // single part it is 2^32, which is exactly the clamp value of ipv4_number, so an oversized
  // number is refused here. The count is at least 1, since an empty part has already failed.
  const std::uint64_t last_limit = 1ull << (8 * (5 - count));
  if (parts[count - 1] >= last_limit) qz_base::fail("invalid IPv4 address");
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Returns the host in the one form used for comparing: a bracketed IPv6 address, a dotted quad or
// a lowercase ASCII name.
std::string normalise_host(const boost::urls::url_view& u, const ParseRules& rules) {
  const std::string encoded(u.encoded_host());
  if (u.host_type() == boost::urls::host_type::ipv6) {
    // Going to binary and back gives one spelling per address: "0:0:0:0:0:0:0:1" comes out as
    // "::1".
    in6_addr a{};
    const std::string literal(u.host_ipv6_address().to_string());
    if (inet_pton(AF_INET6, literal.c_str(), &a) != 1) qz_base::fail("invalid IPv6 address");
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return fmt::format("[{}]", buf);
  }
  if (u.host_type() == boost::urls::host_type::ipvfuture) qz_base::fail("invalid IPv6 address");
  if (encoded.empty()) qz_base::fail("empty host");
  for (char c : encoded) {
    const auto b = static_cast<unsigned char>(c);
    // Percent-encoded hosts would be decoded (and non-ASCII ones IDNA-mapped) by a browser.
    if (c == '%' || b >= 0x80 || (!std::isalnum(b) && c != '-' && c != '.' && c != '_')) {
      qz_base::fail("the host has characters this client does not accept");
    }
  }
  const std::string host = lower(encoded);
  if (ends_in_number(host)) {
    in_addr a{};
    // inet_pton takes just the four-part decimal form, so under the strict rule "127.1" and a quad
    // with a trailing dot fail here before parse_ipv4 would accept them.
    if (rules.dotted_ipv4_only && inet_pton(AF_INET, host.c_str(), &a) != 1) qz_base::fail("invalid IPv4 address");
    return parse_ipv4(host);
  }
  return host;
}

}  // namespace

std::string WebUrl::origin() const { return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host); }

std::string WebUrl::text() const {
  if (!special()) return scheme + ":" + opaque;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

WebUrl parse(std::string_view text, const ParseRules& rules) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) qz_base::fail("the URL contains white space or control characters");
    if (c == '\\') qz_base::fail("the URL contains a backslash");
  }
  if (const auto start = text.find("://"); start != std::string_view::npos) {
    // When no delimiter follows, the length is computed from npos and is still larger than the
    // rest, so substr takes everything to the end.
    const std::string_view authority = text.substr(start + 3, text.find_first_of("/?#", start + 3) - (start + 3));
    for (char c : authority) {
      // Tested before Boost.URL sees the text, so that a non-ASCII host is reported with this
      // reason and not as a general syntax error.
      if (static_cast<unsigned char>(c) >= 0x80) qz_base::fail("the host has characters this client does not accept");
    }
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    if (text.find(':') == std::string_view::npos) qz_base::fail("relative URL without a base");
    qz_base::fail("{}", parsed.error().message());
  }
  // An owning copy, because normalize_path below edits the URL in place.
  boost::urls::url u(*parsed);
  WebUrl out;
  out.scheme = lower(u.scheme());
  if (!out.special()) {
    out.host = std::string(u.encoded_host());
    out.path = std::string(u.encoded_path());
    // Cut from the caller's text and not from the parsed URL, so that text() can give it back
    // unchanged.
    out.opaque = std::string(text.substr(text.find(':') + 1));
    return out;
  }
  if (!u.has_authority()) qz_base::fail("empty host");
  out.username = std::string(u.encoded_user());
  out.password = std::string(u.encoded_password());
  out.host = normalise_host(u, rules);
  if (u.has_port() && !u.port().empty()) {
    const std::string_view p = u.port();
    // At most five digits keeps std::stoul in range; "70000" passes here and is refused by the
    // range check below.
    if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      qz_base::fail("invalid port number");
    }
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(p)));
    if (value > 65535) qz_base::fail("invalid port number");
    const unsigned default_port = out.scheme == "https" ? 443 : 80;
    if (value != default_port) out.port = static_cast<std::uint16_t>(value);
  }
  // After an authority a path begins with "/"; Boost.URL reads "host:x1" as an empty port and a
  // path "x1", which is a bad port to a browser.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') qz_base::fail("invalid port number");
  u.normalize_path();
  out.path = std::string(u.encoded_path());
  // (g++ 12 misreads an assignment of "/" here as an overlapping copy)
  if (out.path.empty()) out.path.push_back('/');
  // Presence is tested apart from content, so "/a?" keeps an empty query and text() writes the "?"
  // again.
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace qz_signal::web_origin
