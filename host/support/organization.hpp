// An attended support window answers to its Team organisation as well as to the broker: it may
// be opened, kept open and used by a viewer only while the organisation's grant for it lasts.
// This holds that grant's state for the window's tasks (the selected viewer's request, the
// admission deadline, the current lease on the boot clock) behind one asynchronous permit, runs
// the organisation's authorisation with the installation key, and keeps the lease renewed until
// the window ends or the organisation stops answering.
//
// A grant's lease is its span (`authorized_until` minus `issued_at`, at most 30 s, counted on the
// boot clock from before the request left); its admission deadline is `expires_at`. Renewals
// change the span, so a renewed grant counts as the same scope when its `expires_at` is unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/lease_clock.hpp"
#include "host/managed/authorize.hpp"
#include "stream/managed/policy.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/events.hpp"

namespace qz_stream::support_auth {
class HostWindow;
}

namespace qz_stream::support_runtime {

// One lease of an organisation grant: when it was received on the boot clock, and how long it
// had left then. A lease without a reading was never received.
struct ManagedLease {
  std::optional<lease_clock::ClockSample> at;
  qz_base::Duration length{};
};

using SelectedRequest = std::pair<std::string, std::string>;  // request ID, viewer public key

struct ManagedWindowState {
  std::optional<SelectedRequest> selected;
  std::uint64_t admission_deadline = 0;  // Unix ms
  ManagedLease lease;

  // The lease's length less the boot time since its reading: lease_clock_unavailable,
  // lease_expired once nothing is left.
  qz_base::Duration remaining(const qz_base::Clock& clock) const;
  // The lease to store for a fresh grant, its length cut to what is left now:
  // grant_receipt_invalid without a reading, lease_clock_unavailable, lease_expired.
  static ManagedLease receipt(const ManagedLease& lease, const qz_base::Clock& clock);
};

// The lease a grant carries: the span it had left when its answer was read, from that reading.
ManagedLease grant_lease(const managed_session::AttendedSupportGrant& grant);

// A semaphore of one permit for coroutines: waiters queue until the holder lets go.
class AsyncPermit {
 public:
  class Held {
   public:
    explicit Held(const AsyncPermit* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    const AsyncPermit* owner_;
  };

  AsyncPermit();
  boost::asio::awaitable<Held> acquire() const;

 private:
  qz_base::Sender<int> take_;
  qz_base::Receiver<int> give_;
};

// Signs the organisation proof text with the installation key.
using InstallationSigner = std::function<std::vector<std::uint8_t>(const std::string& text)>;

class ManagedWindowAuthorization {
 public:
  ManagedWindowAuthorization(std::shared_ptr<Api> api, InstallationSigner sign, managed_session::PolicyRef policy,
                             std::string public_id, std::string window_id, ManagedWindowState state,
                             qz_base::Clock& clock);

  // The state under the permit; the holder may change it until it lets go.
  struct Locked {
    AsyncPermit::Held held;
    ManagedWindowState* state;
  };
  boost::asio::awaitable<Locked> lock();

  boost::asio::awaitable<qz_base::Duration> remaining();
  boost::asio::awaitable<std::optional<SelectedRequest>> selected_request();

  // One organisation authorisation for this window, its failures under their categories
  // (rethrow_organization_failure; organization_authority for a directory that is not the Team
  // service's).
  boost::asio::awaitable<managed_session::AttendedSupportGrant> authorize(
      managed_session::SupportOperation operation, std::optional<std::string> request_id,
      std::optional<std::string> viewer_public_key) const;
  // The same before the window's authorisation exists (its opening).
  static boost::asio::awaitable<managed_session::AttendedSupportGrant> authorize_window(
      const Api& api, InstallationSigner sign, managed_session::PolicyRef policy, std::string public_id,
      std::string window_id, managed_session::SupportOperation operation, std::optional<std::string> request_id,
      std::optional<std::string> viewer_public_key, qz_base::Clock& clock);

  std::uint64_t admission_deadline() const { return admission_deadline_; }
  const std::string& public_id() const { return public_id_; }
  const std::string& window_id() const { return window_id_; }
  const managed_session::PolicyRef& policy() const { return policy_; }
  qz_base::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<Api> api_;
  InstallationSigner sign_;
  managed_session::PolicyRef policy_;
  std::string public_id_;
  std::string window_id_;
  std::uint64_t admission_deadline_;
  AsyncPermit permit_;
  ManagedWindowState state_;
  qz_base::Clock* clock_;
};

// Called inside a catch handler: rethrows an organisation failure under its start-up category
// (organization_transport over the time-out or failed connection, organization_denied with the
// status, organization_response), from which both a preparation's code and a running window's
// audit code are read; anything else is rethrown as it is.
[[noreturn]] void rethrow_organization_failure();

// Whether a renewal failure is worth another attempt: a time-out, a failed connection, or an
// answer of 429 or 5xx.
bool retryable_renewal(const AuditCode& code);

// The organisation's admission of one controller, once its password proof finished: under the
// authorisation's permit, an "admit" grant for this request and viewer key, its lease recorded on
// the window, and the attempt selected and bound to the request. "support controller already
// selected", "support admission expired", "organization lease scope changed", or the
// authorisation's own failure.
boost::asio::awaitable<void> admit_controller(ManagedWindowAuthorization& authorization,
                                              support_auth::HostWindow& window, std::string request_id,
                                              std::string viewer_public_key, std::string attempt_id);

inline constexpr qz_base::Duration kRenewalFirstBackoff = std::chrono::milliseconds(250);
inline constexpr qz_base::Duration kRenewalMaxBackoff = std::chrono::seconds(2);
inline constexpr qz_base::Duration kRenewalMaxSleep = std::chrono::seconds(15);

struct RenewalContext {
  std::shared_ptr<support_auth::HostWindow> window;
  std::shared_ptr<ManagedWindowAuthorization> authorization;
  // Releases the window's relay (the control's slot or the process-wide one).
  std::function<void()> clear_relay;
  // Where the window's events go (the control's channel for an attended window).
  std::function<void(const SupportEvent&)> emit;
  qz_base::Clock* clock = &qz_base::default_clock();
};

// Keeps the window's organisation lease renewed: sleeps half of what is left (at most 15 s),
// renews with back-off on the temporary failures, and on a final failure stops the window,
// clears its relay and reports it (phases "lease_monitor" and "renewal"). Ends silently once the
// window has stopped.
boost::asio::awaitable<void> renewal_task(RenewalContext context);

}  // namespace qz_stream::support_runtime
