// qz-client --team-workspace W --team-host H against a real qz-host --require-managed-host, both
// on enrolled test profiles, with the fake Team controller on loopback as the Team directory and
// controller: the directory lookup, a grant per connection that the host consumes, the picture;
// a refused grant, a host that could not reach the controller, a missing registration.
#include <gtest/gtest.h>

#include "signal/message.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/team/program.hpp"

using namespace std::chrono_literals;
using qz_test::team::kViewerToken;
using qz_test::team::ManagedViewerProgram;

namespace {

TEST_F(ManagedViewerProgram, FindsTheHostInTheDirectoryAndIsAdmittedWithAFreshGrant) {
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

TEST_F(ManagedViewerProgram, ARefusedGrantEndsTheStart) {
  start_host();
  register_viewer();
  fake_.script_http("/v2/session-grants", {{.status = 403, .body = "{}"}});
  const auto [status, output] = run_viewer();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("controller denied managed session (403 Forbidden)"), std::string::npos) << output;
  EXPECT_EQ(output.find("retrying with a fresh grant"), std::string::npos) << output;
  EXPECT_TRUE(fake_.requests("/v2/host/session-grants/consume").empty());
}

TEST_F(ManagedViewerProgram, AHostThatCouldNotReachTheControllerIsTriedAgainWithAFreshGrant) {
  // The host's first consume gets no answer: it gives up and closes with 76.
  EXPECT_EQ(served_on_a_second_grant("/v2/host/session-grants/consume", {.hang = true}, "12"), 2u);
}

// The controller's 503 is a passing trouble: the viewer closes that connection, asks again with
// a fresh grant and is served; the host consumes only that one.
TEST_F(ManagedViewerProgram, AControllerThatAnswers503FirstIsAskedAgain) {
  EXPECT_EQ(served_on_a_second_grant("/v2/session-grants", {.status = 503, .body = "{}"}, "6"), 1u);
}

// A host the directory names that the viewer's pinned Team registration also names is a Team
// target: started with --from-relay it stays on the path it was admitted on, and no promotion
// races the direct address the directory listed beside the relayed one.
TEST_F(ManagedViewerProgram, APinnedTeamHostStartedOnTheRelayIsNeverPromoted) {
  start_host();
  // The viewer's registration of version 1 pins ws-1/host-1 by the host's certificate.
  qz_test::team::Enrollment::write_private(
      viewer_profile_.config() / "managed-viewer.json",
      fmt::format(R"({{"version":1,"authority":"{}","workspace_id":"ws-1","host_id":"host-1",)"
                  R"("host_fingerprint":"{}","viewer_token":"{}"}})",
                  fake_.http_address(), host_profile_.identity().fingerprint_hex(), kViewerToken));
  const std::string port = std::to_string(host_port_);
  qz_signal::HostInfo desk;
  desk.name = "desk";
  desk.fingerprint = host_profile_.identity().fingerprint_hex();
  desk.relay_addrs = {"127.0.0.1:" + port};
  desk.candidates = {"127.0.0.2:" + port, "127.0.0.1:" + port};
  desk.width = 320;
  desk.height = 240;
  qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Ws);
  directory.script({qz_test::DirectoryStep::text(qz_signal::to_json(qz_signal::Response{desk}))});
  auto viewer = std::make_unique<qz_test::HostProcess>(
      std::vector<std::string>{"--host", "desk", "--signal", directory.address(), "--from-relay", "--no-audio",
                               "--seconds", "4"},
      std::map<std::string, std::string>{{"QUENZEL_PROFILE_DIR", viewer_profile_.root().string()}}, QZ_CLIENT_BIN);
  EXPECT_EQ(viewer->wait(), 0) << viewer->all() << host_->all();
  const std::string output = viewer->all();
  EXPECT_NE(output.find("remote display: 320x240 pixels"), std::string::npos) << output;
  EXPECT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), 1u);
  EXPECT_EQ(output.find("probing direct for promotion"), std::string::npos) << output;
  EXPECT_EQ(output.find("promoting off relay"), std::string::npos) << output;
}

TEST_F(ManagedViewerProgram, ChoosingATeamHostNeedsARegistration) {
  const auto [status, output] = run_viewer();
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Team viewer registration is required"), std::string::npos) << output;
  EXPECT_TRUE(fake_.requests("/").empty());
}

}  // namespace
