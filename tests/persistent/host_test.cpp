// qz-host --linux-session-host under the test supervisor (root): the host runs as the test user
// on an enrolled profile with no display, its worker captures the desktop's Xvfb, and a Team
// viewer chosen through the fake Team controller is served the desktop in capture epochs. SIGTERM
// ends the host in order with status 0.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/harness/xvfb.hpp"
#include "tests/persistent/chain.hpp"

namespace {

using namespace std::chrono_literals;
using qz_test::persistent::kViewerToken;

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
  qz_test::persistent::Chain chain;
  const auto ready = chain.start(desktop.display());
  if (auto why = chain.no_installed_service()) GTEST_SKIP() << *why;
  ASSERT_TRUE(ready) << chain.supervisor->all();
  EXPECT_EQ(ready->rfind(fmt::format("{};", chain.port), 0), 0u) << "the port of host.conf: " << *ready;
  auto& supervisor = *chain.supervisor;

  auto viewer = chain.viewer({"--seconds", "6"});
  const int viewer_status = viewer->wait();
  EXPECT_EQ(viewer_status, 0) << viewer->all() << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent capture pending epoch=1", 5s)) << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent first frame offered epoch=1", 5s)) << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent capture presented epoch=1", 5s))
      << viewer->all() << supervisor.all();
  EXPECT_EQ(chain.fake.requests("/v2/host/session-grants/consume").size(), 1u);
  EXPECT_EQ(viewer->all().find(kViewerToken), std::string::npos);

  supervisor.signal(SIGTERM);
  EXPECT_EQ(supervisor.wait(), 0) << supervisor.all();
  EXPECT_TRUE(supervisor.line("O supervisor: host exit status 0")) << supervisor.all();
}

}  // namespace
