// The host's media endpoints against real pinned QUIC clients on loopback, v4 and v6.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "tests/harness/hostile.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using qz_net::Identity;
using qz_net::reach::HostEndpoints;
using qz_net::quic::Connection;

const Identity& host_identity() {
  static const Identity id = Identity::generate();
  return id;
}

// A viewer's endpoint pinned to the host's fingerprint, dialling `to` from the same family.
asio::awaitable<Connection> dial(udp::endpoint to, qz_net::quic::Endpoint& client) {
  const udp::endpoint local(to.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                 : asio::ip::address(asio::ip::address_v6::loopback()),
                            0);
  client = qz_net::quic::Endpoint::bind(co_await asio::this_coro::executor, local);
  client.set_default_client_config(
      qz_net::client_config(host_identity().fingerprint(), qz_net::transport_config()));
  co_return co_await client.connect(to);
}

// Connects, takes the attempt from the set, and exchanges one stream each way.
asio::awaitable<bool> round_trip(const HostEndpoints& host, udp::endpoint to, bool expect_relay) {
  qz_net::quic::Endpoint client;
  auto incoming = host.accept_scoped();
  Connection viewer = co_await dial(to, client);
  std::optional<qz_net::reach::ScopedAttempt> attempt = co_await std::move(incoming);
  if (!attempt) co_return false;
  EXPECT_EQ(attempt->via_support_relay, expect_relay);
  co_await attempt->connection.handshake();
  auto [send, recv] = co_await viewer.open_bi();
  const std::vector<std::uint8_t> ping{1, 2, 3};
  co_await send.write_all(ping);
  co_await send.finish();
  auto [hsend, hrecv] = co_await attempt->connection.accept_bi();
  const auto got = co_await hrecv.read_to_end(16);
  viewer.close(0, "done");
  client.close(0, "done");
  co_return got == ping;
}

udp::endpoint on_loopback(const udp::endpoint& bound) {
  if (bound.address().is_v4()) return {asio::ip::address_v4::loopback(), bound.port()};
  return {asio::ip::address_v6::loopback(), bound.port()};
}

