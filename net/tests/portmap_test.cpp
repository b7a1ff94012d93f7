#include "net/portmap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "tests/fakes/router.hpp"
#include "tests/fakes/router_env.hpp"

namespace {

namespace portmap = qz_net::portmap;
namespace pcp = qz_net::pcp;
namespace router = qz_test::router;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using portmap::Endpoint;
using router::Bytes;

constexpr const char* kPublic = "100.128.57.1";

// The worker against the fake router on loopback, on a manual clock.
class WorkerFixture : public ::testing::Test {
 public:
  WorkerFixture()
      : env_(std::make_shared<router::FakeEnvironment>(clock_)),
        port_control_([this](const Bytes& r, const router::udp::endpoint&) { return answer(r); }, &clock_) {
    env_->set_port_control(port_control_.endpoint());
  }

  std::vector<Bytes> answer(const Bytes& request) {
    std::lock_guard lock(mutex_);
    return responder_ ? responder_(request) : std::vector<Bytes>{};
  }
  void respond(std::function<std::vector<Bytes>(const Bytes&)> f) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(f);
  }
  // A PCP router that grants `lifetime` on port 50000 at the public address `*address`.
  void grant_pcp(std::uint32_t lifetime, std::shared_ptr<std::string> address) {
    respond([lifetime, address](const Bytes& r) -> std::vector<Bytes> {
      if (!router::is_pcp(r)) return {};
      const auto life = router::get32(r, 4) == 0 ? 0 : lifetime;
      return {router::pcp_reply(r, life, 50000, router::address16(*address))};
    });
  }
  std::size_t pcp_deletions() {
    std::size_t n = 0;
    for (const auto& r : port_control_.log().items()) n += router::is_pcp(r) && router::get32(r, 4) == 0;
    return n;
  }

  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-portmap-test", .workers = 2});
  std::shared_ptr<router::FakeEnvironment> env_;
  router::Lines lines_;
  std::mutex mutex_;
  std::function<std::vector<Bytes>(const Bytes&)> responder_;
  router::UdpService port_control_;
};

TEST_F(WorkerFixture, CurrentIsNoneRightAfterStart) {
  env_->set_route_error("no usable default gateway");
  auto mapping = portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("0.0.0.0"), 40000), env_);
  EXPECT_EQ(mapping.current(), std::nullopt);
}

TEST_F(WorkerFixture, LowPortBacksOffToThirtySeconds) {
  // The real route check refuses the port before it reads anything.
  auto env = std::make_shared<router::FakeEnvironment>(clock_);
  struct RealRoute : router::FakeEnvironment {
    using FakeEnvironment::FakeEnvironment;
    asio::awaitable<portmap::PreparedRoute> prepare(Endpoint media) override { return portmap::prepare(media); }
  };
  auto real = std::make_shared<RealRoute>(clock_);
  auto mapping = portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("0.0.0.0"), 1023), real);
  std::vector<qz_base::Duration> pauses;
  // Each pause is measured once its refusal is printed: before that the route check's 2 s limit
  // may still be the earliest deadline, and a loaded machine could make it look like the pause.
  for (std::size_t i = 0; i < 7; ++i) {
    lines_.wait_for("E port mapping route unavailable: mapping requires an IPv4 media socket with a high port", i + 1);
    pauses.push_back(router::advance_to_pause(clock_, 1s));
  }
  EXPECT_EQ(pauses, (std::vector<qz_base::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_GE(lines_.count("E port mapping route unavailable: mapping requires an IPv4 media socket with a high port"), 7u);
  EXPECT_EQ(mapping.current(), std::nullopt);
}

TEST_F(WorkerFixture, PcpLeaseRenewsFollowsTheAddressAndReleasesOnDrop) {
  auto address = std::make_shared<std::string>(kPublic);
  grant_pcp(8, address);
  // No SSDP target can be reached: UPnP fails at once, then PCP.
  env_->set_ssdp(std::nullopt);
  std::optional<portmap::PortMapping> mapping =
      portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("127.0.0.1"), 40000), env_);
  lines_.wait_for("O PCP finite UDP mapping -> 100.128.57.1:50000");
  EXPECT_EQ(mapping->current(), Endpoint(ip::make_address(kPublic), 50000));
  EXPECT_EQ(lines_.count("E UPnP discovery failed: both SSDP sends failed"), 1u);

  // A grant of 8 s is renewed every 4 s; a renewal with a new public address publishes it
  // without a line.
  *address = "100.128.57.2";
  const auto renewals = port_control_.log().size();
  EXPECT_EQ(router::advance_to_pause(clock_, 4s), 4s);
  port_control_.log().wait_for(renewals + 1);
  EXPECT_EQ(router::wait_for_pause(clock_, 4s), 4s);
  EXPECT_EQ(mapping->current(), Endpoint(ip::make_address("100.128.57.2"), 50000));

  // The last handle goes during the pause: deleted at once, then the worker ends.
  mapping.reset();
  lines_.wait_for("O PCP mapping released (finite lease also expires after 120s)");
  EXPECT_EQ(pcp_deletions(), 1u);
}

