/*
 * Turns a directory URL and a credential into account API exchanges: device identity, account
 * profile, device-code sign-in, Personal Host approval and relay credentials. The URL is read in
 * two ways: api_base keeps the authority as written for sign-in and relay requests, while
 * parse_origin normalises it for the others and for comparison with the hosted origins. Each
 * blocking function carries a whole exchange, and its coroutine form moves owned copies of the
 * arguments to the blocking pool. Sign-in runs in order: request_code, then wait_for_token, whose
 * result the caller still has to pass to validate_issued_kind. The state shared between calls is
 * the hosted origins record, guarded by hosted_mutex and filled on first use.
 */
#include "signal/login.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "net/identity.hpp"
#include "signal/account_http.hpp"
#include "signal/http.hpp"
#include "signal/tls_trust.hpp"
#include "signal/web_origin.hpp"

namespace qz_signal::login {

using account_http::Reply;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7f
  // can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void bad_url(std::string_view why) { qz_base::fail("invalid directory URL: {}", why); }

struct Origin {
  std::string scheme;  // http or https
  std::string host;    // lowercased; IPv6 in brackets
  std::optional<unsigned> port;
  // Needs no bracketing of its own: an IPv6 host is stored with its brackets, so the colon before
  // the port stays unambiguous.
  std::string text() const {
    return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host);
  }
};

// A strict reading of a directory's URL by the one web-address normaliser (case folding, default
// ports, IPv6 forms), with the ws schemes read as their http counterparts, refusing the forms it
// would repair or reinterpret (white space, backslashes, percent-encoded or non-ASCII hosts,
// IPv4 shorthands) and anything besides an origin and a path.
Origin parse_origin(std::string_view url) {
  // Runs on the raw bytes before anything is parsed. Read as unsigned, the UTF-8 bytes of an
  // accented letter (0xC3 0xA9) are caught by the upper bound, as is DEL at 0x7f.
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') bad_url("it contains white space, control or non-ASCII characters");
  }
  const auto colon = url.find(':');
  // The order protects url[0]: an empty URL has no colon, so the first test already ends the
  // evaluation.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    bad_url("relative URL without a base");
  }
  const std::string scheme = lower(url.substr(0, colon));
  std::string mapped;
  if (scheme == "ws" || scheme == "http") {
    mapped = "http";
  } else if (scheme == "wss" || scheme == "https") {
    mapped = "https";
  } else {
    // Only picks the error text; both outcomes fail. "localhost:8080" has a well-formed scheme
    // "localhost" and is told that its transport is wrong, while "my_host:8080" contains an
    // underscore, cannot be a scheme, and is reported as a relative URL.
    for (char c : url.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        bad_url("relative URL without a base");
      }
    }
    qz_base::fail("the directory URL does not use HTTP or WebSocket transport");
  }
  const std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") bad_url("expected \"//\" after the scheme");
  web_origin::WebUrl parsed;
  try {
    parsed = web_origin::parse(mapped + ":" + std::string(rest), {.dotted_ipv4_only = true});
  } catch (const qz_base::Error& e) {
    // Matches the parser's message by its exact text. If that wording changes, the URL is still
    // refused, but with the general "invalid directory URL" message.
    if (e.message() == "empty host") qz_base::fail("the directory URL has no host");
    bad_url(e.message());
  }
  if (!parsed.username.empty() || !parsed.password.empty()) {
    qz_base::fail("the directory URL must not contain user information");
  }
  if (parsed.query || parsed.fragment) qz_base::fail("the directory URL must not contain a query or fragment");
  // The path is accepted but dropped here, so callers append their own API paths to a bare origin.
  return Origin{parsed.scheme, parsed.host, parsed.port ? std::optional<unsigned>(*parsed.port) : std::nullopt};
}

}  // namespace

// Hands every answer back unjudged: the status is not examined here, and an oversized body is
// always asked to be reported through too_large. A body that cannot be read is reported only when
// the caller sets report_body_failure.
BoundedReply post_json_bounded_blocking(std::string_view url, std::string_view json, const BoundedPost& options) {
  account_http::HttpRequest request;
  request.timeout_ms = options.timeout_ms;
  request.cap = options.max_body;
  request.report_oversize = true;
  request.report_body_failure = options.report_body_failure;
  account_http::Reply reply = account_http::post_json(url, json, {.bearer = options.bearer}, std::move(request));
  return BoundedReply{.status = reply.status,
                      .body = std::move(reply.body),
                      .too_large = reply.too_large,
                      .body_failure = std::move(reply.body_failure)};
}

