/*
 * Decides for each connection of a Team session whether it is admitted, retried after a pause or
 * ends the session. admit_managed runs the grant exchange and then the local approval; a failed
 * grant tries the desktop-recovery rows before the transport budgets, a failed approval only the
 * rows. The other functions apply the same recovery window to a closed media connection, a failed
 * control setup and a failed dial. All of this state lives in the caller's ManagedAttempts, so
 * budgets run on across connections until a successful grant clears the initial and host-recovery
 * marks.
 */
#include "client/session/managed.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "stream/managed/policy.hpp"

namespace qz_client::linux {

namespace asio = boost::asio;
namespace ms = qz_stream::managed_session;
namespace rec = qz_client::recovery;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kRetryPause = 2s;

// Closes `conn` for a new attempt, to be made after the pause (at most what the budget leaves).
AdmissionStep retry_after(const qz_net::quic::Connection& conn, std::string_view reason, std::string_view line,
                          std::chrono::nanoseconds left) {
  conn.close(0, reason);
  qz_stream::diagnostic_output::stderr_line(line);
  // With 700 ms of budget left the pause is 700 ms; with 10 s left it is the usual 2 s.
  return {Admission::Retry, std::min(kRetryPause, left)};
}

// A final refusal: the connection closes with 3 and the session ends under the step's context; a
// recovery window that ran out ends it with its own expiry.
[[noreturn]] void fail_authorization(const qz_net::quic::Connection& conn, std::exception_ptr error) {
  conn.close(3, "managed authorization failed");
  try {
    // `error` must hold an exception, since rethrowing is how its type is recovered. The expiry
    // passes on unwrapped, so callers can still catch it by type, while another qz_base::Error
    // gains the step's context.
    std::rethrow_exception(error);
  } catch (const rec::DesktopRecoveryExpired&) {
    throw;
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("managed session authorization", e);
  }
}

std::exception_ptr as_exception(qz_base::Error error) { return std::make_exception_ptr(std::move(error)); }

// The longest pause a controller retry may take while a desktop recovery runs: what the window
// leaves (an expired window ends the session here), never more than the usual pause.
std::chrono::nanoseconds recovery_pause_cap(const rec::DesktopRecovery& recovery, qz_base::Instant now) {
  const auto left = recovery.remaining(now);
  // When remaining() gives no value, the usual 2 s applies.
  return left ? std::min(kRetryPause, *left) : kRetryPause;
}

// The grant exchange, bounded by what is left of the initial 30 s once that budget runs.
asio::awaitable<ms::ManagedLease> authorize(qz_net::quic::Connection conn, ms::ViewerPolicyRef policy,
                                            std::optional<qz_base::Instant> initial_start, qz_base::Clock& clock) {
  auto admitting = ms::authenticate_viewer(conn, policy, {&clock});
  // The caller passes no start when no transport failure has begun the budget, or once a lease was
  // held; the exchange then runs without this limit.
  if (!initial_start) co_return co_await std::move(admitting);
  // No time left, or the time left ran out first: the same end.
  if (const auto left = ms::initial_auth_retry_remaining(*initial_start, clock.now())) {
    try {
      // If the first failure was 22 s ago, the exchange gets the remaining 8 s. Only the time-out
      // is swallowed, to reach the common throw below; other errors leave as they are and are
      // classified by the caller.
      co_return co_await qz_base::timeout(clock, *left, std::move(admitting));
    } catch (const qz_base::TimedOut&) {
    }
  }
  throw qz_base::Error("initial Team authorization retry timed out");
}

struct RecoveryReasons {
  std::string_view handoff, unavailable;
};

// The rows both steps check first: the host handing its desktop over (a 75 once a picture was
// shown) and, inside a running recovery, a desktop that is not back yet. Each closes with 0 so
// that the host drops the half-admitted viewer at once.
std::optional<AdmissionStep> recovery_rows(const qz_net::quic::Connection& conn, ManagedAttempts& attempts,
                                           const qz_base::Error& failure, qz_base::Instant now,
                                           bool recovering_at_start, RecoveryReasons reasons) {
  auto& recovery = attempts.recovery;
  // Asked before the unavailable row, because a handoff may be retried without a pause. That
  // happens when no window ran as the attempt began; inside a running window the pause is up to 2
  // s, so repeated handoffs do not redial in a tight loop.
  if (recovery.observe_error(attempts.picture_delivered, failure, now)) {
    const auto left = recovery.require_remaining(now);  // a spent window ends the session
    conn.close(0, reasons.handoff);
    return AdmissionStep{Admission::Retry, recovering_at_start ? std::min(kRetryPause, left) : 0ns};
  }
  if (const auto left = recovery.retry_unavailable(failure, now)) {
    conn.close(0, reasons.unavailable);
    return AdmissionStep{Admission::Retry, std::min(kRetryPause, *left)};
  }
  // Nothing was closed on this path, so the caller can still choose its own close code and reason.
  return std::nullopt;
}

// What a failed authorization leads to: a retry step, or the session's end (thrown).
AdmissionStep after_failed_authorization(const qz_net::quic::Connection& conn, ManagedAttempts& attempts,
                                         const qz_base::Error& failure, std::exception_ptr thrown,
                                         qz_base::Clock& clock, bool recovering_at_start) {
  // Tested before the retry rows, so that a spent window is not taken for one more desktop failure
  // to retry.
  if (qz_base::has<rec::DesktopRecoveryExpired>(failure)) fail_authorization(conn, thrown);
  const auto now = clock.now();
  if (auto step = recovery_rows(conn, attempts, failure, now, recovering_at_start,
                                {"desktop handoff; retry fresh Team grant", "desktop unavailable; retry fresh Team grant"})) {
    return *step;
  }
  // lease_held picks the budget: this row serves a session that never held a lease, the one below
  // a session that did.
  if (!attempts.lease_held && ms::retryable_initial_viewer_error(failure)) {
    // Only the first failure sets the mark. Later ones draw on the same budget instead of starting
    // a new one.
    if (!attempts.initial_start) attempts.initial_start = now;
    const auto left = ms::initial_auth_retry_remaining(*attempts.initial_start, now);
    if (!left) fail_authorization(conn, as_exception(qz_base::Error("initial Team authorization retry timed out", failure)));
    // The smallest of three limits wins: with 5 s of the budget and 1.2 s of the recovery window
    // left, the next attempt comes after 1.2 s rather than 2 s.
    return retry_after(conn, "retry Team controller transport",
                       "initial Team controller transport unavailable; retrying with a fresh grant",
                       std::min(*left, recovery_pause_cap(attempts.recovery, now)));
  }
  if (attempts.lease_held && ms::retryable_viewer_ack_error(failure)) {
    if (!attempts.recovery_start) attempts.recovery_start = now;
    // A spent grace period has no error of its own here: control falls through to the final
    // refusal, which carries the failure that was caught.
    if (const auto left = rec::recovery_grace_remaining(*attempts.recovery_start, now)) {
      return retry_after(conn, "Host recovery transport interrupted",
                         "Host recovery authentication transport interrupted; retrying with a fresh grant",
                         std::min(*left, recovery_pause_cap(attempts.recovery, now)));
    }
  }
  fail_authorization(conn, thrown);
}

}  // namespace

