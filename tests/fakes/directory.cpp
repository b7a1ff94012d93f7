/*
 * Plays a directory server over WebSocket, WebSocket with TLS, or QUIC, on a two-worker runtime of
 * its own. An accept loop spawns one session per connection; the session adds a record, wraps its
 * carrier in a Peer and hands it to converse, which either plays a script or lets on_request work
 * on the shared registry. Registry answers and pushes travel through the outbox of the receiving
 * Peer, while scripted steps are performed directly. On the WebSocket carriers the same port also
 * answers plain HTTP requests and the event stream. One mutex guards the records and the registry,
 * and its condition variable wakes the waiting test methods.
 */
#include "tests/fakes/directory.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/error.hpp"
#include "signal/message.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory_tls.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::ip::tcp;
namespace q = qz_net::quic;

namespace {

// Prefixes the text with its length as four bytes, most significant first, which is how messages
// are told apart on a QUIC stream. "ping" becomes 00 00 00 04 and then its four letters; a text of
// 300 bytes starts with 00 00 01 2c.
std::string frame_of(std::string_view text) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(text);
  return out;
}

template <class A>
std::string addr_text(const A& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace

// One client connection, whatever its carrier. Writes go through an outbox drained on the
// connection's strand, so replies to one connection and pushes from others never overlap.
struct Peer : std::enable_shared_from_this<Peer> {
  virtual ~Peer() = default;
  virtual asio::awaitable<void> perform(DirectoryStep step) = 0;

  // Can be called from any thread and with the registry lock held, because post never runs the
  // handler inline. The executor must be set before the first call, and the peer must be owned by
  // a shared_ptr, as the handler keeps it alive.
  void send(DirectoryStep step) {
    asio::post(executor, [self = shared_from_this(), step = std::move(step)]() mutable {
      self->outbox.push_back(std::move(step));
      // At most one drain runs per peer. While it is suspended in a write, further steps just join
      // the outbox and its loop picks them up.
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->executor, self->drain(), asio::detached);
      }
    });
  }

  asio::awaitable<void> drain() {
    // The registry holds peers weakly, so this reference keeps the peer alive across the suspended
    // writes.
    auto self = shared_from_this();
    while (!outbox.empty()) {
      DirectoryStep step = std::move(outbox.front());
      outbox.pop_front();
      try {
        co_await perform(std::move(step));
      } catch (const std::exception&) {
        // After a failed write the steps still queued are dropped and the loop ends; a later send
        // starts a new drain.
        outbox.clear();
      }
    }
    writing = false;
  }

  asio::any_io_executor executor;
  std::size_t index = 0;
  std::string ip;        // the client's address
  std::string observed;  // address and port
  std::deque<DirectoryStep> outbox;
  bool writing = false;
};

// The members up to endpoint are set by the constructor before the accept loop starts and are read
// without a lock. Those after cv are guarded by mu.
struct FakeDirectory::Impl : std::enable_shared_from_this<FakeDirectory::Impl> {
  explicit Impl(DirectoryCarrier c)
      : carrier(c), rt(qz_base::Runtime::multi_thread({.name = "qz-fake-dir", .workers = 2})) {}

  DirectoryCarrier carrier;
  qz_base::Runtime rt;
  std::uint16_t port = 0;
  std::string fingerprint;
  asio::ip::address ip;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  q::Endpoint endpoint;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<DirectoryConnectionRecord> records;
  // Used once: the first connection to send a request takes it, and the others get the normal
  // mode.
  std::optional<std::vector<DirectoryStep>> next_script;
  struct Entry {
    qz_signal::HostInfo info;
    // Weak, so that a registered host does not keep its own connection open. It also tells which
    // connection owns the entry.
    std::weak_ptr<Peer> peer;
  };
  std::map<std::string, Entry> hosts;
  // Peers that are gone fail to lock and are skipped when a change is pushed.
  std::vector<std::weak_ptr<Peer>> watchers;
  std::vector<std::shared_ptr<Peer>> parked;  // silent connections, kept open
  FakeAccountApi* api = nullptr;
  std::function<void()> on_change;  // runs under the lock at every registry change
  std::optional<std::string> events_credential;  // set: the hosted event stream is served
  std::size_t event_streams = 0;                  // event streams upgraded and told "ready"
  std::size_t lists_after_ready = 0;              // lists answered once an event stream was "ready"

