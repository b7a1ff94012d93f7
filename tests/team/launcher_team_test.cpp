// A Team row opened from the launcher: App::launch starts the real qz-client with the row's
// workspace and host, and that viewer finds the host through the fake Team controller's
// directory, gets a fresh grant and is admitted by the real qz-host --require-managed-host.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/team/program.hpp"
#include "tests/harness/process.hpp"

namespace {

using qz_test::team::ManagedViewerProgram;

TEST_F(ManagedViewerProgram, ATeamRowStartsTheViewerOfItsHost) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  start_host();
  register_viewer();
  // The viewer the launcher starts inherits this process's environment: the viewer's profile
  // and the private display.
  ::setenv("QUENZEL_PROFILE_DIR", viewer_profile_.root().c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("QUENZEL_UPNP", "0", 1);
  qz_launcher::App app;
  app.viewer_program = [] { return std::optional<std::filesystem::path>(QZ_CLIENT_BIN); };
  app.launch("desk", qz_stream::launcher::Dial{qz_stream::launcher::Dial::Team{"ws-1", "host-1"}});
  ASSERT_EQ(app.viewer_children.size(), 1u) << app.notice;
  const auto child = app.viewer_children[0];
  EXPECT_EQ(child.team_key, (qz_launcher::viewer_launch::TeamKey{"ws-1", "host-1"}));
  EXPECT_TRUE(host_->line("O Team viewer 127.0.0.1:")) << host_->all();
  EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 1u);
  EXPECT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), 1u);
  qz_test::signal_child(child.pid, SIGTERM);
  qz_test::reap_bounded(child.pid, "the Team viewer to end on SIGTERM");
  app.viewer_children.clear();
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->all();
}

}  // namespace