PostOutcome post_json_bounded(std::string_view url_text, std::string_view json, std::string_view bearer,
                              const ClassedPost& limits) {
  // Must stay ahead of everything else: it refuses an unsuitable URL before the bearer is placed
  // in a header or a connection is opened.
  account_http::require_private_channel(url_text);
  http::Request request;
  request.add_bearer(bearer);
  request.add_header("content-type: application/json");
  const std::string url(url_text);
  CURL* curl = request.handle();
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the data, so `json` has to stay alive until the
  // exchange returns. The explicit size is needed as well, because a string_view need not end in a
  // NUL and libcurl would otherwise measure it with strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  // An https URL is held to https alone; plain http is enabled only for other URLs, which have
  // already passed the channel check above.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);

  http::Exchange ex = request.exchange(url, {.total = std::chrono::milliseconds(limits.total_ms),
                                             .connect = std::chrono::milliseconds(limits.connect_ms),
                                             .max_body = limits.body_limit,
                                             .keep_only_2xx = true,
                                             .body_wanted = limits.body_wanted});
  PostOutcome out;
  out.status = ex.status;
  // Read before the result code is examined, so an answer that failed while its body was arriving
  // still reports Retry-After. The last argument, -1, selects the final request on the handle. The
  // value is copied because the header storage belongs to libcurl.
  if (curl_header* h = nullptr; curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) {
    out.retry_after = std::string(h->value);
  }
  if (ex.code != CURLE_OK) {
    out.detail = std::move(ex.detail);
    const bool timed_out = ex.code == CURLE_OPERATION_TIMEDOUT;
    // A status of 0 means that no response arrived, which separates the two families of failure. A
    // time-out with status 0 becomes Timeout, and the same curl code with status 200 becomes
    // BodyTimeout. Failures outside the listed connect codes, such as a TLS handshake error, count
    // as Send.
    if (out.status == 0) {
      const bool connect = ex.code == CURLE_COULDNT_CONNECT || ex.code == CURLE_COULDNT_RESOLVE_HOST ||
                           ex.code == CURLE_COULDNT_RESOLVE_PROXY;
      out.failure = timed_out ? PostFailure::Timeout : connect ? PostFailure::Connect : PostFailure::Send;
    } else {
      // Overflow is tested first, so a body that passed the limit is BodyTooLarge whatever curl
      // code accompanied it. On all these paths the body stays empty while the status and
      // retry_after are kept.
      out.failure = ex.overflow ? PostFailure::BodyTooLarge
                    : timed_out ? PostFailure::BodyTimeout
                                : PostFailure::BodyRead;
    }
    return out;
  }
  out.body = std::move(ex.body);
  return out;
}

bool account_authentication_rejected(const std::exception& error) {
  // The pointer form of dynamic_cast yields null for unrelated exceptions, such as a plain
  // std::runtime_error, so they give false and nothing is thrown.
  const auto* e = dynamic_cast<const qz_base::Error*>(&error);
  return e != nullptr && qz_base::has<AccountAuthenticationRejected>(*e);
}

