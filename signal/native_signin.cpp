#include "signal/native_signin.hpp"

#include "base/secret.hpp"
#include "net/identity.hpp"
#include "signal/account_http.hpp"
#include "signal/login.hpp"

namespace qz_signal::login {

namespace {

constexpr std::string_view kUnavailable = "Email sign-in is unavailable. Please try again.";
constexpr std::string_view kWrongCode = "The email or code could not be verified. Check it and try again.";
constexpr std::string_view kInvalidReply = "Invalid sign-in response. Cancel and try again.";
constexpr std::string_view kExpired = "This sign-in expired. Cancel and start again.";

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

struct ServiceError {
  std::optional<std::string> error;
  std::optional<std::string> verified_token;
};
constexpr auto qz_json_describe(const ServiceError*) {
  using namespace qz_base::json;
  return record<ServiceError>("ServiceError", ignore_unknown, field("error", &ServiceError::error),
                              field("verified_token", &ServiceError::verified_token).secret());
}

// A body that is not such an object counts as one without a code.
ServiceError service_error(std::string_view body) {
  try {
    return qz_base::json::decode<ServiceError>(body, {.max_bytes = kMaxReplyBody});
  } catch (const std::exception&) {
    return {};
  }
}

struct SendBody {
  std::string device_code;
  std::string email;
  std::string lang = "ko";
};
constexpr auto qz_json_describe(const SendBody*) {
  using namespace qz_base::json;
  return record<SendBody>("SendBody", deny_unknown, field("device_code", &SendBody::device_code).secret(),
                          field("email", &SendBody::email), field("lang", &SendBody::lang));
}

struct VerifyBody {
  std::string challenge_token;
  std::string code;
  std::optional<std::string> intent;
};
constexpr auto qz_json_describe(const VerifyBody*) {
  using namespace qz_base::json;
  return record<VerifyBody>("VerifyBody", deny_unknown, field("challenge_token", &VerifyBody::challenge_token).secret(),
                            field("code", &VerifyBody::code).secret(), field("intent", &VerifyBody::intent));
}

struct CompleteBody {
  bool accept_terms = false;
  std::string verified_token;
};
constexpr auto qz_json_describe(const CompleteBody*) {
  using namespace qz_base::json;
  return record<CompleteBody>("CompleteBody", deny_unknown, field("accept_terms", &CompleteBody::accept_terms),
                              field("verified_token", &CompleteBody::verified_token).secret());
}

struct GoogleBody {
  std::string device_code;
  std::string lang = "ko";
};
constexpr auto qz_json_describe(const GoogleBody*) {
  using namespace qz_base::json;
  return record<GoogleBody>("GoogleBody", deny_unknown, field("device_code", &GoogleBody::device_code).secret(),
                            field("lang", &GoogleBody::lang));
}

// The status of a step's answer as the user reads it; a 2xx answer's body comes back.
std::string map_step_reply(std::string_view step, account_http::Reply& reply) {
  const long status = reply.status;
  if (status >= 200 && status <= 299) return std::move(reply.body);
  if (status == 400 || status == 401) throw qz_base::Error(std::string(kWrongCode));
  if (status == 403) {
    if (step == "verify" && service_error(reply.body).error == "guest_access_unavailable") {
      throw qz_base::Error("Guest access is unavailable. Accept the original invitation in your browser, then try again.");
    }
    throw qz_base::Error(std::string(kWrongCode));
  }
  if (status == 409) {
    ServiceError e = service_error(reply.body);
    const qz_base::WipeOnExit wipe(e.verified_token);
    if (e.error == "team_account_required" && e.verified_token && hex64(*e.verified_token)) {
      throw TeamEmailRequired(*e.verified_token);
    }
    throw qz_base::Error(std::string(kUnavailable));
  }
  if (status == 410) throw qz_base::Error(std::string(kExpired));
  if (status == 429) throw qz_base::Error("Too many attempts. Wait a moment and try again.");
  throw qz_base::Error(std::string(kUnavailable));
}

template <class T>
T decode_step(const std::string& body) {
  try {
    return qz_base::json::decode<T>(body, {.max_bytes = kMaxReplyBody});
  } catch (const std::exception&) {
    throw qz_base::Error(std::string(kInvalidReply));
  }
}

// The email steps' own join text, whatever the task's failure was.
template <class F>
auto email_step(std::string name, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await account_http::run_blocking(std::move(name), "email step join", std::move(work));
  } catch (const qz_base::Error& e) {
    if (std::string_view(e.message()).starts_with("email step join: ")) {
      throw qz_base::Error("Email sign-in interrupted. Try again.");
    }
    throw;
  }
}

}  // namespace

TeamEmailRequired::~TeamEmailRequired() { qz_base::wipe(verified_token_); }

