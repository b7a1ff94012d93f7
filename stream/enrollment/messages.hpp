// The records of the exchange with the Team service, how its answers are read (bounded, strict)
// and checked, and how its refusals (HTTP statuses) become error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "stream/enrollment/cancellation.hpp"
#include "stream/enrollment/options.hpp"

namespace qz_stream::team_enrollment {

constexpr auto qz_json_describe(const EnrollmentKind*) {
  using namespace qz_base::json;
  return enumeration<EnrollmentKind>("EnrollmentKind", entry(EnrollmentKind::Host, "host"),
                                     entry(EnrollmentKind::Viewer, "viewer"));
}

inline constexpr std::string_view kCapability = "managed-session-auth-v1";
inline constexpr std::size_t kMaxAnswerBytes = 8192;

struct CodeRequest {
  std::uint8_t version = 1;
  EnrollmentKind kind = EnrollmentKind::Host;
  std::string name;
  std::string credential_sha256;
  std::string capability{kCapability};
  std::optional<std::string> host_fingerprint;  // host only; left out, never null
};
constexpr auto qz_json_describe(const CodeRequest*) {
  using namespace qz_base::json;
  return record<CodeRequest>("CodeRequest", deny_unknown, field("version", &CodeRequest::version),
                             field("kind", &CodeRequest::kind), field("name", &CodeRequest::name),
                             field("credential_sha256", &CodeRequest::credential_sha256),
                             field("capability", &CodeRequest::capability),
                             field("host_fingerprint", &CodeRequest::host_fingerprint));
}

struct EmailLoginRequest {
  std::uint8_t version = 1;
  std::string email;
  std::string name;
  std::string credential_sha256;
  std::string capability{kCapability};
};
constexpr auto qz_json_describe(const EmailLoginRequest*) {
  using namespace qz_base::json;
  return record<EmailLoginRequest>("EmailLoginRequest", deny_unknown, field("version", &EmailLoginRequest::version),
                                   field("email", &EmailLoginRequest::email), field("name", &EmailLoginRequest::name),
                                   field("credential_sha256", &EmailLoginRequest::credential_sha256),
                                   field("capability", &EmailLoginRequest::capability));
}

struct TokenRequest {
  std::uint8_t version = 1;
  std::string device_code;
};
constexpr auto qz_json_describe(const TokenRequest*) {
  using namespace qz_base::json;
  return record<TokenRequest>("TokenRequest", deny_unknown, field("version", &TokenRequest::version),
                              field("device_code", &TokenRequest::device_code).secret());
}

struct RegistrationKeyRequest {
  std::string device_code;
  std::string registration_key;
};
constexpr auto qz_json_describe(const RegistrationKeyRequest*) {
  using namespace qz_base::json;
  return record<RegistrationKeyRequest>("RegistrationKeyRequest", deny_unknown,
                                        field("device_code", &RegistrationKeyRequest::device_code).secret(),
                                        field("registration_key", &RegistrationKeyRequest::registration_key).secret());
}

struct ComputerRequest {
  std::string device_code;
};
constexpr auto qz_json_describe(const ComputerRequest*) {
  using namespace qz_base::json;
  return record<ComputerRequest>("ComputerRequest", deny_unknown,
                                 field("device_code", &ComputerRequest::device_code).secret());
}

struct CodeResponse {
  std::uint8_t version = 0;
  std::string device_code;  // a secret of this enrollment
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_at = 0;  // Unix milliseconds
  std::uint64_t interval = 0;   // seconds
};
constexpr auto qz_json_describe(const CodeResponse*) {
  using namespace qz_base::json;
  return record<CodeResponse>("CodeResponse", deny_unknown, field("version", &CodeResponse::version),
                              field("device_code", &CodeResponse::device_code).secret(),
                              field("user_code", &CodeResponse::user_code),
                              field("verification_uri", &CodeResponse::verification_uri),
                              field("expires_at", &CodeResponse::expires_at), field("interval", &CodeResponse::interval));
}

struct ApprovalResponse {
  std::uint8_t version = 0;
  std::string status;
  EnrollmentKind kind = EnrollmentKind::Host;
  std::string device_id;
  std::optional<std::string> workspace_id;      // absent or null: none
  std::optional<std::string> host_fingerprint;  // absent or null: none
};
constexpr auto qz_json_describe(const ApprovalResponse*) {
  using namespace qz_base::json;
  return record<ApprovalResponse>("ApprovalResponse", deny_unknown, field("version", &ApprovalResponse::version),
                                  field("status", &ApprovalResponse::status), field("kind", &ApprovalResponse::kind),
                                  field("device_id", &ApprovalResponse::device_id),
                                  field("workspace_id", &ApprovalResponse::workspace_id),
                                  field("host_fingerprint", &ApprovalResponse::host_fingerprint));
}

// The body of a 409 to a computer registration; other members are ignored.
struct Failure {
  std::string code;
};
constexpr auto qz_json_describe(const Failure*) {
  using namespace qz_base::json;
  return record<Failure>("Failure", ignore_unknown, field("code", &Failure::code));
}

// One answer of the service, its body read with the 8192-byte bound.
struct Answer {
  long status = 0;
  std::string body;
  bool too_large = false;  // declared or sent more than the bound: the body was not kept
  std::optional<std::string> read_failure;  // the status arrived, reading the body failed
};

// "{subject} response was too large" or "{subject} response was malformed" (the parser's detail
// is not kept).
template <class T>
T read_bounded_json(const Answer& answer, std::string_view subject = "Team enrollment") {
  if (answer.read_failure) {
    throw qz_base::Error(fmt::format("read {} response", subject), qz_base::Error(*answer.read_failure));
  }
  if (answer.too_large || answer.body.size() > kMaxAnswerBytes) qz_base::fail("{} response was too large", subject);
  try {
    return qz_base::json::decode<T>(answer.body, {.max_bytes = kMaxAnswerBytes});
  } catch (const std::exception&) {
    qz_base::fail("{} response was malformed", subject);
  }
}

// One POST of `body` with the answer bounded as above; throws only when no answer came. With
// `report_read_failure`, an answer whose body could not be read comes back with `read_failure`
// (read_bounded_json then fails with "read {subject} response") instead of throwing.
Answer post_bounded(const std::string& url, std::string_view body, std::optional<std::string_view> bearer,
                    std::chrono::milliseconds limit, bool report_read_failure = false);

// Checks the code answer against the authority and the clocks; returns the code's deadline.
EnrollmentDeadline validate_code_response(const CodeResponse& code, const qz_signal::web_origin::WebUrl& authority,
                                          const qz_base::Clock& clock);
// Checks an approval against the request (for a host: its local identity's fingerprint).
void validate_approval(const ApprovalResponse& approval, const ValidatedOptions& options,
                       const std::optional<std::string>& local_fingerprint);
// Throws the error for a refused computer registration (ExistingCompanyRegistration, with its
// type, for a 409 with the code "host_registration_exists").
[[noreturn]] void computer_request_error(const Answer& answer);

qz_base::Error code_request_status_error(long status);
qz_base::Error email_login_status_error(long status);
qz_base::Error approval_status_error(long status);
qz_base::Error registration_key_status_error(long status);
qz_base::Error computer_request_status_error(long status);

}  // namespace qz_stream::team_enrollment