std::string api_base(std::string_view directory_url) {
  std::string_view scheme;
  std::string_view rest;
  for (auto [prefix, mapped] : {std::pair{"wss://", "https"}, std::pair{"https://", "https"},
                                std::pair{"ws://", "http"}, std::pair{"http://", "http"}}) {
    if (directory_url.starts_with(prefix)) {
      scheme = mapped;
      rest = directory_url.substr(std::string_view(prefix).size());
      break;
    }
  }
  if (scheme.empty()) {
    qz_base::fail("{} is a self-hosted directory; signing in applies to the hosted one (an address beginning wss://)",
                  directory_url);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return fmt::format("{}://{}", scheme, authority);
}

std::string trusted_web_origin(std::string_view directory_url) { return parse_origin(directory_url).text(); }

namespace {

[[noreturn]] void bad_origins(std::string_view why) { qz_base::fail("QUENZEL_HOSTED_ORIGINS: {}", why); }

// An origin as written: https, or http to a loopback literal; the normalised form must equal the
// text (no path, query, user, default port or upper case slipped in).
void check_origin_value(std::string_view key, std::string_view value) {
  web_origin::WebUrl url;
  try {
    url = web_origin::parse(value, {.dotted_ipv4_only = true});
  } catch (const qz_base::Error& e) {
    bad_origins(fmt::format("{} is not a web origin: {}", key, e.message()));
  }
  // Plain http is tolerated only for a loopback literal; a host name such as "localhost" is judged
  // by is_loopback_literal and not resolved here.
  if (url.scheme != "https" && !(url.scheme == "http" && tls_trust::is_loopback_literal(url.host))) {
    bad_origins(fmt::format("{} must be an https origin, or http on a loopback address", key));
  }
  if (url.origin() != value || !url.username.empty() || !url.password.empty() || url.query || url.fragment) {
    bad_origins(fmt::format("{} must be an origin alone, written as \"{}\"", key, url.origin()));
  }
}

std::mutex hosted_mutex;
// Empty until the first read or the first replacement. Callers must hold hosted_mutex for as long
// as they use the reference.
std::optional<HostedOrigins>& hosted_setting() {
  static std::optional<HostedOrigins> origins;
  return origins;
}

}  // namespace

HostedOrigins parse_hosted_origins(std::string_view text) {
  HostedOrigins out;
  bool seen[4] = {false, false, false, false};
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text again and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Splits at the first "="; a later one stays in the value and is left to check_origin_value.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) bad_origins("expected key=origin items separated by commas");
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    std::string* slot = nullptr;
    int index = 0;
    if (key == "web") {
      slot = &out.web;
    } else if (key == "dashboard") {
      slot = &out.dashboard, index = 1;
    } else if (key == "team") {
      slot = &out.team_api, index = 2;
    } else if (key == "site") {
      slot = &out.main_site, index = 3;
    } else {
      // Does not return, so `slot` is non-null whenever the code below the chain is reached.
      bad_origins("unknown key (web, dashboard, team, site)");
    }
    // Refuses a repeated key even when both values are equal.
    if (seen[index]) bad_origins(fmt::format("{} is given twice", key));
    seen[index] = true;
    check_origin_value(key, value);
    *slot = std::string(value);
  }
  return out;
}

// The environment is consulted at most once, and not at all if set_hosted_origins ran earlier. The
// record is returned by value, so a caller's copy stays consistent if another thread replaces the
// record afterwards.
HostedOrigins hosted_origins() {
  std::lock_guard lock(hosted_mutex);
  auto& setting = hosted_setting();
  if (!setting) {
    const char* env = std::getenv("QUENZEL_HOSTED_ORIGINS");
    // An empty variable counts as unset.
    if (env == nullptr || *env == '\0') {
      setting = HostedOrigins{};
    } else {
      try {
        setting = parse_hosted_origins(env);
      } catch (const std::exception& e) {
        // Going on with the constants would send test credentials to the real service.
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(2);
      }
    }
  }
  return *setting;
}

// Values are stored without the checks of parse_hosted_origins. They should already be in
// normalised form (lower case, no default port, no trailing slash), because the users of the
// record compare them as text.
void set_hosted_origins(HostedOrigins origins) {
  std::lock_guard lock(hosted_mutex);
  hosted_setting() = std::move(origins);
}

void validate_native_google_directory(std::string_view directory_url) {
  // The scheme is mapped before the comparison, so a wss URL can match an https record. The match
  // is exact: a different port or a ws URL makes a different origin.
  const std::string origin = trusted_web_origin(directory_url);
  const HostedOrigins hosted = hosted_origins();
  if (origin != hosted.web && origin != hosted.dashboard) {
    qz_base::fail("Google sign-in requires the production Quenzel directory");
  }
}

