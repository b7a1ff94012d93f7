/*
 * Opens a WebSocket to the directory, with or without TLS, and carries requests and responses over
 * it. Connecting runs in a fixed order: parse the URL, prepare the bearer header, resolve the
 * host, open TCP by a race or bound to one family, check who the peer is, then do the TLS and
 * WebSocket handshakes. The result is a WssTx and a WssRx that share one detail::Connection. Their
 * calls are spawned on that connection's strand through on_connection, and a caller that cancels
 * closes the socket for both halves.
 */
#include "signal/wss.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "net/identity.hpp"
#include "signal/tls_trust.hpp"

namespace qz_signal::wss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Socket = std::unique_ptr<tcp::socket>;

namespace {

// An IPv6 address is put in brackets so that its colons stay apart from the port's.
std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Only the number is carried over, into the system category, so this suits socket calls whose
// error value is an errno. Errors of the TLS or WebSocket layer go to stream_failure instead.
[[noreturn]] void throw_system(const boost::system::error_code& ec) {
  throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));
}

// Endings that a reader treats as "the directory ended it" and not as a failure. Besides a proper
// close frame they include a plain end of file, a TLS stream cut without its closing alert, and a
// reset.
bool end_of_conversation(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

// A failure of the stream layer as an error of ours, keeping the layer's text.
[[noreturn]] void stream_failure(std::string_view what, const boost::system::error_code& ec) {
  throw qz_base::Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

namespace detail {

// Hides whether the stream below has a TLS layer, so that both halves can hold the same type. The
// stream is not safe for use from several threads at once, so its operations are to run on
// executor(), which on_connection sees to.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual asio::awaitable<void> write(std::string text) = 0;
  virtual asio::awaitable<std::optional<Response>> read() = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual asio::awaitable<void> ping() = 0;
  // Closes the socket at once; a pending read or write then ends with an error.
  virtual void abort() noexcept = 0;
};

template <class Ws>
class ConnectionImpl final : public Connection {
 public:
  template <class... Args>
  explicit ConnectionImpl(std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {
    // A larger message makes the read fail, so a peer cannot make the buffer grow without bound.
    ws_.read_message_max(kMaxWebSocketMessage);
  }

  Ws& ws() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  // The text is taken by value: it lives in the coroutine's frame until the write ends, while
  // asio::buffer merely points at it.
  asio::awaitable<void> write(std::string text) override {
    ws_.text(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) stream_failure("directory WebSocket write", ec);
  }

  asio::awaitable<std::optional<Response>> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An ended conversation gives an empty optional; any other error is thrown. A caller can
      // therefore stop its loop on an empty result without examining errors.
      if (end_of_conversation(ec)) co_return std::nullopt;
      stream_failure("directory WebSocket read", ec);
    }
    const auto data = buffer.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    // The frame type selects the decoder: a text message goes to the string overload, a binary one
    // to the byte overload. The bytes belong to the local buffer, which lives until the decoder
    // has returned.
    if (ws_.got_text()) {
      co_return read_response(std::string_view(reinterpret_cast<const char*>(bytes), data.size()));
    }
    co_return read_response(std::span<const std::uint8_t>(bytes, data.size()));
  }

  // The error is dropped on purpose, since the connection is finished whether or not the peer
  // answers the close frame.
  asio::awaitable<void> close() override {
    boost::system::error_code ec;
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::none),
                             asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> ping() override {
    boost::system::error_code ec;
    co_await ws_.async_ping(websocket::ping_data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) stream_failure("directory WebSocket ping", ec);
  }

  // Closes the TCP socket itself, below TLS and WebSocket, with no closing handshake. It touches
  // the socket directly, so callers post it to the connection's strand.
  void abort() noexcept override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // before the stream that uses it
  Ws ws_;
};

// Runs `op` (a member coroutine of `conn`) on the connection's strand. If the caller gives up,
// the socket is closed, which ends the operation; the caller then sees it fail.
template <class T>
asio::awaitable<T> on_connection(std::shared_ptr<Connection> conn, asio::awaitable<T> op) {
  // The slot belongs to the calling coroutine, and is connected only if somebody can cancel that
  // coroutine.
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    // A weak pointer, so that a handler left in the caller's slot does not keep the connection
    // alive.
    std::weak_ptr<Connection> weak = conn;
    slot.assign([weak](asio::cancellation_type) {
      // Cancellation may be signalled from another thread, so the close is posted to the strand
      // instead of racing with the operation that runs there.
      if (auto c = weak.lock()) asio::post(c->executor(), [c] { c->abort(); });
    });
  }
  // The empty slot detaches the spawned operation from the caller's cancellation. Otherwise
  // co_spawn would install its own handler in the caller's slot and replace the one set above, and
  // the socket would not be closed.
  auto run = asio::co_spawn(conn->executor(), std::move(op),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(run);
    // Once the operation has succeeded the handler must go, or a later cancellation of the same
    // caller would close a connection that is still in use.
    if (slot.is_connected()) slot.clear();
  } else {
    T result = co_await std::move(run);
    if (slot.is_connected()) slot.clear();
    co_return result;
  }
}

}  // namespace detail

