#include "signal/inventory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "net/identity.hpp"
#include "signal/tls_trust.hpp"
#include "signal/web_origin.hpp"
#include "signal/wss.hpp"

namespace qz_signal::inventory {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

struct Envelope {
  std::uint8_t version = 0;
  std::string type;
};
constexpr auto qz_json_describe(const Envelope*) {
  using namespace qz_base::json;
  return record<Envelope>("Envelope", deny_unknown, field("version", &Envelope::version),
                          field("type", &Envelope::type));
}

bool end_of_stream(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

}  // namespace

namespace detail {

// One WebSocket connection shared by both halves. Beast allows one read and one write under way
// at a time on the stream's executor; the halves keep to that (one reader, one writer).
class Socket {
 public:
  virtual ~Socket() = default;
  virtual asio::awaitable<Received> read() = 0;
  virtual asio::awaitable<void> write_text(std::string_view text) = 0;
};

// The stream and its one reader. Beast's read does not complete on a control frame (it answers
// a ping itself inside the read), so a read of its own runs on from message to message and hands
// each result, and a Pong for every ping or pong frame seen meanwhile, to the receiving half
// through a queue: a quiet stream kept alive with frames shows its life at once.
template <class Ws>
struct Reading {
  template <class... Args>
  explicit Reading(std::shared_ptr<asio::ssl::context> c, Args&&... args)
      : ctx(std::move(c)), ws(std::forward<Args>(args)...), queue(ws.get_executor(), kQueued) {}
  static constexpr std::size_t kQueued = 16;
  std::shared_ptr<asio::ssl::context> ctx;  // before the stream that uses it
  Ws ws;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Received)> queue;
  std::atomic<bool> started{false};
};

template <class Ws>
asio::awaitable<Received> read_message(Ws& ws) {
  beast::flat_buffer buffer(kMaxEvent + 1);
  boost::system::error_code ec;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::closed) {
    co_return ws.reason().code == websocket::close_code::policy_error ? Received(InventoryFailure::Rejected)
                                                                      : Received(InventoryEvent::Closed);
  }
  if (ec && end_of_stream(ec)) co_return InventoryEvent::Closed;
  if (ec) co_return InventoryFailure::Transient;
  if (!ws.got_text()) co_return InventoryFailure::Unsupported;
  const auto data = buffer.cdata();
  try {
    co_return parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
  } catch (const std::exception&) {
    co_return InventoryFailure::Unsupported;
  }
}

// Reads until the stream ends (its last result queued) or the queue is closed by the handle.
template <class Ws>
asio::awaitable<void> read_all(std::shared_ptr<Reading<Ws>> r) {
  for (;;) {
    const Received got = co_await read_message(r->ws);
    boost::system::error_code ec;
    co_await r->queue.async_send(boost::system::error_code{}, got, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto* event = std::get_if<InventoryEvent>(&got);
    if (event == nullptr || *event == InventoryEvent::Closed) co_return;
  }
}

template <class Ws>
class SocketImpl final : public Socket {
 public:
  template <class... Args>
  explicit SocketImpl(std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : r_(std::make_shared<Reading<Ws>>(std::move(ctx), std::forward<Args>(args)...)) {
    auto& ws_ = r_->ws;
    ws_.read_message_max(kMaxEvent);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kMaxEvent);
    // A read that fails (a message over the limit) closes with the peer; a peer that never answers
    // must not hold it: the closing handshake gets the opening's limit.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kOpenLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Control frames are signs of life; the layer answers pings itself inside a read. A full
    // queue already holds a sign of life.
    ws_.control_callback([r = std::weak_ptr<Reading<Ws>>(r_)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) return;
      if (const auto reading = r.lock()) (void)reading->queue.try_send(boost::system::error_code{}, InventoryEvent::Pong);
    });
  }
  // Both halves gone: the reader ends with the connection, closed on the stream's executor.
  ~SocketImpl() override {
    if (!r_->started.load()) return;
    asio::post(r_->ws.get_executor(), [r = r_] {
      r->queue.close();
      boost::system::error_code ignored;
      beast::get_lowest_layer(r->ws).socket().close(ignored);
    });
  }
  Ws& ws() { return r_->ws; }

  asio::awaitable<Received> read() override {
    if (!r_->started.exchange(true)) asio::co_spawn(r_->ws.get_executor(), read_all(r_), asio::detached);
    // The stream's last result stays its answer.
    if (ended_) co_return *ended_;
    boost::system::error_code ec;
    Received got = co_await r_->queue.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) got = InventoryEvent::Closed;
    const auto* event = std::get_if<InventoryEvent>(&got);
    if (event == nullptr || *event == InventoryEvent::Closed) ended_ = got;
    co_return got;
  }

  asio::awaitable<void> write_text(std::string_view text) override {
    auto& ws_ = r_->ws;
    ws_.text(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) qz_base::fail("inventory stream write: {}", ec.message());
  }

 private:
  std::shared_ptr<Reading<Ws>> r_;
  std::optional<Received> ended_;
};

}  // namespace detail

