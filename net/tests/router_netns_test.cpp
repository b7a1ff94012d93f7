// Port mapping and rendezvous against real peers in network namespaces: miniupnpd as the home
// router of a LAN host, and two media sockets on a public-range block that prove each other's
// paths. tests/netns/router.sh makes the namespaces, starts miniupnpd and runs these tests with
// the namespaces' names in the environment; anywhere else they skip.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "net/portmap.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "net/rendezvous.hpp"
#include "net/stunsock.hpp"
#include "net/tests/quic_harness.hpp"
#include "tests/fakes/router.hpp"
#include "tests/fakes/netns_join.hpp"
#include "tests/fakes/router_env.hpp"

namespace {

namespace portmap = qz_net::portmap;
namespace stunsock = qz_net::stunsock;
namespace rv = qz_net::rendezvous;
namespace router = qz_test::router;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using portmap::Endpoint;

using qz_test::netns::env;
using qz_test::netns::in_netns;

// Runs a shell command of the test harness (ip, nft) and returns its standard output.
std::string command(const std::string& cmd) {
  std::FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!pipe) throw qz_base::IoError::last().context("popen");
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) throw qz_base::Error(cmd + " failed: " + out);
  return out;
}

// A plain UDP descriptor, closed on destruction.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Fd udp_bound(const Endpoint& at) {
  Fd s(::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) throw qz_base::IoError::last();
  if (::bind(s.fd, at.data(), static_cast<socklen_t>(at.size())) != 0) throw qz_base::IoError::last();
  return s;
}

Endpoint local_of(int fd) {
  Endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  ::getsockname(fd, ep.data(), &len);
  ep.resize(len);
  return ep;
}

// The real routes and interfaces of the LAN host (the process runs inside its namespace) on a
// manual clock.
class LanEnvironment final : public portmap::Environment {
 public:
  explicit LanEnvironment(qz_base::ManualClock& clock) : clock_(clock) {}
  qz_base::Clock& clock() override { return clock_; }

 private:
  qz_base::ManualClock& clock_;
};

constexpr const char* kWanAddress = "100.128.57.1";

class RouterNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto router_ns = env("QZ_NETNS_ROUTER");
    const auto wan_ns = env("QZ_NETNS_WAN");
    const auto mode = env("QZ_ROUTER_MODE");
    if (!router_ns || !wan_ns || !mode) GTEST_SKIP() << "needs the namespaces of tests/netns/router.sh (run as root)";
    router_ns_ = *router_ns;
    wan_ns_ = *wan_ns;
    mode_ = *mode == "upnp" ? Mode::Upnp : *mode == "pcp" ? Mode::Pcp : Mode::NatPmp;
    media_.emplace(udp_bound(Endpoint(ip::address_v4::any(), 0)));
    port_ = local_of(media_->fd).port();
    env_ = std::make_shared<LanEnvironment>(clock_);
  }
  void TearDown() override {
    if (moved_) move_lan_address("192.168.77.3", "192.168.77.2");
  }

  portmap::PortMapping start() {
    return portmap::PortMapping::start(rt_.handle(), Endpoint(ip::address_v4::any(), port_), env_);
  }
  std::string local_text(const char* ip) const { return std::string(ip) + ":" + std::to_string(port_); }

  // The router's port forwards: the rules miniupnpd keeps in its nftables chain.
  std::string forwards() const {
    return command("ip netns exec " + router_ns_ + " nft list chain inet filter prerouting_miniupnpd");
  }
  static std::string forward_of(const Endpoint& external) { return "dport " + std::to_string(external.port()) + " "; }

  // A datagram from the WAN host to `external` arrives at the media socket through the router.
  bool reaches(const Endpoint& external) {
    const std::string payload = "qz-probe-" + std::to_string(++probes_);
    in_netns(wan_ns_, [&] {
      Fd s = udp_bound(Endpoint(ip::address_v4::any(), 0));
      ::sendto(s.fd, payload.data(), payload.size(), 0, external.data(), static_cast<socklen_t>(external.size()));
      return 0;
    });
    for (;;) {
      // The wait only guards against a hung run; a datagram that is lost fails the check.
      pollfd p{media_->fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      char buffer[128];
      const ssize_t n = ::recv(media_->fd, buffer, sizeof buffer, 0);
      if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == payload) return true;
    }
  }

  // As a new DHCP lease would: the LAN host's address changes, the default route stays.
  void move_lan_address(const std::string& from, const std::string& to) {
    command("sysctl -qw net.ipv4.conf.lan0.promote_secondaries=1 && ip addr add " + to + "/24 dev lan0 && ip addr del " +
            from + "/24 dev lan0 && ip route replace default via 192.168.77.1");
    moved_ = to != "192.168.77.2";
  }

  // The protocols the router does not speak fail first: UPnP discovery waits out its 2 s reply
  // window (parked beside the 3 s limit around discovery, which tells it from the 2 s limit of a
  // route check), PCP its three waits of 250, 500 and 1000 ms.
  void let_silent_protocols_fail() {
    if (mode_ != Mode::Upnp) router::advance_exact(clock_, 2s, 2);
    if (mode_ == Mode::NatPmp) {
      for (qz_base::Duration wait : {250ms, 500ms, 1000ms}) router::advance_exact(clock_, wait);
    }
  }
  // The protocol of a lease (after UPnP), as the console lines name it.
  std::string lease_protocol() const { return mode_ == Mode::NatPmp ? "NAT-PMP" : "PCP"; }
  std::string first_protocol() const { return mode_ == Mode::Upnp ? "UPnP" : lease_protocol(); }
  qz_base::Duration renewal_interval() const {
    // The UPnP upkeep checks every 45 s; a lease of 120 s is renewed at half its life.
    return mode_ == Mode::Upnp ? qz_base::Duration(45s) : qz_base::Duration(60s);
  }

  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-router-test", .workers = 2});
  router::Lines lines_;
  std::shared_ptr<LanEnvironment> env_;
  std::string router_ns_;
  std::string wan_ns_;
  // What the router speaks: UPnP, PCP and NAT-PMP; PCP and NAT-PMP; or NAT-PMP only.
  enum class Mode { Upnp, Pcp, NatPmp } mode_ = Mode::Upnp;
  bool moved_ = false;
  std::optional<Fd> media_;
  std::uint16_t port_ = 0;
  int probes_ = 0;
};

