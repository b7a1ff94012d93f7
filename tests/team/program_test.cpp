// qz-client --team-workspace W --team-host H against a real qz-host --require-managed-host, both
// on enrolled test profiles, with the fake Team controller on loopback as the Team directory and
// controller: the directory lookup, a grant per connection that the host consumes, the picture;
// a refused grant, a host that could not reach the controller, a missing registration.
#include <gtest/gtest.h>

#include "stream/managed/policy.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"

namespace ms = qz_stream::managed_session;
using namespace std::chrono_literals;

namespace {

const std::string kHostToken(64, 'd');
const std::string kViewerToken = std::string(32, 'c') + std::string(32, 'E');

class TeamViewerProgram : public ::testing::Test {
 protected:
  TeamViewerProgram() : host_profile_(fake_.http_address(), kHostToken), viewer_profile_(fake_.http_address()) {
    fake_.set_host_token(kHostToken);
    fake_.set_viewer_token(kViewerToken);
    host_profile_.enroll_host();
  }

  void start_host() {
    host_.emplace(std::vector<std::string>{"--require-managed-host", "--width", "320", "--height", "240", "--port",
                                           "0", "--encoder", "sw"},
                  std::map<std::string, std::string>{{"QUENZEL_PROFILE_DIR", host_profile_.root().string()}});
    auto banner = qz_test::read_banner(*host_);
    ASSERT_TRUE(banner) << host_->all();
    fake_.set_target("ws-1", "host-1", host_profile_.identity().fingerprint_hex(),
                     {fmt::format("127.0.0.1:{}", banner->port)});
  }

  // A directory viewer's registration (version 2) on the viewer's profile.
  void register_viewer() {
    qz_test::team::Enrollment::write_private(
        viewer_profile_.config() / "managed-viewer.json",
        fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", fake_.http_address(), kViewerToken));
  }

  // The viewer program to its end: exit status and everything it printed.
  std::pair<int, std::string> run_viewer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--team-workspace", "ws-1", "--team-host", "host-1", "--seconds", "3", "--no-audio"};
    args.insert(args.end(), extra.begin(), extra.end());
    qz_test::HostProcess viewer(args, {{"QUENZEL_PROFILE_DIR", viewer_profile_.root().string()}}, QZ_CLIENT_BIN);
    const int status = viewer.wait();
    return {status, viewer.all()};
  }

  qz_test::FakeTeamController fake_;
  qz_test::team::Enrollment host_profile_;
  qz_test::team::Enrollment viewer_profile_;
  std::optional<qz_test::HostProcess> host_;
};

TEST_F(TeamViewerProgram, FindsTheHostInTheDirectoryAndIsAdmittedWithAFreshGrant) {
  start_host();
  register_viewer();
  const auto [status, output] = run_viewer();
  EXPECT_EQ(status, 0) << output << host_->all();
  // Without a STUN server the viewer has no public address to introduce: it says so and dials
  // what the directory advertised.
  EXPECT_NE(output.find("Team direct discovery: no public media-socket candidate; trying advertised routes"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("resolved Team host ws-1/host-1"), std::string::npos) << output;
  EXPECT_NE(output.find(" connected in "), std::string::npos) << output;
  EXPECT_NE(output.find("remote display: 320x240 pixels"), std::string::npos) << output;
  // One grant, asked for with the viewer's credential and consumed by the host over a verified binding.
  const auto grants = fake_.requests("/v2/session-grants");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].authorization, "Bearer " + kViewerToken);
  EXPECT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), 1u);
  EXPECT_TRUE(host_->line("O Team viewer 127.0.0.1:")) << host_->all();
  // The credential is in no line either program printed.
  EXPECT_EQ(output.find(kViewerToken), std::string::npos);
}

TEST_F(TeamViewerProgram, ARefusedGrantEndsTheStart) {
  start_host();
  register_viewer();
  fake_.script_http("/v2/session-grants", {{.status = 403, .body = "{}"}});
  const auto [status, output] = run_viewer();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("controller denied managed session (403 Forbidden)"), std::string::npos) << output;
  EXPECT_EQ(output.find("retrying with a fresh grant"), std::string::npos) << output;
  EXPECT_TRUE(fake_.requests("/v2/host/session-grants/consume").empty());
}

TEST_F(TeamViewerProgram, AHostThatCouldNotReachTheControllerIsTriedAgainWithAFreshGrant) {
  start_host();
  register_viewer();
  // The host's first consume gets no answer: it gives up and closes with 76.
  fake_.script_http("/v2/host/session-grants/consume", {{.hang = true}});
  const auto [status, output] = run_viewer({"--seconds", "12"});
  EXPECT_EQ(status, 0) << output << host_->all();
  EXPECT_NE(output.find("initial Team controller transport unavailable; retrying with a fresh grant"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("remote display: 320x240 pixels"), std::string::npos) << output;
  EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 2u);
}

TEST_F(TeamViewerProgram, ChoosingATeamHostNeedsARegistration) {
  const auto [status, output] = run_viewer();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Team viewer registration is required"), std::string::npos) << output;
  EXPECT_TRUE(fake_.requests("/").empty());
}

}  // namespace
