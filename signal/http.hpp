// One blocking HTTP(S) exchange through libcurl, shared by the account API client and the
// support broker client: a fresh client a request, TLS verified against the system roots and the
// process's extra roots, no proxy for loopback, no redirects unless the caller turns them on, and
// an answer bounded while it is read (libcurl's own size option does not stop a chunked body).
// Nothing of a request is logged: libcurl gets no debug callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.hpp"

namespace qz_signal::http {

struct Reply {
  long status = 0;
  std::string body;
  // Set instead of failing when the limits ask for an oversized answer to be reported.
  bool too_large = false;
  // Set instead of failing when the limits ask for it: the answer's status and headers arrived,
  // then reading its body failed (the client's message).
  std::optional<std::string> body_failure;
};

// Why an exchange failed, for callers that report time-outs and unreachable servers apart.
enum class FailureKind { Timeout, Connect, TooLarge, Other };

// The kind of a libcurl failure: its time-outs and unreachable servers told from the rest.
FailureKind failure_kind(CURLcode code);

class HttpError : public qz_base::ErrorType<HttpError> {
 public:
  HttpError(FailureKind kind, std::string message) : ErrorType(std::move(message)), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

struct Limits {
  // The whole exchange, and the connection within it.
  std::chrono::milliseconds total{8000};
  std::chrono::milliseconds connect{5000};
  // The body bound: more fails with "the reply body exceeds {} bytes" (FailureKind::TooLarge).
  std::size_t max_body = 64 * 1024;
  // An answer over the bound comes back marked too large with its status instead of failing.
  bool report_oversize = false;
  // An answer whose body could not be read comes back with its status and the failure instead
  // of failing the exchange.
  bool report_body_failure = false;
  // Only a 2xx answer's body is kept (and bounded); another status's body is read and dropped.
  bool keep_only_2xx = false;
  // When set, an answer whose status it refuses ends with its headers: its body is not waited
  // for, so a body that breaks off or stalls cannot hide the status (the exchange succeeds with
  // the status and no body).
  bool (*body_wanted)(long status) = nullptr;
  // "Connection: close" with the request.
  bool connection_close = true;
};

// Where an exchange ended, for callers that class its failures themselves.
struct Exchange {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0: no response arrived
  std::string body;
  bool overflow = false;  // the body went over the bound
  std::string detail;     // the client's message when it failed
};

// The client handle and header list of one request, released together.
class Request {
 public:
  Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // The bearer line is wiped once the list holds its own copy.
  void add_bearer(std::string_view credential);
  void add_header(const char* line);
  // For the method and redirect options, which are the caller's.
  CURL* handle() const noexcept { return curl_; }

  // Sends with "Connection: close" over HTTP/1.1 under `limits`; a failure to exchange is an
  // HttpError ("error sending request for url ({}): {}"). Any status comes back as a reply.
  Reply perform(const std::string& url, const Limits& limits);
  // The same without turning a failure into an error.
  Exchange exchange(const std::string& url, const Limits& limits);

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

}  // namespace qz_signal::http