  // Runs f under mu and wakes the waiters after unlocking. f must not call anything that locks mu
  // again, such as add_record or take_script.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  // Hands out an index, not a reference, because later connections may reallocate the vector.
  // Records are never removed, so the index stays valid for the life of the fake.
  std::size_t add_record() {
    std::lock_guard lock(mu);
    records.emplace_back();
    cv.notify_all();
    return records.size() - 1;
  }

  // Reads and clears the script in one step under the lock, so two connections cannot both get it.
  // An empty list of steps still counts as a script: its connection is recorded and gets no
  // answer.
  std::optional<std::vector<DirectoryStep>> take_script() {
    std::lock_guard lock(mu);
    return std::exchange(next_script, std::nullopt);
  }

  // The caller holds mu, and on_change runs under it too, so that callback must not call methods
  // of the fake that lock. Pushing is fine here, since send only posts to the watcher's executor.
  void notify_watchers_locked() {
    if (on_change) on_change();
    for (auto& w : watchers) {
      if (auto p = w.lock()) p->send(DirectoryStep::text(qz_signal::to_json(qz_signal::InventoryChanged{})));
    }
  }

  // The fake's answer to one request in the normal (unscripted) mode.
  // The request is recorded in the same step as its effect and before any answer, so that a
  // test that waited for it (wait_requests) also sees what it did. Waiters are woken after.
  void on_request(const std::shared_ptr<Peer>& peer, const std::string& text) {
    // Declared before the lock and so destroyed after it: on every return path the waiters are
    // notified once mu is free.
    struct Wake {
      std::condition_variable& cv;
      ~Wake() { cv.notify_all(); }
    } wake{cv};
    std::lock_guard lock(mu);
    // Stored before parsing, so texts that read_request rejects count for wait_requests as well.
    records[peer->index].requests.push_back(text);
    qz_signal::Request request;
    try {
      request = qz_signal::read_request(text);
    } catch (const std::exception& e) {
      // A text that cannot be parsed gets an error reply, and the connection goes on.
      peer->send(DirectoryStep::text(qz_signal::to_json(qz_signal::DirectoryError{e.what()})));
      return;
    }
    auto reply = [&](const qz_signal::Response& r) { peer->send(DirectoryStep::text(qz_signal::to_json(r))); };
    if (auto* a = std::get_if<qz_signal::HostAnnounce>(&request)) {
      qz_signal::HostInfo info;
      info.name = a->name;
      info.fingerprint = a->fingerprint;
      info.media_addr = addr_text(asio::ip::make_address(peer->ip), a->media_port);
      info.candidates = a->local_addrs;
      info.relay_addrs = a->relay_addrs;
      info.width = a->width;
      info.height = a->height;
      info.logical_width = a->logical_width;
      info.logical_height = a->logical_height;
      info.fps = a->fps;
      info.source = a->source;
      // A second announcement of the same name replaces the entry and its owner. When the earlier
      // connection then ends, on_gone leaves the entry alone, because it now belongs to another
      // peer.
      hosts[a->name] = Entry{info, peer};
      reply(qz_signal::Registered{peer->observed, true});
      reply(qz_signal::TelemetryEvery{30});
      notify_watchers_locked();
    } else if (auto* t = std::get_if<qz_signal::HostTelemetry>(&request)) {
      // The entry is found by its owning connection, not by name, so a connection that announced
      // several names updates them all. Watchers are not told.
      for (auto& [name, entry] : hosts) {
        if (entry.peer.lock() == peer) entry.info.telemetry = *t;
      }
    } else if (auto* l = std::get_if<qz_signal::Lookup>(&request)) {
      auto it = hosts.find(l->name);
      if (it == hosts.end()) {
        reply(qz_signal::NotFound{l->name});
        return;
      }
      reply(it->second.info);
      // A found host is also told who is looking for it, with the viewer's address as this server
      // sees it. If the host's connection is already gone, the viewer still gets its reply and
      // nothing is pushed.
      if (auto host = it->second.peer.lock()) {
        qz_signal::Incoming in;
        in.viewer_ip = peer->ip;
        if (!l->peer_addrs.empty()) in.viewer_addr = l->peer_addrs.front();
        in.punch_token = l->punch_token;
        // The lifetime is sent only together with a token, since it describes that token.
        if (l->punch_token) in.punch_ttl_ms = 30000;
        host->send(DirectoryStep::text(qz_signal::to_json(qz_signal::Response{in})));
      }
    } else if (std::holds_alternative<qz_signal::List>(request)) {
      qz_signal::Hosts all;
      for (const auto& [name, entry] : hosts) all.hosts.push_back(entry.info);
      reply(all);
      // Lists answered before the first event stream was ready are left out, so a test can tell a
      // refresh made afterwards from the client's initial list.
      if (event_streams > 0) ++lists_after_ready;
    } else {
      // Every request kind not handled above subscribes the peer to registry changes.
      watchers.push_back(peer);
      reply(qz_signal::InventoryReady{});
    }
  }