asio::awaitable<void> WssTx::send(Request request) {
  // This only creates the coroutine; an awaitable does not start until it is awaited or spawned,
  // so its body first runs on the strand. The request is turned into JSON here, before that.
  auto op = conn_->write(to_json(request));
  co_await detail::on_connection(conn_, std::move(op));
}

asio::awaitable<void> WssTx::ping() {
  auto op = conn_->ping();
  co_await detail::on_connection(conn_, std::move(op));
}

asio::awaitable<void> WssTx::close() {
  // The try block covers the spawn as well as the closing itself, so a cancelled close does not
  // throw from here either.
  try {
    auto op = conn_->close();
    co_await detail::on_connection(conn_, std::move(op));
  } catch (const std::exception&) {
    // Closing never fails; an already closed connection is closed.
  }
}

asio::awaitable<std::optional<Response>> WssRx::recv() {
  auto op = conn_->read();
  co_return co_await detail::on_connection(conn_, std::move(op));
}

// Orders the addresses for the race: duplicates go, each family keeps at most four, and the two
// families alternate, starting with that of the first resolved address. For v6 a, v6 b, v4 x the
// result is a, x, b. An unreachable family thus delays the other by one stagger step and not by
// its whole list.
std::vector<tcp::endpoint> interleaved_targets(const std::vector<tcp::endpoint>& resolved) {
  std::vector<tcp::endpoint> seen;
  std::vector<tcp::endpoint> lead;
  std::vector<tcp::endpoint> other;
  bool lead_v4 = true;
  for (const auto& ep : resolved) {
    if (std::find(seen.begin(), seen.end(), ep) != seen.end()) continue;
    // The first address decides which family leads, so this has to be read before anything is put
    // in seen.
    if (seen.empty()) lead_v4 = ep.address().is_v4();
    seen.push_back(ep);
    auto& list = ep.address().is_v4() == lead_v4 ? lead : other;
    if (list.size() < 4) list.push_back(ep);
  }
  std::vector<tcp::endpoint> out;
  // When one list is shorter, the other simply goes on: three of one family and none of the other
  // come out in their resolved order.
  for (std::size_t i = 0; i < 4; ++i) {
    if (i < lead.size()) out.push_back(lead[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

asio::awaitable<Socket> open_tcp(tcp::endpoint target) {
  auto ex = co_await asio::this_coro::executor;
  // Each socket gets a strand of its own. The socket is later moved into the WebSocket stream, so
  // this strand becomes the connection's executor().
  auto socket = std::make_unique<tcp::socket>(asio::make_strand(ex));
  co_await socket->async_connect(target, asio::use_awaitable);
  co_return socket;
}

namespace {

// The connect limit counts from the attempt's own start and not from the start of the race, so
// later targets get the full time. An attempt cancelled while it still sleeps opens no socket.
asio::awaitable<Socket> race_attempt(qz_base::Clock& clock, qz_base::Instant start_at, tcp::endpoint target,
                                     OpenTcp open) {
  co_await clock.sleep_until(start_at);
  auto op = open(target);
  auto limited = qz_base::timeout(clock, kConnectLimit, std::move(op));
  co_return co_await std::move(limited);
}

// Tries the addresses of one family one after another, without a race, from the given source if
// there is one. Addresses of the other family are skipped and do not count towards
// kFamilyAttempts.
asio::awaitable<Socket> family_bound(qz_base::Clock& clock, const std::vector<tcp::endpoint>& resolved,
                                     IpFamily family, std::optional<asio::ip::address> source) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t attempts = 0;
  for (const auto& ep : resolved) {
    if (ep.address().is_v4() != (family == IpFamily::V4)) continue;
    if (attempts == kFamilyAttempts) break;
    ++attempts;
    auto socket = std::make_unique<tcp::socket>(asio::make_strand(ex));
    boost::system::error_code ec;
    // Opened explicitly because bind needs an open socket. A failure to open or bind is a local
    // problem that another target would not cure, so it ends the whole call; a failed connect just
    // moves on.
    socket->open(family == IpFamily::V4 ? tcp::v4() : tcp::v6(), ec);
    if (ec) throw_system(ec);
    if (source) {
      // Port 0 lets the system choose the local port; only the address is fixed.
      socket->bind(tcp::endpoint(*source, 0), ec);
      if (ec) throw_system(ec);
    }
    try {
      auto connect = socket->async_connect(ep, asio::use_awaitable);
      auto limited = qz_base::timeout(clock, kConnectLimit, std::move(connect));
      co_await std::move(limited);
      co_return socket;
    } catch (const std::exception&) {
      // Refused, failed or out of time: the next address. A cancelled connect stops here.
    }
    // The catch above swallows the error of a cancelled connect too, and co_await is not allowed
    // inside a handler, so the test stands here. Without it the loop could carry on with the next
    // address for a caller that has left.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  qz_base::fail("directory unavailable over the UDP candidate IP family");
}

// Blocks for as long as the system resolver takes, so it must not run on an event loop thread;
// resolve_limited hands it to the blocking pool.
std::vector<tcp::endpoint> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno, so it has to be read before another call
    // changes it.
    if (rc == EAI_SYSTEM) throw qz_base::IoError::last();
    qz_base::fail("failed to lookup address information: {}", ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> out;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // Copies the raw socket address into the endpoint, and resize then checks and sets its length.
    // The family test above makes sure that the address is an IPv4 or IPv6 one, which the endpoint
    // has room for.
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

// The system resolver on the blocking pool, as a task of its own, so that the 3-second limit can
// give up on it: a stuck lookup then finishes on its own and its answer is dropped.
asio::awaitable<std::vector<tcp::endpoint>> resolve_limited(qz_base::Clock& clock, std::string host,
                                                            std::uint16_t port) {
  auto rt = co_await qz_base::current_runtime();
  auto lookup = [host = std::move(host), port]() -> asio::awaitable<std::vector<tcp::endpoint>> {
    auto work = [host, port] { return system_resolve(host, port); };
    co_return co_await qz_base::spawn_blocking(std::move(work));
  };
  auto handle = rt.spawn("qz-dir-resolve", lookup());
  auto join = handle.join();
  co_return co_await qz_base::timeout(clock, kResolveLimit, std::move(join));
}


}  // namespace

// Starts connects to the targets at staggered times and returns the first socket that opens. It
// fails at once on an empty list, and otherwise when the last attempt has failed.
asio::awaitable<Socket> race_tcp(qz_base::Clock& clock, std::vector<tcp::endpoint> targets, OpenTcp open) {
  if (targets.empty()) qz_base::fail("directory TCP candidates unavailable");
  auto ex = co_await asio::this_coro::executor;
  const qz_base::Instant begin = clock.now();
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Socket>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    // Start times are all derived from one begin: target 0 starts at once, target 2 after two
    // stagger steps. The delays do not shrink when an earlier attempt fails.
    auto attempt = race_attempt(clock, begin + k * kRaceStagger, targets[k], open);
    // Deferred operations do not run yet; the group launches them together when it is awaited.
    ops.push_back(asio::co_spawn(ex, std::move(attempt), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // The first attempt to end without an exception makes the group cancel the rest, and the wait
  // returns once those have ended too.
  auto wait = group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  auto [order, errors, sockets] = co_await std::move(wait);
  // Goes through the attempts in the order they finished. A second one may have connected before
  // its cancellation arrived; its socket stays in the vector and is closed with it.
  for (const std::size_t i : order) {
    if (!errors[i] && sockets[i]) co_return std::move(sockets[i]);
  }
  qz_base::fail("directory TCP candidates unavailable");
}

void startup_trace(std::string_view stage, qz_base::Instant start, const qz_base::Clock& clock) {
  if (!qz_base::log::trace_on("QZ_STARTUP_TRACE")) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  qz_base::log::warn("startup trace: wss {} {}ms", stage, ms);
}

// Splits a ws or wss URL into what the dialler needs: host for the resolver and the certificate
// check, host_header and target for the upgrade request.
ParsedUrl parse_url(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // The authority and path are copied into the HTTP request, where a space or line break would
    // change the request's structure.
    if (u <= 0x20 || u >= 0x7f) qz_base::fail("invalid directory URL: it contains white space, control or non-ASCII characters");
  }
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    qz_base::fail("invalid directory URL: the scheme is not ws or wss");
  }
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    qz_base::fail("invalid directory URL: user information is not supported");
  }
  // A fragment is not part of an HTTP request target, so it is cut off.
  path = path.substr(0, path.find('#'));
  out.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  out.host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host is full of colons, so it is cut at the "]" before any search for a port.
  // "[::1]:9000" gives host "::1" and port "9000"; the brackets remain in host_header alone.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) qz_base::fail("invalid directory URL: unclosed IPv6 address");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') qz_base::fail("invalid directory URL: invalid port number");
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) qz_base::fail("directory URL has no host");
  out.host = std::string(host);
  if (port.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned p = 0;
    for (char c : port) {
      // Testing p before multiplying bounds it at 655359, so a long run of digits cannot overflow.
      // "65536" leaves the loop normally and is refused just below.
      if (c < '0' || c > '9' || p > 65535) qz_base::fail("invalid directory URL: invalid port number");
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) qz_base::fail("invalid directory URL: invalid port number");
    out.port = static_cast<std::uint16_t>(p);
  }
  return out;
}

// A null clock or an empty hook selects the real clock, resolver or connect. The steps below
// depend on their order: the credential check needs the connected socket, and it has to come
// before the handshake that would send the header.
asio::awaitable<std::pair<WssTx, WssRx>> connect_family_from(std::string url, std::optional<std::string> token,
                                                            std::optional<IpFamily> family,
                                                            std::optional<asio::ip::address> source,
                                                            ConnectHooks hooks) {
  qz_net::ensure_crypto_provider();
  qz_base::Clock& clock = hooks.clock != nullptr ? *hooks.clock : qz_base::default_clock();
  const ParsedUrl u = parse_url(url);

  std::string bearer;
  // Tied to the string before it is filled, so that it is in place for every later way out, the
  // exceptions included.
  const qz_base::WipeOnExit wipe_bearer(bearer);
  if (token) {
    bearer = "Bearer " + *token;
    // Overwrites the token's own buffer now that bearer holds the text. OPENSSL_cleanse is used
    // because a plain memset on memory that is not read again may be optimised away.
    OPENSSL_cleanse(token->data(), token->size());
    for (char c : bearer) {
      const auto b = static_cast<unsigned char>(c);
      // A line break in the token would end the header early and let the rest pass as further
      // headers. Tab is the one control character that a header value may hold.
      if ((b < 0x20 && b != '\t') || b == 0x7f) {
        qz_base::fail("the saved device token has characters that cannot go in a header");
      }
    }
  }
  if (family && source && source->is_v4() != (*family == IpFamily::V4)) {
    qz_base::fail("directory source address does not match requested IP family");
  }
  // A source address alone also fixes the family. This leads to family_bound below, since race_tcp
  // has no way to bind a source.
  if (source && !family) family = source->is_v4() ? IpFamily::V4 : IpFamily::V6;

  const qz_base::Instant start = clock.now();
  const qz_base::Instant dns_start = clock.now();
  std::vector<tcp::endpoint> resolved;
  // A resolver given by hook is called directly and is not subject to kResolveLimit.
  if (hooks.resolve) {
    resolved = hooks.resolve(u.host, u.port);
  } else {
    auto lookup = resolve_limited(clock, u.host, u.port);
    resolved = co_await std::move(lookup);
  }

  Socket socket;
  // Without a family both are raced; with one, just its own addresses are tried, in turn.
  if (!family) {
    auto targets = interleaved_targets(resolved);
    startup_trace("dns", dns_start, clock);
    const qz_base::Instant tcp_start = clock.now();
    auto race = race_tcp(clock, std::move(targets), hooks.open ? hooks.open : OpenTcp(&open_tcp));
    socket = co_await std::move(race);
    startup_trace("tcp-race", tcp_start, clock);
  } else {
    startup_trace("dns", dns_start, clock);
    const qz_base::Instant tcp_start = clock.now();
    auto bound = family_bound(clock, resolved, *family, source);
    socket = co_await std::move(bound);
    startup_trace("tcp", tcp_start, clock);
  }

  boost::system::error_code ec;
  // Turns off Nagle's algorithm, so that small messages are sent at once instead of waiting for
  // earlier data to be acknowledged.
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) throw_system(ec);
  // The address actually connected to. The credential check below uses it and not the URL's host,
  // because a name says nothing about where it resolved to.
  const tcp::endpoint remote = socket->remote_endpoint(ec);
  if (ec) throw_system(ec);
  if (source) {
    const tcp::endpoint local = socket->local_endpoint(ec);
    if (ec) throw_system(ec);
    qz_base::log::info("directory TCP source {} -> {}", local.address().to_string(), endpoint_text(remote));
  }
  // A bearer credential never crosses the network in the clear: without TLS only a peer on this
  // machine may receive it.
  if (!bearer.empty() && !u.tls && !remote.address().is_loopback()) {
    throw tls_trust::CleartextCredentialRefused();
  }

  const qz_base::Instant tls_start = clock.now();
  // Puts the Authorization header on the upgrade request. It has to be set before async_handshake,
  // which builds that request; with no token the request goes out without the header.
  auto decorate = [&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([auth = bearer](websocket::request_type& req) {
      if (!auth.empty()) req.set(beast::http::field::authorization, auth);
    }));
  };

  // The TLS and WebSocket handshakes have no limit of their own: a caller that gives up closes
  // the socket, which ends them.
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  std::shared_ptr<detail::Connection> conn;
  // Does for the handshakes what on_connection does for later operations. It is called as soon as
  // the stream owns the socket and before the first handshake, so there is something to close if
  // the caller leaves.
  auto watch = [&](const std::shared_ptr<detail::Connection>& c) {
    if (!slot.is_connected()) return;
    std::weak_ptr<detail::Connection> weak = c;
    slot.assign([weak](asio::cancellation_type) {
      if (auto p = weak.lock()) asio::post(p->executor(), [p] { p->abort(); });
    });
  };
  if (u.tls) {
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ctx = tls_client_context();
    // The context is passed twice: the shared pointer keeps it alive in the connection, the
    // reference is what the TLS stream is built from.
    auto impl = std::make_shared<detail::ConnectionImpl<Ws>>(ctx, beast::tcp_stream(std::move(*socket)), *ctx);
    watch(impl);
    auto& ssl = impl->ws().next_layer();
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(u.host, addr_ec);
    // The server name extension is defined for host names and not for IP addresses, so it is sent
    // only when the host does not parse as an address.
    if (addr_ec && !SSL_set_tlsext_host_name(ssl.native_handle(), u.host.c_str())) {
      qz_base::fail("cannot set the TLS server name");
    }
    // A valid chain alone would accept any site's certificate; this also requires that it was
    // issued for the host in the URL.
    ssl.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto tls = ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(tls);
    if (ec) stream_failure("directory TLS handshake", ec);
    decorate(impl->ws());
    websocket::response_type upgrade;
    auto handshake =
        impl->ws().async_handshake(upgrade, u.host_header, u.target, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshake);
    // Tested before the general failure, so that the caller gets the HTTP status, such as 401, and
    // not just a text.
    if (ec == websocket::error::upgrade_declined) throw UpgradeRefused(upgrade.result_int());
    if (ec) stream_failure("directory WebSocket handshake", ec);
    conn = impl;
  } else {
    using Ws = websocket::stream<beast::tcp_stream>;
    // No TLS here, so the context is null. If a bearer is set at this point, the peer has already
    // been found to be loopback.
    auto impl = std::make_shared<detail::ConnectionImpl<Ws>>(nullptr, std::move(*socket));
    watch(impl);
    decorate(impl->ws());
    websocket::response_type upgrade;
    auto handshake =
        impl->ws().async_handshake(upgrade, u.host_header, u.target, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshake);
    if (ec == websocket::error::upgrade_declined) throw UpgradeRefused(upgrade.result_int());
    if (ec) stream_failure("directory WebSocket handshake", ec);
    conn = impl;
  }
  // The connection now outlives this call, so a later cancellation of the caller must not reach
  // the handler and close it.
  if (slot.is_connected()) slot.clear();
  startup_trace("tls-websocket", tls_start, clock);
  startup_trace("connect-total", start, clock);
  // Both halves share ownership, so the connection lives until the last of them is gone.
  co_return std::pair<WssTx, WssRx>(WssTx(conn), WssRx(conn));
}

// Builds a new context on each call, so a root added between two connections counts for the second
// one.
std::shared_ptr<asio::ssl::context> tls_client_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  for (const auto& pem : tls_trust::extra_roots()) ctx->add_certificate_authority(asio::buffer(pem));
  // Without peer verification an OpenSSL client would complete the handshake with any certificate,
  // whatever roots are loaded above.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

UpgradeRefused::UpgradeRefused(unsigned status)
    : ErrorType(fmt::format("the directory refused the WebSocket upgrade with HTTP {}", status)), status_(status) {}

}  // namespace qz_signal::wss