std::string endpoint(std::string_view base, std::string_view path) {
  web_origin::WebUrl url = web_origin::parse(base);
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment) {
    qz_base::fail("invalid inventory authority");
  }
  std::string scheme;
  if (url.scheme == "ws" || url.scheme == "http") {
    scheme = "ws";
  } else if (url.scheme == "wss" || url.scheme == "https") {
    scheme = "wss";
  } else {
    qz_base::fail("inventory events require WebSocket transport");
  }
  // The parser keeps other schemes' hosts as written; ws and wss read as their http forms so the
  // host is normalised the same way.
  if (url.scheme == "ws" || url.scheme == "wss") {
    url = web_origin::parse(std::string(scheme == "ws" ? "http" : "https") + std::string(base.substr(base.find(':'))));
  }
  if (url.host.empty()) qz_base::fail("invalid inventory scheme");
  std::string out = scheme + "://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  out.append(path);
  return out;
}

InventoryEvent parse(std::string_view message) {
  if (message.size() > kMaxEvent) qz_base::fail("inventory event exceeds limit");
  if (message == "ping") return InventoryEvent::Ping;
  if (message == "pong") return InventoryEvent::Pong;
  const Envelope envelope = qz_base::json::decode<Envelope>(message, {.max_bytes = kMaxEvent});
  if (envelope.version != 1) qz_base::fail("unsupported inventory event version");
  if (envelope.type == "ready") return InventoryEvent::Ready;
  if (envelope.type == "changed") return InventoryEvent::Changed;
  qz_base::fail("unsupported inventory event");
}

bool snapshot_retryable(const std::exception& error) {
  const auto* e = dynamic_cast<const qz_base::Error*>(&error);
  if (e == nullptr) return true;
  const auto* refused = qz_base::find<wss::UpgradeRefused>(*e);
  return refused == nullptr || (refused->status() != 401 && refused->status() != 403);
}

asio::awaitable<void> Tx::ping() {
  if (auto* ws = std::get_if<std::shared_ptr<detail::Socket>>(&carrier_)) co_await (*ws)->write_text("ping");
}

asio::awaitable<void> Tx::pong() {
  if (auto* ws = std::get_if<std::shared_ptr<detail::Socket>>(&carrier_)) co_await (*ws)->write_text("pong");
}

asio::awaitable<Received> Rx::recv() {
  if (auto* ws = std::get_if<std::shared_ptr<detail::Socket>>(&carrier_)) co_return co_await (*ws)->read();
  auto& link = std::get<quic::QuicRx>(carrier_);
  std::optional<Response> response;
  try {
    response = co_await link.recv();
  } catch (const std::exception&) {
    co_return InventoryFailure::Transient;
  }
  if (!response) co_return InventoryEvent::Closed;
  if (std::holds_alternative<InventoryReady>(*response)) co_return InventoryEvent::Ready;
  if (std::holds_alternative<InventoryChanged>(*response)) co_return InventoryEvent::Changed;
  co_return InventoryFailure::Unsupported;
}