TEST_F(RouterNetns, MapsRenewsAndReleasesWhenTheLastHandleGoes) {
  std::optional<portmap::PortMapping> mapping = start();
  let_silent_protocols_fail();
  const std::string protocol = first_protocol();
  if (mode_ == Mode::Upnp) {
    lines_.wait_for_prefix("O UPnP finite UDP mapping " + local_text("192.168.77.2") + " -> " + kWanAddress + ":");
  } else {
    lines_.wait_for_prefix("O " + protocol + " finite UDP mapping -> " + kWanAddress + ":");
    // UPnP was tried first, and failed.
    EXPECT_EQ(lines_.wait_for_prefix("E UPnP discovery ").rfind("E UPnP discovery", 0), 0u);
  }
  if (mode_ == Mode::NatPmp) {
    for (const auto& line : lines_.all()) {
      EXPECT_EQ(line.find("automatic port mapping unavailable"), std::string::npos) << "NAT-PMP is the fallback";
    }
  }
  const auto external = mapping->current();
  ASSERT_TRUE(external);
  EXPECT_EQ(external->address(), ip::make_address(kWanAddress));
  EXPECT_NE(forwards().find(forward_of(*external)), std::string::npos) << forwards();
  EXPECT_TRUE(reaches(*external));

  // Two renewals; the mapping stays where it is.
  const auto interval = renewal_interval();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(router::advance_to_pause(clock_, interval), interval);
  }
  EXPECT_EQ(router::wait_for_pause(clock_, interval), interval);
  EXPECT_EQ(mapping->current(), external);
  EXPECT_TRUE(reaches(*external));
  for (const auto& line : lines_.all()) EXPECT_EQ(line.find("renewal"), std::string::npos) << line;
  // Against a router that honours renewals nothing is ever replaced or withdrawn.
  EXPECT_EQ(lines_.count("O " + protocol + " mapping released (finite lease also expires after 120s)"), 0u);

  // The last handle goes: the pause ends at once and the router forgets the mapping.
  mapping.reset();
  lines_.wait_for("O " + protocol + " mapping released (finite lease also expires after 120s)");
  EXPECT_EQ(forwards().find(forward_of(*external)), std::string::npos) << forwards();
}

TEST_F(RouterNetns, FollowsARouteChange) {
  auto mapping = start();
  let_silent_protocols_fail();
  lines_.wait_for_prefix("O " + first_protocol() + " finite UDP mapping ");
  const auto first = mapping.current();
  ASSERT_TRUE(first);

  // The host's address changes; the next check notices, withdraws and starts over.
  move_lan_address("192.168.77.2", "192.168.77.3");
  EXPECT_EQ(router::advance_to_pause(clock_, renewal_interval()), renewal_interval());
  if (mode_ == Mode::Upnp) {
    lines_.wait_for("E default route changed; rediscovering UPnP mapping");
    lines_.wait_for("O UPnP mapping released (finite lease also expires after 120s)");
    // After a UPnP mapping was withdrawn the worker asks for a PCP lease at once.
  } else {
    lines_.wait_for("E default route changed; rediscovering port mapping");
    lines_.wait_for("O " + lease_protocol() + " mapping released (finite lease also expires after 120s)");
    // After a mapping has ended the next attempt starts after 1 s.
    EXPECT_EQ(router::advance_to_pause(clock_, 1s), 1s);
    let_silent_protocols_fail();
  }
  lines_.wait_for_prefix("O " + lease_protocol() + " finite UDP mapping -> ", mode_ == Mode::Upnp ? 0 : 1);
  const auto second = mapping.current();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address(), ip::make_address(kWanAddress));
  // The new mapping leads to the host's new address.
  EXPECT_NE(forwards().find("192.168.77.3:" + std::to_string(port_)), std::string::npos) << forwards();
  EXPECT_TRUE(reaches(*second));
}

