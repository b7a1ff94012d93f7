// The viewer's punch data across network namespaces: tests/netns/router.sh runs this binary inside
// its LAN namespace, behind a router namespace running miniupnpd, with a WAN namespace on the
// public-range block 100.128.57.0/24 (no route out). The fake directory listens on the LAN
// namespace's loopback; the host's media socket lives in the WAN namespace.
//
//  - the viewer's router mapping is its punch candidate: the lookup carries it, the directory's
//    incoming notice hands it to the host, and the host's rendezvous reaches the viewer through
//    the mapping before the viewer has sent the host anything;
//  - an address proved by rendezvous joins the candidate race and wins it when the directory's
//    candidate does not answer.
//
// Without those namespaces (not root, or run on its own) every test skips.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/identity.hpp"
#include "net/portmap.hpp"
#include "net/rendezvous.hpp"
#include "net/stun.hpp"
#include "net/stunsock.hpp"
#include "signal/transport.hpp"
#include "client/connect/direct.hpp"
#include "client/connect/reach.hpp"
#include "tests/support/test_hosts.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/netns_join.hpp"
#include "tests/fakes/router_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
namespace rv = qz_net::rendezvous;
using Endpoint = ip::udp::endpoint;
using qz_net::reach::ViewerEndpoint;
using qz_net::reach::ViewerEndpoints;
using qz_test::DirectoryCarrier;
using qz_test::FakeDirectory;

using qz_test::netns::env;
using qz_test::netns::in_netns;

using Registration = std::shared_ptr<std::pair<qz_signal::transport::Tx, qz_signal::transport::Rx>>;

class ViewconnNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ns = env("QZ_NETNS_LAN");
    router_ns = env("QZ_NETNS_ROUTER");
    wan_ns = env("QZ_NETNS_WAN");
    if (!lan_ns || !router_ns || !wan_ns || !env("QZ_VIEWCONN_IN_LAN")) {
      GTEST_SKIP() << "needs the namespaces of tests/netns/router.sh (run as root)";
    }
  }

  void TearDown() override {
    if (!lan_ns) return;
    for (auto& c : accepted) c.close(0, "test over");
    accepted.clear();
    registration.reset();
    auto strands = qz_test::close_viewer(runtime, endpoints);
    endpoints.reset();
    if (host_endpoint) {
      host_endpoint->close(0, "test over");
      runtime.block_on(host_endpoint->wait_idle());
      host_endpoint.reset();
      strands.push_back(host_socket->get_executor());
      host_socket->close();
    }
    qz_test::drain(runtime, strands);
  }

  // The host's media socket in the WAN namespace, serving QUIC with the test identity.
  Endpoint start_host() {
    auto bound = in_netns(*wan_ns, [&] {
      return qz_net::stunsock::bind_with_turn_to_mode(runtime.handle(), Endpoint(ip::make_address(kHostIp), 0),
                                                      std::nullopt, std::nullopt, false);
    });
    host_socket = bound.socket;
    host_reflexive.emplace(bound.reflexive);
    host_endpoint.emplace(qz_net::quic::Endpoint::open(qz_net::stunsock::StunSocket::for_endpoint(bound.socket),
                                                       identity.server_config(qz_net::transport_config())));
    asio::co_spawn(runtime.executor(), [](qz_net::quic::Endpoint ep, std::vector<qz_net::quic::Connection>* keep) -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await ep.accept();
        if (!c) co_return;
        try {
          co_await c->handshake();
          keep->push_back(*c);
        } catch (...) {
        }
      }
    }(*host_endpoint, &accepted), asio::detached);
    return host_reflexive->local_addr();
  }

  // The viewer's one media socket, bound in `ns` (the process's own namespace when none).
  void start_viewer(const std::optional<std::string>& ns, const Endpoint& at) {
    auto bind = [&] {
      return ViewerEndpoint::bind_with_stun_mode(runtime.handle(), at, std::nullopt, false, qz_base::default_clock());
    };
    std::vector<ViewerEndpoint> eps;
    eps.push_back(ns ? in_netns(*ns, bind) : bind());
    endpoints = ViewerEndpoints::from_endpoints(std::move(eps), qz_base::default_clock());
  }

  // Registers the host by hand, as its registration loop would, and keeps the connection open for
  // the directory's notices.
  void announce(std::vector<std::string> candidates) {
    auto conn = runtime.block_on(qz_signal::transport::connect(fake.address(), fake.fingerprint(), std::nullopt));
    qz_signal::HostAnnounce a;
    a.name = "desk";
    a.fingerprint = identity.fingerprint_hex();
    a.media_port = 7000;
    a.local_addrs = std::move(candidates);
    registration = std::make_shared<Registration::element_type>(std::move(conn));
    runtime.block_on([](Registration c, qz_signal::Request r) -> asio::awaitable<void> {
      co_await c->first.send(std::move(r));
      auto reply = co_await c->second.recv();
      if (!reply || !std::holds_alternative<qz_signal::Registered>(*reply)) qz_base::fail("not registered");
    }(registration, qz_signal::Request{a}));
  }

  // The next incoming-viewer notice on the host's registration (other directives are skipped).
  qz_signal::Incoming next_incoming() {
    return runtime.block_on([](Registration c) -> asio::awaitable<qz_signal::Incoming> {
      for (int n = 0; n < 8; ++n) {
        auto reading = c->second.recv();
        auto got = co_await qz_base::timeout(qz_base::default_clock(), 20s, std::move(reading));
        if (!got) qz_base::fail("directory closed the host's registration");
        if (auto* in = std::get_if<qz_signal::Incoming>(&*got)) co_return *in;
      }
      qz_base::fail("no incoming notice");
    }(registration));
  }

  qz_signal::HostInfo lookup(bool upnp) {
    return runtime.block_on(qz_signal::direct::lookup_with_endpoints(fake.address(), fake.fingerprint(), std::nullopt,
                                                                    "desk", endpoints, upnp));
  }

  std::pair<std::string, qz_net::quic::Connection> race(std::vector<std::string> candidates) {
    return runtime.block_on([](std::shared_ptr<ViewerEndpoints> eps, std::vector<std::string> c,
                               qz_net::Fingerprint fp) -> asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> {
      auto racing = eps->connect(c, fp, 10s);
      co_return co_await std::move(racing);
    }(endpoints, std::move(candidates), identity.fingerprint()));
  }

  static constexpr const char* kHostIp = "100.128.57.20";
  static constexpr const char* kRouterWanIp = "100.128.57.1";

  std::optional<std::string> lan_ns, router_ns, wan_ns;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-vc-netns", .workers = 2});
  FakeDirectory fake{DirectoryCarrier::Quic};
  qz_net::Identity identity = qz_net::Identity::generate();
  qz_test::router::Lines lines;
  std::shared_ptr<ViewerEndpoints> endpoints;
  std::shared_ptr<qz_net::stunsock::StunSocket> host_socket;
  std::optional<qz_net::stunsock::Reflexive> host_reflexive;
  std::optional<qz_net::quic::Endpoint> host_endpoint;
  std::vector<qz_net::quic::Connection> accepted;
  Registration registration;
};

