// A viewer and a host joined by one QUIC connection over loopback, on a runtime of the test's
// own, for the tests of a single stream's two ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_test {

struct QuicPair {
  qz_net::quic::Endpoint server, client;
  qz_net::quic::Connection viewer, host;

  // Binds both ends on loopback and connects them (blocks until the handshake is done).
  void open(qz_base::Runtime& rt) {
    rt.block_on(connect());
  }
  void close() {
    viewer.close(0, "done");
    host.close(0, "done");
    server.close(0, "done");
    client.close(0, "done");
  }

  // The host end's certificate, the same for every pair of the process.
  static const qz_net::Identity& identity() {
    static const qz_net::Identity id = qz_net::Identity::generate();
    return id;
  }

 private:
  boost::asio::awaitable<void> connect() {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    const auto& id = identity();
    server = qz_net::quic::Endpoint::bind(ex, {asio::ip::address_v4::loopback(), 0},
                                          id.server_config(qz_net::transport_config()));
    client = qz_net::quic::Endpoint::bind(ex, {asio::ip::address_v4::loopback(), 0});
    client.set_default_client_config(qz_net::client_config(id.fingerprint(), qz_net::transport_config()));
    viewer = co_await client.connect(server.local_address());
    auto accepted = co_await server.accept();
    host = *accepted;
    co_await host.handshake();
  }
};

}  // namespace qz_test
