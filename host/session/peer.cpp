#include "host/session/peer.hpp"

#include <algorithm>

namespace qz_stream::session_peer {

boost::asio::awaitable<void> QuicPeer::wait_closed() {
  try {
    (void)co_await connection_.closed();
  } catch (const std::exception&) {
    // A failed wait means the connection is gone as well.
  }
}

std::string refusal_source(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qz_stream::session_peer
