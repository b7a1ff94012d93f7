// qz-host with its synthetic picture and qz-client connected to it over loopback, the viewer
// window on a private Xvfb: the window read back from the X server shows the host's picture,
// and it moves.
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/parse.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/window_shot.hpp"

namespace {

namespace shot = qz_test::shot;

// Takes client output lines until a "displayed N frames/s" line with N > 0 (the window has
// presented pictures during that second). False when the client ended first.
bool wait_presented(qz_test::HostProcess& client) {
  for (;;) {
    const auto line = client.line("O displayed ");
    if (!line) return false;
    if (qz_base::parse_int<std::uint64_t>(line->substr(0, line->find(' '))) > 0) return true;
  }
}

// Whether this machine could not present at all (no Vulkan presentation): the viewer said so.
bool cannot_present(const std::string& out) {
  return out.find("could not start") != std::string::npos || out.find("window system unavailable") != std::string::npos;
}

TEST(HostToViewerWindow, ShowsTheSyntheticPictureAndFollowsIt) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  constexpr std::uint32_t w = 640, h = 360;
  qz_test::HostProcess host({"--width", std::to_string(w), "--height", std::to_string(h), "--port", "0",
                             "--encoder", "sw"});
  const auto listening = host.line("O qz-host listening on ");
  const auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);

  qz_test::HostProcess client({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", *fp, "--no-audio",
                               "--no-input", "--window", std::to_string(w) + "x" + std::to_string(h)},
                              {}, QZ_CLIENT_BIN);
  if (!wait_presented(client)) {
    const std::string out = client.all();
    if (cannot_present(out)) GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)\n" << out;
    FAIL() << "the viewer presented nothing\n" << out << host.all();
  }

  shot::Connection x;
  const auto window = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(window) << client.all();
  const shot::Image first = shot::grab(x, *window);
  ASSERT_EQ(first.width, w);
  ASSERT_EQ(first.height, h);
  const auto m = shot::match_synthetic(first, w, h);
  ASSERT_GT(m.checked, 100);
  // Compression and 4:2:0 chroma blur the ramp a little; a wrong picture, a blank window or a
  // shifted or scaled one misses most points.
  EXPECT_GE(m.matching * 10, m.checked * 9) << m.matching << " of " << m.checked << "; " << m.first_miss;

  // The host's picture drifts and its square moves every frame: a later screenshot differs.
  ASSERT_TRUE(wait_presented(client)) << client.all();
  const shot::Image later = shot::grab(x, *window);
  EXPECT_NE(first.rgb, later.rgb) << "the window shows a still picture";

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

  qz_test::HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  const auto listening = host.line("O qz-host listening on ");
  const auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);

  qz_test::HostProcess client({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", *fp, "--no-audio",
                               "--no-input", "--window", "640x360"},
                              {}, QZ_CLIENT_BIN);
  if (!wait_presented(client)) {
    const std::string out = client.all();
    if (cannot_present(out)) GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)\n" << out;
    FAIL() << "the viewer presented nothing\n" << out << host.all();
  }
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
