#include "host/session/peer.hpp"

namespace qz_stream::session_peer {

boost::asio::awaitable<void> QuicPeer::wait_closed() {
  try {
    (void)co_await connection_.closed();
  } catch (const std::exception&) {
    // A failed wait means the connection is gone as well.
  }
}

}  // namespace qz_stream::session_peer
