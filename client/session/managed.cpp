#include "client/session/managed.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "client/session/recovery.hpp"
#include "stream/managed/policy.hpp"

namespace qz_client::linux {

namespace asio = boost::asio;
namespace ms = qz_stream::managed_session;
using namespace std::chrono_literals;

namespace {

constexpr auto kRetryPause = 2s;

// Closes `conn` for a new attempt, to be made after the pause (at most what the budget leaves).
AdmissionStep retry_after(const qz_net::quic::Connection& conn, std::string_view reason, std::string_view line,
                          std::chrono::nanoseconds left) {
  conn.close(0, reason);
  qz_stream::diagnostic_output::stderr_line(line);
  return {Admission::Retry, std::min<std::chrono::nanoseconds>(kRetryPause, left)};
}

[[noreturn]] void fail_authorization(const qz_net::quic::Connection& conn, std::exception_ptr error) {
  conn.close(3, "managed authorization failed");
  std::rethrow_exception(error);
}

std::exception_ptr as_exception(qz_base::Error error) { return std::make_exception_ptr(std::move(error)); }

}  // namespace

asio::awaitable<AdmissionStep> admit_managed(qz_net::quic::Connection conn, ms::ViewerPolicyRef policy,
                                         ManagedAttempts& attempts, std::shared_ptr<std::atomic<std::uint8_t>> approval,
                                         qz_base::Clock& clock) {
  approval->store(0);
  std::optional<ms::ManagedLease> lease;
  std::shared_ptr<const qz_base::Error> failure;
  std::exception_ptr thrown;
  bool budget_spent = false;
  try {
    auto admitting = ms::authenticate_viewer(conn, policy, {&clock});
    if (!attempts.lease_held && attempts.initial_start) {
      // While the initial budget runs, every attempt is bounded by what is left of it.
      const auto left = ms::initial_auth_retry_remaining(*attempts.initial_start, clock.now());
      if (!left) {
        budget_spent = true;
      } else {
        lease.emplace(co_await qz_base::timeout(clock, *left, std::move(admitting)));
      }
    } else {
      lease.emplace(co_await std::move(admitting));
    }
  } catch (const qz_base::TimedOut&) {
    budget_spent = true;
  } catch (const qz_base::Error& e) {
    failure = e.clone();
    thrown = std::current_exception();
  }
  if (budget_spent) fail_authorization(conn, as_exception(qz_base::Error("initial Team authorization retry timed out")));
  if (failure) {
    const auto now = clock.now();
    if (!attempts.lease_held && ms::retryable_initial_viewer_error(*failure)) {
      if (!attempts.initial_start) attempts.initial_start = now;
      const auto left = ms::initial_auth_retry_remaining(*attempts.initial_start, now);
      if (!left) {
        fail_authorization(conn, as_exception(qz_base::Error("initial Team authorization retry timed out", *failure)));
      }
      co_return retry_after(conn, "retry Team controller transport",
                            "initial Team controller transport unavailable; retrying with a fresh grant", *left);
    }
    if (attempts.lease_held && ms::retryable_viewer_ack_error(*failure)) {
      if (!attempts.recovery_start) attempts.recovery_start = now;
      if (const auto left = qz_client::recovery::recovery_grace_remaining(*attempts.recovery_start, now)) {
        co_return retry_after(conn, "Host recovery transport interrupted",
                              "Host recovery authentication transport interrupted; retrying with a fresh grant", *left);
      }
    }
    fail_authorization(conn, thrown);
  }
  attempts.lease_held = true;
  attempts.initial_start.reset();
  attempts.recovery_start.reset();

  std::shared_ptr<const qz_base::Error> approval_failure;
  std::exception_ptr approval_thrown;
  try {
    auto notify = [approval](std::uint8_t state) { approval->store(state); };
    auto waiting = ms::await_local_approval(conn, *lease, notify, {&clock});
    co_await std::move(waiting);
  } catch (const qz_base::Error& e) {
    approval_failure = e.clone();
    approval_thrown = std::current_exception();
  }
  if (approval_failure) {
    approval->store(ms::approval_failure_state(*approval_failure));
    conn.close(3, "local host approval failed");
    std::rethrow_exception(approval_thrown);
  }
  co_return AdmissionStep{};
}

}  // namespace qz_client::linux
