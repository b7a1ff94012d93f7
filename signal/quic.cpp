#include "signal/quic.hpp"

#include <boost/asio/ip/address.hpp>

#include "base/parse.hpp"
#include "net/hostport.hpp"
#include "net/identity.hpp"
#include "net/quic/error.hpp"

namespace qz_signal::quic {

namespace q = qz_net::quic;

Fingerprint parse_fingerprint(std::string_view text) {
  if (text.size() != 64) qz_base::fail("server fingerprint must be 64 hex chars, got {}", text.size());
  Fingerprint out{};
  qz_base::parse_hex_into(text, out);  // a pair that is not two hex digits: "invalid digit found in string"
  return out;
}

q::udp::endpoint parse_socket_address(std::string_view text) {
  const auto ep = qz_net::hostport::endpoint(text);
  if (!ep) qz_base::fail("invalid socket address syntax");
  return *ep;
}

boost::asio::awaitable<void> QuicTx::send(Request request) {
  auto frame = encode(request);
  auto write = send_.write_all(std::move(frame));
  co_await std::move(write);
}

void QuicTx::close() { conn_.close(0, "done"); }

boost::asio::awaitable<std::optional<Response>> QuicRx::recv() {
  std::array<std::uint8_t, kFrameHeader> header{};
  try {
    auto read = recv_.read_exact(header);
    co_await std::move(read);
  } catch (const q::StreamError& e) {
    // The stream ended cleanly between frames (or inside the length): the conversation is over.
    if (e.kind() == q::StreamErrorKind::FinishedEarly) co_return std::nullopt;
    throw;
  } catch (const q::ConnectionError&) {
    // Closed by either side, timed out or reset: the link has ended.
    co_return std::nullopt;
  }
  const std::size_t n = frame_body_length(header);
  std::vector<std::uint8_t> body(n);
  auto read = recv_.read_exact(body);
  co_await std::move(read);
  co_return read_response(std::span<const std::uint8_t>(body));
}

boost::asio::awaitable<std::pair<QuicTx, QuicRx>> connect(std::string_view address, std::string_view fingerprint) {
  return connect_from(address, fingerprint, wss::IpFamily::V4, std::nullopt);
}

boost::asio::awaitable<std::pair<QuicTx, QuicRx>> connect_from(std::string_view address, std::string_view fingerprint,
                                                               std::optional<wss::IpFamily> family,
                                                               std::optional<boost::asio::ip::address> source) {
  const Fingerprint fp = parse_fingerprint(fingerprint);
  const q::udp::endpoint server = parse_socket_address(address);
  if (family && source && source->is_v4() != (*family == wss::IpFamily::V4)) {
    qz_base::fail("directory source address does not match requested IP family");
  }
  if (source && !family) family = source->is_v4() ? wss::IpFamily::V4 : wss::IpFamily::V6;
  if (family && server.address().is_v4() != (*family == wss::IpFamily::V4)) {
    qz_base::fail("directory unavailable over the UDP candidate IP family");
  }
  q::udp::endpoint bind;
  if (source) {
    bind = q::udp::endpoint(*source, 0);
  } else if (server.address().is_v4()) {
    bind = q::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  } else {
    bind = q::udp::endpoint(boost::asio::ip::address_v6::any(), 0);
  }
  auto connecting = qz_net::control_connect(bind, server, fp);
  q::Connection conn = co_await std::move(connecting);
  auto opening = conn.open_bi();
  auto [send, recv] = co_await std::move(opening);
  co_return std::pair<QuicTx, QuicRx>(QuicTx(conn, std::move(send)), QuicRx(std::move(recv)));
}

}  // namespace qz_signal::quic
