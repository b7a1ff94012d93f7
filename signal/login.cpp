#include "signal/login.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "net/identity.hpp"
#include "signal/tls_trust.hpp"

namespace qz_signal::login {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void bad_url(std::string_view why) { qz_base::fail("invalid directory URL: {}", why); }

// A dotted IPv4 address in the strict form: four decimal parts of 0-255 without leading zeros.
bool strict_ipv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

struct Origin {
  std::string scheme;  // http or https
  std::string host;    // lowercased; IPv6 in brackets
  std::optional<unsigned> port;
  std::string text() const {
    return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host);
  }
};

// A strict reading of a special-scheme URL: what a WHATWG parser does for the addresses a
// directory is configured with (case folding, default ports), refusing the forms it would repair
// or reinterpret (percent-encoded or non-ASCII hosts, numeric shorthands, white space, backslashes).
Origin parse_origin(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') bad_url("it contains white space, control or non-ASCII characters");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    bad_url("relative URL without a base");
  }
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      bad_url("relative URL without a base");
    }
  }
  const std::string scheme = lower(url.substr(0, colon));
  Origin o;
  unsigned default_port = 0;
  if (scheme == "ws" || scheme == "http") {
    o.scheme = "http";
    default_port = 80;
  } else if (scheme == "wss" || scheme == "https") {
    o.scheme = "https";
    default_port = 443;
  } else {
    qz_base::fail("the directory URL does not use HTTP or WebSocket transport");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") bad_url("expected \"//\" after the scheme");
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string_view hostport = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto sep = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, sep);
    const std::string_view password = sep == std::string_view::npos ? std::string_view() : userinfo.substr(sep + 1);
    if (!user.empty() || !password.empty()) qz_base::fail("the directory URL must not contain user information");
    hostport = authority.substr(at + 1);
  }
  if (tail.find_first_of("?#") != std::string_view::npos) {
    qz_base::fail("the directory URL must not contain a query or fragment");
  }

  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) bad_url("unclosed IPv6 address");
    const std::string literal(hostport.substr(1, close - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, literal.c_str(), &a) != 1) bad_url("invalid IPv6 address");
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    o.host = fmt::format("[{}]", buf);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') bad_url("invalid port");
      port = after.substr(1);
    }
  } else {
    const auto sep = hostport.find(':');
    host = hostport.substr(0, sep);
    if (sep != std::string_view::npos) port = hostport.substr(sep + 1);
    if (host.empty()) qz_base::fail("the directory URL has no host");
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        bad_url("the host has characters this client does not accept");
      }
    }
    // A host that ends in a number is an IPv4 address to a WHATWG parser, which would also read
    // shorthands such as "127.1": only the plain dotted form is accepted.
    const auto last_dot = host.find_last_of('.', host.size() >= 2 && host.back() == '.' ? host.size() - 2 : host.npos);
    const std::string_view last = host.substr(last_dot == std::string_view::npos ? 0 : last_dot + 1);
    const std::string_view last_label = (!last.empty() && last.back() == '.') ? last.substr(0, last.size() - 1) : last;
    const bool numeric = !last_label.empty() &&
                         (std::all_of(last_label.begin(), last_label.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
                          (last_label.size() >= 2 && last_label[0] == '0' && (last_label[1] == 'x' || last_label[1] == 'X')));
    if (numeric && !strict_ipv4(host)) bad_url("invalid IPv4 address");
    o.host = lower(host);
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      bad_url("invalid port number");
    }
    const unsigned p = static_cast<unsigned>(std::stoul(std::string(port)));
    if (p > 65535) bad_url("invalid port number");
    if (p != default_port) o.port = p;
  }
  return o;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the process's extra roots to the store of each TLS connection, beside the system roots
// curl loads itself.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& pem : tls_trust::extra_roots()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  return CURLE_OK;
}

struct Body {
  std::string data;
  bool overflow = false;
  std::size_t cap = kMaxReplyBody;
  // When set, a body whose status lies outside 2xx is not kept (nor bounded): its caller reads
  // only the status.
  CURL* skip_unless_2xx = nullptr;
};

