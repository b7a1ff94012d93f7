/*
 * Serves canned HTTP/1.1 answers from a two-worker runtime of its own. The listener hands each
 * connection to serve, which reads one request, has answer_locked_free record it and choose the
 * reply, then writes that reply whole or in chunks. The choice runs from the handler through the
 * scripted routes to the identity table. Tests change these tables from their own threads while
 * sessions read them, so both sides take the mutex in Impl, and wait_requests sleeps on its
 * condition variable.
 */
#include "tests/fakes/account_api.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/runtime.hpp"
#include "tests/fakes/http_core.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

// mu guards the tables, the handler and the recorded requests. tls, port and listener are set
// during construction and are read without it.
struct FakeAccountApi::Impl {
  explicit Impl(bool t) : tls(t), rt(qz_base::Runtime::multi_thread({.name = "qz-fake-api", .workers = 2})) {}
  bool tls;
  qz_base::Runtime rt;
  std::shared_ptr<http_core::Listener> listener;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable arrived;
  std::map<std::string, AccountApiReply> identities;
  std::map<std::string, std::size_t> endless;
  // In the order of recording. Nothing removes entries, so an index into a copy stays valid for
  // later copies.
  std::vector<AccountApiRequest> seen;
  std::map<std::pair<std::string, std::string>, std::deque<AccountApiReply>> routes;
  std::function<std::optional<AccountApiReply>(const AccountApiRequest&)> handler;
};

namespace {

using Impl = FakeAccountApi::Impl;

AccountApiReply answer_locked_free(Impl& impl, const AccountApiRequest& record) {
  std::function<std::optional<AccountApiReply>(const AccountApiRequest&)> handler;
  {
    std::lock_guard lock(impl.mu);
    // Copied so that the call below runs without mu held: a handler may call set_identity or
    // requests, which lock the same non-recursive mutex.
    handler = impl.handler;
  }
  if (handler) {
    // The request is recorded after the handler has returned, so a handler that calls requests()
    // does not find the current one there. An empty result passes the request on to the routes
    // below.
    if (auto reply = handler(record)) {
      std::lock_guard lock(impl.mu);
      impl.seen.push_back(record);
      return *reply;
    }
  }
  std::lock_guard lock(impl.mu);
  impl.seen.push_back(record);
  impl.arrived.notify_all();
  if (auto it = impl.routes.find({record.method, record.target}); it != impl.routes.end() && !it->second.empty()) {
    AccountApiReply reply = it->second.front();
    // With replies A and B, the first request pops A and all later ones read B, since the last
    // entry stays. An empty script leaves an empty queue, which the test above treats as no route.
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }
  if (record.method != "GET" || record.target != "/v1/device/identity") return {404, R"({"error":"not found"})"};
  const std::string prefix = "Bearer ";
  if (record.authorization && record.authorization->starts_with(prefix)) {
    if (auto it = impl.identities.find(record.authorization->substr(prefix.size())); it != impl.identities.end()) {
      return it->second;
    }
  }
  return {401, R"({"error":"unauthorized"})"};
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<Impl> impl, Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::request_parser<http::string_body> parser;
  // A request body over 64 KiB makes async_read throw, so the session ends before anything is
  // recorded.
  parser.body_limit(65536);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  req = parser.release();

  AccountApiRequest record{std::string(req.method_string()), std::string(req.target()), std::nullopt, std::nullopt,
                           req.body()};
  if (auto it = req.find(http::field::authorization); it != req.end()) record.authorization = std::string(it->value());
  if (auto it = req.find(http::field::connection); it != req.end()) record.connection = std::string(it->value());
  if (auto it = req.find("X-Quenzel-Capabilities"); it != req.end()) record.capabilities = std::string(it->value());
  if (auto it = req.find(http::field::content_type); it != req.end()) record.content_type = std::string(it->value());

  // Looked up by credential alone; method and target play no part. The request still goes through
  // answer_locked_free, which records it, and a chunked reply from there wins over the endless
  // body.
  std::optional<std::size_t> endless;
  {
    std::lock_guard lock(impl->mu);
    if (record.authorization && record.authorization->starts_with("Bearer ")) {
      if (auto it = impl->endless.find(record.authorization->substr(7)); it != impl->endless.end()) endless = it->second;
    }
  }
  const AccountApiReply reply = answer_locked_free(*impl, record);
  if (reply.chunked) {
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(stream, sr, asio::use_awaitable);
    // A 10000-byte body goes out as chunks of 4096, 4096 and 1808 bytes, an empty one as the
    // closing chunk alone.
    for (std::size_t sent = 0; sent < reply.body.size(); sent += 4096) {
      boost::system::error_code ec;
      const std::string_view part = std::string_view(reply.body).substr(sent, 4096);
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(part.data(), part.size())),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // A client that hangs up at its body bound is an expected end, so the error ends the session
      // without an exception.
      if (ec) co_return;
    }
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
    co_return;
  }
  if (endless) {
    // A chunked body with no declared length: the client's bound has to stop it.
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(stream, sr, asio::use_awaitable);
    const std::string chunk(4096, ' ');
    // Only whole chunks are sent, so the size is rounded up: 10000 gives three chunks, 12288
    // bytes.
    for (std::size_t sent = 0; sent < *endless; sent += chunk.size()) {
      boost::system::error_code ec;
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  if (reply.location) res.set(http::field::location, *reply.location);
  res.body() = reply.body;
  // Sets Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
}

}  // namespace

FakeAccountApi::FakeAccountApi(bool tls) : impl_(std::make_shared<Impl>(tls)) {
  auto impl = impl_;
  // The callback captures its own shared_ptr, which keeps the tables alive for a session still
  // running while the fake is destroyed.
  impl_->listener = http_core::listen(impl_->rt, tls, "qz-fake-api",
                                      [impl](auto& stream) -> asio::awaitable<void> { co_await serve(impl, stream); });
  impl_->port = impl_->listener->port;
}

FakeAccountApi::~FakeAccountApi() { impl_->rt.shutdown(std::chrono::seconds(5)); }

std::string FakeAccountApi::directory_url() const {
  return impl_->tls ? fmt::format("wss://localhost:{}/v1/registry", impl_->port)
                    : fmt::format("ws://127.0.0.1:{}/v1/registry", impl_->port);
}

std::uint16_t FakeAccountApi::port() const { return impl_->port; }

void FakeAccountApi::set_identity(std::string credential, AccountApiReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->identities[std::move(credential)] = std::move(reply);
}

void FakeAccountApi::set_endless_identity(std::string credential, std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->endless[std::move(credential)] = n;
}

void FakeAccountApi::script(std::string method, std::string target, std::vector<AccountApiReply> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces whatever is left of an earlier script for the same route.
  impl_->routes[{std::move(method), std::move(target)}] = std::deque<AccountApiReply>(replies.begin(), replies.end());
}

void FakeAccountApi::set_handler(std::function<std::optional<AccountApiReply>(const AccountApiRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Takes the same path as a request from the network, so the call shows up in requests() too.
AccountApiReply FakeAccountApi::answer(const AccountApiRequest& request) { return answer_locked_free(*impl_, request); }

std::vector<AccountApiRequest> FakeAccountApi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool FakeAccountApi::wait_requests(const std::function<bool(const std::vector<AccountApiRequest>&)>& done,
                                   std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  // done runs with mu held, so it must judge by the vector it is given; calling requests() from it
  // would deadlock.
  return impl_->arrived.wait_for(lock, limit, [&] { return done(impl_->seen); });
}

}  // namespace qz_test
