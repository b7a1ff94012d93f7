// Account and company management in the browser: the launcher proves the signed-in account (and
// the company registration, where a company page is asked for) to the hosted service, receives a
// short-lived one-time address with a ticket, and hands only that address to the browser. Only
// for the hosted directory; every failure is one BrowserFailure, without the layers' texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace qz_launcher::account_browser {

enum class ManagementPage : std::uint8_t { Account, Security, Members, Computers, Company, TeamStart };

constexpr auto qz_json_describe(const ManagementPage*) {
  using namespace qz_base::json;
  return enumeration<ManagementPage>(
      "ManagementPage", entry(ManagementPage::Account, "account"), entry(ManagementPage::Security, "security"),
      entry(ManagementPage::Members, "members"), entry(ManagementPage::Computers, "computers"),
      entry(ManagementPage::Company, "company"), entry(ManagementPage::TeamStart, "team-start"));
}

enum class BrowserFailure {
  SignInRequired,
  OfficialServiceRequired,
  CompanySignInRequired,
  Unreachable,
  AccessNotVerified,
  InvalidResponse,
  CompanyNotSelected,
};
std::string_view failure_text(BrowserFailure failure);

struct StartRequest {
  std::uint32_t version = 1;
  ManagementPage destination = ManagementPage::Account;
  std::optional<std::string> workspace_id;
  std::optional<std::string> team_token;  // a secret
};
constexpr auto qz_json_describe(const StartRequest*) {
  using namespace qz_base::json;
  return record<StartRequest>("StartRequest", deny_unknown, field("version", &StartRequest::version),
                              field("destination", &StartRequest::destination),
                              field("workspace_id", &StartRequest::workspace_id),
                              field("team_token", &StartRequest::team_token).secret());
}

struct StartResponse {
  std::uint8_t version = 0;
  std::string authorization_url;  // carries the ticket: handed to the browser, never logged
  std::uint64_t expires_in = 0;
};
constexpr auto qz_json_describe(const StartResponse*) {
  using namespace qz_base::json;
  return record<StartResponse>("StartResponse", deny_unknown, field("version", &StartResponse::version),
                               field("authorization_url", &StartResponse::authorization_url).secret(),
                               field("expires_in", &StartResponse::expires_in));
}

inline constexpr std::size_t kMaxStartResponse = 8192;
inline constexpr std::size_t kMaxAccountProof = 8192;

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_workspace(std::string_view id);
// The hosted check of native sign-in.
std::optional<BrowserFailure> validate_directory(std::string_view directory);
std::optional<BrowserFailure> validate_destination(ManagementPage page, const std::optional<std::string>& workspace);
// The checked authorization address, or InvalidResponse.
std::variant<std::string, BrowserFailure> validate_response(const StartResponse& response);
// The decoded and checked answer body (InvalidResponse for a body over the bound, malformed, or
// failing validate_response).
std::variant<std::string, BrowserFailure> read_start_response(std::string_view body, bool too_large);

struct ProofDigests {
  std::array<std::uint8_t, 32> account{};
  std::optional<std::array<std::uint8_t, 32>> team;
  friend bool operator==(const ProofDigests&, const ProofDigests&) = default;
};

// The account proof and the optional Team proof; both wiped when dropped.
class BrowserProofs {
 public:
  BrowserProofs(std::string account, std::optional<std::string> team)
      : account_(std::move(account)), team_(std::move(team)) {}
  BrowserProofs(BrowserProofs&&) noexcept = default;
  BrowserProofs& operator=(BrowserProofs&&) noexcept = default;
  BrowserProofs(const BrowserProofs&) = delete;
  BrowserProofs& operator=(const BrowserProofs&) = delete;
  ~BrowserProofs();

  // Blocking: the hosted check, the saved viewer credential (1 to 8192 bytes, no control
  // characters) under the credential lock, and the saved company registration.
  static std::variant<BrowserProofs, BrowserFailure> load(std::string_view directory);

  ProofDigests context() const;

  // POST dashboard + "/v1/launcher/browser/start" (12 s, 5 s to connect, no redirects, an 8192-
  // byte answer), blocking; the checked authorization address.
  std::variant<std::string, BrowserFailure> start_blocking(ManagementPage page,
                                                           const std::optional<std::string>& workspace) const;
  // The same on the pool for blocking work.
  boost::asio::awaitable<std::variant<std::string, BrowserFailure>> start(ManagementPage page,
                                                                          std::optional<std::string> workspace) const;

 private:
  std::string account_;
  std::optional<std::string> team_;
};

}  // namespace qz_launcher::account_browser
