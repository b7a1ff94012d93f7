// Further connections while a session runs.
//
// While one viewer's session runs the host keeps accepting; a viewer that reconnects, or a
// second one, arrives as a new connection. The wait below admits such a connection in the
// background (handshake, first stream, the host's admission) and hands it to the session
// serving. Whatever connection it holds when it is abandoned is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "net/reach.hpp"

namespace qz_stream::replace {

struct Replacement {
  qz_net::quic::Connection connection;
  qz_net::quic::BiStream first;
};

using CaptureFailed = std::shared_ptr<std::atomic<bool>>;
using RecoveryCheck = std::function<bool()>;

bool capture_failed(const CaptureFailed& flag);
bool recovery_active(const RecoveryCheck& check, const CaptureFailed& flag);
// 75 while a desktop recovery is under way, else 0.
std::uint64_t admission_cancel_code(const RecoveryCheck& check, const CaptureFailed& flag);
// During a recovery the replacement is closed with 75 "desktop recovery requested" and none is
// returned; otherwise it is returned unchanged.
std::optional<Replacement> return_replacement_or_close(std::optional<Replacement> replacement,
                                                       const RecoveryCheck& check, const CaptureFailed& flag);

// The host's admission of a connection whose first stream has arrived: true to serve it; false
// when it is not served now (refused and closed, or taken, with its first stream, to wait for
// the local user's decision beside the wait).
using Admission =
    std::function<boost::asio::awaitable<bool>(qz_net::quic::Connection&, qz_net::quic::BiStream&)>;

struct WaitOptions {
  Admission admission;                      // none: nothing beyond the first stream
  std::chrono::nanoseconds admission_limit = std::chrono::seconds(15);
  bool support_role = false;                // every connection: 3 "support session already active"
  RecoveryCheck recovery;
  CaptureFailed capture_failed;
  qz_base::Clock* clock = nullptr;
  // Connections admitted beside the wait (approved by the local user): `admitted_ready`
  // completes once one can be taken, `take_admitted` takes it. Either empty: none come so.
  std::function<boost::asio::awaitable<void>()> admitted_ready;
  std::function<std::optional<Replacement>()> take_admitted;
  // Turns true when no more connections are to be taken: the wait ends at once unless it holds a
  // connection, which it takes through its handshake and admission to the end first (a viewer
  // that came a moment before is served or refused for itself, not cut off). Empty: only `stop`.
  std::optional<qz_base::WatchReceiver<bool>> arrivals_end;
};

// Accepts and admits connections until one is admitted (returned; a connection admitted beside
// the wait counts too) or `stop` turns true or the endpoints close (none), or `arrivals_end`
// turns true while no connection is under admission (none). Refused connections are closed and
// the wait goes on.
boost::asio::awaitable<std::optional<Replacement>> wait_session_replacement_with_recovery(
    qz_net::reach::HostEndpoints endpoints, qz_base::WatchReceiver<bool> stop, WaitOptions options);

}  // namespace qz_stream::replace
