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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  std::size_t cap = 0;
  bool overflow = false;
};

std::size_t write_capped(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  // libcurl's own size option does not stop a chunked body: stop it here.
  if (body->data.size() + n > body->cap) {
    body->overflow = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

// A declared length above the cap stops the exchange before any byte of the body is read.
std::size_t header_capped(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  constexpr std::string_view name = "content-length:";
  std::string_view line(ptr, n);
  if (line.size() > name.size() && lower(line.substr(0, name.size())) == name) {
    const std::string_view value = qz_base::utf8::trim(line.substr(name.size()));
    std::size_t declared = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      declared = declared > (SIZE_MAX - 9) / 10 ? SIZE_MAX : declared * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits && declared > body->cap) {
      body->overflow = true;
      return 0;
    }
  }
  return n;
}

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

HttpRequest::HttpRequest() {
  global_init();
  curl = curl_easy_init();
  if (curl == nullptr) qz_base::fail("cannot create an HTTP client");
}

HttpRequest::HttpRequest(HttpRequest&& other) noexcept
    : curl(std::exchange(other.curl, nullptr)),
      headers(std::exchange(other.headers, nullptr)),
      timeout_ms(other.timeout_ms),
      cap(other.cap),
      report_oversize(other.report_oversize),
      connection_close(other.connection_close) {}

HttpRequest::~HttpRequest() {
  curl_slist_free_all(headers);
  if (curl != nullptr) curl_easy_cleanup(curl);
}

void HttpRequest::add_bearer(std::string_view credential) {
  std::string auth = "authorization: Bearer ";
  auth.append(credential);
  add_header(auth.c_str());
  OPENSSL_cleanse(auth.data(), auth.size());
}

void HttpRequest::add_header(const char* line) {
  curl_slist* grown = curl_slist_append(headers, line);
  if (grown == nullptr) qz_base::fail("cannot build the request headers");
  headers = grown;
}

Reply HttpRequest::perform(const std::string& url) {
  if (connection_close) add_header("Connection: close");
  Body body;
  body.cap = cap;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment may carry https (tunnelled); loopback never goes through one.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_capped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &header_capped);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(curl);
  Reply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK && body.overflow && report_oversize) {
    reply.too_large = true;
    return reply;
  }
  if (rc != CURLE_OK) {
    if (body.overflow) qz_base::fail("the reply body exceeds {} bytes", cap);
    const std::string detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    qz_base::fail("error sending request for url ({}): {}", url, detail);
  }
  if (redirect_status(reply.status)) {
    char* target = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      reply.location = std::string(target);
    }
  }
  reply.body = std::move(body.data);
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
