// The Team rendezvous channel against a fake Team controller on loopback, on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "host/directory/punch.hpp"
#include "host/directory/team_rendezvous.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/line_sink.hpp"

namespace {

namespace sc = qz_stream::signal_client;
namespace tr = qz_stream::team_rendezvous;
using qz_test::FakeTeamController;
using qz_test::Lines;
using sc::Endpoint;

Endpoint ep(const std::string& text) { return *sc::parse_socket_addr(text); }

class CountingSocket final : public sc::MediaSocket {
 public:
  class Armed final : public sc::ArmedRendezvous {
   public:
    explicit Armed(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~Armed() override { --*live_; }

   private:
    std::shared_ptr<std::atomic<int>> live_;
  };
  explicit CountingSocket(Endpoint local) : local_(local) {}
  std::optional<Endpoint> local_addr() const override { return local_; }
  std::optional<Endpoint> public_addr() const override { return std::nullopt; }
  std::unique_ptr<sc::ArmedRendezvous> rendezvous(const std::string& token, std::vector<sc::IpAddress>,
                                                  std::vector<Endpoint> permitted, qz_base::Duration) override {
    std::lock_guard lock(mu_);
    armed_for_.push_back(token + " " + sc::socket_addr_text(permitted.at(0)));
    return std::make_unique<Armed>(live_);
  }
  std::vector<std::string> armed_for() const {
    std::lock_guard lock(mu_);
    return armed_for_;
  }
  int live() const { return *live_; }

 private:
  Endpoint local_;
  mutable std::mutex mu_;
  std::vector<std::string> armed_for_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

class CountingRelay final : public sc::RelaySlot {
 public:
  std::optional<Endpoint> current() const override { return ep("198.51.100.20:50000"); }
  void create_permission(const sc::IpAddress& ip) override {
    std::lock_guard lock(mu_);
    permits_.push_back(ip.to_string());
  }
  std::unique_ptr<sc::RelayWatch> watch() override { return nullptr; }
  std::vector<std::string> permits() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> permits_;
};

const std::string kToken = "00112233445566778899aabbccddeeff";

class TeamRendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = qz_base::watch_channel<bool>(true);
    ready_tx_.emplace(std::move(tx));
    ready_rx_.emplace(std::move(rx));
  }
  void TearDown() override { rt_.shutdown(std::chrono::seconds(5)); }

  tr::Guard start(std::string controller) {
    tr::Hooks hooks;
    hooks.clock = &clock_;
    hooks.err = err_.sink();
    hooks.rotation = [] { return 0u; };
    return tr::start(rt_.handle(), std::move(controller), "team-cred", {v6_, v4_}, relay_, *ready_rx_, hooks);
  }
  // Moves the manual clock on by `d` once the task waits on it.
  void advance(qz_base::Duration d) {
    clock_.wait_for_sleepers(1);
    clock_.advance(d);
  }
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& l : err_.all()) {
      if (l.starts_with("managed rendezvous event=")) out.push_back(l.substr(25, l.find(" utc_ms") - 25));
    }
    return out;
  }

  qz_base::ManualClock clock_;
  Lines err_;
  std::optional<qz_base::WatchSender<bool>> ready_tx_;
  std::optional<qz_base::WatchReceiver<bool>> ready_rx_;
  std::shared_ptr<CountingSocket> v4_ = std::make_shared<CountingSocket>(ep("0.0.0.0:9000"));
  std::shared_ptr<CountingSocket> v6_ = std::make_shared<CountingSocket>(ep("[::]:9000"));
  std::shared_ptr<CountingRelay> relay_ = std::make_shared<CountingRelay>();
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-team-test", .workers = 3});
};

TEST_F(TeamRendezvousTest, InvalidControllerEndsAtOnce) {
  auto guard = start("ftp://team.example");
  EXPECT_EQ(err_.all(), std::vector<std::string>{"managed rendezvous URL is invalid"});
  EXPECT_TRUE(qz_test::eventually([&] { return guard.finished(); }));
  EXPECT_TRUE(guard.finished());
}