bool native_email_code_valid(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string native_email_verify_body(std::string_view challenge_token, std::string_view code, bool guest) {
  VerifyBody body{std::string(challenge_token), std::string(code), guest ? std::optional<std::string>("guest") : std::nullopt};
  const qz_base::WipeOnExit wipe_token(body.challenge_token);
  return qz_base::json::encode(body);
}

std::string native_email_request_blocking(std::string_view directory_url, std::string_view step,
                                          std::string_view json) {
  validate_native_google_directory(directory_url);
  qz_net::ensure_crypto_provider();
  const std::string url = fmt::format("{}/v1/auth/native/email/code/{}", hosted_origins().dashboard, step);
  account_http::HttpRequest request = account_http::account_http();
  request.connection_close = false;
  account_http::Reply reply;
  try {
    reply = account_http::post_json(url, json, {}, std::move(request));
  } catch (const std::exception&) {
    throw qz_base::Error("Unable to connect. Please try again.");
  }
  const qz_base::WipeOnExit wipe(reply.body);
  return map_step_reply(step, reply);
}

boost::asio::awaitable<NativeEmailChallenge> send_native_email_code(std::string directory_url, std::string device_code,
                                                                    std::string email) {
  auto work = [url = std::move(directory_url), code = std::move(device_code), email = std::move(email)]() mutable {
    const qz_base::WipeOnExit wipe_code(code);
    std::string body = qz_base::json::encode(SendBody{code, email});
    const qz_base::WipeOnExit wipe_body(body);
    std::string reply = native_email_request_blocking(url, "send", body);
    const qz_base::WipeOnExit wipe_reply(reply);
    NativeEmailChallenge challenge = decode_step<NativeEmailChallenge>(reply);
    if (challenge.challenge_token.empty() || challenge.expires_in == 0) throw qz_base::Error(std::string(kExpired));
    return challenge;
  };
  co_return co_await email_step("qz-email-send", std::move(work));
}

boost::asio::awaitable<NativeEmailVerified> verify_native_email_code(std::string directory_url,
                                                                     std::string challenge_token, std::string code,
                                                                     bool guest) {
  if (!native_email_code_valid(code)) throw qz_base::Error("Enter the six-digit code from your email.");
  auto work = [url = std::move(directory_url), token = std::move(challenge_token), code = std::move(code),
               guest]() mutable {
    const qz_base::WipeOnExit wipe_token(token);
    std::string body = native_email_verify_body(token, code, guest);
    const qz_base::WipeOnExit wipe_body(body);
    std::string reply = native_email_request_blocking(url, "verify", body);
    const qz_base::WipeOnExit wipe_reply(reply);
    NativeEmailVerified verified = decode_step<NativeEmailVerified>(reply);
    if (verified.verified_token.empty()) throw qz_base::Error(std::string(kInvalidReply));
    return verified;
  };
  co_return co_await email_step("qz-email-verify", std::move(work));
}

boost::asio::awaitable<void> complete_native_email_code(std::string directory_url, std::string verified_token,
                                                        bool accept_terms) {
  auto work = [url = std::move(directory_url), token = std::move(verified_token), accept_terms]() mutable {
    const qz_base::WipeOnExit wipe_token(token);
    std::string body = qz_base::json::encode(CompleteBody{accept_terms, token});
    const qz_base::WipeOnExit wipe_body(body);
    const std::string reply = native_email_request_blocking(url, "complete", body);
    if (!decode_step<NativeEmailComplete>(reply).approved) {
      throw qz_base::Error("Sign-in was not approved. Please try again.");
    }
    return true;
  };
  co_await email_step("qz-email-complete", std::move(work));
}

void validate_native_google_launch_url(std::string_view url) {
  const std::string prefix = hosted_origins().dashboard + "/v1/auth/native/google/launch?ticket=";
  if (!url.starts_with(prefix)) qz_base::fail("invalid Google sign-in launch URL");
  if (!hex64(url.substr(prefix.size()))) qz_base::fail("invalid Google sign-in launch ticket");
}

NativeGoogleStart start_native_google_blocking(std::string_view directory_url, std::string_view device_code) {
  validate_native_google_directory(directory_url);
  qz_net::ensure_crypto_provider();
  std::string body = qz_base::json::encode(GoogleBody{std::string(device_code)});
  const qz_base::WipeOnExit wipe_body(body);
  account_http::HttpRequest request = account_http::account_http();
  request.connection_close = false;
  account_http::Reply reply = account_http::post_json(hosted_origins().dashboard + "/v1/auth/native/google/start",
                                                      body, {}, std::move(request));
  const qz_base::WipeOnExit wipe_reply(reply.body);
  if (reply.status < 200 || reply.status > 299) qz_base::fail("Google sign-in could not be started");
  NativeGoogleStart start = qz_base::json::decode<NativeGoogleStart>(reply.body, {.max_bytes = kMaxReplyBody});
  validate_native_google_launch_url(start.authorization_url);
  if (start.expires_in == 0) qz_base::fail("Google sign-in has expired");
  return start;
}

boost::asio::awaitable<NativeGoogleStart> start_native_google(std::string directory_url, std::string device_code) {
  auto work = [url = std::move(directory_url), code = std::move(device_code)]() mutable {
    const qz_base::WipeOnExit wipe(code);
    return start_native_google_blocking(url, code);
  };
  co_return co_await account_http::run_blocking("qz-google-start", "Google sign-in join", std::move(work));
}

}  // namespace qz_signal::login
