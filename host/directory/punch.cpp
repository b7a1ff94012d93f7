/*
 * Decides whether a hole-punch grant may be used, and converts socket addresses to and from text.
 * PunchGuard::admit works out the remaining lifetime first, drops grants due to be forgotten, then
 * checks address and token, and records the grant once the checks have passed. Lifetimes are
 * worked out in Unix time, but the deadline handed back is on the monotonic clock.
 */
#include "host/directory/punch.hpp"

#include <limits>

#include <fmt/format.h>

#include "net/hostport.hpp"

namespace qz_stream::signal_client {

namespace asio = boost::asio;

std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) { return qz_net::hostport::endpoint(text); }

std::string socket_addr_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::optional<PunchAdmission> PunchGuard::admit(std::string_view viewer_ip, std::string_view viewer_addr,
                                                std::string_view punch_token,
                                                std::optional<std::uint64_t> punch_expires_at_ms,
                                                std::optional<std::uint64_t> punch_ttl_ms) {
  const std::int64_t unix_ms = clock_->unix_ms();
  if (unix_ms < 0) return std::nullopt;
  const auto now_ms = static_cast<std::uint64_t>(unix_ms);

  std::uint64_t lifetime = 0;
  // A relative lifetime wins over the absolute expiry, as it does not depend on two machines'
  // clocks agreeing. With just an expiry 3000 ms ahead of now the lifetime is 3000; an expiry
  // equal to now gives 0 and is refused below.
  if (punch_ttl_ms) {
    lifetime = *punch_ttl_ms;
  } else {
    if (!punch_expires_at_ms || *punch_expires_at_ms < now_ms) return std::nullopt;
    lifetime = *punch_expires_at_ms - now_ms;
  }
  if (lifetime < 1 || lifetime > kMaxLifetimeMs) return std::nullopt;

  const qz_base::Instant deadline = clock_->now() + std::chrono::milliseconds(lifetime);
  const std::uint64_t expiry = now_ms + lifetime;

  // Runs before the capacity and duplicate checks, so that outdated entries neither fill the map
  // nor block a token.
  std::erase_if(grants_, [&](const auto& entry) { return entry.second <= now_ms; });

  const auto addr = parse_socket_addr(viewer_addr);
  boost::system::error_code err;
  const auto ip = asio::ip::make_address(std::string(viewer_ip), err);
  if (!addr || err) return std::nullopt;
  // Families must agree: an IPv4-mapped IPv6 address is not its IPv4 form.
  if (addr->address().is_v4() != ip.is_v4() || addr->address() != ip) return std::nullopt;

  if (addr->port() < 1024 || punch_token.size() != 32 || expiry > now_ms + kMaxLifetimeMs) return std::nullopt;
  // Letters are lowercased so that the same token in another letter case makes the same key.
  std::string token;
  token.reserve(32);
  for (const char c : punch_token) {
    if (c >= '0' && c <= '9') token.push_back(c);
    else if (c >= 'a' && c <= 'f') token.push_back(c);
    else if (c >= 'A' && c <= 'F') token.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::nullopt;
  }
  // A full map refuses rather than evicts, since eviction would let a remembered token in again.
  if (grants_.size() >= kMaxGrants) return std::nullopt;

  Key key{token, *addr};
  if (grants_.contains(key)) return std::nullopt;
  const std::uint64_t forget =
      now_ms > std::numeric_limits<std::uint64_t>::max() - kRememberMs ? std::numeric_limits<std::uint64_t>::max()
                                                                       : now_ms + kRememberMs;
  grants_.emplace(std::move(key), forget);
  return PunchAdmission{std::move(token), *addr, deadline};
}

}  // namespace qz_stream::signal_client
