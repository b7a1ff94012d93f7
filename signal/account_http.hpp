// The one HTTP client of the account exchanges (libcurl, blocking): the settings every request
// shares, bounded reading, the rule that a secret travels only over TLS or to a loopback literal,
// and the helper that runs a blocking exchange on the runtime's pool for blocking work.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "signal/http.hpp"

namespace qz_signal::account_http {

struct Reply {
  long status = 0;
  std::string body;
  // With HttpRequest::report_oversize: the answer declared or sent more than the bound and its
  // body was not kept.
  bool too_large = false;
  // A 3xx answer's absolute target, as the client resolved it against the request URL.
  std::optional<std::string> location;
  // With HttpRequest::report_body_failure: reading the answer's body failed (the client's
  // message); the body was not kept.
  std::optional<std::string> body_failure;
};

// One request on the shared curl helper, with the account settings. A new one per request:
// nothing is pooled or shared.
struct HttpRequest {
  HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  HttpRequest(HttpRequest&& other) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) = delete;
  ~HttpRequest();

  // "authorization: Bearer {}"; the line is wiped once the list holds its own copy.
  void add_bearer(std::string_view credential);
  void add_header(const char* line);

  // The whole exchange's limit and the answer's bound; an answer over the bound fails the
  // request, or, with `report_oversize`, comes back marked too large with its status.
  long timeout_ms = 8000;
  std::size_t cap = 64 * 1024;
  bool report_oversize = false;
  // An answer whose body could not be read comes back with `body_failure` set.
  bool report_body_failure = false;
  // Sent with every request unless cleared.
  bool connection_close = true;

  // What every request shares: HTTP/1.1 only, connect limit 5 s, whole exchange `timeout_ms`,
  // verified TLS with the process's extra roots, no proxy for loopback, never verbose, redirects
  // never followed (a 3xx answer comes back with its location), the answer bounded by `cap`. The
  // method is the caller's.
  Reply perform(const std::string& url);

 private:
  std::unique_ptr<http::Request> request_;

 public:
  // For the method and body options, which are the caller's.
  CURL* curl = nullptr;
};

// A fresh client with the account settings (8 s, 5 s to connect, HTTP/1.1, no redirects).
inline HttpRequest account_http() { return HttpRequest(); }

// Where a request carries a secret (a bearer credential, a device code, or an answer holding a
// credential): over https, or over http to a loopback literal; else CleartextCredentialRefused
// and nothing is sent.
void require_private_channel(std::string_view url);

// One GET, with the bearer credential when given; redirects are not followed.
Reply get(std::string_view url, std::optional<std::string_view> bearer, HttpRequest&& request = HttpRequest());

struct PostOptions {
  std::optional<std::string_view> bearer;
  // Redirects followed, at most 10, and only to the request's own origin (scheme, host and port):
  // a redirect elsewhere would hand the body (a device code) to a host that did not issue it.
  bool follow_same_origin = false;
};

// One POST of a JSON body (content type application/json), over a private channel.
Reply post_json(std::string_view url, std::string_view json, const PostOptions& options,
                HttpRequest&& request = HttpRequest());

// "404 Not Found": the status as the client displays it (the number alone without a phrase).
std::string status_text(long status);

// A server's text for an error message: at most 512 bytes (cut on a character boundary), control
// characters dropped. It reaches the status line.
std::string quoted_server_text(std::string_view text);

// Runs `work` (a blocking exchange) on the blocking pool as a task of its own that owns `work`, so
// a caller that stops waiting is not held up: the exchange ends within its own limits and its
// result is dropped. A task that cannot be joined fails with "{join_text}: {}".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(std::string task_name, std::string_view join_text,
                                                              F work) {
  using R = std::invoke_result_t<F&>;
  auto exchange = [](F w) -> boost::asio::awaitable<R> { co_return co_await qz_base::spawn_blocking(std::move(w)); };
  auto rt = co_await qz_base::current_runtime();
  auto handle = rt.spawn(std::move(task_name), exchange(std::move(work)));
  try {
    auto join = handle.join();
    co_return co_await std::move(join);
  } catch (const qz_base::Cancelled& e) {
    throw qz_base::Error(fmt::format("{}: {}", join_text, e.what()));
  }
}

}  // namespace qz_signal::account_http
