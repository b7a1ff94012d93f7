/*
 * Asks the company directory whether a saved host registration still counts, and deletes the saved
 * file once the answer is no. A check brackets the HTTP request with digests of the file, so its
 * verdict belongs to one set of bytes. A removal takes an earlier verdict, has a second check
 * confirm it, and compares the digest a last time before unlinking. Doubt at any step is thrown
 * and never becomes a verdict.
 */
#include "launcher/host/registration.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "signal/http.hpp"
#include "stream/configdir.hpp"
#include "stream/enrollment/cancellation.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/managed/policy.hpp"
#include "stream/managed/run_guard.hpp"

namespace qz_stream::team_host {
namespace {

namespace ms = qz_stream::managed_session;

constexpr std::size_t kReplyLimit = 8192;

struct RegistrationReply {
  std::string status;
  std::string host_id;
  std::string workspace_id;
};
QZ_JSON_RECORD(RegistrationReply, status, host_id, workspace_id)

RegistrationVerdict ask(const ms::ManagedHostPolicy& policy) {
  // The path replaces whatever path the authority has.
  std::string origin = policy.authority;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  qz_signal::http::Request request;
  request.add_bearer(policy.host_token);
  const auto reply = request.perform(origin + "/v2/host/registration",
                                     {.total = std::chrono::seconds(8), .max_body = kReplyLimit, .report_oversize = true});
  // Only a 401 becomes Rejected. A 500, say, tells nothing about the registration, and Rejected
  // would open the way to removing the file.
  if (reply.status == 401) return RegistrationVerdict::Rejected;
  if (reply.status != 200) qz_base::fail("registration status unavailable");
  if (reply.too_large || reply.body.size() > kReplyLimit) qz_base::fail("registration response too large");
  const auto answer = qz_base::json::decode<RegistrationReply>(std::string_view(reply.body));
  // Both ids must be the ones in the policy that was sent, or a verdict about another host would
  // be applied to this file.
  if (answer.workspace_id != policy.workspace_id || answer.host_id != policy.host_id) {
    qz_base::fail("registration response identity mismatch");
  }
  if (answer.status == "active") return RegistrationVerdict::Active;
  if (answer.status == "revoked") return RegistrationVerdict::Revoked;
  qz_base::fail("unknown registration status");
}

}  // namespace

std::optional<CheckedRegistration> check_host_registration_at(const std::filesystem::path& path) {
  const ms::PolicyRef first = ms::load_host_policy_at(path);
  if (!first) return std::nullopt;
  // Taken before the second load, so that the matching digest after the request also vouches for
  // the policy that was asked about. The first load precedes the digest and is tied in by the
  // host_id comparison alone.
  const auto digest = registration_snapshot(path);
  const ms::PolicyRef second = ms::load_host_policy_at(path);
  if (!second) qz_base::fail("registration changed");
  const RegistrationVerdict verdict = ask(*second);
  if (registration_snapshot(path) != digest || first->host_id != second->host_id) {
    qz_base::fail("registration changed while checking");
  }
  return CheckedRegistration{second->fingerprint_hex(), digest, verdict};
}

std::optional<CheckedRegistration> check_host_registration() {
  // No profile, no saved registration: the policy loader reads none.
  if (!ms::load_host_policy()) return std::nullopt;
  const auto path = configdir::file(ms::kPolicyFile);
  if (!path) qz_base::fail("configuration unavailable");
  return check_host_registration_at(*path);
}

void remove_checked_registration(const std::filesystem::path& path, const CheckedRegistration& expected,
                                 const std::function<std::optional<CheckedRegistration>()>& fresh) {
  const auto now = fresh();
  if (!now) qz_base::fail("registration changed");
  // An Active expectation is refused even when the fresh check agrees with it in everything.
  if (expected.verdict == RegistrationVerdict::Active || now->verdict != expected.verdict ||
      now->fingerprint != expected.fingerprint || now->digest != expected.digest) {
    qz_base::fail("registration changed; check again before re-registering");
  }
  // The fresh check may spend seconds on the network after its first read, so the bytes are
  // compared again right before the removal.
  if (registration_snapshot(path) != expected.digest) qz_base::fail("registration changed");
  std::error_code ec;
  // remove returns false with an empty error code when the file is already gone; the error then
  // reports no_such_file_or_directory.
  if (!std::filesystem::remove(path, ec) || ec) {
    throw qz_base::Error("remove rejected Host registration",
                         qz_base::IoError(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
}

void reset_rejected_host_registration(const CheckedRegistration& rejected) {
  if (rejected.verdict == RegistrationVerdict::Active) qz_base::fail("active registration cannot be reset");
  const auto dir = configdir::dir();
  if (!dir) qz_base::fail("configuration unavailable");
  // Both guards are locals held until the function returns, so they cover the fresh check as well
  // as the removal.
  const auto enrollment_lock = qz_stream::team_enrollment::EnrollmentLock::acquire(*dir);
  const auto run_guard = ManagedHostRunGuard::acquire();
  ensure_capture_lock_clear();
  remove_checked_registration(*dir / ms::kPolicyFile, rejected, [&] { return check_host_registration_at(*dir / ms::kPolicyFile); });
}

}  // namespace qz_stream::team_host
