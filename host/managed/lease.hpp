// A granted lease lives exactly as long as the viewer's connection may go on, and no longer.
//
// The monitor (one task per admitted connection) renews the lease at the controller's cadence,
// closes the connection (code 0, a "managed lease ..." reason) as soon as the lease can no
// longer be trusted, and tells the controller that the session ended whenever it stops. The
// serving session owns it through the one `ManagedLeaseGuard`; dropping the guard stops it. Any
// part of the session re-checks the lease through a `ManagedLeaseView` before it acts.
//
// Two clocks must agree: the boot clock counts the granted lifetime from a sample taken before
// the request that obtained it, the wall clock is compared with the controller's `expires_at`.
// The monitor's own timers run on the monotonic clock, which stands still across a suspend, so
// a 250 ms tick re-checks both. That tick is one per clock and runtime for all monitors: it
// reads the clocks once, looks at every waiting lease and wakes only the monitors with something
// to do, so idle connections cost next to nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/lease_clock.hpp"
#include "base/runtime.hpp"
#include "stream/managed/policy.hpp"
#include "stream/managed/records.hpp"
#include "host/session/peer.hpp"

namespace qz_stream::managed_session {

using lease_clock::ClockSample;

inline constexpr auto kLeaseTick = std::chrono::milliseconds(250);
inline constexpr auto kLeaseCap = std::chrono::seconds(60);

// The lifetime of a lease: `expires_at` - `server_time`, capped at 60 s. "invalid controller
// lease time" on overflow, "controller returned an expired lease" for 0 or less.
qz_base::Duration lease_ttl(std::int64_t server_time, std::int64_t expires_at);
// True when either clock says the lease has run out (or a clock cannot be read).
bool lease_expired(const qz_base::Clock& clock, const ClockSample& anchor, qz_base::Duration lifetime,
                   std::int64_t expires_at);
// When the monitor renews after a grant: `renew_after_ms`, or half the lifetime when that is not
// below the lifetime (such a lease would otherwise run out before its first renewal).
qz_base::Duration renew_delay(std::uint64_t renew_after_ms, qz_base::Duration lifetime);

struct LeaseState {
  std::mutex mutex;
  ClockSample anchor;
  qz_base::Duration lifetime{};
  std::int64_t expires_at = 0;
};
using SharedLeaseState = std::shared_ptr<LeaseState>;

struct LeaseIdentity {
  std::string session_id;
  std::string workspace_id;
  std::string host_id;
  std::string viewer_id;
  std::string user_id;
  std::string permission;
  std::string channel_binding;  // 64 lower-case hex digits
  std::int64_t revision = 0;
  bool team_owner = false;
  bool clipboard = false;
};

struct LiveLeaseProof {
  std::int64_t expires_at = 0;
  std::shared_ptr<const LeaseIdentity> identity;
  qz_base::Duration remaining{};
};

struct LiveSample {
  qz_base::Duration remaining{};
  std::int64_t expires_at = 0;
};

class ManagedLeaseView {
 public:
  ManagedLeaseView() = default;
  ManagedLeaseView(SharedLeaseState state, std::shared_ptr<session_peer::Peer> peer,
                   std::shared_ptr<std::atomic<bool>> active, std::shared_ptr<const LeaseIdentity> identity,
                   const qz_base::Clock* clock)
      : state_(std::move(state)),
        peer_(std::move(peer)),
        active_(std::move(active)),
        identity_(std::move(identity)),
        clock_(clock) {}

  // The time left and `expires_at`, or "managed authorization revoked", "managed connection
  // closed", "managed authorization expired", ... Allocates nothing unless it fails.
  LiveSample live_sample() const;
  LiveSample remaining() const { return live_sample(); }
  LiveLeaseProof live_proof() const;
  // The Team owner's own connection with control permission.
  bool owner_control_matches(std::string_view session_id, std::span<const std::uint8_t, 32> binding) const;
  const std::shared_ptr<const LeaseIdentity>& identity() const { return identity_; }

 private:
  SharedLeaseState state_;
  std::shared_ptr<session_peer::Peer> peer_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::shared_ptr<const LeaseIdentity> identity_;
  const qz_base::Clock* clock_ = nullptr;
};

class ManagedLeaseGuard {
 public:
  ManagedLeaseGuard(qz_base::OneshotSender<std::monostate> stop, ManagedLeaseView view,
                    std::shared_ptr<std::atomic<bool>> active)
      : stop_(std::move(stop)), view_(std::move(view)), active_(std::move(active)) {}
  ManagedLeaseGuard(ManagedLeaseGuard&&) noexcept = default;
  ManagedLeaseGuard& operator=(ManagedLeaseGuard&&) noexcept = default;
  ManagedLeaseGuard(const ManagedLeaseGuard&) = delete;
  ManagedLeaseGuard& operator=(const ManagedLeaseGuard&) = delete;
  // Every view fails from this moment; then the monitor is told to stop.
  ~ManagedLeaseGuard();

  ManagedLeaseView authorization_view() const { return view_; }
  // Keeps the guard until `peer` has closed, then drops it.
  static void hold_until_closed(ManagedLeaseGuard guard, std::shared_ptr<session_peer::Peer> peer,
                                const qz_base::RuntimeHandle& runtime);

 private:
  std::optional<qz_base::OneshotSender<std::monostate>> stop_;
  ManagedLeaseView view_;
  std::shared_ptr<std::atomic<bool>> active_;
};

struct MonitorStart {
  std::shared_ptr<session_peer::Peer> peer;
  PolicyRef policy;
  std::string channel_binding;
  ManagedLease lease;
  ClockSample anchor;
  qz_base::Duration lifetime{};
  qz_base::Instant deadline{};  // the monotonic instant taken with the anchor + lifetime
  SharedLeaseState state;
  qz_base::Clock* clock = nullptr;  // the machine's when null
  // Called each time the monitor starts to wait for its next tick or renewal, and from the
  // shared tick each time it finds the monitor still waiting (tests step the clock on it; no
  // renewal is in flight then).
  std::function<void()> on_waiting;
};

// Starts the monitor as a detached task on `runtime` and returns its guard.
ManagedLeaseGuard start_lease_monitor(MonitorStart start, const qz_base::RuntimeHandle& runtime);

// The controller records of renewal and end.
struct RenewRequest {
  std::string channel_binding;
  std::vector<std::string> capabilities{"team-owner-role-v1"};
};
struct BindingRequest {
  std::string channel_binding;
};
struct EndAck {
  bool ok = false;
  std::string session_id;
  std::int64_t ended_at = 0;
};
QZ_JSON_RECORD_DENY_UNKNOWN(RenewRequest, channel_binding, capabilities)
QZ_JSON_RECORD_DENY_UNKNOWN(BindingRequest, channel_binding)
QZ_JSON_RECORD_DENY_UNKNOWN(EndAck, ok, session_id, ended_at)

// The renewal request: POST "/v2/host/sessions/{id}/renew".
boost::asio::awaitable<ManagedLease> renew_for_broker(PolicyRef policy, std::string session_id, std::string binding);
// The end request: POST "/v2/host/sessions/{id}/end"; "controller did not acknowledge this
// session end" unless the reply acknowledges it.
boost::asio::awaitable<void> end_for_broker(PolicyRef policy, std::string session_id, std::string binding);

}  // namespace qz_stream::managed_session