  // Removes the entries owned by this peer, along with entries whose peer no longer exists. The
  // caller still holds the peer, so the comparison can match. Watchers are told once, however many
  // entries went.
  void on_gone(const std::shared_ptr<Peer>& peer) {
    update([&] {
      bool changed = false;
      for (auto it = hosts.begin(); it != hosts.end();) {
        if (it->second.peer.lock() == peer || it->second.peer.expired()) {
          it = hosts.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      if (changed) notify_watchers_locked();
    });
  }

  void record_request(std::size_t index, std::string text) {
    update([&] { records[index].requests.push_back(std::move(text)); });
  }

  // What every carrier does with the messages of one connection: the first request decides
  // between the script and the normal mode. Returns false when the connection goes silent.
  template <class Read>
  asio::awaitable<bool> converse(std::shared_ptr<Peer> peer, Read read) {
    std::optional<std::vector<DirectoryStep>> script;
    bool first = true;
    for (;;) {
      std::optional<std::string> text = co_await read();
      if (!text) co_return true;
      // Taken at the first request rather than on connecting, so a connection that sends nothing
      // does not use up the script.
      if (first) script = take_script();
      if (!script) {
        first = false;
        on_request(peer, *text);
        continue;
      }
      // In script mode requests are only recorded. The steps answer the first one, and later ones
      // get no reply.
      record_request(peer->index, *text);
      if (first) {
        first = false;
        // Steps bypass the outbox. Nothing else writes to this peer, because a scripted connection
        // never reaches on_request and so is neither a host nor a watcher.
        for (auto& step : *script) {
          if (step.kind == DirectoryStep::Kind::Silent) {
            // The peer owns its carrier, so storing it keeps the connection open after the session
            // coroutine has returned.
            update([&] { parked.push_back(peer); });
            co_return false;
          }
          co_await peer->perform(step);
          // Skips the remaining steps but stays in the outer loop, which goes on reading until the
          // client's side ends.
          if (step.kind == DirectoryStep::Kind::Close) break;
        }
      }
    }
  }
};

namespace {

using Impl = FakeDirectory::Impl;

template <class Ws>
struct WsPeer final : Peer {
  template <class Stream>
  explicit WsPeer(Stream&& s) : ws(std::forward<Stream>(s)) {}
  // The step is taken by value because asio::buffer only points into step.data, which must live
  // until the write completes.
  asio::awaitable<void> perform(DirectoryStep step) override {
    switch (step.kind) {
      case DirectoryStep::Kind::Text:
        // The message type is a setting of the stream that stays in force, so each write sets it
        // anew.
        ws.text(true);
        co_await ws.async_write(asio::buffer(step.data), asio::use_awaitable);
        break;
      case DirectoryStep::Kind::Binary:
      // WebSocket does its own framing, so Raw and Binary are the same here; they differ on QUIC.
      case DirectoryStep::Kind::Raw:
        ws.binary(true);
        co_await ws.async_write(asio::buffer(step.data), asio::use_awaitable);
        break;
      case DirectoryStep::Kind::Ping:
        co_await ws.async_ping({}, asio::use_awaitable);
        break;
      case DirectoryStep::Kind::Close:
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        break;
      // converse acts on this kind itself, so there is nothing to write.
      case DirectoryStep::Kind::Silent:
        break;
    }
  }
  Ws ws;
};

// The hosted service's inventory event stream beside the directory: an upgrade for the one
// credential it knows, "ready", then a "pong" for every "ping" until the client goes.
template <class Ws>
asio::awaitable<void> event_stream(std::shared_ptr<Impl> impl, Ws& ws, const http::request<http::string_body>& req,
                                   std::size_t index, const std::string& credential) {
  const auto auth = req.find(http::field::authorization);
  const bool known = auth != req.end() && auth->value() == "Bearer " + credential;
  // Recorded before the credential is judged, so refused attempts can be seen by the test as well.
  impl->update([&] {
    impl->records[index].target = std::string(req.target());
    impl->records[index].event_stream = true;
    if (auth != req.end()) impl->records[index].authorization = std::string(auth->value());
  });
  if (!known) {
    http::response<http::string_body> res{http::status::unauthorized, 11};
    res.set(http::field::connection, "close");
    res.body() = R"({"error":"unauthorized"})";
    res.prepare_payload();
    // The upgrade has not been accepted yet, so the refusal goes out as plain HTTP on the layer
    // below the WebSocket.
    co_await http::async_write(ws.next_layer(), res, asio::use_awaitable);
    co_return;
  }
  co_await ws.async_accept(req, asio::use_awaitable);
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view(R"({"version":1,"type":"ready"})")), asio::use_awaitable);
  // Counted once "ready" has been written, so a test released by wait_event_streams knows that it
  // went out. The count does not fall when a stream ends.
  impl->update([&] { ++impl->event_streams; });
  for (;;) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Messages other than "ping" are read and ignored.
    if (beast::buffers_to_string(b.cdata()) != "ping") continue;
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string_view("pong")), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

template <class Stream>
asio::awaitable<void> ws_conversation(std::shared_ptr<Impl> impl, Stream stream, std::size_t index,
                                      tcp::endpoint remote) {
  auto peer = std::make_shared<WsPeer<websocket::stream<Stream>>>(std::move(stream));
  auto& ws = peer->ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The HTTP request is read here, ahead of the WebSocket handshake, because its headers and
  // target decide between the account API, the event stream and the directory conversation.
  co_await http::async_read(ws.next_layer(), buffer, req, asio::use_awaitable);
  if (!websocket::is_upgrade(req)) {
    // The account API beside the directory: one answer, then the connection closes.
    impl->update([&] { impl->records[index].account_api = true; });
    // The pointer is copied under the lock and used after it is released, since answer may run a
    // test's handler. With no API attached, the reply is 404.
    FakeAccountApi* api = nullptr;
    {
      std::lock_guard lock(impl->mu);
      api = impl->api;
    }
    AccountApiRequest record{std::string(req.method_string()), std::string(req.target()), std::nullopt, std::nullopt,
                             req.body()};
    if (auto it = req.find(http::field::authorization); it != req.end()) record.authorization = std::string(it->value());
    if (auto it = req.find(http::field::connection); it != req.end()) record.connection = std::string(it->value());
    const AccountApiReply reply = api != nullptr ? api->answer(record) : AccountApiReply{404, "{}"};
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::connection, "close");
    res.body() = reply.body;
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, asio::use_awaitable);
    co_return;
  }
  std::optional<std::string> events_credential;
  {
    std::lock_guard lock(impl->mu);
    // Copied, because the event stream needs the value across suspensions, when the lock cannot be
    // held.
    events_credential = impl->events_credential;
  }
  if (events_credential && req.target() == "/v1/inventory/events") {
    co_await event_stream(impl, ws, req, index, *events_credential);
    co_return;
  }
  // Stored before the handshake is accepted, so a client that has connected finds its target and
  // credential in the record.
  impl->update([&] {
    impl->records[index].target = std::string(req.target());
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      impl->records[index].authorization = std::string(it->value());
    }
  });
  co_await ws.async_accept(req, asio::use_awaitable);

  // These fields have to be filled in before converse: from the first request on, replies and
  // pushes from other connections use the executor, and registry entries use the address.
  peer->executor = co_await asio::this_coro::executor;
  peer->index = index;
  peer->ip = remote.address().to_string();
  peer->observed = addr_text(remote.address(), remote.port());

  auto read = [&]() -> asio::awaitable<std::optional<std::string>> {
    beast::flat_buffer b;
    boost::system::error_code ec;
    co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Set only when the client sent a close frame. A dropped connection also ends the
      // conversation but leaves the flag false.
      if (ec == websocket::error::closed) impl->update([&] { impl->records[index].client_closed = true; });
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(b.cdata());
  };
  const bool ended = co_await impl->converse(peer, read);
  if (!ended) co_return;  // silent: the parked peer keeps the stream open
  impl->on_gone(peer);
}