namespace {

InventoryFailure upgrade_failure(unsigned status) {
  if (status == 401 || status == 403) return InventoryFailure::Rejected;
  if (status == 404 || status == 405 || status == 426) return InventoryFailure::Unsupported;
  return InventoryFailure::Transient;
}

// The opening itself; a refused upgrade throws UpgradeRefused, anything else its own error.
asio::awaitable<std::shared_ptr<detail::Socket>> open_socket(wss::ParsedUrl u, std::string authorization) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto found = co_await resolver.async_resolve(u.host, std::to_string(u.port), asio::use_awaitable);
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, found, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  // Past the checks above a credential goes only over TLS or to this machine.
  if (!u.tls && !socket.remote_endpoint().address().is_loopback()) throw tls_trust::CleartextCredentialRefused();

  auto decorate = [&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator(
        [auth = authorization](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
  };
  auto handshake = [&](auto& ws) -> asio::awaitable<void> {
    websocket::response_type upgrade;
    boost::system::error_code ec;
    co_await ws.async_handshake(upgrade, u.host_header, u.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) throw wss::UpgradeRefused(upgrade.result_int());
    if (ec) qz_base::fail("inventory WebSocket handshake: {}", ec.message());
  };
  if (u.tls) {
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ctx = wss::tls_client_context();
    auto impl = std::make_shared<detail::SocketImpl<Ws>>(ctx, beast::tcp_stream(std::move(socket)), *ctx);
    auto& ssl = impl->ws().next_layer();
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(u.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(ssl.native_handle(), u.host.c_str())) {
      qz_base::fail("cannot set the TLS server name");
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(u.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    decorate(impl->ws());
    co_await handshake(impl->ws());
    co_return impl;
  }
  using Ws = websocket::stream<beast::tcp_stream>;
  auto impl = std::make_shared<detail::SocketImpl<Ws>>(nullptr, std::move(socket));
  decorate(impl->ws());
  co_await handshake(impl->ws());
  co_return impl;
}

}  // namespace

asio::awaitable<Opened> hosted(std::string base, std::string path, std::string credential, qz_base::Clock& clock) {
  const qz_base::WipeOnExit wipe_credential(credential);
  qz_net::ensure_crypto_provider();
  wss::ParsedUrl u;
  try {
    u = wss::parse_url(endpoint(base, path));
  } catch (const std::exception&) {
    co_return InventoryFailure::Unsupported;
  }
  for (char c : credential) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) co_return InventoryFailure::Rejected;
  }
  // A ws:// stream would carry the credential in the clear: only to a loopback literal.
  if (!u.tls && !tls_trust::is_loopback_literal(u.host)) co_return InventoryFailure::Unsupported;
  std::string authorization = "Bearer " + credential;
  const qz_base::WipeOnExit wipe_header(authorization);
  try {
    auto socket = co_await qz_base::timeout(clock, kOpenLimit, open_socket(std::move(u), authorization));
    co_return Halves{Tx(socket), Rx(socket)};
  } catch (const wss::UpgradeRefused& refused) {
    co_return upgrade_failure(refused.status());
  } catch (const std::exception&) {
    co_return InventoryFailure::Transient;
  }
}

asio::awaitable<Opened> quic(std::string address, std::string fingerprint, qz_base::Clock& clock) {
  try {
    auto open = [](std::string a, std::string f) -> asio::awaitable<std::pair<quic::QuicTx, quic::QuicRx>> {
      co_return co_await quic::connect(a, f);
    };
    auto link = co_await qz_base::timeout(clock, kOpenLimit, open(std::move(address), std::move(fingerprint)));
    co_await link.first.send(Watch{});
    co_return Halves{Tx(std::move(link.first)), Rx(std::move(link.second))};
  } catch (const std::exception&) {
    co_return InventoryFailure::Transient;
  }
}

}  // namespace qz_signal::inventory
