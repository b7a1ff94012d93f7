// The far end of one viewer connection, as the session's guards and gates see it: whether it has
// closed, a wait for its close, and closing it with an application code and a reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/quic/endpoint.hpp"

namespace qz_stream::session_peer {

class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool is_closed() const = 0;
  virtual boost::asio::awaitable<void> wait_closed() = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

class QuicPeer final : public Peer {
 public:
  explicit QuicPeer(qz_net::quic::Connection connection) : connection_(std::move(connection)) {}
  bool is_closed() const override { return connection_.close_reason().has_value(); }
  boost::asio::awaitable<void> wait_closed() override;
  void close(std::uint64_t code, std::string_view reason) override { connection_.close(code, reason); }

 private:
  qz_net::quic::Connection connection_;
};

// The text under which refusals of viewers from `address` are counted (Team grants, support
// admissions): an IPv4 address (also one mapped into IPv6) as itself, an IPv6 address by its /64
// ("2001:db8:1:2::/64"), since one peer holds the whole /64 and may pick a fresh address in it
// for every attempt.
std::string refusal_source(const boost::asio::ip::address& address);

}  // namespace qz_stream::session_peer