asio::awaitable<AdmissionStep> admit_managed(qz_net::quic::Connection conn, ms::ViewerPolicyRef policy,
                                         ManagedAttempts& attempts, std::shared_ptr<std::atomic<std::uint8_t>> approval,
                                         qz_base::Clock& clock) {
  // Clears the state that an earlier connection may have left in the shared value.
  approval->store(0);
  // Read before the first await, because a failure handled below may itself start the window, and
  // that first handoff must still count as one outside it.
  const bool recovering_at_start = attempts.recovery.started();
  std::optional<ms::ManagedLease> lease;
  std::shared_ptr<const qz_base::Error> failure;
  std::exception_ptr thrown;
  try {
    auto authorizing = authorize(conn, policy, attempts.lease_held ? std::nullopt : attempts.initial_start, clock);
    lease.emplace(co_await rec::within_desktop_recovery(attempts.recovery, clock, "Team authorization",
                                                        std::move(authorizing)));
  } catch (const qz_base::Error& e) {
    // Both outlive the handler: the clone is what the retry rules examine, the exception pointer
    // is what a final refusal rethrows.
    failure = e.clone();
    thrown = std::current_exception();
  }
  if (failure) co_return after_failed_authorization(conn, attempts, *failure, thrown, clock, recovering_at_start);
  // From here on the rules for a held lease apply, also on later connections. Clearing both marks
  // gives the next interruption a full budget.
  attempts.lease_held = true;
  attempts.initial_start.reset();
  attempts.recovery_start.reset();

  try {
    // The callback holds its own reference to the shared value, so the atomic lives at least as
    // long as the callback.
    auto notify = [approval](std::uint8_t state) { approval->store(state); };
    auto waiting = ms::await_local_approval(conn, *lease, notify, {&clock});
    co_await rec::within_desktop_recovery(attempts.recovery, clock, "local approval", std::move(waiting));
  } catch (const qz_base::Error& e) {
    failure = e.clone();
    thrown = std::current_exception();
  }
  if (failure) {
    // An expired window skips the retry rows and goes straight to the final close.
    if (!qz_base::has<rec::DesktopRecoveryExpired>(*failure)) {
      if (auto step = recovery_rows(conn, attempts, *failure, clock.now(), recovering_at_start,
                                    {"desktop handoff; retry local approval", "desktop unavailable; retry local approval"})) {
        co_return *step;
      }
    }
    // An approval failure that the rows do not retry has no transport budget to fall back on. The
    // failure state is published, the connection closes with 3 and the caught exception leaves
    // without added context.
    approval->store(ms::approval_failure_state(*failure));
    conn.close(3, "local host approval failed");
    std::rethrow_exception(thrown);
  }
  co_return AdmissionStep{};
}

