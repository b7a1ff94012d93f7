/*
 * Ties an attended window to its organisation's time-limited grant. authorize_window obtains a
 * grant, admit_controller uses one to select the viewer, and renewal_task repeats renew_once until
 * the window stops or a failure ends it. Admission and renewal share one state and hold its permit
 * across their network calls, so neither can see or overwrite the other's unfinished change. Each
 * new lease goes to the window first and into the state afterwards. Failures carry codes, which
 * decide whether a renewal is tried again or the window ends.
 */
#include "host/support/organization.hpp"

#include <algorithm>

#include "host/support/window.hpp"

namespace qz_stream::support_runtime {

namespace ms = managed_session;
using qz_base::Duration;

namespace {

[[noreturn]] void audit_fail(AuditKind kind) { throw FailureAuditCode(AuditCode{kind}); }

// The boot time since `at`; lease_clock_unavailable when the clock cannot say.
Duration since(const lease_clock::ClockSample& at, const qz_base::Clock& clock) {
  try {
    return lease_clock::ClockSample::now(clock).duration_since(at).to_duration();
  } catch (const qz_base::Error& e) {
    // The clock's own error is kept as the cause, and the code tells an unreadable clock apart
    // from an expired lease.
    throw FailureAuditCode(AuditCode{AuditKind::lease_clock_unavailable}, e);
  }
}

// What is left of the lease, zero once it has run out.
Duration left_of(const ManagedLease& lease, const qz_base::Clock& clock) {
  // Without a reading there is no moment to count from, so this is an error and not a lease with
  // zero left.
  if (!lease.at) audit_fail(AuditKind::grant_receipt_invalid);
  const Duration elapsed = since(*lease.at, clock);
  // The result never goes negative: a 30 s lease has 18 s left after 12 s and zero after 31 s.
  return lease.length > elapsed ? lease.length - elapsed : Duration::zero();
}

// A clock before 1970 gives 0. Cast directly, a negative value would become a huge unsigned number
// and seem past every deadline.
std::uint64_t unix_ms(const qz_base::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_ms()));
}

}  // namespace

// Never returns zero, so a caller can use the result as a time limit without testing it.
Duration ManagedWindowState::remaining(const qz_base::Clock& clock) const {
  const Duration left = left_of(lease, clock);
  if (left == Duration::zero()) audit_fail(AuditKind::lease_expired);
  return left;
}

// The original reading is kept while the length shrinks. A 30 s lease receipted 2 s after its
// reading is stored as 28 s from that same reading, so it ends 28 s after it, within the grant's
// own span.
ManagedLease ManagedWindowState::receipt(const ManagedLease& lease, const qz_base::Clock& clock) {
  if (!lease.at) audit_fail(AuditKind::grant_receipt_invalid);
  const Duration left = left_of(lease, clock);
  if (left == Duration::zero()) audit_fail(AuditKind::lease_expired);
  return ManagedLease{lease.at, left};
}

ManagedLease grant_lease(const ms::AttendedSupportGrant& grant) { return ManagedLease{grant.received_at, grant.remaining}; }

// ---- the permit ---------------------------------------------------------------------------------

AsyncPermit::AsyncPermit() {
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  take_ = std::move(tx);
  give_ = std::move(rx);
}

boost::asio::awaitable<AsyncPermit::Held> AsyncPermit::acquire() const {
  // The one slot of the channel is the permit: a send waits until the holder's receive frees it.
  // Named before the test: this compiler resumed a frame at a bad point with the await inside
  // the condition.
  const bool taken = co_await take_.send(0);
  if (!taken) qz_base::fail("organization authorization lock closed");
  co_return Held(this);
}

// A moved-from Held has no owner, so the slot is freed once, by the last holder. try_recv does not
// wait, as a destructor cannot suspend. The permit must outlive each Held, which keeps a bare
// pointer to it.
AsyncPermit::Held::~Held() {
  if (owner_ != nullptr) (void)owner_->give_.try_recv();
}

// ---- the authorisation ------------------------------------------------------------------------

