/*
 * Serves WebSocket upgrades on a runtime of its own and lets the test's thread steer the open
 * streams. Each connection runs one coroutine that refuses the request, plays a script, or enters
 * the usual stream, where a writer loop sends what its outbox channel yields while a detached
 * reader puts "pong" answers into that same channel. The test's calls touch no socket: they take
 * the record's mutex and push into the outboxes or close them. Closing an outbox is how the test
 * ends a usual stream, and the destructor depends on that happening before the runtime is shut
 * down.
 */
#include "tests/fakes/inventory_events.hpp"
#include <condition_variable>

#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/fakes/http_core.hpp"

namespace qz_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// What the usual stream sends next: a text message, or (none) a WebSocket ping frame.
using Outbox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

// Owned jointly by the fake and by the handler of each connection, so a coroutine that is still
// unwinding finds it alive. The first three members are set up in the constructor and only read
// afterwards.
struct FakeInventoryEvents::Impl {
  explicit Impl(bool t) : tls(t), rt(qz_base::Runtime::multi_thread({.name = "qz-fake-inv", .workers = 2})) {}
  bool tls;
  qz_base::Runtime rt;
  std::shared_ptr<http_core::Listener> listener;

  // Guards everything declared below it, and is the mutex that waits on wound_down use.
  mutable std::mutex mu;
  std::set<std::string> credentials;
  // Each connection copies it when its request arrives, so a new script leaves streams that are
  // already open as they were.
  std::optional<InventoryScript> script;
  std::vector<std::optional<std::string>> authorizations;
  std::vector<std::string> received;
  // Weak, because the stream's coroutine owns its outbox: entries of ended streams stay in the
  // list and simply fail to lock.
  std::vector<std::weak_ptr<Outbox>> outboxes;
  bool answer_pings = true;
  std::size_t pong_frames = 0;
  std::size_t streams = 0;
  // Streams whose reader still runs. The reader is no task of the runtime: should the runtime stop
  // before a stream has wound down, the reader's pending read and the stream's wait for it would
  // hold each other (and this record, with the runtime) for ever.
  std::size_t live = 0;
  std::condition_variable wound_down;
};

