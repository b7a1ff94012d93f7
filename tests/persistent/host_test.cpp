// qz-host --linux-session-host under the test supervisor (root): the host runs as the test user
// on an enrolled profile with no display, its worker captures the desktop's Xvfb, and a Team
// viewer chosen through the fake Team controller is served the desktop in capture epochs. SIGTERM
// ends the host in order with status 0.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tests/fakes/team_controller.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/managed/enrollment.hpp"

namespace {

using namespace std::chrono_literals;
using qz_test::HostProcess;
using qz_test::team::Enrollment;

const std::string kHostToken(64, 'd');
const std::string kViewerToken = std::string(32, 'c') + std::string(32, 'E');

// A port of this run's own, so that runs side by side do not meet.
std::uint16_t test_port() { return static_cast<std::uint16_t>(20000 + ::getpid() % 20000); }

TEST(PersistentHost, ATeamViewerIsServedTheDesktopThroughTheSupervisor) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb desktop("320x240x24");
  {
    // The viewer runs without a window: DISPLAY names the desktop only while it is painted.
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    qz_test::XClient painter;
    painter.paint([](int x, int) { return x < 160 ? 0x00ff0000u : 0x000000ffu; });
    ::unsetenv("DISPLAY");
  }

  qz_test::FakeTeamController fake;
  fake.set_host_token(kHostToken);
  fake.set_viewer_token(kViewerToken);
  Enrollment host_profile(fake.http_address(), kHostToken);
  host_profile.enroll_host();
  const std::uint16_t port = test_port();
  Enrollment::write_private(host_profile.config() / "host.conf", fmt::format("port = {}\nencoder = sw\n", port));
  Enrollment viewer_profile(fake.http_address());
  Enrollment::write_private(
      viewer_profile.config() / "managed-viewer.json",
      fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", fake.http_address(), kViewerToken));

  HostProcess supervisor({"host", "--display", desktop.display(), "--program", QZ_HOST_BIN, "--profile",
                          host_profile.root().string()},
                         {}, QZ_SUPERVISOR_BIN);
  const auto ready = supervisor.line_within("E persistent Linux host ready on UDP ", 60s);
  ASSERT_TRUE(ready) << supervisor.all();
  EXPECT_EQ(ready->rfind(fmt::format("{};", port), 0), 0u) << "the port of host.conf: " << *ready;
  fake.set_target("ws-1", "host-1", host_profile.identity().fingerprint_hex(), {fmt::format("127.0.0.1:{}", port)});

  HostProcess viewer({"--team-workspace", "ws-1", "--team-host", "host-1", "--no-audio", "--seconds", "6"},
                     {{"QUENZEL_PROFILE_DIR", viewer_profile.root().string()}}, QZ_CLIENT_BIN);
  const int viewer_status = viewer.wait();
  EXPECT_EQ(viewer_status, 0) << viewer.all() << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent capture pending epoch=1", 5s)) << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent first frame offered epoch=1", 5s)) << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent capture presented epoch=1", 5s))
      << viewer.all() << supervisor.all();
  EXPECT_EQ(fake.requests("/v2/host/session-grants/consume").size(), 1u);
  EXPECT_EQ(viewer.all().find(kViewerToken), std::string::npos);

  supervisor.signal(SIGTERM);
  EXPECT_EQ(supervisor.wait(), 0) << supervisor.all();
  EXPECT_TRUE(supervisor.line("O supervisor: host exit status 0")) << supervisor.all();
}

}  // namespace