[[noreturn]] void rethrow_organization_failure() {
  // The bare throw picks up the exception being handled; called outside a handler it would
  // terminate the process.
  try {
    throw;
  } catch (const ms::OrganizationFailure& o) {
    switch (o.kind()) {
      case ms::OrganizationFailure::Kind::Transport:
        throw SupportStartupFailure({StartupCode::organization_transport}, o);
      // The status goes along because retryable_renewal later separates a 429 or 5xx answer from a
      // final denial.
      case ms::OrganizationFailure::Kind::Denied:
        throw SupportStartupFailure({StartupCode::organization_denied, o.status()}, o);
      case ms::OrganizationFailure::Kind::Response:
        throw SupportStartupFailure({StartupCode::organization_response}, o);
    }
    throw;
  }
}

// The admission deadline is copied out before the state is moved, which holds because
// admission_deadline_ is declared before state_. The copy can then be read without the permit. The
// clock is kept by address and must outlive this object.
ManagedWindowAuthorization::ManagedWindowAuthorization(std::shared_ptr<Api> api, InstallationSigner sign,
                                                       ms::PolicyRef policy, std::string public_id,
                                                       std::string window_id, ManagedWindowState state,
                                                       qz_base::Clock& clock)
    : api_(std::move(api)),
      sign_(std::move(sign)),
      policy_(std::move(policy)),
      public_id_(std::move(public_id)),
      window_id_(std::move(window_id)),
      admission_deadline_(state.admission_deadline),
      state_(std::move(state)),
      clock_(&clock) {}

// The permit is released when the returned Locked is destroyed. It is not recursive: a holder that
// awaits lock, remaining or selected_request on the same object waits for itself.
boost::asio::awaitable<ManagedWindowAuthorization::Locked> ManagedWindowAuthorization::lock() {
  AsyncPermit::Held held = co_await permit_.acquire();
  co_return Locked{std::move(held), &state_};
}

boost::asio::awaitable<Duration> ManagedWindowAuthorization::remaining() {
  const Locked locked = co_await lock();
  co_return locked.state->remaining(*clock_);
}

// Returns a copy, which stays valid after the permit is let go.
boost::asio::awaitable<std::optional<SelectedRequest>> ManagedWindowAuthorization::selected_request() {
  const Locked locked = co_await lock();
  co_return locked.state->selected;
}

// The directory is checked before anything is signed or sent. api and clock are references held
// across the suspension, so the caller must keep both alive until the call completes.
boost::asio::awaitable<ms::AttendedSupportGrant> ManagedWindowAuthorization::authorize_window(
    const Api& api, InstallationSigner sign, ms::PolicyRef policy, std::string public_id, std::string window_id,
    ms::SupportOperation operation, std::optional<std::string> request_id,
    std::optional<std::string> viewer_public_key, qz_base::Clock& clock) {
  try {
    ms::validate_attended_directory(policy->authority);
  } catch (const qz_base::Error& e) {
    throw SupportStartupFailure({StartupCode::organization_authority}, e);
  }
  ms::AuthorizeArgs args;
  args.sign = std::move(sign);
  args.installation_public_key = api.public_key();
  args.public_id = std::move(public_id);
  args.window_id = std::move(window_id);
  args.operation = operation;
  args.request_id = std::move(request_id);
  args.viewer_public_key = std::move(viewer_public_key);
  args.clock = &clock;
  // Filled inside the try and read after it. The handler never returns normally, so the grant is
  // present at the co_return.
  std::optional<ms::AttendedSupportGrant> grant;
  try {
    ms::AttendedSupportGrant got = co_await ms::authorize_attended_support(std::move(policy), std::move(args));
    grant.emplace(std::move(got));
  } catch (const qz_base::Error&) {
    rethrow_organization_failure();
  }
  co_return std::move(*grant);
}