asio::awaitable<void> ws_session(std::shared_ptr<Impl> impl, tcp::socket accepted) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Read before the socket is released below. If the client has already gone, the error is ignored
  // and the first read on the socket ends the session.
  const tcp::endpoint remote = accepted.remote_endpoint(ec);
  // The session's own strand runs the socket, so reads and the outbox never overlap.
  tcp::socket socket(ex);
  // Moves the native handle from the accept loop's executor to this session's.
  socket.assign(remote.protocol(), accepted.release(), ec);
  // Comes before the TLS handshake, so wait_connections also counts clients whose handshake fails.
  const std::size_t index = impl->add_record();
  try {
    if (impl->carrier == DirectoryCarrier::Wss) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *impl->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await ws_conversation(impl, std::move(stream), index, remote);
    } else {
      co_await ws_conversation(impl, beast::tcp_stream(std::move(socket)), index, remote);
    }
  } catch (const std::exception&) {
    // A client that goes away mid-handshake is no failure of the fake.
  }
}

asio::awaitable<void> ws_accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    tcp::socket s = co_await impl->acceptor->async_accept(asio::use_awaitable);
    // Each session is spawned and detached, so a slow client does not hold up the next accept.
    impl->rt.spawn("qz-fake-dir-ws", ws_session(impl, std::move(s))).detach();
  }
}

