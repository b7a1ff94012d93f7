// The toolkit against a real STUN/TURN server (coturn on 127.0.0.1, started by each test).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "net/stun.hpp"
#include "net/stunsock.hpp"
#include "net/turn.hpp"
#include "tests/coturn/coturn.hpp"
#include "tests/coturn/harness.hpp"

namespace {

using qz_net::testing::advance_when_parked;
using qz_net::testing::Coturn;
using qz_net::testing::LineLog;
using qz_net::testing::Pump;
namespace stun = qz_net::stun;
namespace turn = qz_net::turn;
namespace stunsock = qz_net::stunsock;
namespace asio = boost::asio;
using stunsock::Endpoint;
using namespace std::chrono_literals;

Endpoint loopback0() { return Endpoint(asio::ip::make_address("127.0.0.1"), 0); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A plain socket on loopback playing a peer on the far side of the relay.
struct Peer {
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Endpoint ep = loopback0();
    ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    stun::set_receive_timeout_us(fd, 5'000'000);
  }
  ~Peer() { ::close(fd); }
  Endpoint local() const { return *stun::local_address(fd); }
  int fd;
};

#define START_COTURN(name)                             \
  auto name = Coturn::start();                         \
  if (!name) GTEST_SKIP() << Coturn::kMissing

TEST(CoturnBinding, LearnsThePublicAddressAndAllocatesARelay) {
  START_COTURN(server);
  LineLog lines;
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  // The STUN server by name, so that the refresher's re-check goes through the resolver (the name
  // is in the hosts file; nothing leaves the machine).
  const std::string by_name = "localhost:" + std::to_string(server->port());
  auto bound = stunsock::bind_with_turn_to_mode(runtime.handle(), loopback0(), by_name,
                                                turn::TurnConfig(server->text(), Coturn::kUser, Coturn::kPassword),
                                                false, clock);
  const Endpoint local = bound.reflexive.local_addr();
  // On loopback the server sees the socket's own address.
  EXPECT_EQ(bound.reflexive.current(), local);
  ASSERT_TRUE(bound.turn.current());
  EXPECT_EQ(bound.turn.current()->address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(bound.turn.current()->port(), server->port());
  EXPECT_EQ(bound.socket->turn_target(), stun::resolve(server->text())[0]);
  const auto bind_lines = lines.until("O TURN relayed ");
  EXPECT_EQ(bind_lines, (std::vector<std::string>{
                            "O public address seen by " + by_name + ": " + stun::to_text(local),
                            "O TURN relayed " + stun::to_text(*bound.turn.current()) + " via " + server->text(),
                        }));

  // The refresher's first cycle runs at once: the Refresh is answered with integrity, and the
  // public address is confirmed.
  auto pump = Pump::start(bound.socket);
  EXPECT_EQ(lines.until("O TURN allocation refresh confirmed"),
            std::vector<std::string>{"O TURN allocation refresh confirmed; lifetime 600s"});
  EXPECT_EQ(lines.until("O public address "),
            std::vector<std::string>{"O public address " + stun::to_text(local) + " confirmed; refreshing every 25s"});
  // The next cycle comes 25 s later and has nothing new to tell.
  advance_when_parked(clock, 25s);
  advance_when_parked(clock, 25s);
  EXPECT_TRUE(lines.pending().empty());
  pump->stop();
}

TEST(CoturnRelay, PeersReachTheSocketThroughDataAndSendIndications) {
  START_COTURN(server);
  LineLog lines;
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = stunsock::bind_with_turn_to_mode(runtime.handle(), loopback0(), std::nullopt,
                                                turn::TurnConfig(server->text(), Coturn::kUser, Coturn::kPassword),
                                                false, clock);
  ASSERT_TRUE(bound.turn.current());
  const Endpoint relayed = *bound.turn.current();
  auto pump = Pump::start(bound.socket);
  lines.until("O TURN allocation refresh confirmed");

  Peer peer;
  // Loopback is no public address, so the handle would skip it; the socket itself permits it.
  ASSERT_TRUE(bound.socket->create_permission(peer.local().address()));
  // The request is in the server's queue before the peer sends, and the server handles a
  // session's listener and relay sockets in one event loop, first come first served.
  const stunsock::Bytes hello = {0x40, 'h', 'i'};
  std::optional<Pump::Datagram> got;
  stun::send_datagram(peer.fd, hello, relayed);
  got = pump->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, peer.local());
  EXPECT_EQ(got->bytes, hello);

  // The answer goes back wrapped in a Send indication and reaches the peer from the relayed
  // address.
  const stunsock::Bytes answer = {0x41, 'o', 'k'};
  std::vector<qz_net::quic::SendItem> items = {{answer, peer.local()}};
  ASSERT_EQ(bound.socket->try_send(items), 1u);
  std::vector<std::uint8_t> buffer(1500);
  Endpoint from;
  const std::size_t n = stun::receive_datagram(peer.fd, buffer, from);
  EXPECT_EQ(from, relayed);
  EXPECT_EQ(stunsock::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), answer);
  EXPECT_EQ(lines.until("O TURN Send to "),
            (std::vector<std::string>{"O TURN Data from " + stun::to_text(peer.local()),
                                      "O TURN Send to " + stun::to_text(peer.local()) + " via " + server->text()}));

