// qz-client's window options from its command line and its saved settings, on a private Xvfb:
// immersive mode holds the pointer and keyboard once the host's picture is on screen, the
// overlay switch chooses the status row, input logging is never turned on by the settings file,
// a connection that fails leaves the window with its reason until it is closed, a close while the
// host is still looked up ends the program at once, and the session's notices (the microphone's,
// the gamepad's) show at the bottom of the window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/read_text.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"

namespace {

namespace shot = qz_test::shot;

class ViewerOptionsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_.emplace("1280x800x24");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  std::optional<qz_test::Xvfb> xvfb_;
};

// Once the viewer's session has failed, the title of the window that stays to say why (empty when
// none came); a reason to skip when no window can be presented here.
std::optional<std::string> failure_title(qz_test::HostProcess& client, std::string& title) {
  if (!client.line("E network loop ended: ")) return std::nullopt;
  shot::Connection x;
  const auto window = shot::wait_window(x, "Quenzel \u2014 ", std::chrono::seconds(60));
  if (!window && client.all().find("could not start") != std::string::npos) {
    return "no Vulkan presentation here (install mesa-vulkan-drivers)\n" + client.all();
  }
  if (window) title = shot::window_name(x, *window);
  return std::nullopt;
}

// --immersive and --no-overlay from the command line (as the launcher's "Immersive Mode" and
// "Overlay" settings pass them): no status row, and once the picture is on screen the window
// holds the pointer and the keyboard; --log-input says once what it writes.
TEST_F(ViewerOptionsE2e, ImmersiveHoldsPointerAndKeyboardAndOverlayIsOff) {
  // The desktop's window switcher still holds the keyboard as the person comes to the viewer: the
  // viewer's first ask is refused, and it has the keyboard once the switcher lets go.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> switcher(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(switcher.get())).data->root;
  auto* grabbed = xcb_grab_keyboard_reply(switcher.get(),
                                          xcb_grab_keyboard(switcher.get(), 0, root, XCB_CURRENT_TIME,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                          nullptr);
  const bool switcher_holds = grabbed && grabbed->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(grabbed);
  ASSERT_TRUE(switcher_holds) << "the switcher could not take the keyboard";
  auto session = qz_test::start_window_session(640, 360, {"--no-audio", "--immersive", "--no-overlay", "--log-input",
                                                          "--window", "640x412"});
  if (session.outcome == qz_test::WindowSession::NoVulkan) GTEST_SKIP() << session.why;
  ASSERT_EQ(session.outcome, qz_test::WindowSession::Ready) << session.why;
  qz_test::HostProcess& client = *session.client;
  EXPECT_NE(client.all().find("overlay: off (Ctrl+Shift+M toggles)"), std::string::npos) << client.all();
  const std::string said = "--log-input is on:";
  const std::string all = client.all();
  ASSERT_NE(all.find(said), std::string::npos) << all;
  EXPECT_EQ(all.find(said), all.rfind(said)) << "said more than once";

  shot::Connection x;
  const auto window = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(window) << client.all();
  qz_test::Person person;
  person.watch(*window);
  person.focus(*window);
  EXPECT_TRUE(client.line_within("O immersive: asked for the keyboard", std::chrono::seconds(60)))
      << "the viewer did not ask for the keyboard\n" << client.all();
  switcher.reset();  // and with it its grab
  // The viewer takes the grab at its next loop turn, and draws every frame while pictures come.
  std::pair<bool, bool> free{true, true};
  for (int i = 0; i < 2000 && free != std::pair{false, false}; ++i) {
    free = qz_test::pointer_and_keyboard_free(person.c());
    if (free != std::pair{false, false} && !person.changed()) break;
  }
  EXPECT_EQ(free, (std::pair{false, false})) << "pointer and keyboard not held by the viewer\n" << client.all();
  client.signal(SIGTERM);
  (void)client.wait();
}

// A connection that fails keeps its window, titled with the short reason, until it is closed;
// the settings file's "log-input" line is refused with a line that says so.
TEST_F(ViewerOptionsE2e, AFailedConnectionShowsItsReasonUntilClosed) {
  qz_test::TempFolder profile("qz-viewer-options");
  std::filesystem::create_directories(profile.path / "config");
  std::ofstream(profile.path / "config" / "config") << "log-input =\n";
  // A loopback port nothing listens on: the direct connection cannot be made.
  qz_test::HostProcess client({"--connect", "127.0.0.1:9", "--fp", std::string(64, '0'), "--no-audio"},
                              {{"QUENZEL_PROFILE_DIR", profile.path.string()}}, QZ_CLIENT_BIN);
  std::string title;
  if (const auto skip = failure_title(client, title)) GTEST_SKIP() << *skip;
  ASSERT_FALSE(title.empty()) << "no window says why\n" << client.all();
  EXPECT_TRUE(title == "Quenzel — Connection failed — check host status and try again" ||
              title == "Quenzel — No reachable network path — check network, VPN, or router")
      << title;
  const std::string all = client.all();
  EXPECT_EQ(all.find("session over; closing the window"), std::string::npos) << all;
  EXPECT_NE(all.find("ignoring log-input in the saved settings"), std::string::npos) << all;
  // Without --overlay or --no-overlay the status row shows (the launcher's "Overlay", on).
  EXPECT_NE(all.find("overlay: on (Ctrl+Shift+M toggles)"), std::string::npos) << all;
  EXPECT_EQ(all.find("--log-input is on"), std::string::npos) << all;
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 1) << "the session's error is the program's\n" << client.all();
}