DeviceIdentity fetch_device_identity_blocking(std::string_view directory_url, std::string_view credential) {
  qz_net::ensure_crypto_provider();
  // Checked before the URL is parsed or a request is sent. Trimming serves the test alone; the
  // credential itself is sent as given.
  if (qz_base::utf8::trim(credential).empty()) qz_base::fail("the device credential is empty");
  const Origin origin = parse_origin(directory_url);
  const Reply reply = account_http::get(origin.text() + "/v1/device/identity", credential);
  // Raised through qz_base::fail, while the account profile request throws the
  // AccountAuthenticationRejected type for the same status.
  if (reply.status == 401) qz_base::fail("this device sign-in is no longer valid");
  if (reply.status < 200 || reply.status > 299) {
    qz_base::fail("device identity request returned HTTP {}", account_http::status_text(reply.status));
  }
  auto identity = qz_base::json::decode<DeviceIdentity>(reply.body, {.max_bytes = kMaxReplyBody});
  // Blank texts count as missing, so an id of spaces alone is refused; accepted values are
  // returned untrimmed.
  if (qz_base::utf8::trim(identity.id).empty()) qz_base::fail("the device identity has no id");
  if (qz_base::utf8::trim(identity.org_id).empty()) qz_base::fail("the device identity has no organisation");
  return identity;
}