// ---------------------------------------------------------------------------------------------
// Rendezvous between two media sockets in two namespaces

// A media socket of this test, bound in a namespace, with a QUIC endpoint that owns its receive
// path as in the programs (a server endpoint for the host).
struct MediaSide {
  stunsock::Bound bound;
  qz_net::quic::Endpoint endpoint;
  Endpoint at() const { return bound.socket->local_endpoint(); }

  // Drops the endpoint and lets its shutdown run to the end while the runtime still runs: the
  // endpoint's parked receive handler and the socket hold each other until the socket's close
  // has run on its strand.
  void shut_down(qz_base::Runtime& rt) {
    endpoint = {};
    bound.socket->close();
    auto strand = bound.socket->get_executor();
    for (int turn = 0; turn < 2; ++turn) {
      rt.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
        co_await asio::post(ex, asio::use_awaitable);
      }(strand));
    }
  }
};

MediaSide media_side(qz_base::Runtime& rt, qz_base::ManualClock& clock, const std::string& ns, const Endpoint& bind,
                     bool server) {
  auto bound = in_netns(ns, [&] {
    return stunsock::bind_with_turn_to_mode(rt.handle(), bind, std::nullopt, std::nullopt, false, clock);
  });
  auto& identity = qz_net::testing::test_identity();
  const auto transport = qz_net::transport_config();
  auto endpoint = qz_net::quic::Endpoint::open(stunsock::StunSocket::for_endpoint(bound.socket),
                                               server ? identity.server_config(transport) : nullptr);
  if (!server) endpoint.set_default_client_config(qz_net::client_config(identity.fingerprint(), transport));
  return MediaSide{std::move(bound), std::move(endpoint)};
}

// The session's proved peers once there is one: the console line comes just before the list is
// published, so the list is waited for on its own.
std::vector<Endpoint> proved_peers(rv::RendezvousSession& session) {
  while (session.candidates().empty() && session.proved().changed_blocking()) {
  }
  return session.candidates();
}

// The viewer connects to the host over QUIC at `to` and sends a few bytes on a stream.
void quic_hello(qz_base::Runtime& rt, const qz_net::quic::Endpoint& host, const qz_net::quic::Endpoint& viewer,
                Endpoint to) {
  rt.block_on([](qz_net::quic::Endpoint server, qz_net::quic::Endpoint client,
                 Endpoint remote) -> asio::awaitable<void> {
    auto incoming = server.accept();
    auto conn = co_await client.connect(remote);
    auto accepted = co_await std::move(incoming);
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) co_return;
    co_await accepted->handshake();
    auto [send, recv] = co_await conn.open_bi();
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    co_await send.write_all(hello);
    co_await send.finish();
    auto [ssend, srecv] = co_await accepted->accept_bi();
    EXPECT_EQ(co_await srecv.read_to_end(16), hello);
    conn.close(0, "done");
  }(host, viewer, to));
  // The connections are gone on both sides before the sockets and the runtime go.
  rt.block_on([](qz_net::quic::Endpoint server, qz_net::quic::Endpoint client) -> asio::awaitable<void> {
    co_await client.wait_idle();
    co_await server.wait_idle();
  }(host, viewer));
}

