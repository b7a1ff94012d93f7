#include "signal/account_http.hpp"

#include <cctype>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/utf8.hpp"
#include "signal/login.hpp"
#include "signal/tls_trust.hpp"
#include "signal/web_origin.hpp"

namespace qz_signal::account_http {

namespace {

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> origin_of(std::string_view url) {
  try {
    return web_origin::parse(url).origin();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

HttpRequest::HttpRequest() : request_(std::make_unique<http::Request>()), curl(request_->handle()) {}

HttpRequest::~HttpRequest() = default;

void HttpRequest::add_bearer(std::string_view credential) { request_->add_bearer(credential); }

void HttpRequest::add_header(const char* line) { request_->add_header(line); }

Reply HttpRequest::perform(const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  http::Reply got;
  try {
    got = request_->perform(url, {.total = std::chrono::milliseconds(timeout_ms),
                                  .max_body = cap,
                                  .report_oversize = report_oversize,
                                  .report_body_failure = report_body_failure,
                                  .connection_close = connection_close});
  } catch (const http::HttpError& e) {
    qz_base::fail("{}", e.message());
  }
  Reply reply;
  reply.status = got.status;
  reply.too_large = got.too_large;
  if (got.too_large) return reply;
  if (got.body_failure) {
    reply.body_failure = std::move(got.body_failure);
    return reply;
  }
  if (redirect_status(reply.status)) {
    char* target = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      reply.location = std::string(target);
    }
  }
  reply.body = std::move(got.body);
  return reply;
}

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

Reply get(std::string_view url, std::optional<std::string_view> bearer, HttpRequest&& request) {
  if (bearer) {
    require_private_channel(url);
    request.add_bearer(*bearer);
  }
  curl_easy_setopt(request.curl, CURLOPT_HTTPGET, 1L);
  return request.perform(std::string(url));
}

namespace {

Reply post_once(const std::string& url, std::string_view json, const PostOptions& options, HttpRequest&& request) {
  require_private_channel(url);
  if (options.bearer) request.add_bearer(*options.bearer);
  request.add_header("content-type: application/json");
  CURL* curl = request.curl;
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  return request.perform(url);
}

}  // namespace

Reply post_json(std::string_view url_text, std::string_view json, const PostOptions& options, HttpRequest&& request) {
  std::string url(url_text);
  Reply reply = post_once(url, json, options, std::move(request));
  if (!options.follow_same_origin) return reply;
  const std::optional<std::string> origin = origin_of(url);
  // Each hop is a fresh client with the default settings; the redirected POST keeps its method
  // and body, as 307/308 ask, whatever the status.
  for (int hop = 0; hop < 10 && redirect_status(reply.status) && reply.location; ++hop) {
    if (!origin || origin_of(*reply.location) != origin) {
      qz_base::fail("the directory redirected the request to another origin; it was not followed");
    }
    url = *reply.location;
    reply = post_once(url, json, options, HttpRequest());
  }
  if (redirect_status(reply.status) && reply.location) qz_base::fail("the directory redirected the request too often");
  return reply;
}

std::string status_text(long status) {
  const std::string_view reason = login::reason_phrase(static_cast<unsigned>(status));
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string quoted_server_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return std::string(qz_base::utf8::truncate(out, 512));
}

}  // namespace qz_signal::account_http
