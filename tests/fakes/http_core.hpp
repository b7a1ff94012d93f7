// The server core of the small HTTP fakes: an acceptor on 127.0.0.1 whose connections each run
// `handler(stream)` on a task of the fake's runtime, over TLS with the test authority's
// certificate or plain TCP. The handler is called with a beast::tcp_stream or a
// beast::ssl_stream of one, so it is written once for both (a generic lambda).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/runtime.hpp"
#include "tests/fakes/directory_tls.hpp"

namespace qz_test::http_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

struct Listener {
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;  // none: plain TCP
  std::uint16_t port = 0;
};

template <class Handler>
asio::awaitable<void> connection(std::shared_ptr<Listener> listener, tcp::socket accepted, Handler handler) {
  // The socket moves onto the connection task's own executor (its strand).
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  tcp::socket socket(ex);
  socket.assign(protocol, accepted.release(), ec);
  try {
    if (listener->tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *listener->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await handler(stream);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await handler(stream);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  } catch (const std::exception&) {
    // A client that went away mid-exchange ends its connection only.
  }
}

template <class Handler>
asio::awaitable<void> accept_loop(qz_base::Runtime& rt, std::shared_ptr<Listener> listener, std::string name,
                                  Handler handler) {
  for (;;) {
    tcp::socket s = co_await listener->acceptor->async_accept(asio::use_awaitable);
    rt.spawn(name + "-conn", connection(listener, std::move(s), handler)).detach();
  }
}

// Listens on 127.0.0.1 (an ephemeral port) and serves every connection with `handler` on `rt`.
template <class Handler>
std::shared_ptr<Listener> listen(qz_base::Runtime& rt, bool tls, std::string name, Handler handler) {
  auto listener = std::make_shared<Listener>();
  if (tls) {
    const auto& authority = TestAuthority::get();
    listener->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    listener->tls->use_certificate_chain(asio::buffer(authority.server_cert_pem));
    listener->tls->use_private_key(asio::buffer(authority.server_key_pem), asio::ssl::context::pem);
  }
  listener->acceptor.emplace(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener->port = listener->acceptor->local_endpoint().port();
  rt.spawn(name, accept_loop(rt, listener, name, std::move(handler))).detach();
  return listener;
}

}  // namespace qz_test::http_core