namespace {

using Impl = FakeInventoryEvents::Impl;

// Plays the items in order. A failed write throws out of here and ends the connection in
// http_core's catch.
template <class Ws>
asio::awaitable<void> send_items(Ws& ws, const std::vector<InventoryItem>& items) {
  for (const auto& item : items) {
    switch (item.kind) {
      case InventoryItem::Kind::Text:
        ws.text(true);
        co_await ws.async_write(asio::buffer(item.payload), asio::use_awaitable);
        break;
      case InventoryItem::Kind::Binary:
        ws.binary(true);
        co_await ws.async_write(asio::buffer(item.payload), asio::use_awaitable);
        break;
      // Sends the close frame and waits for the client's answer; items listed after a Close are
      // not sent.
      case InventoryItem::Kind::Close:
        co_await ws.async_close(websocket::close_reason(item.code), asio::use_awaitable);
        co_return;
      // Adds neither a message nor a delay. As the last item it leaves the client with an open
      // stream on which nothing more comes.
      case InventoryItem::Kind::Silence:
        break;
      case InventoryItem::Kind::PingFrame:
        co_await ws.async_ping({}, asio::use_awaitable);
        break;
      case InventoryItem::Kind::PongFrame:
        co_await ws.async_pong({}, asio::use_awaitable);
        break;
    }
  }
  // Then read until the client goes away, as a server that stays up does (answering its close
  // handshake); nothing more is sent.
  beast::flat_buffer buffer;
  // Errors land in `ec` instead of being thrown, so the client's leaving ends the script normally.
  boost::system::error_code ec;
  while (!ec) co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
}

// The stream's only reader. It does not write its "pong" itself, because a WebSocket stream allows
// one async_write at a time and that one belongs to the loop in serve(). `ws` is a reference into
// serve()'s frame, which is why serve() must not return before `done` is signalled.
template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Impl> impl, Ws& ws, std::shared_ptr<Outbox> outbox,
                                std::shared_ptr<Outbox> done) {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::string text = beast::buffers_to_string(buffer.cdata());
    {
      std::lock_guard lock(impl->mu);
      impl->received.push_back(text);
    }
    bool answer = false;
    {
      std::lock_guard lock(impl->mu);
      answer = impl->answer_pings;
    }
    // try_send does not wait: if the outbox is full, this pong is not sent and the reader goes on.
    if (text == "ping" && answer) outbox->try_send(boost::system::error_code(), std::string("pong"));
  }
  // The closed outbox gets the writer out of its receive when the client left first; `done` then
  // says that `ws` is no longer used here. `done` has room for one item, so the signal is kept
  // even if serve() is not waiting yet.
  outbox->close();
  done->try_send(boost::system::error_code(), std::string());
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<Impl> impl, Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);
  std::optional<std::string> auth;
  if (auto it = req.find(http::field::authorization); it != req.end()) auth = std::string(it->value());
  std::optional<InventoryScript> script;
  bool known = false;
  {
    // Taken under one lock, so the recorded header, the script and the credential check belong to
    // the same moment. Refused requests are recorded too.
    std::lock_guard lock(impl->mu);
    impl->authorizations.push_back(auth);
    script = impl->script;
    // "Bearer " is 7 characters long, so "Bearer abc" looks up "abc". The prefix must match in
    // case and spacing.
    known = auth && auth->starts_with("Bearer ") && impl->credentials.contains(auth->substr(7));
  }
  const bool path_ok = req.target() == "/v1/inventory/events" || req.target() == "/v2/viewer/events";
  // The script's status comes first, then 404 for the path, then 401 for the credential. A script
  // with status 0 still needs a good path and a known credential.
  unsigned refuse = script ? script->refuse_status : 0;
  if (refuse == 0 && !path_ok) refuse = 404;
  if (refuse == 0 && !known) refuse = 401;
  // A request that passes the checks but asks for no upgrade gets 426.
  if (refuse != 0 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{static_cast<http::status>(refuse != 0 ? refuse : 426), 11};
    res.set(http::field::connection, "close");
    res.body() = R"({"error":"refused"})";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    co_return;
  }
  // Refers to the caller's stream without owning it: http_core still shuts that stream down after
  // this coroutine returns.
  websocket::stream<Stream&> ws(stream);
  // The client's WebSocket layer answers every ping frame with a pong frame, read here.
  ws.control_callback([impl](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(impl->mu);
    ++impl->pong_frames;
  });
  co_await ws.async_accept(req, asio::use_awaitable);
  {
    // Counted after the accept, so scripted streams count and refused upgrades do not.
    std::lock_guard lock(impl->mu);
    ++impl->streams;
  }
  // A scripted stream registers no outbox, so change(), ping_frame() and close_streams() do not
  // reach it.
  if (script) {
    co_await send_items(ws, script->items);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // A concurrent channel, because the test's thread pushes while the runtime's threads receive. It
  // buffers 16 items.
  auto outbox = std::make_shared<Outbox>(ex, 16);
  {
    // Registered before "ready" is written: a test that has seen "ready" can call change() and be
    // sure that this stream is in the list, and an earlier change waits in the outbox until
    // "ready" has gone out.
    std::lock_guard lock(impl->mu);
    impl->outboxes.push_back(outbox);
    ++impl->live;
  }
  // A guard object, so the count also drops when writing "ready" throws. It notifies after
  // unlocking, so the woken destructor can take the mutex at once.
  struct Live {
    Impl& impl;
    ~Live() {
      {
        std::lock_guard lock(impl.mu);
        --impl.live;
      }
      impl.wound_down.notify_all();
    }
  } live{*impl};
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view(R"({"version":1,"type":"ready"})")), asio::use_awaitable);
  auto done = std::make_shared<Outbox>(ex, 1);
  asio::co_spawn(ex, read_loop(impl, ws, outbox, done), asio::detached);
  for (;;) {
    boost::system::error_code ec;
    // An error here means the outbox was closed, by the test, the destructor or the reader. An
    // empty optional asks for a ping frame.
    std::optional<std::string> text = co_await outbox->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (text) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  // The reader still uses the stream: end it, and wait for the reader to be done.
  boost::system::error_code ec;
  // Closing the socket makes the reader's pending read fail. Returning without the wait below
  // would destroy `ws` while read_loop() still refers to it.
  beast::get_lowest_layer(ws).socket().close(ec);
  co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// The handler keeps its own shared_ptr to the record, so dropping impl_ alone would not end the
// runtime; the destructor has to shut it down.
FakeInventoryEvents::FakeInventoryEvents(bool tls) : impl_(std::make_shared<Impl>(tls)) {
  auto impl = impl_;
  impl_->listener = http_core::listen(impl_->rt, tls, "qz-fake-inv",
                                      [impl](auto& stream) -> asio::awaitable<void> { co_await serve(impl, stream); });
}

FakeInventoryEvents::~FakeInventoryEvents() {
  {
    // The lock is released before the wait below, since ending streams need the mutex to lower
    // `live`. Scripted streams are not counted there and are left to the runtime's shutdown.
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->outboxes) {
      if (auto box = weak.lock()) box->close();
    }
  }
  {
    // A closed outbox ends its stream, which closes the socket and so ends the reader: let that
    // happen while the runtime still runs.
    std::unique_lock lock(impl_->mu);
    (void)impl_->wound_down.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->live == 0; });
  }
  impl_->rt.shutdown(std::chrono::seconds(5));
}

std::string FakeInventoryEvents::base() const {
  return impl_->tls ? fmt::format("https://localhost:{}", impl_->listener->port)
                    : fmt::format("http://127.0.0.1:{}", impl_->listener->port);
}

// Takes the bare credential, without "Bearer ". Credentials add up; none is withdrawn.
void FakeInventoryEvents::accept_credential(std::string credential) {
  std::lock_guard lock(impl_->mu);
  impl_->credentials.insert(std::move(credential));
}

// Stays in force for all later connections, as nothing resets it.
void FakeInventoryEvents::script(InventoryScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void FakeInventoryEvents::change() {
  std::lock_guard lock(impl_->mu);
  for (auto& weak : impl_->outboxes) {
    if (auto box = weak.lock()) {
      box->try_send(boost::system::error_code(), std::string(R"({"version":1,"type":"changed"})"));
    }
  }
}

void FakeInventoryEvents::answer_pings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = answer;
}

void FakeInventoryEvents::ping_frame() {
  std::lock_guard lock(impl_->mu);
  for (auto& weak : impl_->outboxes) {
    if (auto box = weak.lock()) box->try_send(boost::system::error_code(), std::nullopt);
  }
}

void FakeInventoryEvents::close_streams() {
  std::lock_guard lock(impl_->mu);
  for (auto& weak : impl_->outboxes) {
    if (auto box = weak.lock()) box->close();
  }
}

std::size_t FakeInventoryEvents::streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams;
}

std::size_t FakeInventoryEvents::pong_frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pong_frames;
}

std::vector<std::optional<std::string>> FakeInventoryEvents::authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

std::vector<std::string> FakeInventoryEvents::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace qz_test
