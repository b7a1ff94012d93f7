// The viewer's half of admission to an enrolled Team host, on one QUIC connection:
//
//   peer fingerprint check -> auth stream (tag 6) -> fresh Ed25519 key -> grant from the
//   controller -> grant checks -> signed frame (label, grant id, host id, channel binding)
//   -> the host's acknowledgement: the lease, checked
//
// and, when the lease asks for it, the wait for the person at the host (the two-byte approval
// exchange). Every attempt asks for a fresh grant with a fresh key; neither is kept. Failures are
// returned whole; the retry classifiers below tell the session driver which ones a fresh grant
// may cure.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "stream/managed/viewer.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/managed/records.hpp"

namespace qz_stream::managed_session {

inline constexpr std::string_view kGrantPath = "v2/session-grants";

struct IssueRequest {
  std::string workspace_id;
  std::string host_id;
  std::string viewer_public_key;
  std::vector<std::string> capabilities{"managed-multi-client-v1"};
};

constexpr auto qz_json_describe(const IssueRequest*) {
  using namespace qz_base::json;
  return record<IssueRequest>("IssueRequest", deny_unknown, field("workspace_id", &IssueRequest::workspace_id),
                              field("host_id", &IssueRequest::host_id),
                              field("viewer_public_key", &IssueRequest::viewer_public_key),
                              field("capabilities", &IssueRequest::capabilities));
}

struct GrantResponse {
  std::uint8_t version = 0;
  std::string grant_id;
  std::string grant_token;  // a secret: never shown
  std::string workspace_id;
  std::string host_id;
  std::string host_fingerprint;
  std::int64_t expires_at = 0;
  std::int64_t server_time = 0;

  GrantResponse() = default;
  GrantResponse(const GrantResponse&) = default;
  GrantResponse& operator=(const GrantResponse&) = default;
  ~GrantResponse() { qz_base::wipe(grant_token); }
};

constexpr auto qz_json_describe(const GrantResponse*) {
  using namespace qz_base::json;
  return record<GrantResponse>(
      "GrantResponse", deny_unknown, field("version", &GrantResponse::version),
      field("grant_id", &GrantResponse::grant_id), field("grant_token", &GrantResponse::grant_token).secret(),
      field("workspace_id", &GrantResponse::workspace_id), field("host_id", &GrantResponse::host_id),
      field("host_fingerprint", &GrantResponse::host_fingerprint), field("expires_at", &GrantResponse::expires_at),
      field("server_time", &GrantResponse::server_time));
}

// The host finished its side of the stream before sending one byte of the acknowledgement.
class InterruptedViewerAckHeader : public qz_base::ErrorType<InterruptedViewerAckHeader> {
 public:
  InterruptedViewerAckHeader() : ErrorType("managed viewer acknowledgement header ended before any bytes arrived") {}
};

// One of the time limits of admission or approval ran out; the message names the step.
class StepTimedOut : public qz_base::ErrorType<StepTimedOut> {
 public:
  explicit StepTimedOut(std::string message) : ErrorType(std::move(message)) {}
};

// The person at the host said no.
class ApprovalDenied : public qz_base::ErrorType<ApprovalDenied> {
 public:
  ApprovalDenied() : ErrorType("host denied local approval") {}
};

// The time limits of admission; a test shortens none of them, it moves a manual clock.
struct AdmissionClock {
  qz_base::Clock* clock = nullptr;  // none: the default clock
  qz_base::Clock& get() const { return clock ? *clock : qz_base::default_clock(); }
};

void verify_peer_fingerprint(const qz_net::quic::Connection& connection, const std::array<std::uint8_t, 32>& expected);
void validate_grant(const GrantResponse& grant, const ManagedViewerPolicy& policy);
// The text the viewer signs: label, grant id, host id and binding joined by line feeds.
std::string signed_message(std::string_view grant_id, std::string_view host_id, std::string_view binding);

// The grant request on the calling (blocking) thread.
GrantResponse request_grant_blocking(const ManagedViewerPolicy& policy, const IssueRequest& request);

// The acknowledgement frame: tag, length, lease.
boost::asio::awaitable<ManagedLease> read_viewer_ack(qz_net::quic::RecvStream& recv);

boost::asio::awaitable<ManagedLease> authenticate_viewer(qz_net::quic::Connection connection, ViewerPolicyRef policy,
                                                         AdmissionClock clock = {});

bool retryable_initial_viewer_error(const qz_base::Error& error);
bool retryable_viewer_ack_error(const qz_base::Error& error);
// 30 s minus the time since `start`, or none once spent.
std::optional<std::chrono::nanoseconds> initial_auth_retry_remaining(qz_base::Instant start, qz_base::Instant now);

// ---- the local approval wait ----------------------------------------------------------------

// The approval state shared with the window: 0 none, 1 pending, 2 approved, 3 denied, 4 timed
// out, 5 ended otherwise.
using ApprovalState = std::shared_ptr<std::atomic<std::uint8_t>>;
using ApprovalNotifier = std::function<void(std::uint8_t)>;

boost::asio::awaitable<void> await_local_approval(qz_net::quic::Connection connection, const ManagedLease& lease,
                                                  ApprovalNotifier notify, AdmissionClock clock = {});
// The state a failed approval leaves: 3 denied, 4 timed out, 5 anything else.
std::uint8_t approval_failure_state(const qz_base::Error& error);

}  // namespace qz_stream::managed_session
