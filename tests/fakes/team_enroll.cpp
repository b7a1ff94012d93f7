/*
 * Answers HTTP or HTTPS requests on loopback with replies a test scripted beforehand. The listener
 * hands a connection to serve, which reads one request, has Impl::answer record it and choose a
 * reply, and then waits, hangs or sends the reply through write_reply. Handlers run on the two
 * runtime workers while the test calls the public methods from its own thread, so scripts, records
 * and hold counters are shared under one mutex. Replies are chosen before a held one waits, so a
 * later script call does not alter it.
 */
#include "tests/fakes/team_enroll.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "tests/fakes/http_core.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The constructor sets listener and port without the lock; the mutex covers the state declared
// after it.
struct FakeTeamService::Impl {
  explicit Impl(bool t) : tls(t), rt(qz_base::Runtime::multi_thread({.name = "qz-fake-tenr", .workers = 2})) {}
  bool tls;
  qz_base::Runtime rt;
  std::shared_ptr<http_core::Listener> listener;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Keyed by the exact request target, query string included: a script for "/a" does not answer
  // "/a?x=1".
  std::map<std::string, std::deque<TeamEnrollReply>> routes;
  std::vector<TeamEnrollRequest> seen;
  std::function<std::int64_t()> unix_ms;
  std::string last_kind = "host";
  std::optional<std::string> last_fingerprint;
  std::uint64_t codes = 0;
  // Together with held_served this works like numbered tickets, so a release() that comes before
  // its held reply is not lost.
  std::size_t released = 0;     // release() calls
  std::size_t held_served = 0;  // held replies that reached their wait
  std::vector<std::shared_ptr<asio::steady_timer>> holds;

  // Takes no lock, because answer() calls it with mu held and the mutex is not recursive.
  std::string origin() const {
    return tls ? fmt::format("https://localhost:{}", port) : fmt::format("http://127.0.0.1:{}", port);
  }

  // Records the request and picks its reply, with the generated bodies filled in.
  TeamEnrollReply answer(TeamEnrollRequest record) {
    std::lock_guard lock(mu);
    if (record.target == "/v2/launcher/login/email") {
      last_kind = "viewer";  // e-mail login enrols viewers only
      last_fingerprint.reset();
    }
    if (record.target == "/v2/enrollment/code") {
      // Parsing without exceptions turns a malformed body into a non-object, so last_kind keeps
      // its earlier value and the request is still recorded.
      const auto j = nlohmann::json::parse(record.body, nullptr, false);
      if (j.is_object() && j.contains("kind") && j["kind"].is_string()) last_kind = j["kind"];
      // Cleared first, so a code request without a fingerprint does not inherit the one from the
      // request before it.
      last_fingerprint.reset();
      if (j.is_object() && j.contains("host_fingerprint") && j["host_fingerprint"].is_string()) {
        last_fingerprint = j["host_fingerprint"];
      }
    }
    // Copied because the record is moved away on the next line, while the route lookup still needs
    // the target.
    const std::string target = record.target;
    seen.push_back(std::move(record));
    cv.notify_all();
    auto it = routes.find(target);
    if (it == routes.end() || it->second.empty()) return {.status = 404, .body = R"({"error":"not found"})"};
    TeamEnrollReply reply = it->second.front();
    // The last reply stays in the queue: with A and B scripted, three requests get A, B, B.
    if (it->second.size() > 1) it->second.pop_front();
    // Only the body is replaced; the scripted status and flags stay. The clock function runs with
    // mu held, so it must not call back into this object.
    if (reply.code_expires_in_ms) {
      const std::int64_t now = unix_ms ? unix_ms() : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count();
      reply.body = nlohmann::json{{"version", 1},
                                  {"device_code", fmt::format("{:064x}", ++codes)},
                                  {"user_code", "ABCD-1234"},
                                  {"verification_uri", origin() + "/team/activate"},
                                  {"expires_at", now + *reply.code_expires_in_ms},
                                  {"interval", 3}}
                       .dump();
    }
    // Runs after the code answer, so a reply with both options set carries the approval body.
    if (reply.echo_approval) {
      const bool host = last_kind == "host";
      nlohmann::json a{{"version", 1}, {"status", "approved"}, {"kind", last_kind}, {"device_id", "dev-1"}};
      a["workspace_id"] = host ? nlohmann::json("ws-1") : nlohmann::json(nullptr);
      a["host_fingerprint"] = host && last_fingerprint ? nlohmann::json(*last_fingerprint) : nlohmann::json(nullptr);
      reply.body = a.dump();
    }
    return reply;
  }
};