struct QuicPeer final : Peer {
  asio::awaitable<void> perform(DirectoryStep step) override {
    switch (step.kind) {
      case DirectoryStep::Kind::Text:
      // A QUIC stream carries bytes without a message type, so Text and Binary look the same to
      // the client.
      case DirectoryStep::Kind::Binary: {
        const std::string f = frame_of(step.data);
        co_await send.write_all(std::vector<std::uint8_t>(f.begin(), f.end()));
        break;
      }
      // Sent without the length prefix, which lets a script produce a cut-off or malformed frame.
      case DirectoryStep::Kind::Raw:
        co_await send.write_all(std::vector<std::uint8_t>(step.data.begin(), step.data.end()));
        break;
      case DirectoryStep::Kind::Close:
        // Ends only the sending side of the stream; the connection itself stays up until it is
        // closed.
        co_await send.finish();
        break;
      case DirectoryStep::Kind::Ping:
      case DirectoryStep::Kind::Silent:
        break;
    }
  }
  q::Connection conn;
  // Hides Peer::send within this type. Queued sends go through a Peer pointer, as in on_request.
  q::SendStream send;
};

asio::awaitable<void> quic_session(std::shared_ptr<Impl> impl, q::Connection conn) {
  const std::size_t index = impl->add_record();
  try {
    co_await conn.handshake();
    // The whole conversation uses the first bidirectional stream the client opens.
    auto [send, recv] = co_await conn.accept_bi();
    auto peer = std::make_shared<QuicPeer>();
    peer->executor = co_await asio::this_coro::executor;
    peer->index = index;
    peer->conn = conn;
    peer->send = std::move(send);
    const auto remote = conn.remote_address();
    peer->ip = remote.address().to_string();
    peer->observed = addr_text(remote.address(), remote.port());
    auto read = [&]() -> asio::awaitable<std::optional<std::string>> {
      try {
        std::array<std::uint8_t, 4> header{};
        co_await recv.read_exact(header);
        const std::size_t n = qz_signal::frame_body_length(header);
        std::string body(n, '\0');
        co_await recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), n));
        co_return body;
      } catch (const std::exception&) {
        // Any exception while reading a frame, a stream ended by the client included, counts as
        // the end of the conversation.
        co_return std::nullopt;
      }
    };
    bool ended = false;
    try {
      ended = co_await impl->converse(peer, read);
    } catch (const std::exception&) {
      // A scripted write the client's own close overtook: the conversation is over all the same,
      // and the close says why.
      ended = true;
    }
    if (ended) {
      // The end of the stream is not yet the end of the connection, so this waits for the close to
      // learn its reason. Flag and reason are stored in one update, so a test that waited for the
      // flag can read the reason.
      auto why = co_await conn.closed();
      impl->update([&] {
        impl->records[index].client_closed = true;
        impl->records[index].close_reason = why.reason();
      });
    }
    // Runs after the close, so a host stays listed while its connection is up, even if its stream
    // has ended.
    impl->on_gone(peer);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> quic_accept_loop(std::shared_ptr<Impl> impl) {
  while (auto conn = co_await impl->endpoint.accept()) {
    impl->rt.spawn("qz-fake-dir-quic", quic_session(impl, *conn)).detach();
  }
}

}  // namespace

