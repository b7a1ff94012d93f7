// The Team employee sign-in: the Team service registers this computer as a Team viewer on the
// strength of a sign-in the employee already has (the personal viewer credential, or the
// verified token of an e-mail code sign-in), and the result is saved as "managed-viewer.json",
// version 2. A new viewer credential is drawn each time; only its SHA-256 is sent.
//
// Both run on a worker thread of the caller (each request is one blocking exchange).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace qz_stream::account_team_login {

// Known by its type: "Team access requires an explicit account link".
class AccountLinkRequired : public qz_base::ErrorType<AccountLinkRequired> {
 public:
  AccountLinkRequired() : ErrorType("Team access requires an explicit account link") {}
  static constexpr std::string_view debug() { return "AccountLinkRequired"; }
};

struct AccountTeamLoginReceipt {
  std::string viewer_id;
  std::filesystem::path config_path;
};

struct TeamEmailCredential {
  std::string authority;     // the Team API origin
  std::string viewer_token;  // a secret

  // Saves the credential as "managed-viewer.json" (version 2) in the profile directory, under
  // the enrollment lock and never over an existing file.
  void save() &&;
};

// Records of the exchange.
struct LoginRequest {
  std::uint8_t version = 1;
  std::string name;
  std::string credential_sha256;
  std::string capability = "managed-session-auth-v1";
};
constexpr auto qz_json_describe(const LoginRequest*) {
  using namespace qz_base::json;
  return record<LoginRequest>("LoginRequest", deny_unknown, field("version", &LoginRequest::version),
                              field("name", &LoginRequest::name),
                              field("credential_sha256", &LoginRequest::credential_sha256),
                              field("capability", &LoginRequest::capability));
}

// Its members in alphabetical order, as the service signs them.
struct EmailCodeRequest {
  std::string capability = "managed-session-auth-v1";
  std::string credential_sha256;
  std::optional<std::string> intent;  // "guest" for a guest sign-in only
  std::string name;
  std::string verified_token;
  std::uint8_t version = 1;
};
constexpr auto qz_json_describe(const EmailCodeRequest*) {
  using namespace qz_base::json;
  return record<EmailCodeRequest>("EmailCodeRequest", deny_unknown, field("capability", &EmailCodeRequest::capability),
                                  field("credential_sha256", &EmailCodeRequest::credential_sha256),
                                  field("intent", &EmailCodeRequest::intent), field("name", &EmailCodeRequest::name),
                                  field("verified_token", &EmailCodeRequest::verified_token).secret(),
                                  field("version", &EmailCodeRequest::version));
}

struct LoginResponse {
  std::uint8_t version = 0;
  std::string viewer_id;
};
constexpr auto qz_json_describe(const LoginResponse*) {
  using namespace qz_base::json;
  return record<LoginResponse>("LoginResponse", deny_unknown, field("version", &LoginResponse::version),
                               field("viewer_id", &LoginResponse::viewer_id));
}

struct NoTeamResponse {
  std::uint8_t version = 0;
  bool no_team = false;
};
constexpr auto qz_json_describe(const NoTeamResponse*) {
  using namespace qz_base::json;
  return record<NoTeamResponse>("NoTeamResponse", deny_unknown, field("version", &NoTeamResponse::version),
                                field("no_team", &NoTeamResponse::no_team));
}

// "device name must be 1..128 characters without surrounding whitespace or controls".
void validate_name(std::string_view name);
// The Team API origin of a directory's web origin (trailing "/" removed; the hosted website and
// dashboard map to the hosted Team API).
std::string team_api_origin(std::string_view web_origin);
qz_base::Error status_error(long status);

// The account Team login with the personal viewer credential: the receipt once saved, none when
// the account has no Team.
std::optional<AccountTeamLoginReceipt> login(std::string_view directory_url, std::string personal_credential,
                                             std::string_view device_name);

// The e-mail code Team login with the verified token; writes nothing and takes no lock.
TeamEmailCredential complete_email_code(std::string_view directory_url, std::string verified_token, bool guest);

}  // namespace qz_stream::account_team_login