std::optional<std::chrono::nanoseconds> desktop_handoff_on_close(ManagedAttempts& attempts,
                                                                 const qz_net::quic::ConnectionError* close,
                                                                 qz_base::Instant now, bool from_capture_control) {
  if (close == nullptr) return std::nullopt;
  auto& recovery = attempts.recovery;
  // Read before observe_close, which can start the window; afterwards a first handoff could not be
  // told from a repeated one.
  const bool ran_before = recovery.started();
  // retry_close is asked only when observe_close declines, so a close that counts as a handoff is
  // not judged twice.
  if (!recovery.observe_close(attempts.picture_delivered, *close, now) && !recovery.retry_close(*close, now)) {
    return std::nullopt;
  }
  const auto left = recovery.require_remaining(now);  // a spent window ends the media phase
  if (!from_capture_control) {
    note_team_reconnect(attempts, now);
    qz_stream::diagnostic_output::stderr_line("authenticated desktop handoff; reconnecting");
  }
  // A window started by this close gives 0; one that already ran gives 1.5 s when 1.5 s is left
  // and 2 s when 40 s is left.
  return ran_before ? std::min(kRetryPause, left) : 0ns;
}

std::optional<SetupRetry> control_setup_retry(ManagedAttempts& attempts, bool team, const qz_base::Error& failure,
                                              qz_base::Instant now, bool recovering_at_start) {
  auto& recovery = attempts.recovery;
  // Only this row and the host-restart row below depend on `team`; a desktop that is not back yet
  // is retried for other sessions too.
  if (team && recovery.observe_error(attempts.picture_delivered, failure, now)) {
    const auto left = recovery.require_remaining(now);  // a spent window ends the session
    return SetupRetry{"desktop handoff during control setup", recovering_at_start ? std::min(kRetryPause, left) : 0ns};
  }
  if (const auto left = recovery.retry_unavailable(failure, now)) {
    return SetupRetry{"desktop unavailable during control setup", std::min(kRetryPause, *left)};
  }
  // A desktop still gone once the window has run out: the window's expiry ends the session.
  if (recovery.started() && rec::host_desktop_unavailable_error(failure)) (void)recovery.require_remaining(now);
  if (team && attempts.lease_held && ms::retryable_viewer_ack_error(failure)) {
    if (!attempts.recovery_start) attempts.recovery_start = now;
    if (rec::recovery_grace_remaining(*attempts.recovery_start, now)) {
      // The grace period decides only whether to retry. The pause is limited by the recovery
      // window and the usual 2 s.
      return SetupRetry{"Host recovery control setup interrupted", recovery_pause_cap(recovery, now)};
    }
    // Throws instead of returning none, so that the caller's own rules do not get to retry a host
    // that outlasted its grace period.
    throw qz_base::Error("managed control stream setup", failure);
  }
  return std::nullopt;
}

