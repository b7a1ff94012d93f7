// Organisation authorisation of attended support windows: opening, renewing and each admission of
// a password-authenticated support window is asked of the Team controller first. The host signs
// a canonical proof with its installation key (the support runtime's signing callback), sends it
// with the host token, checks that the grant is for exactly what was asked, and counts the
// grant's span on the boot clock from before the request left, so that the time the request took
// counts against it and the two wall clocks never have to agree.
//
// The support runtime calls `authorize_attended_support` and maps `OrganizationFailure` onto its
// own failure vocabulary; nothing here retries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lease_clock.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::managed_session {

// The first line of the proof text: 23 ASCII bytes, the same on the controller.
inline constexpr std::string_view kSupportAuthorizationLabel = "quenzel-support-auth-v1";
static_assert(kSupportAuthorizationLabel.size() == 23);
inline constexpr std::uint64_t kMaxGrantSpanMs = 30'000;
// The Team service's own directory, the only one attended support accepts; tests name theirs in
// QUENZEL_TEAM_DIRECTORY.
inline constexpr std::string_view kTeamDirectory = "https://team.quenzel.net";
inline constexpr std::string_view kTeamDirectoryVar = "QUENZEL_TEAM_DIRECTORY";

enum class SupportOperation { Open, Renew, Admit };
std::string_view operation_text(SupportOperation operation);

// Why the controller's authorisation failed, for the support runtime's failure codes: no answer,
// an answer outside 2xx (with its status), or an answer that is not a valid grant.
class OrganizationFailure : public qz_base::ErrorType<OrganizationFailure> {
 public:
  enum class Kind { Transport, Denied, Response };
  OrganizationFailure(Kind kind, std::uint16_t status, const qz_base::Error& cause);
  OrganizationFailure(Kind kind, std::uint16_t status);
  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }

 private:
  Kind kind_;
  std::uint16_t status_;
};

struct AttendedSupportRequest {
  std::uint8_t version = 3;
  std::string auth_mode = "password";
  std::string operation;
  std::optional<std::string> viewer_public_key;
  std::string host_fingerprint;
  std::string public_id;
  std::string window_id;
  std::string installation_public_key;
  std::uint64_t proof_timestamp = 0;
  std::string proof_nonce;
  std::string installation_signature;
  std::optional<std::string> request_id;
};

struct AttendedSupportGrant {
  std::uint8_t version = 0;
  std::string auth_mode;
  std::optional<std::string> viewer_public_key;
  std::string workspace_id;
  std::string host_id;
  std::string host_fingerprint;
  std::string public_id;
  std::string window_id;
  std::string installation_public_key;
  std::uint64_t issued_at = 0;
  std::uint64_t authorized_until = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> request_id;
  // Kept by the host, never sent or received: the time left at acceptance, and when that was.
  qz_base::Duration remaining{};
  lease_clock::ClockSample received_at;
};

constexpr auto qz_json_describe(const AttendedSupportRequest*) {
  using namespace qz_base::json;
  using R = AttendedSupportRequest;
  return record<R>("AttendedSupportRequest", deny_unknown, field("version", &R::version),
                   field("auth_mode", &R::auth_mode), field("operation", &R::operation),
                   field("viewer_public_key", &R::viewer_public_key).write_null(),
                   field("host_fingerprint", &R::host_fingerprint), field("public_id", &R::public_id),
                   field("window_id", &R::window_id), field("installation_public_key", &R::installation_public_key),
                   field("proof_timestamp", &R::proof_timestamp), field("proof_nonce", &R::proof_nonce),
                   field("installation_signature", &R::installation_signature),
                   field("request_id", &R::request_id).write_null());
}

// The grant as it travels; every key required (the two nullable ones as null).
struct GrantWire {
  std::uint8_t version = 0;
  std::string auth_mode;
  qz_base::json::Value viewer_public_key;
  std::string workspace_id;
  std::string host_id;
  std::string host_fingerprint;
  std::string public_id;
  std::string window_id;
  std::string installation_public_key;
  std::uint64_t issued_at = 0;
  std::uint64_t authorized_until = 0;
  std::uint64_t expires_at = 0;
  qz_base::json::Value request_id;
};

constexpr auto qz_json_describe(const GrantWire*) {
  using namespace qz_base::json;
  using G = GrantWire;
  return record<G>("AttendedSupportGrant", deny_unknown, field("version", &G::version),
                   field("auth_mode", &G::auth_mode), field("viewer_public_key", &G::viewer_public_key),
                   field("workspace_id", &G::workspace_id), field("host_id", &G::host_id),
                   field("host_fingerprint", &G::host_fingerprint), field("public_id", &G::public_id),
                   field("window_id", &G::window_id), field("installation_public_key", &G::installation_public_key),
                   field("issued_at", &G::issued_at), field("authorized_until", &G::authorized_until),
                   field("expires_at", &G::expires_at), field("request_id", &G::request_id));
}

// "incomplete support controller scope", "invalid attended support request scope", "invalid
// managed support request", "invalid support controller key".
void validate_password_support_scope(SupportOperation operation, const std::optional<std::string>& request_id,
                                     const std::optional<std::string>& viewer_key);
// The span left after `elapsed`: "invalid organization authorization lease" for a span outside
// 1..30000 ms, "organization authorization expired" once it is used up.
qz_base::Duration attended_grant_remaining(std::uint64_t issued_at, std::uint64_t authorized_until,
                                           qz_base::Duration elapsed);
// Only the Team service's own directory: "unsupported Team attended support directory".
void validate_attended_directory(std::string_view authority);

// The ten proof lines joined by line feeds.
std::string proof_text(SupportOperation operation, std::string_view public_id, std::string_view window_id,
                       const std::optional<std::string>& request_id, const std::optional<std::string>& viewer_key,
                       std::string_view fingerprint_hex, std::uint64_t timestamp, std::string_view nonce);

std::string base64url(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> from_base64url(std::string_view text);

using ProofSigner = std::function<std::vector<std::uint8_t>(const std::string& proof)>;

struct AuthorizeArgs {
  ProofSigner sign;
  std::array<std::uint8_t, 32> installation_public_key{};
  std::string public_id;
  std::string window_id;
  SupportOperation operation = SupportOperation::Open;
  std::optional<std::string> request_id;
  std::optional<std::string> viewer_public_key;  // base64 text
  qz_base::Clock* clock = nullptr;               // the machine's when null
};

boost::asio::awaitable<AttendedSupportGrant> authorize_attended_support(PolicyRef policy, AuthorizeArgs args);

}  // namespace qz_stream::managed_session