boost::asio::awaitable<DeviceIdentity> fetch_device_identity(std::string directory_url, std::string credential) {
  // The exchange runs as a task of its own that owns copies of its inputs, so a caller that stops
  // waiting (its time limit) is not held up: the exchange ends within its own limits and its
  // result is dropped.
  auto exchange = [](std::string url, std::string cred) -> boost::asio::awaitable<DeviceIdentity> {
    // mutable makes the captured credential non-const inside the body, so that it can be wiped
    // when the work ends, by return or by exception.
    auto work = [url = std::move(url), cred = std::move(cred)]() mutable {
      const qz_base::WipeOnExit wipe(cred);
      return fetch_device_identity_blocking(url, cred);
    };
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn("qz-device-identity", exchange(std::move(directory_url), std::move(credential)));
  // Only a cancelled task is translated here. Errors thrown by the exchange itself pass through
  // with their own type and text.
  try {
    auto join = handle.join();
    co_return co_await std::move(join);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(fmt::format("device identity join: {}", e.what()));
  }
}

AccountProfile fetch_account_profile_blocking(std::string_view directory_url, std::string_view credential) {
  qz_net::ensure_crypto_provider();
  if (qz_base::utf8::trim(credential).empty()) qz_base::fail("the device credential is empty");
  const Origin origin = parse_origin(directory_url);
  account_http::HttpRequest request = account_http::account_http();
  request.add_header("X-Quenzel-Capabilities: host-os-v1");
  const Reply reply = account_http::get(origin.text() + "/v1/device/account", credential, std::move(request));
  // One of two routes to this type, the other being a 2xx reply with signed_in false. Callers
  // recognise it with account_authentication_rejected, so it must not become a plain error.
  if (reply.status == 401) throw AccountAuthenticationRejected();
  if (reply.status < 200 || reply.status > 299) {
    qz_base::fail("account profile request returned HTTP {}", account_http::status_text(reply.status));
  }
  auto profile = qz_base::json::decode<AccountProfile>(reply.body, {.max_bytes = kMaxReplyBody});
  // Tested before the e-mail, so a signed-out reply with a blank address is reported as a rejected
  // sign-in and not as a malformed account.
  if (!profile.signed_in) throw AccountAuthenticationRejected();
  if (qz_base::utf8::trim(profile.email).empty()) qz_base::fail("the account response has no email");
  return profile;
}

boost::asio::awaitable<AccountProfile> fetch_account_profile(std::string directory_url, std::string credential) {
  auto work = [url = std::move(directory_url), cred = std::move(credential)]() mutable {
    const qz_base::WipeOnExit wipe(cred);
    return fetch_account_profile_blocking(url, cred);
  };
  co_return co_await account_http::run_blocking("qz-account-profile", "account profile join", std::move(work));
}

IssuedDevice approve_personal_host_blocking(std::string_view directory_url, std::string_view viewer_credential,
                                            std::string_view device_code) {
  qz_net::ensure_crypto_provider();
  // Both secrets are checked before anything is sent, so a blank one costs no request.
  if (qz_base::utf8::trim(viewer_credential).empty()) qz_base::fail("the Viewer credential is empty");
  if (qz_base::utf8::trim(device_code).empty()) qz_base::fail("the Host device code is empty");
  std::string origin = trusted_web_origin(directory_url);
  const HostedOrigins hosted = hosted_origins();
  // Only the hosted directory is redirected, to the dashboard; any other origin receives the
  // approval itself. The comparison relies on both sides being normalised.
  if (origin == hosted.web) origin = hosted.dashboard;
  std::string body = qz_base::json::encode(TokenRequest{std::string(device_code)});
  // The encoded body contains the device code. The guard is declared after the string and is
  // therefore destroyed first, while the string is still alive; the same order holds for the reply
  // below, which carries the issued token.
  const qz_base::WipeOnExit wipe(body);
  Reply reply = account_http::post_json(origin + "/v1/device/personal-host/approve", body, {.bearer = viewer_credential},
                                        account_http::account_http());
  const qz_base::WipeOnExit wipe_reply(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    qz_base::fail("Personal Host approval returned HTTP {}", account_http::status_text(reply.status));
  }
  IssuedDevice issued = qz_base::json::decode<IssuedDevice>(reply.body, {.max_bytes = kMaxReplyBody});
  // The decoder accepts a reply without a device or with a viewer device; this call is what makes
  // sure that a host credential is returned.
  validate_issued_kind(issued, CredentialKind::Host);
  return issued;
}

boost::asio::awaitable<IssuedDevice> approve_personal_host(std::string directory_url, std::string viewer_credential,
                                                           std::string device_code) {
  auto work = [url = std::move(directory_url), cred = std::move(viewer_credential),
               code = std::move(device_code)]() mutable {
    const qz_base::WipeOnExit wipe_cred(cred);
    const qz_base::WipeOnExit wipe_code(code);
    return approve_personal_host_blocking(url, cred, code);
  };
  co_return co_await account_http::run_blocking("qz-personal-host", "Personal Host approval join", std::move(work));
}

// A fixed table: a status outside it, such as 206 or 599, gives an empty view, so callers must be
// ready for no text. The views point at string literals and stay valid for the life of the
// program.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

std::string_view kind_text(CredentialKind kind) { return kind == CredentialKind::Host ? "host" : "viewer"; }

namespace {
// Reads just the error code of a refused token poll. Other fields are ignored, and an absent code
// is a normal result.
struct ErrorReply {
  std::optional<std::string> error;
};
constexpr auto qz_json_describe(const ErrorReply*) {
  using namespace qz_base::json;
  return record<ErrorReply>("ErrorReply", ignore_unknown, field("error", &ErrorReply::error));
}
}  // namespace

// First step of sign-in; the returned device_code, interval and expires_in drive wait_for_token.
// The body holds a name and a kind but no secret, so unlike the token request it is not wiped.
DeviceCode request_code_blocking(std::string_view directory_url, std::string_view device_name, CredentialKind kind) {
  qz_net::ensure_crypto_provider();
  const std::string base = api_base(directory_url);
  const std::string body = qz_base::json::encode(CodeRequest{std::string(device_name), kind});
  const Reply reply = account_http::post_json(base + "/v1/device/code", body, {.follow_same_origin = true});
  if (reply.status < 200 || reply.status > 299) qz_base::fail("directory refused the request: {}", account_http::quoted_server_text(reply.body));
  return qz_base::json::decode<DeviceCode>(reply.body, {.max_bytes = kMaxReplyBody});
}

boost::asio::awaitable<DeviceCode> request_code(std::string directory_url, std::string device_name,
                                                CredentialKind kind) {
  auto exchange = [](std::string url, std::string name, CredentialKind k) -> boost::asio::awaitable<DeviceCode> {
    auto work = [url = std::move(url), name = std::move(name), k] { return request_code_blocking(url, name, k); };
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn("qz-login-code", exchange(std::move(directory_url), std::move(device_name), kind));
  try {
    auto join = handle.join();
    co_return co_await std::move(join);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(fmt::format("login join: {}", e.what()));
  }
}

// Sorts one answer into three outcomes: issued, still pending, or an exception that ends the
// sign-in. A 400 with error "authorization_pending" is pending, one with "access_denied" throws
// "sign-in failed", and a 502 with an HTML page throws the message naming the HTTP status.
TokenPoll poll_token_blocking(std::string_view directory_url, std::string_view device_code) {
  qz_net::ensure_crypto_provider();
  const std::string base = api_base(directory_url);
  std::string body = qz_base::json::encode(TokenRequest{std::string(device_code)});
  const qz_base::WipeOnExit wipe(body);
  const Reply reply = account_http::post_json(base + "/v1/device/token", body, {.follow_same_origin = true});
  if (reply.status >= 200 && reply.status <= 299) {
    return qz_base::json::decode<IssuedDevice>(reply.body, {.max_bytes = kMaxReplyBody});
  }
  // Pending by status alone; the body is not read.
  if (reply.status == 428) return TokenPending{};
  std::optional<std::string> code;
  try {
    code = qz_base::json::decode<ErrorReply>(reply.body, {.max_bytes = kMaxReplyBody}).error;
  } catch (const std::exception&) {
    // A body that is not the expected JSON is no error in itself; it leaves the code empty, and
    // the final message then quotes the status and the raw body.
    code.reset();
  }
  if (code && *code == "authorization_pending") return TokenPending{};
  if (code && *code == "expired_token") qz_base::fail("the code expired before anyone entered it");
  if (code && !code->empty()) qz_base::fail("sign-in failed: {}", account_http::quoted_server_text(*code));
  qz_base::fail("the directory gave HTTP {} without an error we know: {}", reply.status,
                account_http::quoted_server_text(reply.body));
}

boost::asio::awaitable<IssuedDevice> wait_for_token(
    std::string directory_url, DeviceCode code, qz_base::Clock& clock,
    std::function<TokenPoll(const std::string& url, const std::string& device_code)> poll) {
  // Zero is raised to 1 in both values. An interval of 0 would poll without a pause, and a
  // lifetime of 0 would put the deadline at the present, so the loop would fail before its first
  // poll.
  const auto interval = std::chrono::seconds(code.interval == 0 ? 1 : code.interval);
  const auto lifetime = std::chrono::seconds(code.expires_in == 0 ? 1 : code.expires_in);
  const qz_base::Instant deadline = clock.now() + lifetime;
  if (!poll) poll = [](const std::string& url, const std::string& device) { return poll_token_blocking(url, device); };
  auto rt = co_await qz_base::current_runtime();
  for (;;) {
    // The deadline is checked before each poll and does not shorten a sleep. With interval 5 and
    // expires_in 12, and ignoring the time the polls take, polls happen at 0, 5 and 10 seconds,
    // and the check at 15 reports the expiry.
    if (clock.now() >= deadline) qz_base::fail("the code expired before anyone entered it; run this again");
    auto one = [](std::function<TokenPoll(const std::string&, const std::string&)> p, std::string url,
                  std::string device) -> boost::asio::awaitable<TokenPoll> {
      auto work = [p = std::move(p), url = std::move(url), device = std::move(device)] { return p(url, device); };
      co_return co_await qz_base::spawn_blocking(std::move(work));
    };
    // The poll function, URL and device code are copied into each task, not moved, since the next
    // round needs them again.
    auto handle = rt.spawn("qz-login-poll", one(poll, directory_url, code.device_code));
    // Starts as TokenPending, the variant's first alternative. An exception from the poll, apart
    // from the translated cancellation, leaves the loop unchanged, so a single failed poll ends
    // the whole wait.
    TokenPoll result;
    try {
      auto join = handle.join();
      result = co_await std::move(join);
    } catch (const qz_base::Cancelled& e) {
      throw qz_base::Error(fmt::format("login poll join: {}", e.what()));
    }
    if (auto* issued = std::get_if<IssuedDevice>(&result)) co_return std::move(*issued);
    co_await qz_base::sleep_for(clock, interval);
  }
}

void validate_issued_kind(const IssuedDevice& issued, CredentialKind expected) {
  // Must come first, as the kind is read through the optional afterwards.
  if (!issued.device) qz_base::fail("the directory did not identify the issued device");
  if (issued.device->kind != expected) {
    qz_base::fail("the directory issued a {} credential for a {} sign-in", kind_text(issued.device->kind),
                  kind_text(expected));
  }
  if (qz_base::utf8::trim(issued.token).empty()) qz_base::fail("the issued credential is empty");
}

// Example: "turn:a:80", "turn:b:3478?transport=udp", "turn:b:3478" and "turns:c:443" reduce to
// a:80 and b:3478. The 3478 entry moves to the front, so b:3478 becomes the primary server and
// a:80 the one alternative.
qz_net::turn::TurnConfig turn_config_from(const TurnBody& body, std::string_view default_server) {
  std::vector<std::string> servers;
  for (const auto& url : body.urls) {
    // The colon is part of the prefix, so "turns:" entries are skipped too.
    if (!std::string_view(url).starts_with("turn:")) continue;
    const std::string_view rest = std::string_view(url).substr(5);
    if (rest.find("transport=tcp") != std::string_view::npos) continue;
    // Dropping the query lets entries that differ only in parameters collapse below; without a
    // "?", find gives npos and the whole text is kept.
    servers.emplace_back(rest.substr(0, rest.find('?')));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to precede it. The partition
  // is stable and keeps the sorted order within both groups, which makes the result independent of
  // the order in the reply.
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  std::stable_partition(servers.begin(), servers.end(),
                        [](const std::string& s) { return std::string_view(s).ends_with(":3478"); });
  if (servers.empty()) return qz_net::turn::TurnConfig(std::string(default_server), body.username, body.credential);
  std::string primary = servers.front();
  servers.erase(servers.begin());
  return qz_net::turn::TurnConfig(std::move(primary), body.username, body.credential, std::move(servers));
}

qz_net::turn::TurnConfig fetch_turn_credentials_at_blocking(std::string_view url, std::string_view credential,
                                                            std::string_view default_server) {
  qz_net::ensure_crypto_provider();
  const Reply reply = account_http::post_json(url, "{}", {.bearer = credential});
  // Tested ahead of the general range check, which would otherwise report these two statuses as an
  // ordinary failure.
  if (reply.status == 403 || reply.status == 503) {
    qz_base::fail("relay unavailable or disabled (HTTP {})", account_http::status_text(reply.status));
  }
  if (reply.status < 200 || reply.status > 299) {
    qz_base::fail("TURN credentials request failed (HTTP {})", account_http::status_text(reply.status));
  }
  TurnBody body = qz_base::json::decode<TurnBody>(reply.body, {.max_bytes = kMaxReplyBody});
  // Set up as soon as the secret is decoded, so that the refusal below and a failure while
  // building the configuration also wipe it.
  const qz_base::WipeOnExit wipe(body.credential);
  if (body.username.empty() || body.credential.empty()) qz_base::fail("directory returned empty TURN credentials");
  return turn_config_from(body, default_server);
}

qz_net::turn::TurnConfig fetch_turn_credentials_blocking(std::string_view directory_url, std::string_view credential,
                                                         std::string_view default_server) {
  return fetch_turn_credentials_at_blocking(api_base(directory_url) + "/v1/turn/credentials", credential,
                                            default_server);
}

boost::asio::awaitable<qz_net::turn::TurnConfig> fetch_turn_credentials(std::string directory_url,
                                                                        std::string credential,
                                                                        std::string default_server) {
  auto exchange = [](std::string url, std::string cred,
                     std::string server) -> boost::asio::awaitable<qz_net::turn::TurnConfig> {
    // The credential is wiped in the pool task's own copy, even if the awaiting caller has already
    // stopped waiting.
    auto work = [url = std::move(url), cred = std::move(cred), server = std::move(server)]() mutable {
      const qz_base::WipeOnExit wipe(cred);
      return fetch_turn_credentials_blocking(url, cred, server);
    };
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn("qz-turn-creds",
                         exchange(std::move(directory_url), std::move(credential), std::move(default_server)));
  try {
    auto join = handle.join();
    co_return co_await std::move(join);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(fmt::format("TURN credentials join: {}", e.what()));
  }
}

}  // namespace qz_signal::login