FakeDirectory::FakeDirectory(DirectoryCarrier carrier, bool stranger_cert, std::string ip)
    : impl_(std::make_shared<Impl>(carrier)) {
  impl_->ip = asio::ip::make_address(ip);
  if (carrier == DirectoryCarrier::Quic) {
    const auto identity = qz_net::Identity::generate();
    impl_->fingerprint = identity.fingerprint_hex();
    // Port 0 lets the system pick a free port, which is read back below.
    impl_->endpoint = q::Endpoint::bind(impl_->rt.executor(), q::udp::endpoint(impl_->ip, 0),
                                        identity.server_config(qz_net::control_transport_config()));
    impl_->port = impl_->endpoint.local_address().port();
    impl_->rt.spawn("qz-fake-dir-accept", quic_accept_loop(impl_)).detach();
    return;
  }
  if (carrier == DirectoryCarrier::Wss) {
    const auto& authority = TestAuthority::get();
    impl_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // Certificate and key are switched by the same flag because they must match. The flag has no
    // effect on the other carriers.
    impl_->tls->use_certificate_chain(
        asio::buffer(stranger_cert ? authority.stranger_cert_pem : authority.server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(stranger_cert ? authority.stranger_key_pem : authority.server_key_pem),
                                asio::ssl::context::pem);
  }
  // The Wss address names localhost, so the ip argument is not used for this carrier.
  if (carrier == DirectoryCarrier::Wss) impl_->ip = asio::ip::make_address("127.0.0.1");
  impl_->acceptor.emplace(impl_->rt.executor(), tcp::endpoint(impl_->ip, 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned last, because sessions read the TLS context without a lock.
  impl_->rt.spawn("qz-fake-dir-accept", ws_accept_loop(impl_)).detach();
}

FakeDirectory::~FakeDirectory() {
  // Comes before the shutdown, while the runtime can still tell the clients. The endpoint is empty
  // for the WebSocket carriers.
  if (impl_->endpoint) impl_->endpoint.close(0, "fake directory stopped");
  impl_->rt.shutdown(std::chrono::seconds(5));
  {
    std::lock_guard lock(impl_->mu);
    // Cleared once the runtime has been shut down. Parked peers own open streams, and this
    // releases them here instead of when the last reference to Impl goes.
    impl_->parked.clear();
    impl_->hosts.clear();
    impl_->watchers.clear();
  }
}

DirectoryCarrier FakeDirectory::carrier() const { return impl_->carrier; }
std::uint16_t FakeDirectory::port() const { return impl_->port; }
std::string FakeDirectory::fingerprint() const { return impl_->fingerprint; }

std::string FakeDirectory::address() const {
  switch (impl_->carrier) {
    case DirectoryCarrier::Ws: return fmt::format("ws://{}:{}", impl_->ip.to_string(), impl_->port);
    case DirectoryCarrier::Wss: return fmt::format("wss://localhost:{}", impl_->port);
    // A QUIC address has no scheme, just host and port, with brackets around IPv6.
    case DirectoryCarrier::Quic: break;
  }
  if (impl_->ip.is_v6()) return fmt::format("[{}]:{}", impl_->ip.to_string(), impl_->port);
  return fmt::format("{}:{}", impl_->ip.to_string(), impl_->port);
}

void FakeDirectory::serve_account_api(FakeAccountApi* api) {
  std::lock_guard lock(impl_->mu);
  // The pointer is not owned, so the API has to outlive its use here; null goes back to answering
  // 404.
  impl_->api = api;
}

void FakeDirectory::serve_event_stream(std::string credential) {
  std::lock_guard lock(impl_->mu);
  // Until this is set, an upgrade for the event path is treated as an ordinary directory
  // connection.
  impl_->events_credential = std::move(credential);
}

bool FakeDirectory::wait_event_streams(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->event_streams >= n; });
}

bool FakeDirectory::wait_lists_after_event_stream(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->lists_after_ready >= n; });
}

void FakeDirectory::on_registry_change(std::function<void()> change) {
  std::lock_guard lock(impl_->mu);
  impl_->on_change = std::move(change);
}

void FakeDirectory::script(std::vector<DirectoryStep> steps) {
  std::lock_guard lock(impl_->mu);
  // Replaces a script that no connection has taken yet.
  impl_->next_script = std::move(steps);
}

bool FakeDirectory::wait_connections(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts every accepted connection, account API requests and event streams included. After one
  // HTTP request, a directory connection made next has index 1 and is awaited with n = 2.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->records.size() >= n; });
}

bool FakeDirectory::wait_requests(std::size_t index, std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    // The size check lets a test wait on a connection that has not been accepted yet.
    return impl_->records.size() > index && impl_->records[index].requests.size() >= n;
  });
}

bool FakeDirectory::wait_client_closed(std::size_t index, std::chrono::seconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit,
                            [&] { return impl_->records.size() > index && impl_->records[index].client_closed; });
}

std::vector<DirectoryConnectionRecord> FakeDirectory::connections() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so the caller can inspect it while sessions go on recording.
  return impl_->records;
}

}  // namespace qz_test
