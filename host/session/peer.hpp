// The far end of one viewer connection, as the session's guards and gates see it: whether it has
// closed, a wait for its close, and closing it with an application code and a reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

}  // namespace qz_stream::session_peer
