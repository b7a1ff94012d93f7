// qz-host with its synthetic picture and qz-client connected to it over loopback, the viewer
// window on a private Xvfb: the window read back from the X server shows the host's picture,
// and it moves.
#include <poll.h>
#include <signal.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/x11_cursor.hpp"
#include "tests/harness/x_person.hpp"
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

namespace {

// The pointer's image as an X server shows it (XFixes): its width and its centre pixel (ARGB).
struct PointerSeen {
  std::uint16_t width = 0;
  std::uint32_t centre = 0;
};

// Watches the pointer's image of the display this process is on: the image now, and waits for
// its next change (XFixes cursor notices) while `test` does not hold, until `limit` has passed.
class PointerWatch {
 public:
  PointerWatch() : c_(xcb_connect(nullptr, nullptr)) {
    std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_xfixes_select_cursor_input(c_, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    xcb_flush(c_);
  }
  ~PointerWatch() { xcb_disconnect(c_); }
  PointerWatch(const PointerWatch&) = delete;
  PointerWatch& operator=(const PointerWatch&) = delete;

  PointerSeen now() const {
    PointerSeen seen;
    auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
    if (!r) return seen;
    seen.width = r->width;
    if (r->width > 0 && r->height > 0) {
      seen.centre = xcb_xfixes_get_cursor_image_cursor_image(r)[(r->height / 2) * r->width + r->width / 2];
    }
    std::free(r);
    return seen;
  }

  template <class F>
  PointerSeen until(F test, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    PointerSeen seen = now();
    while (!test(seen)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        std::free(e);
      } else {
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      seen = now();
    }
    return seen;
  }

 private:
  xcb_connection_t* c_;
};

// qz-host on a 1280 x 720 desktop of its own whose pointer is a 32 x 32 magenta square, encoding
// its picture 640 x 360, and qz-client's window on another display showing that desktop 960
// pixels wide: over the picture the viewer draws the host's pointer at the desktop's scale, 24
// pixels, not at the scale of the picture it decodes (48).
TEST(HostToViewerWindow, TheHostsPointerIsDrawnAtTheDesktopsScale) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  constexpr int kBar = 52, kWide = 960, kHigh = 540, kSide = 32 * kWide / 1280;
  qz_test::Xvfb desktop("1280x720x24");
  qz_test::XClient on_desktop;
  qz_test::set_root_cursor(on_desktop, 32, 32, 16, 16, std::vector<std::uint32_t>(32 * 32, 0xFFFF00FFu));
  qz_test::Xvfb screen("1600x1000x24");  // the viewer's, and this process's DISPLAY from here on
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  qz_test::HostProcess host({"--capture", "--encoder", "sw", "--port", "0", "--fps", "30", "--encode-height", "360"},
                            {{"DISPLAY", desktop.display()}});
  const auto listening = host.line("O qz-host listening on ");
  const auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  qz_test::HostProcess client({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", *fp,
                               "--no-overlay", "--no-audio", "--window",
                               std::to_string(kWide) + "x" + std::to_string(kHigh + kBar)},
                              {}, QZ_CLIENT_BIN);
  // The host's desktop stands still: its one picture is decoded, and then shown.
  ASSERT_TRUE(client.line_within("O decoder: ", std::chrono::seconds(60))) << client.all() << host.all();
  shot::Connection x;
  const auto window = shot::wait_window(x, "Quenzel", std::chrono::seconds(60));
  if (!window && client.all().find("could not start") != std::string::npos) {
    GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)\n" << client.all();
  }
  ASSERT_TRUE(window) << client.all();
  PointerWatch pointer;
  // Over the middle of the picture, below the bar.
  qz_test::Person person;
  person.move(*window, kWide / 2, kBar + kHigh / 2);
  const PointerSeen seen = pointer.until(
      [&](const PointerSeen& p) { return p.width == kSide && p.centre == 0xFFFF00FFu; }, std::chrono::seconds(30));
  EXPECT_EQ(seen.width, kSide) << "the pointer over the picture is " << seen.width << " wide, centre " << std::hex
                               << seen.centre << std::dec << "\n"
                               << client.all();
  EXPECT_EQ(seen.centre, 0xFFFF00FFu) << "not the host's pointer";
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
  host.signal(SIGTERM);
  (void)host.wait();
}

}  // namespace
