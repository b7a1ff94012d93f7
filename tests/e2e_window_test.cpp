// qz-host with its synthetic picture and qz-client connected to it over loopback, the viewer
// window on a private Xvfb: the window read back from the X server shows the host's picture,
// and it moves.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/xvfb.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"

namespace {

namespace shot = qz_test::shot;

TEST(HostToViewerWindow, ShowsTheSyntheticPictureAndFollowsIt) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  constexpr std::uint32_t w = 640, h = 360;
  constexpr std::uint32_t kBar = 52;  // the viewer's own title bar above the picture
  qz_test::TempFolder dir("qz-e2e-stats");
  const std::string stats = (dir.path / "stats.jsonl").string();
  auto session = qz_test::start_window_session(w, h,
                                               {"--no-audio", "--no-input", "--window",
                                                std::to_string(w) + "x" + std::to_string(h + kBar), "--stats-log", stats});
  if (session.outcome == qz_test::WindowSession::NoVulkan) GTEST_SKIP() << session.why;
  ASSERT_EQ(session.outcome, qz_test::WindowSession::Ready) << session.why;
  qz_test::HostProcess& client = *session.client;

  shot::Connection x;
  const auto window = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(window) << client.all();
  const shot::Image first = shot::grab(x, *window);
  ASSERT_EQ(first.width, w);
  ASSERT_EQ(first.height, h + kBar);
  const auto m = shot::match_synthetic(first, w, h);
  ASSERT_GT(m.checked, 100);
  // Compression and 4:2:0 chroma blur the ramp a little; a wrong picture, a blank window or a
  // shifted or scaled one misses most points.
  EXPECT_GE(m.matching * 10, m.checked * 9) << m.matching << " of " << m.checked << "; " << m.first_miss;

  // The host's picture drifts and its square moves every frame: a later screenshot differs.
  ASSERT_TRUE(qz_test::wait_presented(client)) << client.all();
  const shot::Image later = shot::grab(x, *window);
  EXPECT_NE(first.rgb, later.rgb) << "the window shows a still picture";

  // The statistics log has a line per presented frame and, once the viewer's own figures come
  // (each second), status snapshots; the writer flushes each second.
  auto log_has = [&](const char* event) {
    std::ifstream in(stats);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find(std::string(R"("event":")") + event + "\"") != std::string::npos;
  };
  for (int i = 0; i < 20 && !(log_has("viewer_frame_presented") && log_has("session_snapshot")); ++i) {
    ASSERT_TRUE(qz_test::wait_presented(client)) << client.all();
  }
  EXPECT_TRUE(log_has("viewer_frame_presented"));
  EXPECT_TRUE(log_has("session_snapshot"));

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
  EXPECT_NE(client.all().find("stage=4"), std::string::npos) << client.all();
}

}  // namespace

namespace {

// The viewer's tools ask the real host what it offers as soon as the session is live.
TEST(HostToViewerWindow, ToolsInspectTheHost) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  constexpr std::uint32_t kBar = 52;  // the viewer's own title bar above the picture
  auto session = qz_test::start_window_session(
      640, 360, {"--no-audio", "--no-input", "--window", "640x" + std::to_string(360 + kBar)});
  if (session.outcome == qz_test::WindowSession::NoVulkan) GTEST_SKIP() << session.why;
  ASSERT_EQ(session.outcome, qz_test::WindowSession::Ready) << session.why;
  qz_test::HostProcess& client = *session.client;
  qz_test::HostProcess& host = *session.host;
  // This host serves session tools only under live Team owner control: it answers with an
  // error, which the tools retry one second later.
  EXPECT_TRUE(client.line("E linux_inspect state=started attempt=1").has_value()) << client.all();
  EXPECT_TRUE(client.line("E linux_inspect state=failed stage=remote_error class=remote_error attempt=1 retry=true"))
      << client.all() << host.all();
  EXPECT_TRUE(client.line("E linux_inspect state=started attempt=2").has_value()) << client.all();
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
}

}  // namespace