  // The same peer's address then reaches the socket directly. A datagram alone, which anybody
  // may send with that source, leaves the peer on the relay; the answers of a connection that
  // accepted a packet from it that way (a viewer moving off the relay from the address it used
  // there) go directly, from the socket's own address.
  const Endpoint direct = bound.socket->local_endpoint();
  stun::send_datagram(peer.fd, hello, direct);
  got = pump->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, peer.local());
  ASSERT_EQ(bound.socket->try_send(items), 1u);
  std::size_t m = stun::receive_datagram(peer.fd, buffer, from);
  EXPECT_EQ(from, relayed);
  EXPECT_EQ(stunsock::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(m)), answer);
  items[0].route = qz_net::quic::Route::Direct;
  ASSERT_EQ(bound.socket->try_send(items), 1u);
  m = stun::receive_datagram(peer.fd, buffer, from);
  EXPECT_EQ(from, direct);
  EXPECT_EQ(stunsock::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(m)), answer);
  pump->stop();
}

struct QuicRun {
  Endpoint viewer;
  Endpoint seen_by_host;
  std::string at_host;
  std::string at_viewer;
};

// g++ 12 at -O2 takes the frame of this coroutine for one made by the global operator new and
// warns that Asio's frame allocator frees it (a false positive of its inlining, seen only here).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<QuicRun> quic_through(asio::any_io_executor executor, std::shared_ptr<stunsock::StunSocket> socket,
                                      Endpoint relayed, std::shared_ptr<const qz_net::Identity> identity) {
  const qz_net::quic::TransportConfig transport;
  auto host = qz_net::quic::Endpoint::open(stunsock::StunSocket::for_endpoint(socket), identity->server_config(transport));
  auto viewer = qz_net::quic::Endpoint::bind(executor, loopback0());
  viewer.set_default_client_config(qz_net::client_config(identity->fingerprint(), transport));
  QuicRun run;
  run.viewer = viewer.local_address();
  // The viewer's address is on loopback: the socket permits it itself (the handle skips peers
  // that are not public).
  socket->create_permission(run.viewer.address());

  auto incoming = host.accept();
  qz_net::quic::Connection to_host = co_await viewer.connect(relayed);
  std::optional<qz_net::quic::Connection> accepted = co_await std::move(incoming);
  if (!accepted) qz_base::fail("host accepted nothing");
  co_await accepted->handshake();
  run.seen_by_host = accepted->remote_address();

  qz_net::quic::BiStream viewer_streams = co_await to_host.open_bi();
  const std::string ping = "ping", pong = "pong";
  co_await viewer_streams.first.write_all(std::vector<std::uint8_t>(ping.begin(), ping.end()));
  co_await viewer_streams.first.finish();
  qz_net::quic::BiStream host_streams = co_await accepted->accept_bi();
  std::vector<std::uint8_t> got = co_await host_streams.second.read_to_end(64);
  run.at_host.assign(got.begin(), got.end());
  co_await host_streams.first.write_all(std::vector<std::uint8_t>(pong.begin(), pong.end()));
  co_await host_streams.first.finish();
  std::vector<std::uint8_t> answer = co_await viewer_streams.second.read_to_end(64);
  run.at_viewer.assign(answer.begin(), answer.end());

  to_host.close(0, "done");
  viewer.close(0, "done");
  host.close(0, "done");
  co_await viewer.wait_idle();
  co_await host.wait_idle();
  co_return run;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A QUIC connection between two endpoints through the relay: the host's endpoint runs on the
// StunSocket that holds the allocation, the viewer dials the relayed address from a plain socket.
TEST(CoturnRelay, CarriesAQuicConnectionBetweenTwoEndpoints) {
  START_COTURN(server);
  LineLog lines;
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = stunsock::bind_with_turn_to_mode(runtime.handle(), loopback0(), std::nullopt,
                                                turn::TurnConfig(server->text(), Coturn::kUser, Coturn::kPassword),
                                                false, clock);
  ASSERT_TRUE(bound.turn.current());
  const Endpoint relayed = *bound.turn.current();
  const auto identity = std::make_shared<const qz_net::Identity>(qz_net::Identity::generate());

  const QuicRun result = runtime.block_on(quic_through(runtime.executor(), bound.socket, relayed, identity));
  // The host sees the viewer itself, not the relay server.
  EXPECT_EQ(result.seen_by_host, result.viewer);
  EXPECT_EQ(result.at_host, "ping");
  EXPECT_EQ(result.at_viewer, "pong");
  const auto log = lines.pending();
  bool saw_data = false, saw_send = false;
  for (const auto& line : log) {
    saw_data |= starts_with(line, "O TURN Data from 127.0.0.1:");
    saw_send |= starts_with(line, "O TURN Send to 127.0.0.1:") && line.find(" via " + server->text()) != std::string::npos;
  }
  EXPECT_TRUE(saw_data);
  EXPECT_TRUE(saw_send);
}

// The server goes away and comes back empty: two silent STUN cycles withdraw the public address,
// three failed refreshes re-allocate with fresh credentials, and the address is published again.
TEST(CoturnRefresher, SurvivesTheServerStoppingAndRestarting) {
  START_COTURN(server);
  LineLog lines;
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  auto bound = stunsock::bind_with_turn_to_mode(runtime.handle(), loopback0(), server->text(),
                                                turn::TurnConfig(server->text(), Coturn::kUser, Coturn::kPassword),
                                                false, clock);
  ASSERT_TRUE(bound.turn.current());
  const Endpoint local = bound.reflexive.local_addr();
  const Endpoint first_relayed = *bound.turn.current();
  std::atomic<int> source_calls{0};
  bound.turn.renew_credentials_with([&source_calls] {
    ++source_calls;
    return std::optional<turn::TurnConfig>(turn::TurnConfig("", Coturn::kUser2, Coturn::kPassword2));
  });
  auto relayed_watch = bound.turn.relayed;
  auto pump = Pump::start(bound.socket);
  lines.until("O public address " + stun::to_text(local) + " confirmed");

  server->stop();
  // Cycle 2: the Refresh and the Binding go unanswered for 2 s each.
  advance_when_parked(clock, 25s);
  advance_when_parked(clock, 2s);
  advance_when_parked(clock, 2s);
  EXPECT_EQ(bound.reflexive.current(), local) << "one silent cycle keeps the address";
  // Cycle 3: the second silent STUN cycle withdraws the address.
  advance_when_parked(clock, 25s);
  advance_when_parked(clock, 2s);
  advance_when_parked(clock, 2s);
  EXPECT_EQ(lines.until("E STUN unreachable"),
            std::vector<std::string>{"E STUN unreachable after fallback; withdrawing stale public address"});
  EXPECT_EQ(bound.reflexive.current(), std::nullopt);
  EXPECT_EQ(source_calls, 0);

  server->restart();
  // Cycle 4: the new server turns the old nonce down (438, the third failure), the refresher
  // re-allocates with fresh credentials, and STUN answers again.
  advance_when_parked(clock, 25s);
  const auto realloc = lines.until("O TURN re-allocated as ");
  ASSERT_GE(realloc.size(), 2u);
  EXPECT_EQ(realloc[realloc.size() - 2],
            "E TURN refresh has been failing; the credentials look expired. Minting a new set and re-allocating.");
  EXPECT_EQ(source_calls, 1);
  auto now_relayed = runtime.block_on(relayed_watch.changed());
  ASSERT_TRUE(now_relayed);
  EXPECT_EQ(realloc.back(), "O TURN re-allocated as " + stun::to_text(*now_relayed) + " on fresh credentials");
  EXPECT_EQ(bound.turn.current(), now_relayed);
  EXPECT_EQ(bound.socket->turn_refresh()->username, Coturn::kUser2);
  (void)first_relayed;
  EXPECT_EQ(lines.until("O public address "),
            std::vector<std::string>{"O public address is now " + stun::to_text(local) + " (STUN " + server->text() + ")"});
  EXPECT_EQ(bound.reflexive.current(), local);
  // The next cycle's Refresh (with the new user) is confirmed and told again.
  advance_when_parked(clock, 25s);
  EXPECT_EQ(lines.until("O TURN allocation refresh confirmed"),
            std::vector<std::string>{"O TURN allocation refresh confirmed; lifetime 600s"});
  pump->stop();
}

// Refreshes that keep failing while the server still holds the allocation: an Allocate on the
// same 5-tuple draws 437 until the old allocation expires. The refresher must not leave the relay
// down that long; it allocates from a fresh local port and moves the relay traffic there.
TEST(CoturnRefresher, ReallocatesFromAFreshPortWhileTheOldAllocationHolds) {
  START_COTURN(server);
  LineLog lines;
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  const Endpoint coturn = stun::resolve(server->text())[0];

  // Allocate by hand, then hand the refresher credentials that no longer work (as expired ones
  // would): every Refresh draws 401.
  asio::ip::udp::socket inner(asio::make_strand(runtime.executor()));
  inner.open(asio::ip::udp::v4());
  inner.bind(loopback0());
  auto allocation = turn::allocate_at(inner.native_handle(), turn::TurnConfig("", Coturn::kUser, Coturn::kPassword), coturn);
  inner.non_blocking(true);
  auto [reply_tx, reply_rx] = qz_base::bounded_channel<stunsock::StunReply>(stunsock::kReplyCapacity);
  const stunsock::TurnRefresh stale(Coturn::kUser, "expired", allocation.realm, allocation.nonce);
  auto socket = std::make_shared<stunsock::StunSocket>(std::move(inner), coturn, std::move(reply_tx), stale, clock);
  auto [obs_tx, obs_rx] = qz_base::watch_channel<std::optional<stunsock::ReflexiveObservation>>(std::nullopt);
  auto [relay_tx, relay_rx] = qz_base::watch_channel<std::optional<Endpoint>>(allocation.relayed);
  auto [gone_tx, gone_rx] = qz_base::oneshot_channel<int>();
  socket->set_credential_source(std::make_shared<const std::function<std::optional<turn::TurnConfig>()>>(
      [] { return std::optional<turn::TurnConfig>(turn::TurnConfig("", Coturn::kUser2, Coturn::kPassword2)); }));
  stunsock::spawn_refresher(runtime.handle(),
                            stunsock::RefresherInputs{socket, std::move(reply_rx), std::nullopt,
                                                      stunsock::TurnState{coturn, stale}, std::move(obs_tx),
                                                      std::move(relay_tx), std::move(gone_rx)});
  auto pump = Pump::start(socket);

  // Cycles 1 and 2 fail on 401 at once; cycle 3 fails too and re-allocates. (Were the
  // re-allocation to give up on the 437, the line below would never come and the test would run
  // into its time-out.)
  advance_when_parked(clock, 25s);
  advance_when_parked(clock, 25s);
  const auto realloc = lines.until("O TURN re-allocated as ");
  ASSERT_TRUE(starts_with(realloc.back(), "O TURN re-allocated as "));
  ASSERT_TRUE(relay_rx.has_changed());
  const Endpoint fresh = *relay_rx.get();
  EXPECT_NE(fresh, allocation.relayed);
  EXPECT_EQ(realloc.back(), "O TURN re-allocated as " + stun::to_text(fresh) + " on fresh credentials");

  // The new relay carries traffic: a permitted peer's datagram arrives through it.
  Peer peer;
  ASSERT_TRUE(socket->create_permission(peer.local().address()));
  const stunsock::Bytes hello = {0x40, 'n', 'e', 'w'};
  stun::send_datagram(peer.fd, hello, fresh);
  auto got = pump->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, peer.local());
  EXPECT_EQ(got->bytes, hello);
  // And the next Refresh, from the fresh port with the fresh user, is confirmed.
  advance_when_parked(clock, 25s);
  EXPECT_EQ(lines.until("O TURN allocation refresh confirmed").back(),
            "O TURN allocation refresh confirmed; lifetime 600s");
  pump->stop();
}

}  // namespace