// Closing the viewer while it is still looking its host up in a directory that never answers, or
// still dialling a host that never answers, ends the program within moments and without a
// connection failure, rather than after the lookup's or the dial's own time limits and retries.
TEST_F(ViewerOptionsE2e, AClosedViewerEndsWhileItsLookupOrDialRunsOn) {
  struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  };
  struct Case {
    const char* name;
    bool by_name;  // the silent socket is the directory; otherwise it is the host
    bool window;
  };
  // Well inside one lookup attempt's and one dial's limit, and wide enough for a loaded or
  // sanitized shutdown.
  constexpr auto kBound = std::chrono::seconds(10);
  std::optional<std::string> no_window;
  for (const Case c : {Case{"lookup, without a display", true, false}, Case{"lookup, with the viewer window", true, true},
                       Case{"dial, without a display", false, false}, Case{"dial, with the viewer window", false, true}}) {
    SCOPED_TRACE(c.name);
    Socket silent;
    ASSERT_GE(silent.fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    std::vector<std::string> args{"--no-audio"};
    if (c.by_name) {
      args.insert(args.end(), {"--host", "desk", "--signal", address, "--signal-fp", std::string(64, 'a')});
    } else {
      args.insert(args.end(), {"--connect", address, "--fp", std::string(64, 'a')});
    }
    std::map<std::string, std::string> env;
    if (!c.window) env = {{"DISPLAY", "\x01unset"}};
    qz_test::HostProcess client(args, env, QZ_CLIENT_BIN);
    if (c.window) {
      shot::Connection x;
      if (!shot::wait_window(x, "Quenzel", std::chrono::seconds(60))) {
        ASSERT_NE(client.all().find("could not start"), std::string::npos) << "no viewer window came\n" << client.all();
        no_window = "no Vulkan presentation here (install mesa-vulkan-drivers)\n" + client.all();
        continue;
      }
    }
    // The lookup or the dial is under way once its first packet has come.
    pollfd first{silent.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, static_cast<int>(std::chrono::milliseconds(qz_base::kWaitBound).count())), 1)
        << "waited " << qz_base::kWaitBound.count() << " s for the viewer's first packet to " << address
        << "; it printed:\n"
        << client.all();
    client.signal(SIGTERM);
    const auto status = client.wait_within(kBound);
    EXPECT_TRUE(status) << "waited " << kBound.count()
                        << " s for qz-client to end after its close; it is still running and printed:\n"
                        << client.all();
    if (!status) continue;
    EXPECT_EQ(*status, 0) << client.all();
    const std::string all = client.all();
    EXPECT_EQ(all.find("network loop ended"), std::string::npos) << "a closed viewer reports no failure\n" << all;
    std::size_t seen = 0;
    for (int stage = 1; stage <= 4; ++stage) {
      seen = all.find("stage=" + std::to_string(stage), seen);
      ASSERT_NE(seen, std::string::npos) << "shutdown stage " << stage << "\n" << all;
    }
  }
  if (no_window) GTEST_SKIP() << *no_window;
}