namespace {

using Impl = FakeTeamService::Impl;

template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, const TeamEnrollReply& reply) {
  // The empty-body serializer sends just the header, and the chunks follow by hand: 2500 bytes go
  // out as 1000, 1000 and 500, then the closing chunk. An empty body sends the closing chunk
  // alone. declared_length plays no part here.
  if (reply.chunked) {
    http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(stream, sr, asio::use_awaitable);
    for (std::size_t at = 0; at < reply.body.size(); at += 1000) {
      const std::string piece = reply.body.substr(at, 1000);
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), asio::use_awaitable);
    }
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
    co_return;
  }
  // Written by hand, so that a declared length may differ from the body.
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: {}\r\n\r\n",
                                reply.status, reply.declared_length.value_or(reply.body.size()));
  // A 10-byte body declared as 20 is sent whole and leaves the client waiting for 10 more bytes;
  // declared as 5, it is left out and only the headers go.
  if (!reply.declared_length || *reply.declared_length >= reply.body.size()) out += reply.body;
  boost::system::error_code ec;
  // The error is captured, so a client that hangs up early does not raise an exception here.
  co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

// The shared pointer is taken by value to keep Impl alive across suspensions; the stream is a
// reference the caller must keep until this coroutine ends.
template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<Impl> impl, Stream& stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body above 65536 bytes makes the read throw, so that request is never recorded.
  parser.body_limit(65536);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  auto req = parser.release();
  TeamEnrollRequest record{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) {
    std::string name(field.name_string());
    // Lowercase keys let tests look headers up in one spelling; if a header repeats, the last
    // value wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    record.headers[name] = std::string(field.value());
  }
  const TeamEnrollReply reply = impl->answer(std::move(record));
  // The timer never expires by itself; cancelling it is what lets the reply go.
  if (reply.held) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    bool wait = false;
    {
      std::lock_guard lock(impl->mu);
      // With no release yet, 0 >= 0 waits. After one early release, 0 >= 1 is false and the first
      // held reply goes straight out, while the next (1 >= 1) waits. Comparing and queueing under
      // one lock keeps release() from slipping between them.
      wait = impl->held_served++ >= impl->released;
      if (wait) impl->holds.push_back(timer);
    }
    boost::system::error_code ec;
    if (wait) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (reply.hang) {
    // Held open until the client gives up (its read ends) or the fake goes.
    char sink[256];
    for (boost::system::error_code ec; !ec;) {
      co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return;
  }
  co_await write_reply(stream, reply);
}

}  // namespace

FakeTeamService::FakeTeamService(bool tls) : impl_(std::make_shared<Impl>(tls)) {
  auto impl = impl_;
  impl_->listener = http_core::listen(impl_->rt, tls, "qz-fake-tenr",
                                      [impl](auto& stream) -> asio::awaitable<void> { co_await serve(impl, stream); });
  impl_->port = impl_->listener->port;
}

FakeTeamService::~FakeTeamService() { impl_->rt.shutdown(std::chrono::seconds(5)); }

std::string FakeTeamService::origin() const { return impl_->origin(); }

// Replaces whatever was left for this target and leaves other targets alone; an empty list makes
// it answer 404.
void FakeTeamService::script(std::string target, std::vector<TeamEnrollReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(target)] = std::deque<TeamEnrollReply>(replies.begin(), replies.end());
}

void FakeTeamService::set_clock(std::function<std::int64_t()> unix_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->unix_ms = std::move(unix_ms);
}

// Frees the longest-waiting held reply, or, when none waits, leaves the raised counter to let a
// future one through.
void FakeTeamService::release() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->released;
    if (impl_->holds.empty()) return;
    timer = impl_->holds.front();
    impl_->holds.erase(impl_->holds.begin());
  }
  // The cancel is posted to the timer's executor because a timer object must not be used from two
  // threads at once; the captured pointer keeps it alive until then.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::vector<TeamEnrollRequest> FakeTeamService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t FakeTeamService::count(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const auto& r) { return r.target == target; }));
}

// Counts requests to all targets since construction, 404s included, and returns false if the limit
// passes first.
bool FakeTeamService::wait_requests(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->seen.size() >= n; });
}

}  // namespace qz_test