TEST(RendezvousNetns, TwoMediaSocketsProveEachOthersPathsAndCarryQuic) {
  const auto a_ns = env("QZ_NETNS_PEER_A");
  const auto a_addr = env("QZ_NETNS_PEER_A_ADDR");
  const auto b_ns = env("QZ_NETNS_PEER_B");
  const auto b_addr = env("QZ_NETNS_PEER_B_ADDR");
  if (!a_ns || !a_addr || !b_ns || !b_addr) {
    GTEST_SKIP() << "needs the namespaces of tests/netns/router.sh (run as root)";
  }
  qz_base::ManualClock clock;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-rv-netns", .workers = 2});
  router::Lines lines;
  const auto host_ip = ip::make_address(*a_addr);
  const auto viewer_ip = ip::make_address(*b_addr);
  auto host = media_side(rt, clock, *a_ns, Endpoint(host_ip, 0), true);
  auto viewer = media_side(rt, clock, *b_ns, Endpoint(viewer_ip, 0), false);
  const Endpoint host_at = host.at();
  const Endpoint viewer_at = viewer.at();

  // Both sides hold the same grant; the viewer only answers, the host introduces itself. The
  // viewer arms first: an introduction for a grant it does not know yet would be dropped.
  const std::string token = "8C1F0E4D2B6A79305E1D4C3B2A190807";
  auto viewer_session = viewer.bound.reflexive.rendezvous(token, rv::kViewerRole, {host_ip}, {}, 5s);
  auto host_session = host.bound.reflexive.rendezvous("8c1f0e4d2b6a79305e1d4c3b2a190807", rv::kHostRole, {viewer_ip},
                                                {viewer_at}, 5s);

  lines.wait_for("O direct rendezvous: return path proved for " + portmap::endpoint_text(viewer_at));
  lines.wait_for("O direct rendezvous: return path proved for " + portmap::endpoint_text(host_at));
  EXPECT_EQ(lines.count("O direct rendezvous: authenticated introduction from " + portmap::endpoint_text(host_at)),
            1u);
  EXPECT_EQ(proved_peers(host_session), std::vector<Endpoint>{viewer_at});
  EXPECT_EQ(proved_peers(viewer_session), std::vector<Endpoint>{host_at});

  // The proved path carries QUIC on the same sockets.
  quic_hello(rt, host.endpoint, viewer.endpoint, viewer_session.candidates().front());

  // At the deadline the sessions hold nothing any more.
  clock.advance(5s);
  EXPECT_TRUE(host_session.expired());
  EXPECT_TRUE(host_session.candidates().empty());
  EXPECT_TRUE(viewer_session.candidates().empty());
  viewer.shut_down(rt);
  host.shut_down(rt);
}

TEST(RendezvousNetns, ViewerBehindTheRoutersNatProvesThePathToAHostOutside) {
  const auto lan_ns = env("QZ_NETNS_LAN");
  const auto wan_ns = env("QZ_NETNS_WAN");
  const auto nat_addr = env("QZ_NETNS_NAT_ADDR");
  const auto host_addr = env("QZ_NETNS_PEER_B_ADDR");
  if (!lan_ns || !wan_ns || !nat_addr || !host_addr) {
    GTEST_SKIP() << "needs the namespaces of tests/netns/router.sh (run as root)";
  }
  qz_base::ManualClock clock;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-rv-nat", .workers = 2});
  router::Lines lines;
  const auto host_ip = ip::make_address(*host_addr);
  const auto nat_ip = ip::make_address(*nat_addr);
  auto host = media_side(rt, clock, *wan_ns, Endpoint(host_ip, 0), true);
  auto viewer = media_side(rt, clock, *lan_ns, Endpoint(ip::address_v4::any(), 0), false);
  const Endpoint host_at = host.at();

  // What a STUN server would tell the viewer: its address as the world sees it, behind the NAT.
  Fd reflector = in_netns(*wan_ns, [&] { return udp_bound(Endpoint(host_ip, 0)); });
  const std::vector<std::uint8_t> ask = {0x41, 'w', 'h', 'o'};
  ASSERT_FALSE(viewer.bound.socket->send_to(local_of(reflector.fd), ask));
  pollfd p{reflector.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "nothing came through the NAT";
  Endpoint mapped;
  socklen_t len = static_cast<socklen_t>(mapped.capacity());
  char buffer[16];
  ASSERT_GT(::recvfrom(reflector.fd, buffer, sizeof buffer, 0, mapped.data(), &len), 0);
  mapped.resize(len);
  ASSERT_EQ(mapped.address(), nat_ip);
  // The viewer's own first datagram to the host (its QUIC attempt in the programs) opens the
  // NAT for the host's introductions; the host's QUIC side drops it as noise.
  ASSERT_FALSE(viewer.bound.socket->send_to(host_at, ask));

  const std::string token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  auto viewer_session = viewer.bound.reflexive.rendezvous(token, rv::kViewerRole, {host_ip}, {}, 5s);
  auto host_session = host.bound.reflexive.rendezvous(token, rv::kHostRole, {nat_ip}, {mapped}, 5s);
  lines.wait_for("O direct rendezvous: return path proved for " + portmap::endpoint_text(mapped));
  lines.wait_for("O direct rendezvous: return path proved for " + portmap::endpoint_text(host_at));
  EXPECT_EQ(proved_peers(host_session), std::vector<Endpoint>{mapped});
  EXPECT_EQ(proved_peers(viewer_session), std::vector<Endpoint>{host_at});
  quic_hello(rt, host.endpoint, viewer.endpoint, host_at);
  viewer.shut_down(rt);
  host.shut_down(rt);
}

}  // namespace