void check_initial_authorization(const ManagedAttempts& attempts, qz_base::Instant now) {
  // Without a mark the check passes: no budget was started, or a grant has cleared it.
  if (attempts.initial_start && !ms::initial_auth_retry_remaining(*attempts.initial_start, now)) {
    qz_base::fail("Team controller remained unavailable during initial authorization");
  }
}

void note_team_reconnect(ManagedAttempts& attempts, qz_base::Instant now) {
  // An existing mark stays. Reconnects at 0 s and 20 s share the clock that began at 0 s, so the
  // second has 40 s of the 60 s left.
  if (!attempts.recovery_start) attempts.recovery_start = now;
}

std::optional<std::chrono::nanoseconds> team_dial_retry(ManagedAttempts& attempts, const qz_base::Error& failure,
                                                        qz_base::Instant now, bool recovering_at_dial) {
  auto& recovery = attempts.recovery;
  // The order matters: handoff first, then an unavailable desktop, then plain connect errors,
  // which are charged to the first budget that applies.
  if (recovery.observe_error(attempts.picture_delivered, failure, now)) {
    const auto left = recovery.require_remaining(now);
    return recovering_at_dial ? std::min(kRetryPause, left) : 0ns;
  }
  if (const auto left = recovery.retry_unavailable(failure, now)) {
    qz_stream::diagnostic_output::stderr_line("authenticated desktop temporarily unavailable; retrying");
    return std::min(kRetryPause, *left);
  }
  // Any other failure gets no retry from here on, even while a recovery window runs.
  if (!rec::retryable_recovery_connect_error(failure)) return std::nullopt;
  // A running window takes precedence over both transport budgets; once spent, it throws its
  // expiry.
  if (recovery.started()) return std::min(kRetryPause, recovery.require_remaining(now));
  if (attempts.initial_start) {
    // A spent initial budget throws here, whereas a spent grace period further down returns none
    // and leaves the failure to the caller.
    const auto left = ms::initial_auth_retry_remaining(*attempts.initial_start, now);
    if (!left) throw qz_base::Error("initial Team authorization retry timed out", failure);
    return std::min(kRetryPause, *left);
  }
  // A failed dial does not start the grace clock. The mark must already have been set by an
  // earlier interruption or reconnect.
  if (attempts.lease_held && attempts.recovery_start) {
    if (const auto left = rec::recovery_grace_remaining(*attempts.recovery_start, now)) {
      qz_stream::diagnostic_output::stderr_line("Host recovery connection unavailable; retrying");
      return std::min(kRetryPause, *left);
    }
  }
  return std::nullopt;
}

std::chrono::nanoseconds team_dial_limit(const ManagedAttempts& attempts, qz_base::Instant now) {
  std::chrono::nanoseconds limit = 5s;
  if (attempts.initial_start) {
    // With 3 s of the budget and 4 s of a window left, the dial gets 3 s. A spent budget leaves
    // the limit as it was; check_initial_authorization is what ends the session for it.
    if (const auto left = ms::initial_auth_retry_remaining(*attempts.initial_start, now)) limit = std::min(limit, *left);
  }
  if (const auto left = attempts.recovery.remaining(now)) limit = std::min(limit, *left);
  return limit;
}

}  // namespace qz_client::linux
