// The host's media endpoints with a relay allocation from a real coturn: a pinned viewer reaches
// the host through the relayed address as well as directly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "tests/coturn/coturn.hpp"

namespace {

using qz_net::testing::Coturn;
namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<std::vector<std::uint8_t>> stream_through(const qz_net::reach::HostEndpoints& host, udp::endpoint to,
                                                          const qz_net::Fingerprint& pin) {
  auto client = qz_net::quic::Endpoint::bind(co_await asio::this_coro::executor,
                                             udp::endpoint(asio::ip::address_v4::loopback(), 0));
  client.set_default_client_config(qz_net::client_config(pin, qz_net::transport_config()));
  auto incoming = host.accept_scoped();
  qz_net::quic::Connection viewer = co_await client.connect(to);
  auto attempt = co_await std::move(incoming);
  if (!attempt) qz_base::fail("no attempt");
  co_await attempt->connection.handshake();
  auto [hsend, hrecv] = co_await attempt->connection.open_bi();
  const std::vector<std::uint8_t> hello{7, 7, 7};
  co_await hsend.write_all(hello);
  co_await hsend.finish();
  auto [vsend, vrecv] = co_await viewer.accept_bi();
  auto got = co_await vrecv.read_to_end(16);
  viewer.close(0, "done");
  client.close(0, "done");
  co_return got;
}

TEST(HostEndpointsRelay, PinnedViewerConnectsThroughTheRelayedAddress) {
  auto server = Coturn::start();
  if (!server) GTEST_SKIP() << Coturn::kMissing;
  const qz_net::Identity identity = qz_net::Identity::generate();
  qz_base::ManualClock clock;  // outlives the runtime, whose refresher sleeps on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = qz_net::reach::HostEndpoints::bind_on(
      runtime.handle(), udp::endpoint(asio::ip::address_v4::loopback(), 0), std::nullopt, identity, server->text(),
      qz_net::turn::TurnConfig(server->text(), Coturn::kUser, Coturn::kPassword), clock);
  ASSERT_TRUE(bound.turn);
  ASSERT_TRUE(bound.turn->current());
  ASSERT_EQ(bound.reflexive.size(), 1u);
  // Loopback viewers are not public, so the handle would skip them: permit on the socket itself.
  bound.turn->socket()->create_permission(asio::ip::address_v4::loopback());
  const std::vector<std::uint8_t> hello{7, 7, 7};
  EXPECT_EQ(runtime.block_on(stream_through(bound.endpoints, *bound.turn->current(), identity.fingerprint())), hello);
  EXPECT_EQ(runtime.block_on(stream_through(bound.endpoints, bound.endpoints.local_addrs().front(),
                                            identity.fingerprint())),
            hello);
  bound.endpoints.close(0, "stopped by local host");
  runtime.block_on(bound.endpoints.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(HostEndpointsRelay, NoRelayHandleWithoutTurn) {
  auto server = Coturn::start();
  if (!server) GTEST_SKIP() << Coturn::kMissing;
  const qz_net::Identity identity = qz_net::Identity::generate();
  qz_base::ManualClock clock;
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = qz_net::reach::HostEndpoints::bind_on(runtime.handle(),
                                                     udp::endpoint(asio::ip::address_v4::loopback(), 0), std::nullopt,
                                                     identity, server->text(), std::nullopt, clock);
  EXPECT_FALSE(bound.turn);
  // STUN ran at once on the IPv4 socket: its public address is the loopback address it used.
  ASSERT_TRUE(bound.reflexive.front().current());
  EXPECT_EQ(bound.reflexive.front().current()->port(), bound.endpoints.media_port());
  bound.endpoints.close(0, "");
  runtime.block_on(bound.endpoints.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

}  // namespace
