// The admission stream both ends of a support connection speak: its tag byte, its frames (a
// 4-byte big-endian length of at most 32768, then that many bytes of JSON) and the guard that
// closes a connection whose admission does not finish.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/quic/endpoint.hpp"

namespace qz_stream::support_auth {

inline constexpr std::uint8_t kAuthenticationTag = 8;
inline constexpr std::size_t kMaxFrame = 32768;

// "support frame too large" past 32768 bytes, on either side.
boost::asio::awaitable<std::vector<std::uint8_t>> read_frame(qz_net::quic::RecvStream& stream);
boost::asio::awaitable<void> write_frame(qz_net::quic::SendStream& stream, const std::string& json);

// Closes the connection with code 3 and "support admission cancelled" unless disarmed: whatever
// ends an admission early (a failure, a time-out, the admission abandoned) leaves no half-admitted
// connection behind.
class CloseOnCancel {
 public:
  explicit CloseOnCancel(qz_net::quic::Connection connection) : connection_(std::move(connection)) {}
  ~CloseOnCancel() {
    if (armed_) connection_.close(3, "support admission cancelled");
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;
  void disarm() noexcept { armed_ = false; }

 private:
  qz_net::quic::Connection connection_;
  bool armed_ = true;
};

}  // namespace qz_stream::support_auth