TEST_F(ViewconnNetns, RouterMappingIsAnnouncedAndLetsTheHostReachTheViewer) {
  const Endpoint host_at = start_host();
  start_viewer(std::nullopt, Endpoint(ip::address_v4::any(), 0));
  announce({qz_net::stun::to_text(host_at)});

  // The lookup waits for miniupnpd's mapping and offers its external address alone.
  const auto host = lookup(true);
  EXPECT_EQ(host.name, "desk");
  const auto sent = qz_signal::read_request(fake.connections().back().requests.at(0));
  const auto& asked = std::get<qz_signal::Lookup>(sent);
  ASSERT_EQ(asked.peer_addrs.size(), 1u);
  const Endpoint mapped = qz_net::reach::parse_socket_address(asked.peer_addrs[0]);
  EXPECT_EQ(mapped.address(), ip::make_address(kRouterWanIp));
  ASSERT_TRUE(asked.punch_token);

  // The directory tells the host where the viewer will come from; the host introduces itself to
  // that address. Only the mapping can carry this in: the viewer has sent the host nothing yet.
  const auto incoming = next_incoming();
  EXPECT_EQ(incoming.viewer_addr, asked.peer_addrs[0]);
  ASSERT_EQ(incoming.punch_token, asked.punch_token);
  auto host_session =
      host_reflexive->rendezvous(*incoming.punch_token, rv::kHostRole, {mapped.address()}, {mapped}, 5s);
  lines.wait_for("O direct rendezvous: return path proved for " + qz_net::portmap::endpoint_text(mapped));
  while (host_session.candidates().empty() && host_session.proved().changed_blocking()) {
  }
  EXPECT_EQ(host_session.candidates(), std::vector<Endpoint>{mapped});

  // The viewer's race reaches the host on its announced address.
  auto [winner, conn] = race(host.direct_candidates());
  EXPECT_EQ(winner, qz_net::stun::to_text(host_at));
  conn.close(0, "test over");
}

TEST_F(ViewconnNetns, AddressProvedByRendezvousJoinsTheRaceAndWins) {
  // Both sides on the public-range block: the viewer on the router's WAN address, the host in the
  // WAN namespace. The directory's record names a port where nothing answers.
  const Endpoint host_at = start_host();
  start_viewer(router_ns, Endpoint(ip::make_address(kRouterWanIp), 0));
  const Endpoint viewer_at = endpoints->endpoints().front().local;
  const std::string stale = std::string(kHostIp) + ":" + std::to_string(host_at.port() == 65535 ? 65534 : host_at.port() + 1);
  announce({stale});

  const auto host = lookup(false);
  EXPECT_EQ(host.direct_candidates(), std::vector<std::string>{stale});
  const auto incoming = next_incoming();
  ASSERT_TRUE(incoming.punch_token);
  // The viewer has no STUN address to offer; the host answers the address the directory saw,
  // which on this block is the viewer's socket itself.
  auto host_session = host_reflexive->rendezvous(*incoming.punch_token, rv::kHostRole, {viewer_at.address()},
                                                 {viewer_at}, 5s);

  auto [winner, conn] = race(host.direct_candidates());
  EXPECT_EQ(winner, qz_net::stun::to_text(host_at));
  EXPECT_GE(lines.count("O direct rendezvous: authenticated introduction from " + qz_net::portmap::endpoint_text(host_at)),
            1u);
  // The winning path is remembered for this host.
  const auto recent = endpoints->recent_paths();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().remote, host_at);
  conn.close(0, "test over");
}

}  // namespace
