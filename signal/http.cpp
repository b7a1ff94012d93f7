#include "signal/http.hpp"

#include <cctype>
#include <cstdint>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "signal/tls_trust.hpp"

namespace qz_signal::http {

namespace {

// OpenSSL frees its locks and tables from an exit handler of its own. A detached worker of the
// program (the launcher's Personal Host start, a request that outlived its window) may still be
// in a TLS or libcurl call when the program ends, and it then crashed the process on its way out
// on a freed lock. The process's memory goes with the process anyway, so OpenSSL is asked to leave
// its cleanup to the exit itself. This runs before main, ahead of every other use of OpenSSL,
// since only the first initialisation decides.
[[maybe_unused]] const bool kOpenSslKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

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
  std::size_t limit = 0;
  bool overflow = false;
  // Set when only a 2xx answer's body is kept.
  CURL* only_2xx = nullptr;
  // Set when some statuses end the exchange at their headers (see Limits::body_wanted).
  CURL* handle = nullptr;
  bool (*body_wanted)(long status) = nullptr;
  bool ended_at_headers = false;
};

// The blank line that ends a header block: a final status whose body is not wanted stops here.
// An interim answer (1xx) is followed by the real one.
bool stop_at_headers(Body& body, std::string_view line) {
  if (body.body_wanted == nullptr || (line != "\r\n" && line != "\n")) return false;
  long status = 0;
  curl_easy_getinfo(body.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || body.body_wanted(status)) return false;
  body.ended_at_headers = true;
  return true;
}

std::size_t write_capped(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  if (body->only_2xx != nullptr) {
    long status = 0;
    curl_easy_getinfo(body->only_2xx, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return n;
  }
  // libcurl's own size option does not stop a chunked body: stop it here.
  if (body->data.size() + n > body->limit) {
    body->overflow = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

// A declared length above the bound stops the exchange before any byte of the body is read.
std::size_t header_capped(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  constexpr std::string_view name = "content-length:";
  std::string_view line(ptr, n);
  if (stop_at_headers(*body, line)) return 0;
  if (line.size() <= name.size()) return n;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return n;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  std::size_t declared = 0;
  bool digits = !value.empty();
  for (char c : value) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    declared = declared > (SIZE_MAX - 9) / 10 ? SIZE_MAX : declared * 10 + static_cast<std::size_t>(c - '0');
  }
  if (digits && declared > body->limit && body->only_2xx == nullptr) {
    body->overflow = true;
    return 0;
  }
  return n;
}

}  // namespace

FailureKind failure_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::Connect;
    default: return FailureKind::Other;
  }
}

Request::Request() {
  global_init();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) qz_base::fail("cannot create an HTTP client");
}

Request::~Request() {
  curl_slist_free_all(headers_);
  curl_easy_cleanup(curl_);
}

void Request::add_bearer(std::string_view credential) {
  std::string auth = "authorization: Bearer ";
  auth.append(credential);
  add_header(auth.c_str());
  OPENSSL_cleanse(auth.data(), auth.size());
}

void Request::add_header(const char* line) {
  curl_slist* grown = curl_slist_append(headers_, line);
  if (grown == nullptr) qz_base::fail("cannot build the request headers");
  headers_ = grown;
}

Exchange Request::exchange(const std::string& url, const Limits& limits) {
  if (limits.connection_close) add_header("Connection: close");
  Body body;
  body.limit = limits.max_body;
  if (limits.keep_only_2xx) body.only_2xx = curl_;
  body.handle = curl_;
  body.body_wanted = limits.body_wanted;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
  // A proxy from the environment may carry https (tunnelled); loopback never goes through one.
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &write_capped);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &header_capped);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &body);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);

  Exchange out;
  out.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
  out.overflow = body.overflow;
  // The header callback's refusal is how an unwanted body is left unread, not a failure.
  if (body.ended_at_headers) out.code = CURLE_OK;
  if (out.code != CURLE_OK) {
    out.detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(out.code));
  } else {
    out.body = std::move(body.data);
  }
  return out;
}

Reply Request::perform(const std::string& url, const Limits& limits) {
  Exchange ex = exchange(url, limits);
  if (ex.code != CURLE_OK && ex.overflow && limits.report_oversize) {
    Reply reply;
    reply.status = ex.status;
    reply.too_large = true;
    return reply;
  }
  if (ex.code != CURLE_OK && !ex.overflow && ex.status != 0 && limits.report_body_failure) {
    Reply reply;
    reply.status = ex.status;
    reply.body_failure = ex.detail;
    return reply;
  }
  if (ex.code != CURLE_OK) {
    if (ex.overflow) throw HttpError(FailureKind::TooLarge, fmt::format("the reply body exceeds {} bytes", limits.max_body));
    throw HttpError(failure_kind(ex.code), fmt::format("error sending request for url ({}): {}", url, ex.detail));
  }
  Reply reply;
  reply.status = ex.status;
  reply.body = std::move(ex.body);
  return reply;
}

}  // namespace qz_signal::http
