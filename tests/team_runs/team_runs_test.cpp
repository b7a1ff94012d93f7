// qz-client --team-workspace W --team-host H against a real qz-host --require-managed-host, with
// the fake Team controller as directory and controller, when the host does not stay where the
// directory first said: a host restarted on another port is found again through the directory,
// and one restarted with another identity is never followed. (The relay and the introduction
// need public addresses: team_netns_test.cpp.)
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/team/program.hpp"

using namespace std::chrono_literals;
using qz_test::team::ManagedViewerProgram;

namespace {

class TeamHostMoves : public ManagedViewerProgram {
 protected:
  // Each host of a test on a port of this run's own below the range the system hands out for
  // port 0: once a host has gone, another test's socket could otherwise take its port, and the
  // viewer coming back to the old address would meet a stranger's certificate there and rightly
  // give up. The second host takes the port after the first's. Port 0 where the range leaves no
  // room below it.
  void start_host_on_own_port() {
    unsigned low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const unsigned room = low > 20000 ? (low - 20000) / 2 : 0;
    host_port_choice_ = room == 0 ? 0 : static_cast<std::uint16_t>(20000 + 2 * (::getpid() % room) + hosts_started_);
    ++hosts_started_;
    start_host();
  }
  unsigned hosts_started_ = 0;

  // The viewer's line starting with `prefix` ("O " its standard output, "E " its errors), within
  // a generous bound.
  bool viewer_says(const std::string& prefix) { return viewer_->line_within(prefix, 60s).has_value(); }

  // The host goes away without a word, as a machine that lost power or moved.
  void lose_host() {
    host_->signal(SIGKILL);
    (void)host_->wait();
  }

  std::unique_ptr<qz_test::HostProcess> viewer_;
};

TEST_F(TeamHostMoves, AHostRestartedOnAnotherPortIsFoundAgainThroughTheDirectory) {
  start_host_on_own_port();
  register_viewer();
  viewer_ = start_viewer({"--seconds", "60"});
  ASSERT_TRUE(viewer_says("O remote display: 320x240 pixels")) << viewer_->all() << host_->all();
  lose_host();
  // The same enrolled computer starts again on a fresh port, which the directory now names.
  start_host_on_own_port();
  // The viewer's media loop says "network path lost; reconnecting (1/2)"; when its capture
  // control reader sees the close first, it reconnects by the same rule without a word. Either
  // way the restarted host's display is shown again.
  EXPECT_TRUE(viewer_says("O remote display: 320x240 pixels"))
      << "the viewer never showed the restarted host's display: " << viewer_->all();
  EXPECT_TRUE(host_->line_within("O Team viewer 127.0.0.1:", 60s)) << viewer_->all() << host_->all();
  // Every connection had a grant of its own, and the second one was looked up afresh.
  EXPECT_GE(fake_.requests("/v2/session-grants").size(), 2u);
  EXPECT_GE(fake_.requests("/v2/viewer/workspaces/ws-1/hosts/host-1/target").size(), 2u);
  viewer_->signal(SIGTERM);
  EXPECT_EQ(viewer_->wait(), 0) << viewer_->all();
}

TEST_F(TeamHostMoves, AHostWithAnotherIdentityIsNeverFollowed) {
  start_host_on_own_port();
  register_viewer();
  viewer_ = start_viewer({"--seconds", "60"});
  ASSERT_TRUE(viewer_says("O remote display: 320x240 pixels")) << viewer_->all() << host_->all();
  lose_host();
  // Enrolled again: a new certificate under the same workspace and host id.
  host_profile_.enroll_host();
  start_host_on_own_port();
  const int status = viewer_->wait();
  const std::string output = viewer_->all();
  EXPECT_EQ(status, 1) << output;
  // The session ends on the identity check (the window shows it as "Host identity changed —
  // reopen this host").
  EXPECT_NE(output.find("host identity changed during rediscovery; reconnect explicitly"), std::string::npos) << output;
  // Nothing was ever handed to the other host: the only grant consumed is the first host's.
  EXPECT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), 1u) << host_->all();
}

}  // namespace