// Takes no permit itself, so admit_controller and the renewal can call it while they hold the
// state.
boost::asio::awaitable<ms::AttendedSupportGrant> ManagedWindowAuthorization::authorize(
    ms::SupportOperation operation, std::optional<std::string> request_id,
    std::optional<std::string> viewer_public_key) const {
  co_return co_await authorize_window(*api_, sign_, policy_, public_id_, window_id_, operation, std::move(request_id),
                                      std::move(viewer_public_key), *clock_);
}

// For denials the status decides: 429 and 503 are tried again, 403 is final. Codes not listed here
// are final too.
bool retryable_renewal(const AuditCode& code) {
  switch (code.kind) {
    case AuditKind::http_timeout:
    case AuditKind::network_connect: return true;
    case AuditKind::organization_denied: return code.status == 429 || (code.status >= 500 && code.status <= 599);
    default: return false;
  }
}

// Everything from the first check to the stored selection happens under the permit, so of two
// viewers finishing together the second waits and then finds one already selected.
boost::asio::awaitable<void> admit_controller(ManagedWindowAuthorization& authorization, support_auth::HostWindow& window,
                                              std::string request_id, std::string viewer_public_key,
                                              std::string attempt_id) {
  qz_base::Clock& clock = authorization.clock();
  ManagedWindowAuthorization::Locked locked = co_await authorization.lock();
  ManagedWindowState& state = *locked.state;
  if (state.selected) qz_base::fail("support controller already selected");
  const Duration left = state.remaining(clock);
  if (unix_ms(clock) >= state.admission_deadline) qz_base::fail("support admission expired");
  // The request ID and key are copied into the call because both are needed again below. The wait
  // is limited to what the current lease has left.
  const ms::AttendedSupportGrant grant = co_await qz_base::timeout(
      clock, left, authorization.authorize(ms::SupportOperation::Admit, request_id, viewer_public_key));
  (void)state.remaining(clock);
  // Even a grant with a fresh lease is refused when its deadline differs, since it would not be
  // for the scope this window was opened under.
  if (grant.expires_at != state.admission_deadline) qz_base::fail("organization lease scope changed");
  const ManagedLease lease = ManagedWindowState::receipt(grant_lease(grant), clock);
  // The three window calls come before the state is written, so if one throws, the state still
  // shows no selected viewer and keeps its old lease.
  window.renew_organization_authority_at(*lease.at, lease.length);
  window.select_attempt(attempt_id);
  // The span only views the bytes of request_id, so this must run before the string is moved into
  // the state.
  window.bind_broker_request(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request_id.data()),
                                                           request_id.size()));
  state.selected = SelectedRequest{std::move(request_id), std::move(viewer_public_key)};
  state.lease = lease;
}

// ---- the renewal task ----------------------------------------------------------------------------

