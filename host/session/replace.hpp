// Further connections while a session runs, and reliable resends bounded by what the viewer has
// acknowledged.
//
// Replacement: while one viewer's session runs the host keeps accepting; a viewer that
// reconnects, or a second one, arrives as a new connection. The wait below admits such a
// connection in the background (handshake, first stream, the host's admission) and hands it to
// the session serving. Whatever connection it holds when it is abandoned is closed.
//
// Replay lifecycle: frames the host resends reliably are sent inside a scope with a target frame
// and a deadline, each send holding a lease; the sender stops once the viewer acknowledged the
// target or the deadline passed, and the leases tell when a scope's sends are all over.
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
};

// Accepts and admits connections until one is admitted (returned; a connection admitted beside
// the wait counts too) or `stop` turns true or the endpoints close (none). Refused connections
// are closed and the wait goes on.
boost::asio::awaitable<std::optional<Replacement>> wait_session_replacement_with_recovery(
    qz_net::reach::HostEndpoints endpoints, qz_base::WatchReceiver<bool> stop, WaitOptions options);

}  // namespace qz_stream::replace

namespace qz_stream::replay_lifecycle {

class ReplayController;

// One scope's shared part: released by its last holder, which marks the scope not alive.
struct ScopeInner {
  std::shared_ptr<ReplayController> controller;
  std::uint64_t id = 0;
  std::uint64_t target = 0;
  qz_base::Instant deadline;
  ~ScopeInner();
};

enum class StopReason { acknowledged, expired };

class ReplayLease;

class ReplayScope {
 public:
  explicit ReplayScope(std::shared_ptr<ScopeInner> inner) : inner_(std::move(inner)) {}
  // True when an acknowledged frame exists and is at least `frame`.
  bool is_acked(std::uint64_t frame) const;
  ReplayLease lease(std::uint64_t bytes) const;
  std::uint64_t target() const { return inner_->target; }

 private:
  std::shared_ptr<ScopeInner> inner_;
};

class ReplayLease {
 public:
  ReplayLease(std::shared_ptr<ScopeInner> scope, std::uint64_t bytes) : scope_(std::move(scope)), bytes_(bytes) {}
  ReplayLease(ReplayLease&& other) noexcept = default;
  ReplayLease& operator=(ReplayLease&&) = delete;
  ReplayLease(const ReplayLease&) = delete;
  ~ReplayLease();
  // Completes once the acknowledged frame reaches the scope's target.
  boost::asio::awaitable<void> wait_acked() const;
  // Acknowledged at once when the target is acknowledged, expired at once past the deadline,
  // otherwise whichever comes first.
  boost::asio::awaitable<StopReason> wait_for_stop_before_send(qz_base::Clock& clock) const;

 private:
  std::shared_ptr<ScopeInner> scope_;
  std::uint64_t bytes_ = 0;
};

class ReplayController : public std::enable_shared_from_this<ReplayController> {
 public:
  static std::shared_ptr<ReplayController> make();
  // The viewer acknowledged `frame`; the highest one counts.
  void record_ack(std::uint64_t frame);
  std::optional<std::uint64_t> acked() const;
  ReplayScope open_scope(std::uint64_t target, qz_base::Instant deadline);

  std::size_t live_leases() const;
  std::uint64_t live_bytes() const;
  std::size_t scope_entries() const;

 private:
  friend struct ScopeInner;
  friend class ReplayScope;
  friend class ReplayLease;
  ReplayController();
  void lease_taken(std::uint64_t scope, std::uint64_t bytes);
  void lease_released(std::uint64_t scope, std::uint64_t bytes);
  void scope_released(std::uint64_t scope);

  struct Entry {
    std::size_t leases = 0;
    bool alive = true;
  };
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> acked_;
  std::size_t leases_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_scope_ = 0;
  std::map<std::uint64_t, Entry> scopes_;
  qz_base::WatchSender<std::optional<std::uint64_t>> acked_tx_;
  qz_base::WatchReceiver<std::optional<std::uint64_t>> acked_rx_;
};

}  // namespace qz_stream::replay_lifecycle