std::size_t write_capped(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  if (body->skip_unless_2xx != nullptr) {
    long status = 0;
    curl_easy_getinfo(body->skip_unless_2xx, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return n;
  }
  // libcurl's own size option does not stop a chunked body: stop it here.
  if (body->data.size() + n > body->cap) {
    body->overflow = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

struct Reply {
  long status = 0;
  std::string body;
};

// The client handle and header list of one request, released together.
struct HttpRequest {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;

  HttpRequest() {
    global_init();
    curl = curl_easy_init();
    if (curl == nullptr) qz_base::fail("cannot create an HTTP client");
  }
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  // The bearer line is wiped once the list holds its own copy.
  void add_bearer(std::string_view credential) {
    std::string auth = "authorization: Bearer ";
    auth.append(credential);
    add_header(auth.c_str());
    OPENSSL_cleanse(auth.data(), auth.size());
  }
  void add_header(const char* line) {
    curl_slist* grown = curl_slist_append(headers, line);
    if (grown == nullptr) qz_base::fail("cannot build the request headers");
    headers = grown;
  }

  // What every request shares: "Connection: close", HTTP/1.1, connect limit 5 s, whole exchange
  // 8 s, verified TLS with the extra roots, no proxy for loopback, the answer bounded by
  // kMaxReplyBody. The method and redirect options are the caller's.
  Reply perform(const std::string& url) {
    Body body;
    char error[CURL_ERROR_SIZE] = {};
    const CURLcode rc = perform_raw(url, body, error, 8000, 5000);
    if (rc != CURLE_OK) {
      if (body.overflow) qz_base::fail("the reply body exceeds {} bytes", kMaxReplyBody);
      const std::string detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
      qz_base::fail("error sending request for url ({}): {}", url, detail);
    }
    Reply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(body.data);
    return reply;
  }

  CURLcode perform_raw(const std::string& url, Body& body, char* error, long total_ms, long connect_ms) {
    add_header("Connection: close");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    // A proxy from the environment may carry https (tunnelled); loopback never goes through one.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_capped);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    return curl_easy_perform(curl);
  }
};

// One GET with a bearer credential, under the account client settings; redirects are not followed.
Reply get_with_bearer(const Origin& origin, std::string_view path, std::string_view credential) {
  if (origin.scheme != "https" && !tls_trust::is_loopback_literal(origin.host)) {
    throw tls_trust::CleartextCredentialRefused();
  }
  HttpRequest request;
  request.add_bearer(credential);
  curl_easy_setopt(request.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(request.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(request.curl, CURLOPT_FOLLOWLOCATION, 0L);
  return request.perform(origin.text() + std::string(path));
}

// Where a request may carry a secret (a bearer credential, a device code, or an answer holding a
// credential): over TLS, or to a loopback literal.
void require_private_channel(std::string_view url) {
  if (url.starts_with("https://")) return;
  std::string_view rest = url.starts_with("http://") ? url.substr(7) : std::string_view();
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (url.starts_with("http://") && tls_trust::is_loopback_literal(host)) return;
  throw tls_trust::CleartextCredentialRefused();
}

struct PostOptions {
  std::optional<std::string_view> bearer;
  bool follow_redirects = false;
};

// One POST of a JSON body. Redirects, when followed, stay on the scheme of the request (an https
// request never continues over plain http) and end after 10.
Reply post_json(std::string_view url_text, std::string_view json, const PostOptions& options) {
  require_private_channel(url_text);
  HttpRequest request;
  if (options.bearer) request.add_bearer(*options.bearer);
  request.add_header("content-type: application/json");

  const std::string url(url_text);
  const bool tls = url.starts_with("https://");
  CURL* curl = request.curl;
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A redirected POST stays a POST with its body (as for 307/308).
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  return request.perform(url);
}

std::string status_text(long status) {
  const std::string_view reason = reason_phrase(static_cast<unsigned>(status));
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace

PostOutcome post_json_bounded(std::string_view url_text, std::string_view json, std::string_view bearer,
                              const BoundedPost& limits) {
  require_private_channel(url_text);
  HttpRequest request;
  request.add_bearer(bearer);
  request.add_header("content-type: application/json");
  const std::string url(url_text);
  CURL* curl = request.curl;
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);

  Body body;
  body.cap = limits.body_limit;
  body.skip_unless_2xx = curl;
  char error[CURL_ERROR_SIZE] = {};
  const CURLcode rc = request.perform_raw(url, body, error, limits.total_ms, limits.connect_ms);
  PostOutcome out;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  if (curl_header* h = nullptr; curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) {
    out.retry_after = std::string(h->value);
  }
  if (rc != CURLE_OK) {
    out.detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (out.status == 0) {
      const bool connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                           rc == CURLE_COULDNT_RESOLVE_PROXY;
      out.failure = timed_out ? PostFailure::Timeout : connect ? PostFailure::Connect : PostFailure::Send;
    } else {
      out.failure = body.overflow ? PostFailure::BodyTooLarge
                    : timed_out   ? PostFailure::BodyTimeout
                                  : PostFailure::BodyRead;
    }
    return out;
  }
  out.body = std::move(body.data);
  return out;
}

bool account_authentication_rejected(const std::exception& error) {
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

DeviceIdentity fetch_device_identity_blocking(std::string_view directory_url, std::string_view credential) {
  qz_net::ensure_crypto_provider();
  if (trim(credential).empty()) qz_base::fail("the device credential is empty");
  const Origin origin = parse_origin(directory_url);
  const Reply reply = get_with_bearer(origin, "/v1/device/identity", credential);
  if (reply.status == 401) qz_base::fail("this device sign-in is no longer valid");
  if (reply.status < 200 || reply.status > 299) {
    qz_base::fail("device identity request returned HTTP {}", status_text(reply.status));
  }
  auto identity = qz_base::json::decode<DeviceIdentity>(reply.body, {.max_bytes = kMaxReplyBody});
  if (trim(identity.id).empty()) qz_base::fail("the device identity has no id");
  if (trim(identity.org_id).empty()) qz_base::fail("the device identity has no organisation");
  return identity;
}

boost::asio::awaitable<DeviceIdentity> fetch_device_identity(std::string directory_url, std::string credential) {
  // The exchange runs as a task of its own that owns copies of its inputs, so a caller that stops
  // waiting (its time limit) is not held up: the exchange ends within its own limits and its
  // result is dropped.
  auto exchange = [](std::string url, std::string cred) -> boost::asio::awaitable<DeviceIdentity> {
    auto work = [url = std::move(url), cred = std::move(cred)]() mutable {
      const qz_base::WipeOnExit wipe(cred);
      return fetch_device_identity_blocking(url, cred);
    };
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn("qz-device-identity", exchange(std::move(directory_url), std::move(credential)));
  try {
    auto join = handle.join();
    co_return co_await std::move(join);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(fmt::format("device identity join: {}", e.what()));
  }
}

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
struct ErrorReply {
  std::optional<std::string> error;
};
constexpr auto qz_json_describe(const ErrorReply*) {
  using namespace qz_base::json;
  return record<ErrorReply>("ErrorReply", ignore_unknown, field("error", &ErrorReply::error));
}
}  // namespace

DeviceCode request_code_blocking(std::string_view directory_url, std::string_view device_name, CredentialKind kind) {
  qz_net::ensure_crypto_provider();
  const std::string base = api_base(directory_url);
  const std::string body = qz_base::json::encode(CodeRequest{std::string(device_name), kind});
  const Reply reply = post_json(base + "/v1/device/code", body, {.follow_redirects = true});
  if (reply.status < 200 || reply.status > 299) qz_base::fail("directory refused the request: {}", reply.body);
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

TokenPoll poll_token_blocking(std::string_view directory_url, std::string_view device_code) {
  qz_net::ensure_crypto_provider();
  const std::string base = api_base(directory_url);
  std::string body = qz_base::json::encode(TokenRequest{std::string(device_code)});
  const qz_base::WipeOnExit wipe(body);
  const Reply reply = post_json(base + "/v1/device/token", body, {.follow_redirects = true});
  if (reply.status >= 200 && reply.status <= 299) {
    return qz_base::json::decode<IssuedDevice>(reply.body, {.max_bytes = kMaxReplyBody});
  }
  if (reply.status == 428) return TokenPending{};
  std::optional<std::string> code;
  try {
    code = qz_base::json::decode<ErrorReply>(reply.body, {.max_bytes = kMaxReplyBody}).error;
  } catch (const std::exception&) {
    code.reset();
  }
  if (code && *code == "authorization_pending") return TokenPending{};
  if (code && *code == "expired_token") qz_base::fail("the code expired before anyone entered it");
  if (code && !code->empty()) qz_base::fail("sign-in failed: {}", *code);
  qz_base::fail("the directory gave HTTP {} without an error we know: {}", reply.status, reply.body);
}

boost::asio::awaitable<IssuedDevice> wait_for_token(
    std::string directory_url, DeviceCode code, qz_base::Clock& clock,
    std::function<TokenPoll(const std::string& url, const std::string& device_code)> poll) {
  const auto interval = std::chrono::seconds(code.interval == 0 ? 1 : code.interval);
  const auto lifetime = std::chrono::seconds(code.expires_in == 0 ? 1 : code.expires_in);
  const qz_base::Instant deadline = clock.now() + lifetime;
  if (!poll) poll = [](const std::string& url, const std::string& device) { return poll_token_blocking(url, device); };
  auto rt = co_await qz_base::current_runtime();
  for (;;) {
    if (clock.now() >= deadline) qz_base::fail("the code expired before anyone entered it; run this again");
    auto one = [](std::function<TokenPoll(const std::string&, const std::string&)> p, std::string url,
                  std::string device) -> boost::asio::awaitable<TokenPoll> {
      auto work = [p = std::move(p), url = std::move(url), device = std::move(device)] { return p(url, device); };
      co_return co_await qz_base::spawn_blocking(std::move(work));
    };
    auto handle = rt.spawn("qz-login-poll", one(poll, directory_url, code.device_code));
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
  if (!issued.device) qz_base::fail("the directory did not identify the issued device");
  if (issued.device->kind != expected) {
    qz_base::fail("the directory issued a {} credential for a {} sign-in", kind_text(issued.device->kind),
                  kind_text(expected));
  }
  if (trim(issued.token).empty()) qz_base::fail("the issued credential is empty");
}

qz_net::turn::TurnConfig turn_config_from(const TurnBody& body, std::string_view default_server) {
  std::vector<std::string> servers;
  for (const auto& url : body.urls) {
    if (!std::string_view(url).starts_with("turn:")) continue;
    const std::string_view rest = std::string_view(url).substr(5);
    if (rest.find("transport=tcp") != std::string_view::npos) continue;
    servers.emplace_back(rest.substr(0, rest.find('?')));
  }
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
  const Reply reply = post_json(url, "{}", {.bearer = credential});
  if (reply.status == 403 || reply.status == 503) {
    qz_base::fail("relay unavailable or disabled (HTTP {})", status_text(reply.status));
  }
  if (reply.status < 200 || reply.status > 299) {
    qz_base::fail("TURN credentials request failed (HTTP {})", status_text(reply.status));
  }
  TurnBody body = qz_base::json::decode<TurnBody>(reply.body, {.max_bytes = kMaxReplyBody});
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
                                                                        std::string credential) {
  auto exchange = [](std::string url, std::string cred) -> boost::asio::awaitable<qz_net::turn::TurnConfig> {
    auto work = [url = std::move(url), cred = std::move(cred)]() mutable {
      const qz_base::WipeOnExit wipe(cred);
      return fetch_turn_credentials_blocking(url, cred);
    };
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn("qz-turn-creds", exchange(std::move(directory_url), std::move(credential)));
  try {
    auto join = handle.join();
    co_return co_await std::move(join);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(fmt::format("TURN credentials join: {}", e.what()));
  }
}

}  // namespace qz_signal::login