TEST(HostEndpoints, PinnedClientsConnectOverV4AndV6OnOnePort) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = HostEndpoints::bind(runtime.handle(), 0, host_identity(), std::nullopt, std::nullopt);
  const auto addrs = bound.endpoints.local_addrs();
  ASSERT_FALSE(addrs.empty());
  EXPECT_NE(addrs.front().port(), 0);
  EXPECT_FALSE(bound.turn);
  if (qz_test::ipv6_loopback()) {
    ASSERT_EQ(addrs.size(), 2u);
    ASSERT_EQ(bound.reflexive.size(), 2u);
    // The system chose the IPv4 port; IPv6 takes the same number.
    EXPECT_EQ(addrs[1].port(), addrs[0].port());
    EXPECT_TRUE(addrs[1].address().is_v6());
  } else {
    EXPECT_EQ(addrs.size(), 1u);
    EXPECT_EQ(bound.reflexive.size(), 1u);
  }
  for (const auto& a : addrs) {
    EXPECT_TRUE(runtime.block_on(round_trip(bound.endpoints, on_loopback(a), false))) << a;
  }
  bound.endpoints.close(0, "stopped by local host");
  runtime.block_on(bound.endpoints.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(HostEndpoints, WrongPinIsRefusedByTheClient) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = HostEndpoints::bind_on(runtime.handle(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                      std::nullopt, host_identity(), std::nullopt, std::nullopt);
  const Identity other = Identity::generate();
  auto attempt = [&]() -> asio::awaitable<std::string> {
    auto client = qz_net::quic::Endpoint::bind(co_await asio::this_coro::executor,
                                               udp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.set_default_client_config(qz_net::client_config(other.fingerprint(), qz_net::transport_config()));
    std::string error;
    try {
      (void)co_await client.connect(bound.endpoints.local_addrs().front());
    } catch (const qz_base::Error& e) {
      error = e.what();
    }
    client.close(0, "");
    co_return error;
  };
  EXPECT_NE(runtime.block_on(attempt()).find("certificate fingerprint mismatch"), std::string::npos);
  bound.endpoints.close(0, "");
  runtime.block_on(bound.endpoints.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(HostEndpoints, RelaySlotReplacementAndRelease) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto lo = udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto bound = HostEndpoints::bind_on(runtime.handle(), lo, std::nullopt, host_identity(), std::nullopt, std::nullopt);
  auto& host = bound.endpoints;
  auto make_relay = [&] {
    return std::get<0>(qz_net::host_endpoint_with_turn(runtime.handle(), lo, host_identity(), std::nullopt,
                                                       std::nullopt));
  };

  // The viewers' endpoints live to the end, where they are closed and drained with the host's.
  qz_net::quic::Endpoint client_a, client_b;

  // A waiting accept picks up attempts from an endpoint installed while it waits.
  auto a = make_relay();
  auto waiting = runtime.spawn("accept", host.accept_scoped());
  auto lease_a = host.install_udp_relay_endpoint(a);
  auto viewer_on_a = [&]() -> asio::awaitable<Connection> {
    Connection c = co_await dial(a.local_address(), client_a);
    co_return c;
  };
  Connection through_a = runtime.block_on(viewer_on_a());
  auto got = runtime.block_on(waiting.join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->via_support_relay);

  // B replaces A: A's viewers are disconnected with code 3.
  auto b = make_relay();
  auto lease_b = host.install_udp_relay_endpoint(b);
  EXPECT_GT(lease_b.id(), lease_a.id());
  auto why = runtime.block_on(through_a.closed());
  EXPECT_EQ(why.kind(), qz_net::quic::CloseKind::ApplicationClosed);
  EXPECT_EQ(why.code(), 3u);
  EXPECT_EQ(why.reason(), "support relay replaced");

  // Releasing A's lease leaves B alone.
  lease_a.release();
  ASSERT_TRUE(host.relay_endpoint());
  EXPECT_EQ(host.relay_endpoint()->first, lease_b.id());
  EXPECT_TRUE(runtime.block_on(round_trip(host, b.local_address(), true)));

  // Releasing B's lease closes B and empties the slot.
  // The host keeps its side of the connection, as a session would.
  std::optional<Connection> host_side;
  auto viewer_on_b = [&]() -> asio::awaitable<Connection> {
    auto incoming = host.accept();
    Connection c = co_await dial(b.local_address(), client_b);
    host_side = co_await std::move(incoming);
    if (host_side) co_await host_side->handshake();
    co_return c;
  };
  Connection through_b = runtime.block_on(viewer_on_b());
  ASSERT_TRUE(host_side);
  lease_b.release();
  EXPECT_FALSE(host.relay_endpoint());
  why = runtime.block_on(through_b.closed());
  EXPECT_EQ(why.code(), 3u);
  EXPECT_EQ(why.reason(), "support relay stopped");

  host.close(0, "");
  client_a.close(0, "");
  client_b.close(0, "");
  runtime.block_on(host.wait_idle());
  runtime.block_on(client_a.wait_idle());
  runtime.block_on(client_b.wait_idle());
  // A replaced relay endpoint is no longer the host's to wait for: its closing connections drain
  // here, before the runtime stops.
  a.close(0, "");
  b.close(0, "");
  runtime.block_on(a.wait_idle());
  runtime.block_on(b.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(HostEndpoints, CloseEndsEveryWaitingAccept) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto lo = udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto bound = HostEndpoints::bind_on(runtime.handle(), lo, std::nullopt, host_identity(), std::nullopt, std::nullopt);
  // A closed relay endpoint still in the slot does not keep accepts waiting either.
  auto relay = std::get<0>(qz_net::host_endpoint_with_turn(runtime.handle(), lo, host_identity(), std::nullopt,
                                                           std::nullopt));
  auto lease = bound.endpoints.install_udp_relay_endpoint(relay);
  auto first = runtime.spawn("a1", bound.endpoints.accept());
  auto second = runtime.spawn("a2", bound.endpoints.clone().accept_scoped());
  bound.endpoints.close(0, "stopped by local host");
  EXPECT_FALSE(runtime.block_on(first.join()));
  EXPECT_FALSE(runtime.block_on(second.join()));
  EXPECT_FALSE(runtime.block_on(bound.endpoints.accept()));
  runtime.block_on(bound.endpoints.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(HostEndpoints, Ipv6StunIsDeferredOnlyBehindAPlainPublicIpv4Answer) {
  struct Case {
    bool stun;
    std::optional<udp::endpoint> v4;
    bool defer;
  };
  auto at = [](const char* ip, unsigned short port) {
    return std::optional<udp::endpoint>(udp::endpoint(asio::ip::make_address(ip), port));
  };
  const Case cases[] = {
      {true, at("203.0.113.9", 7000), false},  // documentation range: not public
      {true, at("8.8.4.4", 7000), true},
      {true, at("8.8.4.4", 0), false},
      {true, at("192.88.99.7", 7000), false},
      {true, at("192.0.5.1", 7000), false},
      {true, at("10.1.2.3", 7000), false},
      {true, std::nullopt, false},
      {false, at("8.8.4.4", 7000), false},
      {true, at("2001:4860::1", 7000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qz_net::reach::defer_v6_stun(c.stun, c.v4), c.defer) << (c.v4 ? c.v4->address().to_string() : "none");
  }
}

TEST(HostEndpoints, DeferredStunWithTurnIsRefused) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 1});
  try {
    (void)qz_net::host_endpoint_with_turn_mode(runtime.handle(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                               host_identity(), std::string("127.0.0.1:3478"),
                                               qz_net::turn::TurnConfig("127.0.0.1:3478", "u", "p"), true);
    ADD_FAILURE() << "accepted";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "deferred STUN does not change TURN startup");
  }
}

// Handshakes run side by side: real Initials from a socket that never answers (forged viewers)
// wait for their time-out without keeping a later viewer from being accepted (past the Retry
// threshold the rest get a Retry and hold nothing, and the viewer follows one); and once 64
// handshaken attempts wait untaken, the next one is closed with code 2.
TEST(HostEndpoints, HandshakesRunSideBySideAndTheWaitingQueueIsBounded) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto lo = udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto bound = HostEndpoints::bind_on(runtime.handle(), lo, std::nullopt, host_identity(), std::nullopt, std::nullopt);
  auto& host = bound.endpoints;
  auto [failed_tx, failed_rx] = qz_base::unbounded_channel<std::string>();
  host.on_handshake_failure([tx = failed_tx](const qz_net::quic::ConnectionError& e) { (void)tx.send(e.what()); });
  const udp::endpoint to(asio::ip::address_v4::loopback(), host.media_port());

  constexpr std::size_t kForged = 70, kWaiting = 64;
  qz_test::RawSender forger;
  for (const auto& d : qz_test::real_initials(host_identity().fingerprint(), kForged)) forger.send(to.port(), d);

  qz_net::quic::Endpoint client;
  Connection viewer;
  auto first = [&]() -> asio::awaitable<std::optional<Connection>> {
    viewer = co_await dial(to, client);
    co_return co_await host.accept();
  };
  std::optional<Connection> accepted = runtime.block_on(first());
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->close_reason());
  EXPECT_EQ(accepted->remote_address().port(), client.local_address().port()) << "the viewer, not a forged attempt";
  // The forged ones still wait for their time-out: no handshake has ended, unless it was given up
  // for a newer one.
  for (;;) {
    auto why = failed_rx.try_recv();
    if (why.status != qz_base::RecvStatus::Value) break;
    EXPECT_EQ(*why.value, "handshake dropped for a newer one (64 were running)");
  }

  // Nobody takes the attempts now: 64 wait, and one more is closed. Which one is the host's order,
  // not the viewer's: a connect ends when the viewer's side of the handshake has, and the host's
  // side of an earlier attempt can end after a later one's (its last packet late), so the attempt
  // closed is the one whose handshake ended last at the host.
  std::vector<Connection> viewers;
  auto fill = [&]() -> asio::awaitable<std::optional<std::size_t>> {
    for (std::size_t i = 0; i < kWaiting + 1; ++i) viewers.push_back(co_await client.connect(to));
    // Bounded only so that a queue that never fills fails the test instead of hanging it.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < viewers.size(); ++i) {
        if (viewers[i].close_reason()) co_return i;
      }
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
  };
  const auto closed = runtime.block_on(fill());
  if (!closed) {
    std::string given_up;
    for (auto f = failed_rx.try_recv(); f.status == qz_base::RecvStatus::Value; f = failed_rx.try_recv()) {
      given_up += " [" + *f.value + "]";
    }
    FAIL() << "waited 60 s for one of " << viewers.size() << " attempts (" << kWaiting
           << " may wait untaken) to be closed as one too many; none was. Handshakes the host gave up since the "
              "first viewer:"
           << (given_up.empty() ? " none" : given_up);
  }
  const auto why = viewers[*closed].close_reason();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->kind(), qz_net::quic::CloseKind::ApplicationClosed);
  EXPECT_EQ(why->code(), 2u);
  EXPECT_EQ(why->reason(), "too many connections waiting");
  // The other 64 are taken, and kept while the viewers' side is read: a dropped connection closes.
  std::vector<Connection> taken;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    auto next = runtime.block_on(host.accept());
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->close_reason());
    taken.push_back(std::move(*next));
  }
  // That one alone: every other attempt is open.
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    if (i == *closed) continue;
    EXPECT_FALSE(viewers[i].close_reason()) << "attempt " << i + 1 << " of " << viewers.size();
  }

  host.close(0, "");
  client.close(0, "");
  runtime.block_on(host.wait_idle());
  runtime.block_on(client.wait_idle());
  runtime.shutdown(std::chrono::seconds(5));
}

}  // namespace
