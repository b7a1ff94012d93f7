// Admission of hole-punch grants announced with an `incoming` notice.
//
// Before a rendezvous is armed for a grant, the guard checks that the grant is well formed (a
// 32-digit hexadecimal token, a viewer address that agrees with the viewer's IP and is not a
// privileged port), that its lifetime is short (1 to 5000 ms) and has not run out, and that this
// guard has not admitted the same token for the same address in the last minute. It remembers at
// most 24 grants. It prints nothing: the caller words its own refusal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"

namespace qz_stream::signal_client {

struct PunchAdmission {
  std::string token;  // lowercase, 32 hex digits
  boost::asio::ip::udp::endpoint viewer_addr;
  qz_base::Instant deadline;  // monotonic: admission + remaining lifetime
};

class PunchGuard {
 public:
  static constexpr std::size_t kMaxGrants = 24;
  static constexpr std::uint64_t kRememberMs = 60'000;
  static constexpr std::uint64_t kMaxLifetimeMs = 5'000;

  explicit PunchGuard(qz_base::Clock& clock = qz_base::default_clock()) : clock_(&clock) {}

  // The admission, or none when the grant is refused (see the header comment).
  std::optional<PunchAdmission> admit(std::string_view viewer_ip, std::string_view viewer_addr,
                                      std::string_view punch_token, std::optional<std::uint64_t> punch_expires_at_ms,
                                      std::optional<std::uint64_t> punch_ttl_ms);

  std::size_t remembered() const { return grants_.size(); }

 private:
  using Key = std::pair<std::string, boost::asio::ip::udp::endpoint>;
  qz_base::Clock* clock_;
  std::map<Key, std::uint64_t> grants_;  // forget time, Unix ms
};

// Reads "ip:port" (an IPv6 address in brackets) strictly; none for anything else.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

// "ip:port", an IPv6 address in brackets.
std::string socket_addr_text(const boost::asio::ip::udp::endpoint& ep);

}  // namespace qz_stream::signal_client