TEST_F(WorkerFixture, RouteChangeAtRenewalEndsTheLeaseAndStartsOver) {
  auto address = std::make_shared<std::string>(kPublic);
  grant_pcp(120, address);
  env_->set_ssdp(std::nullopt);
  auto mapping = portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("127.0.0.1"), 40000), env_);
  lines_.wait_for("O PCP finite UDP mapping -> 100.128.57.1:50000");
  // A 120 s grant is renewed after 60 s; meanwhile the host got a new address.
  env_->set_local_ip("127.0.0.2");
  EXPECT_EQ(router::advance_to_pause(clock_, 60s), 60s);
  lines_.wait_for("E default route changed; rediscovering port mapping");
  // After a mapping has ended (and was deleted) the next attempt comes after 1 s.
  EXPECT_EQ(router::wait_for_pause(clock_, 1s), 1s);
  EXPECT_EQ(pcp_deletions(), 1u);
  EXPECT_EQ(lines_.count("O PCP mapping released (finite lease also expires after 120s)"), 1u);
  EXPECT_EQ(mapping.current(), std::nullopt);
}

TEST_F(WorkerFixture, NoRouterProtocolsMeansGrowingPauses) {
  // Nothing answers at all: UPnP times out, PCP and NAT-PMP time out, the pause grows.
  router::UdpService silent_ssdp([](const Bytes&, const router::udp::endpoint&) { return std::vector<Bytes>{}; });
  env_->set_ssdp(silent_ssdp.endpoint());
  auto mapping = portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("127.0.0.1"), 40000), env_);
  std::vector<qz_base::Duration> pauses;
  // Each wait is told by what went out before it and by its exact length. Moving time on the first
  // deadline that merely looks steady is not enough here: the route check's limit is 2 s too,
  // like the SSDP reply window, and on a loaded machine the check can still be running when the
  // test looks, so time moved under it and the run went another way.
  std::size_t requests = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    silent_ssdp.log().wait_for(static_cast<std::size_t>(attempt) + 1);  // the route check is over
    router::advance_exact(clock_, 2s);                                   // SSDP replies
    // PCP: three sends, then NAT-PMP: three sends, waiting 250, 500 and 1000 ms for each answer.
    for (int protocol = 0; protocol < 2; ++protocol) {
      for (auto wait : {250ms, 500ms, 1000ms}) {
        port_control_.log().wait_for(++requests);
        router::advance_exact(clock_, wait);
      }
    }
    lines_.wait_for("E automatic port mapping unavailable: PCP failed (gateway request timed out or returned "
                    "malformed packets); NAT-PMP address query failed: gateway request timed out or returned "
                    "malformed packets",
                    attempt + 1);
    pauses.push_back(router::advance_to_pause(clock_, 1s));
  }
  EXPECT_EQ(pauses, (std::vector<qz_base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(mapping.current(), std::nullopt);
  // The SSDP reply window ends discovery before the 3 s limit around it: a failure with the
  // time-out error, not the limit's own line.
  EXPECT_EQ(lines_.count("E UPnP discovery failed: timed out"), 3u);
  EXPECT_EQ(lines_.count("E UPnP discovery timed out"), 0u);
}

TEST_F(WorkerFixture, UpnpFirstThenPcpAfterTheUpnpMappingEnds) {
  router::Igd igd(&clock_);
  env_->set_ssdp(igd.ssdp_endpoint());
  auto address = std::make_shared<std::string>(kPublic);
  grant_pcp(120, address);
  auto mapping = portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("127.0.0.1"), 40000), env_);
  auto rx = mapping.receiver();
  EXPECT_TRUE(rt_.block_on(rx.wait_address()));
  EXPECT_EQ(mapping.current()->address(), ip::make_address("100.128.57.1"));
  EXPECT_GE(mapping.current()->port(), 0xC000);
  EXPECT_EQ(port_control_.log().size(), 0u) << "PCP is not asked while UPnP holds the mapping";
  // The router's WAN address changes: UPnP withdraws, and PCP takes over in the same attempt.
  igd.configure([](auto& b) { b.external_ip = "100.128.57.9"; });
  router::advance_to_pause(clock_, 45s);
  lines_.wait_for("O PCP finite UDP mapping -> 100.128.57.1:50000");
  EXPECT_TRUE(igd.mappings().empty());
  EXPECT_EQ(mapping.current(), Endpoint(ip::make_address(kPublic), 50000));
}

TEST_F(WorkerFixture, WaitAnyBudget) {
  env_->set_route_error("no usable default gateway");
  // Empty list and a handle that already has an address return at once.
  rt_.block_on(portmap::PortMapping::wait_any({}, 3s, clock_));
  auto silent = portmap::PortMapping::start(rt_.handle(), Endpoint(ip::make_address("127.0.0.1"), 40000), env_);
  auto task = [](std::vector<portmap::PortMapping> handles, qz_base::Clock& clock) -> asio::awaitable<void> {
    co_await portmap::PortMapping::wait_any(std::move(handles), 3s, clock);
  };
  const auto start = clock_.now();
  auto waiting = rt_.spawn("wait-any", task({silent}, clock_));
  // The worker's back-off and the budget are both parked before time moves.
  clock_.wait_for_sleepers(2);
  // The worker's own back-off pauses come and go; the budget ends the wait at 3 s.
  while (clock_.now() - start < 3s) router::advance_to_pause(clock_, 1ms);
  rt_.block_on(waiting.join());
  EXPECT_EQ(clock_.now() - start, 3s);
}

}  // namespace
