/*
 * Turns what the Team service answers into values the enrollment can act on, or into errors worded
 * for the user. post_bounded carries a request and returns status and body without judging them; a
 * refused status then goes to the error function of that request, each with its own table because
 * one status can mean different things. A code answer passes through validate_code_response, which
 * yields the deadline for polling, and the final approval through validate_approval. Both
 * validators throw on the first mismatch.
 */
#include "stream/enrollment/messages.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "signal/login.hpp"

namespace qz_stream::team_enrollment {

namespace {

using qz_base::Error;

// "{status} {reason}", "<unknown status code>" for a status without a standard phrase.
std::string status_text(long status) {
  // An empty phrase marks a status without a standard one, so 500 reads "500 Internal Server
  // Error" while an unassigned number keeps its digits before the placeholder.
  const std::string_view reason = qz_signal::login::reason_phrase(static_cast<unsigned>(status));
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// Both members refer to storage held elsewhere: the status lists live until the end of the full
// expression that calls from_table, so a Row must not be kept beyond that call.
struct Row {
  std::initializer_list<long> statuses;
  std::string_view text;
};

// The first row naming `status`, else `other` with the status in it.
Error from_table(long status, std::initializer_list<Row> rows, fmt::format_string<std::string> other) {
  // Order matters only if a status stands in two rows. For a code request, 405 matches the second
  // row and gives "Team enrollment is not enabled"; 500 matches none and falls through to the
  // general text.
  for (const Row& row : rows) {
    if (std::find(row.statuses.begin(), row.statuses.end(), status) != row.statuses.end()) {
      return Error(std::string(row.text));
    }
  }
  return Error(fmt::format(other, status_text(status)));
}

// Accepts two groups of four upper-case letters or digits, such as "AB12-9XYZ"; "ab12-9xyz" is
// refused. The length is tested first, which keeps code[4] in range.
bool valid_user_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    const char c = code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Blocks the calling thread until the request ends. An oversized body or a reported read failure
// comes back as a field of the Answer, so the caller has to look at those fields before it uses
// the body.
Answer post_bounded(const std::string& url, std::string_view body, std::optional<std::string_view> bearer,
                    std::chrono::milliseconds limit, bool report_read_failure) {
  auto reply = qz_signal::login::post_json_bounded_blocking(
      url, body,
      {.bearer = bearer,
       .max_body = kMaxAnswerBytes,
       .timeout_ms = static_cast<long>(limit.count()),
       .report_body_failure = report_read_failure});
  return Answer{reply.status, std::move(reply.body), reply.too_large, std::move(reply.body_failure)};
}

// 401 has no row here, so it is reported by the general text with its number.
Error code_request_status_error(long status) {
  return from_table(status,
                    {{{403}, "Team enrollment is not allowed"},
                     {{404, 405, 501}, "Team enrollment is not enabled"},
                     {{410}, "Team enrollment is unavailable"},
                     {{429}, "Team enrollment is temporarily rate limited; try again later"}},
                    "Team enrollment code request failed (HTTP {})");
}

Error email_login_status_error(long status) {
  return from_table(status,
                    {{{403}, "Email login is not allowed"},
                     {{404, 405, 501}, "Email login is not supported by this server"},
                     {{410}, "Email login is unavailable"},
                     {{429}, "Email login is temporarily rate limited; try again later"}},
                    "Email login request failed (HTTP {})");
}

// Applies to polling for an existing code, hence 410 means that the code ran out. Unlike the code
// request, 405 and 501 have no row and take the general text.
Error approval_status_error(long status) {
  return from_table(status,
                    {{{403}, "Team enrollment was denied"},
                     {{404}, "Team enrollment is not enabled"},
                     {{410}, "the Team enrollment code expired before approval"},
                     {{429}, "Team enrollment is temporarily rate limited; try again later"}},
                    "Team enrollment approval failed (HTTP {})");
}

// 400, 401 and 403 share one text, so the message does not tell whether the Team ID or the key was
// wrong.
Error registration_key_status_error(long status) {
  return from_table(status,
                    {{{400, 401, 403}, "Team ID or registration key was rejected"},
                     {{404, 405, 501}, "Team key registration is not supported by this server"},
                     {{409}, "Team registration key is no longer available"},
                     {{410}, "Team registration key expired or was exhausted"},
                     {{429}, "Team key registration is temporarily rate limited; try again later"}},
                    "Team key registration failed (HTTP {})");
}

// 409 here is the plain refusal; the case of an existing registration is picked out earlier by
// computer_request_error.
Error computer_request_status_error(long status) {
  return from_table(status,
                    {{{400, 409}, "Team computer registration request is unavailable"},
                     {{401}, "Team employee sign-in is no longer authorized"},
                     {{404, 405, 501}, "Team computer registration requests are not supported by this server"},
                     {{429}, "Team computer registration requests are temporarily rate limited; try again later"}},
                    "Team computer registration request failed (HTTP {})");
}

// Does not return normally: it throws one of two errors. Only a 409 has its body read, because
// that status covers both an existing registration and other conflicts, and the code in the body
// tells them apart.
void computer_request_error(const Answer& answer) {
  bool exists = false;
  if (answer.status == 409) {
    try {
      exists = read_bounded_json<Failure>(answer).code == "host_registration_exists";
    } catch (const std::exception&) {
      // An unreadable failure body reads as the plain refusal.
    }
  }
  // Thrown outside the try, where the catch above cannot swallow it.
  if (exists) throw ExistingCompanyRegistration();
  throw computer_request_status_error(answer.status);
}

// Checks the answer before its code or address is used, then turns the service's absolute expiry
// into a time span that starts at a local clock sample.
EnrollmentDeadline validate_code_response(const CodeResponse& code, const qz_signal::web_origin::WebUrl& authority,
                                          const qz_base::Clock& clock) {
  if (code.version != 1) qz_base::fail("unsupported Team enrollment response version");
  validate_lower_hex("device_code", code.device_code, 64);
  if (!valid_user_code(code.user_code)) qz_base::fail("Team enrollment response contained an invalid user code");
  // The interval is not adjustable by the service: any value other than 3 is refused.
  if (code.interval != 3) qz_base::fail("Team enrollment response contained an invalid polling interval");
  const auto received = qz_base::with_context("Team enrollment response contained an invalid verification URL",
                                              [&] { return qz_signal::web_origin::parse(code.verification_uri); });
  // The whole address is compared, not just its host, so another path or an added query on the
  // right origin is refused too. The expected value is built from the authority this run was
  // given, not from the answer.
  const std::string expected = authority.origin() + "/team/activate";
  if (received.text() != expected) qz_base::fail("Team enrollment response contained an untrusted verification URL");

  const auto since_epoch = clock.unix_now().time_since_epoch();
  if (since_epoch < std::chrono::nanoseconds::zero()) {
    throw Error("system clock is before the Unix epoch", Error("the wall clock reads a time before 1970"));
  }
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (code.expires_at < 0) {
    throw Error("invalid Team enrollment expiration", Error("out of range integral type conversion attempted"));
  }
  // An expiry equal to the current millisecond counts as expired. Past this line expires_at is
  // greater than now_ms and neither is negative, so the subtraction below cannot overflow and
  // gives at least 1.
  if (code.expires_at <= now_ms) qz_base::fail("Team enrollment code is already expired");
  const std::int64_t remaining = code.expires_at - now_ms;
  // A ten-minute code from a service whose clock runs up to five seconds ahead still passes:
  // 605,000 is accepted and then cut to 600,000, while 605,001 is refused. Shorter spans, such as
  // 42,000, stay as they are.
  if (remaining > 605'000) qz_base::fail("Team enrollment response contained an invalid expiration");
  const std::int64_t lifetime = std::min<std::int64_t>(remaining, 600'000);
  EnrollmentDeadline deadline;
  // A plain pointer to the caller's clock, which therefore has to outlive the deadline.
  deadline.clock = &clock;
  deadline.lifetime = std::chrono::milliseconds(lifetime);
  try {
    // The lifetime counts from this sample and not from a wall-clock time.
    deadline.started = lease_clock::ClockSample::now(clock);
  } catch (const Error& e) {
    throw Error("read sleep-inclusive Team enrollment clock", e);
  }
  return deadline;
}

// Runs on the approval before its ids are used. The kind must be the one asked for, so an approval
// for a viewer cannot complete a host enrollment or the reverse.
void validate_approval(const ApprovalResponse& a, const ValidatedOptions& options,
                       const std::optional<std::string>& local_fingerprint) {
  if (a.version != 1 || a.status != "approved" || a.kind != options.kind) {
    qz_base::fail("Team enrollment approval metadata did not match this request");
  }
  validate_id("returned device id", a.device_id);
  if (options.kind == EnrollmentKind::Viewer) {
    // A viewer approval has to leave both host fields out; their mere presence is refused,
    // whatever they contain.
    if (a.workspace_id || a.host_fingerprint) qz_base::fail("Team viewer approval contained unexpected host metadata");
    return;
  }
  // Each optional field is tested before it is dereferenced, and its format is checked before the
  // comparison below.
  if (!a.workspace_id) qz_base::fail("Team host approval omitted its workspace");
  validate_id("returned workspace id", *a.workspace_id);
  if (!a.host_fingerprint) qz_base::fail("Team host approval omitted its fingerprint");
  validate_lower_hex("returned host fingerprint", *a.host_fingerprint, 64);
  // Ties the approval to the key on this computer: a fingerprint that is well formed but belongs
  // to another identity is refused. A host run without a local fingerprint fails as well, so the
  // check cannot be passed by leaving it out.
  if (!local_fingerprint || local_fingerprint->size() != 64 || *a.host_fingerprint != *local_fingerprint) {
    qz_base::fail("Team host approval fingerprint did not match the local identity");
  }
}

}  // namespace qz_stream::team_enrollment