TEST_F(TeamRendezvousTest, ServesIncomingNotices) {
  FakeTeamController team;
  team.script({
      fmt::format(R"({{"type":"incoming","viewer_ip":"203.0.113.5","viewer_addr":"203.0.113.5:40000","punch_token":"{}","punch_ttl_ms":2000}})",
                  kToken),
      // Without a token: permissions only.
      R"({"type":"incoming","viewer_ip":"203.0.113.6"})",
      // Not an IP: no permissions, and the grant does not pass either.
      fmt::format(R"({{"type":"incoming","viewer_ip":"x","viewer_addr":"203.0.113.7:40000","punch_token":"{}","punch_ttl_ms":2000}})",
                  kToken),
      R"({"type":"host_gone"})",
  });
  auto guard = start(team.address());
  ASSERT_TRUE(err_.wait_for("managed rendezvous event=2 code=0"));
  const auto connected = clock_.now();
  const auto conns = team.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/v2/host/rendezvous");
  EXPECT_EQ(conns[0].authorization, "Bearer team-cred");
  EXPECT_TRUE(qz_test::eventually([&] { return !v4_->armed_for().empty() && relay_->permits().size() >= 2; }));
  EXPECT_EQ(v4_->armed_for(), std::vector<std::string>{kToken + " 203.0.113.5:40000"});
  EXPECT_TRUE(v6_->armed_for().empty());
  EXPECT_EQ(v4_->live(), 1);
  // The sweep drops the session once its deadline has passed; each notice with an IP opens 8
  // permissions, 250 ms apart.
  auto count = [&](const std::string& ip) {
    const auto p = relay_->permits();
    return std::count(p.begin(), p.end(), ip);
  };
  // The clock moves only once the channel (its ping and sweep waits) and both permission tasks
  // are parked again: a clock that runs ahead of them would reach the ping's time limit first.
  for (int i = 0; i < 8; ++i) {
    clock_.wait_for_sleepers(4);
    clock_.advance(tr::kSweepPeriod);
  }
  clock_.wait_for_sleepers(2);
  EXPECT_EQ(v4_->live(), 0);
  EXPECT_EQ(count("203.0.113.5"), 8);
  EXPECT_EQ(count("203.0.113.6"), 8);
  EXPECT_EQ(relay_->permits().size(), 16u);
  // A ping goes 20 s after connecting (the clock stands still while it travels).
  if (clock_.now() < connected + tr::kPingPeriod) clock_.advance(connected + tr::kPingPeriod - clock_.now());
  EXPECT_TRUE(team.wait_pings(0, 1));
  EXPECT_EQ(milestones(), (std::vector<std::string>{"1 code=0", "2 code=0"}));
}

TEST_F(TeamRendezvousTest, OutagesRetryAndNoticeOncePerOutage) {
  FakeTeamController team;
  team.set_mode(FakeTeamController::Mode::Refuse);
  auto guard = start(team.address());
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(err_.wait_for("managed rendezvous event=3 code=2", n));
    // The controller takes the fourth attempt: it is told so before the back-off that lets that
    // attempt go ends, since the attempt may reach it before this thread runs again.
    if (n == 3) team.set_mode(FakeTeamController::Mode::Accept);
    advance(tr::kBackOff);
  }
  EXPECT_EQ(err_.count("managed rendezvous channel unavailable; retrying"), 1u);
  ASSERT_TRUE(err_.wait_for("managed rendezvous event=2 code=0"));
  // The controller ends the channel: milestone 3/3, then a new outage prints the notice again.
  team.set_mode(FakeTeamController::Mode::Hang);
  team.close_all();
  ASSERT_TRUE(err_.wait_for("managed rendezvous event=3 code=3"));
  advance(tr::kBackOff);
  ASSERT_TRUE(team.wait_attempts(5));
  advance(tr::kConnectLimit);
  ASSERT_TRUE(err_.wait_for("managed rendezvous event=3 code=1"));
  ASSERT_TRUE(err_.wait_for("managed rendezvous channel unavailable; retrying", 2));
  EXPECT_EQ(milestones(), (std::vector<std::string>{"1 code=0", "3 code=2", "1 code=0", "3 code=2", "1 code=0",
                                                     "3 code=2", "1 code=0", "2 code=0", "3 code=3", "1 code=0",
                                                     "3 code=1"}));
}

TEST_F(TeamRendezvousTest, WaitsUntilReady) {
  FakeTeamController team;
  ready_tx_->send(false);
  ready_rx_->get_and_update();
  auto guard = start(team.address());
  // Nothing happens while the host is not ready.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(team.attempts(), 0u);
  EXPECT_TRUE(milestones().empty());
  ready_tx_->send(true);
  ASSERT_TRUE(err_.wait_for("managed rendezvous event=2 code=0"));
  // A change to false does not end an established channel.
  ready_tx_->send(false);
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(team.connections()[0].ended);
  // The watch losing its sender ends the task without a milestone or a closing handshake.
  ready_tx_.reset();
  ASSERT_TRUE(team.wait_ended(0));
  EXPECT_FALSE(team.connections()[0].closed_by_client);
  EXPECT_TRUE(qz_test::eventually([&] { return guard.finished(); }));
  EXPECT_TRUE(guard.finished());
  EXPECT_EQ(milestones(), (std::vector<std::string>{"1 code=0", "2 code=0"}));
}

TEST_F(TeamRendezvousTest, DroppingTheGuardDropsTheChannel) {
  FakeTeamController team;
  std::optional<tr::Guard> guard = start(team.address());
  ASSERT_TRUE(err_.wait_for("managed rendezvous event=2 code=0"));
  guard.reset();
  ASSERT_TRUE(team.wait_ended(0));
  EXPECT_FALSE(team.connections()[0].closed_by_client);
  EXPECT_EQ(milestones().size(), 2u);
}

}  // namespace