namespace {

// The checks before each renewal attempt, in their order; the lease left when they pass.
Duration renewal_checks(const RenewalContext& c, const ManagedWindowState& state) {
  // The admission deadline matters only while no viewer is selected; afterwards the lease alone
  // limits the window. The order of the checks picks the code: a stopped window whose lease has
  // also run out reports host_stopped.
  if (!state.selected && unix_ms(*c.clock) >= state.admission_deadline) audit_fail(AuditKind::admission_expired);
  const Duration left = left_of(state.lease, *c.clock);
  if (c.window->is_stopped()) audit_fail(AuditKind::host_stopped);
  if (left == Duration::zero()) audit_fail(AuditKind::lease_expired);
  return left;
}

// The attempts of one renewal, with back-off on the temporary failures.
boost::asio::awaitable<ms::AttendedSupportGrant> renewal_attempts(const RenewalContext& c,
                                                                  const ManagedWindowState& state) {
  // With repeated temporary failures the pauses run 250 ms, 500 ms, 1 s, then 2 s each.
  Duration backoff = kRenewalFirstBackoff;
  for (;;) {
    // Checked anew in every round, so a window stopped during a pause gets no further request.
    const Duration left = renewal_checks(c, state);
    std::optional<AuditCode> retry;
    try {
      std::optional<std::string> request;
      std::optional<std::string> viewer;
      if (state.selected) {
        request = state.selected->first;
        viewer = state.selected->second;
      }
      co_return co_await qz_base::timeout(
          *c.clock, left, c.authorization->authorize(ms::SupportOperation::Renew, std::move(request), std::move(viewer)));
    } catch (const qz_base::TimedOut&) {
      // Running out of lease time is not retried; renew_once turns it into lease_deadline_elapsed.
      throw;
    } catch (const qz_base::Error& e) {
      const AuditCode code = failure_audit_code(e);
      if (!retryable_renewal(code)) throw;
      // The code is carried out of the handler because C++ does not allow co_await inside a catch
      // block, and the pause below needs one.
      retry = code;
    }
    host_audit_code(SupportFailurePhase::renewal, *retry, true, unix_ms(*c.clock));
    co_await qz_base::sleep_for(*c.clock, std::min(backoff, left));
    backoff = std::min(backoff * 2, kRenewalMaxBackoff);
  }
}

// Steps of one renewal under the authorisation's permit; throws the renewal's failure.
boost::asio::awaitable<void> renew_once(const RenewalContext& c) {
  ManagedWindowAuthorization::Locked locked = co_await c.authorization->lock();
  ManagedWindowState& state = *locked.state;
  const Duration left = renewal_checks(c, state);
  std::optional<ms::AttendedSupportGrant> grant;
  try {
    // This limit spans all attempts and their pauses together, while the one inside
    // renewal_attempts covers a single request.
    ms::AttendedSupportGrant got = co_await qz_base::timeout(*c.clock, left, renewal_attempts(c, state));
    grant.emplace(std::move(got));
  } catch (const qz_base::TimedOut& e) {
    throw FailureAuditCode(AuditCode{AuditKind::lease_deadline_elapsed}, e);
  }
  (void)state.remaining(*c.clock);
  // The span changes with every renewal; the admission deadline is what the grant is for.
  if (grant->expires_at != state.admission_deadline) audit_fail(AuditKind::grant_scope_changed);
  const ManagedLease lease = ManagedWindowState::receipt(grant_lease(*grant), *c.clock);
  // The window takes the lease first; if it throws, the state keeps the old lease and renewal_task
  // ends the window.
  c.window->renew_organization_authority_at(*lease.at, lease.length);
  state.lease = lease;
}

// The window is stopped and its relay cleared before the event goes out, so whoever receives the
// event finds the window already ended. Both callbacks may be unset, and calling an empty
// std::function would throw.
void end_window(const RenewalContext& c, SupportFailurePhase phase, const qz_base::Error& error) {
  c.window->stop();
  if (c.clear_relay) c.clear_relay();
  const SupportEvent event = runtime_failure(phase, error);
  if (c.emit) c.emit(event);
}

}  // namespace

// The context is taken by value, so its shared pointers keep the window and its authorisation
// alive while the task is suspended.
boost::asio::awaitable<void> renewal_task(RenewalContext c) {
  for (;;) {
    Duration left{};
    try {
      // Waits for the permit, so an admission in progress finishes first and its new lease is the
      // one measured.
      left = co_await c.authorization->remaining();
    } catch (const qz_base::Error& e) {
      end_window(c, SupportFailurePhase::lease_monitor, e);
      co_return;
    }
    // With 20 s left it sleeps 10 s and with 40 s left 15 s, so at least half of the lease remains
    // for the attempts.
    co_await qz_base::sleep_for(*c.clock, std::min(left / 2, kRenewalMaxSleep));
    // Only a stop noticed here ends the task without an event. One that comes later, during
    // renew_once, surfaces as host_stopped and is reported through end_window.
    if (c.window->is_stopped()) {
      c.window->stop();
      if (c.clear_relay) c.clear_relay();
      co_return;
    }
    // Kept with its dynamic type: the audit code is read from its outer layers.
    std::shared_ptr<const qz_base::Error> failure;
    try {
      co_await renew_once(c);
    } catch (const qz_base::Error& e) {
      failure = e.clone();
    }
    if (failure) {
      end_window(c, SupportFailurePhase::renewal, *failure);
      co_return;
    }
  }
}

}  // namespace qz_stream::support_runtime