// A host that has no desktop to show (its X server went away) refuses the viewer with code 77 and
// its reason: the window says the host's desktop is unavailable, in the host's words, and what to
// do at a Linux host.
TEST_F(ViewerOptionsE2e, AHostWithoutItsDesktopIsNamedInTheTitle) {
  // The host's server is ended while the test runs on: its number is one no parallel test's
  // server takes, held from its end on so that no other server comes up there for the host.
  auto hold = qz_test::DisplayHold::any_high();
  const std::string shared_display = hold.display();
  hold.release();
  auto shared = std::make_unique<qz_test::Xvfb>("640x360x24", std::vector<std::string>{}, shared_display);
  ASSERT_EQ(shared->display(), shared_display);
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);  // the viewer's own server stays this process's
  qz_test::HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-audio"},
                            {{"DISPLAY", shared_display}});
  const auto listening = host.line("O qz-host listening on ");
  const auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const std::string port = std::to_string(qz_test::parse_banner("qz-host listening on " + *listening, *fp).port);
  ASSERT_TRUE(host.line_within("O capturing display 0: 640x360", std::chrono::seconds(60))) << host.all();
  shared.reset();
  const auto held = qz_test::DisplayHold::take(std::stoi(shared_display.substr(1)));
  ASSERT_TRUE(held) << "another server took " << shared_display << " as soon as ours ended";
  // The host learns of the loss from its capture, or from the first viewer after it: viewers
  // without a window knock until the host says it waits for a desktop.
  const std::vector<std::string> target{"--connect", "127.0.0.1:" + port, "--fp", *fp, "--no-audio"};
  for (int tries = 0; tries < 20 && host.all().find("E desktop capture unavailable (") == std::string::npos; ++tries) {
    auto args = target;
    args.insert(args.end(), {"--seconds", "2"});
    qz_test::HostProcess knock(args, {{"DISPLAY", "\x01unset"}}, QZ_CLIENT_BIN);
    (void)knock.wait();
  }
  ASSERT_TRUE(host.said("E desktop capture unavailable (")) << host.all();
  qz_test::HostProcess client(target, {}, QZ_CLIENT_BIN);
  std::string title;
  if (const auto skip = failure_title(client, title)) GTEST_SKIP() << *skip;
  ASSERT_FALSE(title.empty()) << "no window says why\n" << client.all();
  EXPECT_EQ(title,
            "Quenzel \u2014 Host desktop unavailable (Linux desktop unavailable) \u2014 sign in to a desktop session "
            "on the host, then reconnect")
      << client.all();
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 1) << client.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

// What the session has to say reaches the bottom of the window: the microphone's state with
// --mic-passthrough against a host that does not allow it, and the warning of --gamepad-type ds4
// against a host without DualShock 4 pads. Each is read off the window as a person reads it.
TEST_F(ViewerOptionsE2e, TheSessionsNoticesShowAtTheBottomOfTheWindow) {
  if (!qz_test::find_program("tesseract")) GTEST_SKIP() << "tesseract is not installed (package tesseract-ocr)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string said;                  // the line of standard error that comes first
    std::vector<std::string> shown;    // what the window's bottom reads then (each phrase)
  };
  const Case cases[] = {
      {"microphone", {"--mic-passthrough"}, "E microphone passthrough stopped: host has not allowed microphone passthrough",
       {"Microphone unavailable", "not allowed microphone passthrough"}},
      {"gamepad", {"--gamepad-type", "ds4"}, "E gamepad: host does not support DualShock 4 virtual pads",
       {"DualShock 4 unavailable on this host", "Controller input is disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::TempFolder profile("qz-viewer-notices");
    std::vector<std::string> args{"--no-audio", "--window", "960x560"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto session = qz_test::start_window_session(640, 360, args, {{"QUENZEL_PROFILE_DIR", profile.path.string()}});
    if (session.outcome == qz_test::WindowSession::NoVulkan) GTEST_SKIP() << session.why;
    ASSERT_EQ(session.outcome, qz_test::WindowSession::Ready) << session.why;
    qz_test::HostProcess& client = *session.client;
    ASSERT_TRUE(client.line_within(c.said, std::chrono::seconds(30))) << client.all();
    shot::Connection x;
    const auto window = shot::find_window(x, "Quenzel");
    ASSERT_TRUE(window) << client.all();
    // The window draws every frame while pictures come: the notice is on one of the next ones.
    const auto bottom = [&] {
      const auto all = shot::grab(x, *window);
      shot::Image strip;
      strip.width = all.width;
      strip.height = std::min<std::uint32_t>(80, all.height);
      const std::size_t row = std::size_t(all.width) * 3;
      strip.rgb.assign(all.rgb.end() - static_cast<std::ptrdiff_t>(row * strip.height), all.rgb.end());
      return strip;
    };
    std::string read;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto shows = [&] {
      const auto text = qz_test::read_text(bottom(), "eng");
      if (!text.text) return false;
      read = *text.text;
      return std::all_of(c.shown.begin(), c.shown.end(), [&](const std::string& p) { return read.find(p) != std::string::npos; });
    };
    bool shown = false;
    while (!(shown = shows()) && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(shown) << "the bottom of the window reads:\n" << read << "\n" << client.all();
    client.signal(SIGTERM);
    (void)client.wait();
  }
}

}  // namespace
