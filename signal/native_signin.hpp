// The native sign-in steps of the hosted service, which approve a device code without the user
// typing it: the e-mail code (send, verify, complete) and the Google start with its launch
// address. Every request goes to the hosted dashboard origin and only for the hosted directory;
// the failures reach the user as the fixed texts below, never as the service's own words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace qz_signal::login {

struct NativeEmailChallenge {
  std::string challenge_token;  // a secret
  std::uint64_t expires_in = 0;
};
constexpr auto qz_json_describe(const NativeEmailChallenge*) {
  using namespace qz_base::json;
  return record<NativeEmailChallenge>("NativeEmailChallenge", ignore_unknown,
                                      field("challenge_token", &NativeEmailChallenge::challenge_token).secret(),
                                      field("expires_in", &NativeEmailChallenge::expires_in));
}

struct NativeEmailVerified {
  std::string verified_token;  // a secret
  bool signup_required = false;
  std::string terms_version;
  std::string privacy_version;
};
constexpr auto qz_json_describe(const NativeEmailVerified*) {
  using namespace qz_base::json;
  return record<NativeEmailVerified>("NativeEmailVerified", ignore_unknown,
                                     field("verified_token", &NativeEmailVerified::verified_token).secret(),
                                     field("signup_required", &NativeEmailVerified::signup_required),
                                     field("terms_version", &NativeEmailVerified::terms_version),
                                     field("privacy_version", &NativeEmailVerified::privacy_version));
}

struct NativeEmailComplete {
  bool approved = false;
};
constexpr auto qz_json_describe(const NativeEmailComplete*) {
  using namespace qz_base::json;
  return record<NativeEmailComplete>("Complete", ignore_unknown, field("approved", &NativeEmailComplete::approved));
}

// The service requires Team e-mail sign-in for the address; carries the verified token (64
// hexadecimal digits) to continue there. Its debug text never shows the token.
class TeamEmailRequired : public qz_base::ErrorType<TeamEmailRequired> {
 public:
  explicit TeamEmailRequired(std::string verified_token)
      : ErrorType("Team email sign-in required"), verified_token_(std::move(verified_token)) {}
  TeamEmailRequired(const TeamEmailRequired&) = default;
  ~TeamEmailRequired() override;
  static constexpr std::string_view debug() { return "TeamEmailRequired([redacted])"; }
  const std::string& verified_token() const { return verified_token_; }

 private:
  std::string verified_token_;
};

// Exactly six ASCII digits.
bool native_email_code_valid(std::string_view code);
// {"challenge_token":…,"code":…} and "intent":"guest" only for a guest sign-in.
std::string native_email_verify_body(std::string_view challenge_token, std::string_view code, bool guest);

// The shared step: the hosted check, then POST dashboard + "/v1/auth/native/email/code/{step}"
// with `json`, the status mapped to the fixed texts; the 2xx body read as the step's record.
// Blocking; the asynchronous steps below run it on the pool for blocking work.
std::string native_email_request_blocking(std::string_view directory_url, std::string_view step,
                                          std::string_view json);

boost::asio::awaitable<NativeEmailChallenge> send_native_email_code(std::string directory_url, std::string device_code,
                                                                    std::string email);
boost::asio::awaitable<NativeEmailVerified> verify_native_email_code(std::string directory_url,
                                                                     std::string challenge_token, std::string code,
                                                                     bool guest);
boost::asio::awaitable<void> complete_native_email_code(std::string directory_url, std::string verified_token,
                                                        bool accept_terms);

struct NativeGoogleStart {
  std::string authorization_url;  // carries the launch ticket: opened in the browser, never logged
  std::uint64_t expires_in = 0;
};
constexpr auto qz_json_describe(const NativeGoogleStart*) {
  using namespace qz_base::json;
  return record<NativeGoogleStart>("NativeGoogleStart", ignore_unknown,
                                   field("authorization_url", &NativeGoogleStart::authorization_url).secret(),
                                   field("expires_in", &NativeGoogleStart::expires_in));
}

// Exactly dashboard + "/v1/auth/native/google/launch?ticket=" + 64 hexadecimal digits. Errors
// "invalid Google sign-in launch URL", "invalid Google sign-in launch ticket".
void validate_native_google_launch_url(std::string_view url);

// POST dashboard + "/v1/auth/native/google/start" with the device code; the checked reply.
NativeGoogleStart start_native_google_blocking(std::string_view directory_url, std::string_view device_code);
// "Google sign-in join: {}" when the task cannot be joined.
boost::asio::awaitable<NativeGoogleStart> start_native_google(std::string directory_url, std::string device_code);

}  // namespace qz_signal::login
