// The directory over QUIC, for a self-hosted directory: one bidirectional stream on a connection
// pinned to the directory certificate's SHA-256 fingerprint, one length-prefixed JSON frame per
// message (signal/message.hpp).
//
// The halves are independent directions of the stream: one task may wait in recv() while another
// sends. A recv() that its caller abandons mid-frame leaves the stream off a frame boundary: drop
// the link then, do not read on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/quic/endpoint.hpp"
#include "signal/message.hpp"
#include "signal/wss.hpp"

namespace qz_signal::quic {

using Fingerprint = std::array<std::uint8_t, 32>;

// Exactly 64 hexadecimal characters, either case. Errors: "server fingerprint must be 64 hex
// chars, got {length}", "invalid digit found in string".
Fingerprint parse_fingerprint(std::string_view text);

// An "ip:port" or "[ipv6]:port" literal; host names are not resolved. "invalid socket address
// syntax" otherwise.
qz_net::quic::udp::endpoint parse_socket_address(std::string_view text);

class QuicTx {
 public:
  QuicTx(qz_net::quic::Connection conn, qz_net::quic::SendStream send)
      : conn_(std::move(conn)), send_(std::move(send)) {}
  // Writes the request's frame as one complete write. "message too large: {} bytes" above the
  // frame limit (nothing is written), or the stream's error.
  boost::asio::awaitable<void> send(Request request);
  // Closes the connection at once with code 0 and the reason "done"; both halves end.
  void close();
  const qz_net::quic::Connection& connection() const noexcept { return conn_; }

 private:
  qz_net::quic::Connection conn_;
  qz_net::quic::SendStream send_;
};

class QuicRx {
 public:
  explicit QuicRx(qz_net::quic::RecvStream recv) : recv_(std::move(recv)) {}
  // One frame as a Response; nothing when the stream or the connection ends between frames.
  // "declared length {} exceeds limit" above 65536, before the body is read.
  boost::asio::awaitable<std::optional<Response>> recv();

 private:
  qz_net::quic::RecvStream recv_;
};

// Connects from an IPv4 wildcard UDP socket to the directory at `address` under the name
// "quenzel", accepts only the certificate with `fingerprint`, and opens the stream. No time limit
// of its own (the QUIC idle time-out of 30 s aside): callers bound it. An IPv6 directory
// address fails with "directory unavailable over the UDP candidate IP family".
boost::asio::awaitable<std::pair<QuicTx, QuicRx>> connect(std::string_view address, std::string_view fingerprint);

// The same, restricted to one IP family and bound to one source address when they are given:
// the UDP socket is bound to `source` (any port), else to the wildcard of the family asked for,
// else to the wildcard of the directory address's own family (an IPv4 wildcard socket cannot
// reach an IPv6 directory). Errors beyond connect's: "directory source address does not match
// requested IP family", and "directory unavailable over the UDP candidate IP family" when the
// directory address is of another family than the one asked for; both before anything is sent.
boost::asio::awaitable<std::pair<QuicTx, QuicRx>> connect_from(std::string_view address, std::string_view fingerprint,
                                                               std::optional<wss::IpFamily> family,
                                                               std::optional<boost::asio::ip::address> source);

}  // namespace qz_signal::quic
