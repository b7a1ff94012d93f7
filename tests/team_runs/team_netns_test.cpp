// qz-client choosing a Team host against a real qz-host --require-managed-host where public
// addresses are needed: the viewer's introduction (its STUN-learned candidate and punch token)
// reaches the host's rendezvous channel through the fake Team controller, the host's probe
// proves its real port while the directory names a dead one, and the race connects there; and
// with the direct address dead, relay permission lets the viewer in through a real coturn.
// Hole-punch and relay addresses must be public, so the runs happen inside a network namespace
// the outer test makes (and removes): loopback for the fake controller, and a veth pair (both ends
// inside) with a public-range address for the host, the viewer and coturn, which never leaves the
// namespace. The outer test needs root and `ip`; it runs this binary again inside, where
// TeamRunsInside does the work.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.hpp"
#include "host/managed/presence.hpp"
#include "tests/coturn/coturn.hpp"
#include "tests/team/program.hpp"

using namespace std::chrono_literals;
using qz_test::team::ManagedViewerProgram;

namespace {

constexpr const char* kInnerVar = "QZ_TEAM_RUNS_NETNS_INNER";
constexpr const char* kPublicIp = "100.128.57.30";

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(TeamRunsNetns, IntroductionAndRelayWithPublicAddresses) {
  if (std::getenv(kInnerVar) != nullptr) GTEST_SKIP() << "this is the run inside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (!qz_test::find_program("ip")) GTEST_SKIP() << "needs ip";
  if (qz_net::testing::Coturn::find_binary().empty()) GTEST_SKIP() << qz_net::testing::Coturn::kMissing;
  const std::string ns = "qzteam" + std::to_string(::getpid());
  if (run("ip netns add " + ns) != 0) GTEST_SKIP() << "ip netns is not available here";
  const std::string in = "ip -n " + ns + " ";
  const bool ready = run(in + "link set lo up") == 0 && run(in + "link add qzv0 type veth peer name qzv1") == 0 &&
                     run(in + "addr add " + std::string(kPublicIp) + "/24 dev qzv0") == 0 &&
                     run(in + "link set qzv0 up") == 0 && run(in + "link set qzv1 up") == 0;
  int status = -1;
  if (ready) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    status = std::system(("ip netns exec " + ns + " env " + kInnerVar + "=1 QUENZEL_UPNP=0 " + self +
                          " --gtest_filter='TeamRunsInside.*'")
                             .c_str());
  }
  run("ip netns del " + ns);
  ASSERT_TRUE(ready) << "could not set up the namespace";
  EXPECT_EQ(status, 0) << "the run inside the namespace failed";
}

// A port of the public address where nothing answers: bound for a moment and given back.
std::string dead_address() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address(kPublicIp), 0});
  return fmt::format("{}:{}", kPublicIp, s.local_endpoint().port());
}

class TeamRunsInside : public ManagedViewerProgram {
 protected:
  void SetUp() override {
    if (std::getenv(kInnerVar) == nullptr) GTEST_SKIP() << "runs inside the namespace of TeamRunsNetns";
    auto started = qz_net::testing::Coturn::start(kPublicIp);
    ASSERT_TRUE(started) << qz_net::testing::Coturn::kMissing;
    turn_ = std::make_unique<qz_net::testing::Coturn>(std::move(*started));
    fake_.forward_introductions(kPublicIp);
    register_viewer();
  }

  // The viewer of ws-1/host-1, with coturn as its STUN server when `stun` (else it learns no
  // public candidate and makes no introduction).
  void start_team_viewer(bool stun = true) {
    std::map<std::string, std::string> env{{"QUENZEL_PROFILE_DIR", viewer_profile_.root().string()}};
    if (stun) env["QUENZEL_STUN_SERVER"] = turn_->text();
    viewer_ = std::make_unique<qz_test::HostProcess>(
        std::vector<std::string>{"--team-workspace", "ws-1", "--team-host", "host-1", "--no-audio", "--seconds", "60"},
        std::move(env), QZ_CLIENT_BIN);
  }
  bool viewer_says(const std::string& prefix) { return viewer_->line_within(prefix, 60s).has_value(); }
  // The directory's entry for the host: its certificate, `addresses` and `relay_addrs`.
  void publish(std::vector<std::string> addresses, std::vector<std::string> relay_addrs = {}) {
    fake_.set_target("ws-1", "host-1", host_profile_.identity().fingerprint_hex(), std::move(addresses),
                     std::move(relay_addrs));
  }

  std::unique_ptr<qz_net::testing::Coturn> turn_;
  std::unique_ptr<qz_test::HostProcess> viewer_;
};

TEST_F(TeamRunsInside, TheIntroductionReachesTheHostAndItsProbeProvesThePath) {
  start_host();
  // The directory names a dead port of the host's address: only the host's probe from its real
  // media socket can show the viewer where it is.
  publish({dead_address()});
  start_team_viewer();
  // The host's probe reached the viewer's armed rendezvous from the real port, and both ends
  // proved the return path before the race.
  EXPECT_TRUE(viewer_says("O direct rendezvous: return path proved for " + std::string(kPublicIp) + ":"))
      << viewer_->all() << host_->all();
  EXPECT_TRUE(host_->line_within("O direct rendezvous: return path proved for " + std::string(kPublicIp) + ":", 60s))
      << host_->all();
  EXPECT_TRUE(viewer_says("O remote display: 320x240 pixels")) << viewer_->all() << host_->all();
  const std::string output = viewer_->all();
  EXPECT_EQ(output.find("no public media-socket candidate"), std::string::npos) << output;
  // The introduction carried the viewer's public candidate and a fresh punch token.
  const auto introductions = fake_.requests("/v2/viewer/workspaces/ws-1/hosts/host-1/rendezvous");
  ASSERT_FALSE(introductions.empty());
  EXPECT_NE(introductions[0].body.find(std::string("\"") + kPublicIp + ":"), std::string::npos)
      << introductions[0].body;
  EXPECT_TRUE(host_->line_within("O Team viewer " + std::string(kPublicIp) + ":", 60s)) << host_->all();
  viewer_->signal(SIGTERM);
  EXPECT_EQ(viewer_->wait(), 0) << viewer_->all();
}

TEST_F(TeamRunsInside, WithTheDirectAddressDeadTheViewerConnectsThroughTheRelay) {
  fake_.set_relay({"turn:" + turn_->text() + "?transport=udp"}, qz_net::testing::Coturn::kUser,
                  qz_net::testing::Coturn::kPassword);
  start_host();
  // The host's relayed address, as it told the controller.
  std::vector<std::string> relayed;
  for (std::size_t n = 1; relayed.empty() && fake_.wait_requests("/v2/host/presence", n); ++n) {
    const auto seen = fake_.requests("/v2/host/presence");
    relayed = qz_base::json::decode<qz_stream::managed_session::PresenceRequest>(seen.back().body).relay_addrs;
  }
  ASSERT_FALSE(relayed.empty()) << host_->all();
  publish({dead_address()}, relayed);
  start_team_viewer(false);
  EXPECT_TRUE(viewer_says("O connection established through relay fallback at " + relayed.at(0)))
      << viewer_->all() << host_->all();
  EXPECT_TRUE(viewer_says("O remote display: 320x240 pixels")) << viewer_->all() << host_->all();
  // The permission notice let the viewer's address through the host's allocation.
  EXPECT_TRUE(host_->line_within("O TURN permission for " + std::string(kPublicIp), 60s)) << host_->all();
  // Relay permission was asked for with the viewer's credential and no candidates.
  bool permission = false;
  for (const auto& r : fake_.requests("/v2/viewer/workspaces/ws-1/hosts/host-1/rendezvous")) {
    EXPECT_EQ(r.authorization, "Bearer " + qz_test::team::kViewerToken);
    permission = permission || r.body.find(R"("peer_addrs":[])") != std::string::npos;
  }
  EXPECT_TRUE(permission);
  viewer_->signal(SIGTERM);
  EXPECT_EQ(viewer_->wait(), 0) << viewer_->all();
}

}  // namespace
