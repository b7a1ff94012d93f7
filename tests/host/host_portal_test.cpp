// qz-host sharing through the desktop portal, as a program: the fake portal on the test's private
// bus hands over a real PipeWire stream of a test video source; a loopback viewer decodes what
// the host sends, and in virtual-display mode every viewer gets a virtual monitor of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/managed/grant_viewer.hpp"
#include "tests/fakes/fake_portal.hpp"
#include "tests/fakes/video_producer.hpp"
#include "tests/harness/pipewire_env.hpp"
#include "tests/host/first_picture.hpp"
#include "tests/host/host_process.hpp"

namespace {

using qz_test::HostProcess;

std::uint32_t stripes(int x, int y, std::uint64_t) {
  return ((x / 40) % 2 ? 0xE02020u : 0x2020E0u) + static_cast<std::uint32_t>(y % 16);
}

qz_test::FirstPicture first_picture_of(const qz_test::Banner& banner) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  auto got = rt.block_on(qz_test::first_picture(banner));
  rt.shutdown(std::chrono::seconds(5));
  return got;
}

struct PortalWorld {
  qz_test::PipeWireEnv env;
  qz_test::VideoProducer producer{640, 360, 24, stripes};
  qz_test::FakePortal portal{config()};

  qz_test::FakePortalConfig config() {
    qz_test::FakePortalConfig c;
    c.streams.push_back({producer.node_id(), std::pair{640, 360}, 1});
    c.pipewire_socket = env.dir() / "run" / "pipewire-0";
    return c;
  }
  std::map<std::string, std::string> host_env() const {
    std::map<std::string, std::string> e;
    for (const char* k : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) e[k] = env.env().at(k);
    e["DISPLAY"] = "\x01unset";
    e["XDG_SESSION_TYPE"] = "wayland";
    return e;
  }
};

std::optional<qz_test::Banner> banner_of(HostProcess& host) {
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  if (!listening || !fp) return std::nullopt;
  return qz_test::parse_banner("qz-host listening on " + *listening, *fp);
}

TEST(HostPortal, PortalCaptureStreamsAPictureTheViewerDecodes) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  PortalWorld world;
  HostProcess host({"--capture", "--capture-backend", "portal", "--port", "0", "--encoder", "sw", "--no-audio"},
                   world.host_env());
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  EXPECT_NE(host.all().find("O capturing display 0: 640x360 [session lock held]"), std::string::npos) << host.all();
  EXPECT_NE(host.all().find("  640x360@60 "), std::string::npos) << "the listening line shows the captured size";
  EXPECT_TRUE(host.line(
      "E prestart-displays: portal capture requires a user-selected screen; additional captures are not preauthorized"));
  const auto got = first_picture_of(*banner);
  EXPECT_EQ(got.width, 640u);
  EXPECT_EQ(got.height, 360u);
  // The portal was asked for a monitor (type 1), not a virtual one.
  EXPECT_EQ(world.portal.log().select_options["types"], "1");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST(HostPortal, EveryViewerGetsAVirtualMonitorOfItsOwn) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  PortalWorld world;
  auto virtual_config = world.config();
  virtual_config.streams[0].source_type = 4;  // the portal hands over a virtual monitor
  world.portal.set_config(virtual_config);
  HostProcess host(
      {"--capture", "--virtual-displays", "--no-input", "--port", "0", "--encoder", "sw", "--no-audio"},
      world.host_env());
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  for (int viewer = 1; viewer <= 2; ++viewer) {
    qz_test::FirstPicture got;
    try {
      got = first_picture_of(*banner);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << host.all();
    }
    EXPECT_EQ(got.width, 640u) << "viewer " << viewer;
    EXPECT_EQ(got.height, 360u);
    EXPECT_TRUE(host.line("O capturing virtual display 0: 640x360")) << host.all();
    EXPECT_TRUE(host.line("O waiting for next client")) << host.all();
  }
  const auto log = world.portal.log();
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "Start"), 2) << "one virtual monitor per viewer";
  EXPECT_EQ(log.select_options.at("types"), "4");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// A viewer that comes back as the only viewer of a virtual-monitor session leaves reaches that
// session, whose encoder has stopped: it is served at once on the monitor the session hands back,
// not sent away to reconnect.
TEST(HostPortal, AViewerComingBackToAVirtualMonitorIsServedOnIt) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  PortalWorld world;
  auto virtual_config = world.config();
  virtual_config.streams[0].source_type = 4;
  world.portal.set_config(virtual_config);
  HostProcess host(
      {"--capture", "--virtual-displays", "--no-input", "--port", "0", "--encoder", "sw", "--no-audio"},
      world.host_env());
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  qz_test::FirstPicture first, back;
  try {
    first = first_picture_of(*banner);
    // Straight back, within the session's grace for a viewer that lost its network.
    back = first_picture_of(*banner);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << host.all();
  }
  EXPECT_EQ(first.width, 640u);
  EXPECT_EQ(back.width, 640u);
  EXPECT_EQ(back.height, 360u);
  ASSERT_TRUE(host.line("O replacement client at 127.0.0.1:")) << host.all();
  EXPECT_EQ(host.all().find("encoder stopped; reconnect"), std::string::npos) << host.all();
  EXPECT_TRUE(host.line("O waiting for next client")) << host.all();
  const auto log = world.portal.log();
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "Start"), 1) << "the viewer coming back kept the monitor";
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// A Team viewer of a virtual-display host: the size of its first picture, or how the host closed it.
boost::asio::awaitable<std::string> team_viewer_outcome(qz_test::Banner banner, qz_test::IssuedGrant grant,
                                                        const qz_test::team::ViewerKey& key) {
  auto v = co_await qz_test::connect_viewer(banner);
  std::string got;
  try {
    (void)co_await qz_test::team::present_lease(v, grant, key);
    auto control = co_await qz_test::open_control(v);
    qz_test::PictureReader reader;
    const auto picture = co_await reader.next(v.connection);
    got = fmt::format("picture {}x{}", picture.width, picture.height);
    v.connection.close(0, "done");
  } catch (const std::exception&) {
    // Refused: the host's close says why.
  }
  if (got.empty()) {
    const auto why = co_await v.connection.closed();
    got = fmt::format("closed {} {}", why.code(), why.reason());
  }
  v.endpoint.close(0, "done");
  co_return got;
}

// With --kick-on-owner-disconnect a monitor made for one viewer is made only for a Team owner:
// a member (its lease says false) and a lease that does not say are refused before the portal
// is asked for anything, and the host goes on to make the owner's monitor.
TEST(HostPortal, OnlyATeamOwnerIsGivenAVirtualMonitorUnderKickOnOwnerDisconnect) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  PortalWorld world;
  auto virtual_config = world.config();
  virtual_config.streams[0].source_type = 4;
  world.portal.set_config(virtual_config);
  qz_test::FakeTeamController fake;
  const std::string token(64, 'd');
  fake.set_host_token(token);
  qz_test::team::Enrollment enrolled(fake.http_address(), token);
  enrolled.enroll_host();
  auto env = world.host_env();
  env["QUENZEL_PROFILE_DIR"] = enrolled.root().string();
  HostProcess host({"--require-managed-host", "--capture", "--virtual-displays", "--no-input", "--port", "0",
                    "--encoder", "sw", "--no-audio", "--kick-on-owner-disconnect"},
                   env);
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  struct Case {
    const char* who;
    std::optional<bool> team_owner;
    const char* outcome;
    bool monitor;  // whether a virtual monitor was made for it
  };
  const Case cases[] = {
      {"member", false, "closed 3 Team owner role required", false},
      {"unstated", std::nullopt, "closed 3 Team owner role required", false},
      {"owner", true, "picture 640x360", true},
  };
  qz_test::team::ViewerKey key;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-team-viewer", .workers = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    qz_test::LeaseTerms terms;
    terms.user_id = c.who;
    terms.team_owner = c.team_owner;
    const auto grant = fake.issue_grant(key.public_key(), terms);
    const auto before = world.portal.log().calls;
    const std::string got = rt.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30),
                                                         team_viewer_outcome(*banner, grant, key)));
    EXPECT_EQ(got, c.outcome) << host.all();
    const auto calls = world.portal.log().calls;
    if (c.monitor) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start") - std::count(before.begin(), before.end(), "Start"), 1)
          << "a monitor of its own";
      EXPECT_TRUE(host.line_within("O capturing virtual display 0: 640x360", std::chrono::seconds(30))) << host.all();
      EXPECT_TRUE(host.line_within("O waiting for next client", std::chrono::seconds(30))) << host.all();
    } else {
      EXPECT_EQ(calls, before) << "the portal was asked for a monitor";
    }
  }
  EXPECT_EQ(host.all().find("cannot create virtual monitor"), std::string::npos) << host.all();
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

boost::asio::awaitable<qz_net::quic::ConnectionError> closed_viewer(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto why = co_await v.connection.closed();
  v.endpoint.close(0, "done");
  co_return why;
}

TEST(HostPortal, RefusedPortalKeepsTheHostRetryingAndTellsViewersWhy) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  PortalWorld world;
  auto refusing = world.config();
  refusing.start_response = 1;  // the desktop's user dismissed the dialog
  world.portal.set_config(refusing);
  HostProcess host({"--capture", "--capture-backend", "portal", "--port", "0", "--encoder", "sw", "--no-audio"},
                   world.host_env());
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  const auto line = host.line("E cannot start capture (");
  ASSERT_TRUE(line) << host.all();
  EXPECT_NE(line->find("); retrying in 10s"), std::string::npos) << *line;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  const auto why = rt.block_on(closed_viewer(*banner));
  rt.shutdown(std::chrono::seconds(5));
  EXPECT_EQ(why.code(), 1u);
  EXPECT_EQ(why.reason().rfind("호스트가 화면을 잡지 못하고 있습니다: ", 0), 0u) << why.reason();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// The whiteboard covers a capture the host can park under it, and the portal's cannot: a Team
// owner's tools on a portal-capturing host offer no whiteboard, though an X display with a
// compositor is there beside it.
TEST(HostPortal, ATeamOwnerIsOfferedNoWhiteboardOverThePortalsCapture) {
  if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  qz_test::XClient desk;
  desk.own_compositor_selection();
  PortalWorld world;
  qz_test::FakeTeamController fake;
  const std::string token(64, 'd');
  fake.set_host_token(token);
  qz_test::team::Enrollment enrolled(fake.http_address(), token);
  enrolled.enroll_host();
  auto env = world.host_env();
  env["DISPLAY"] = x.display();
  env["QUENZEL_PROFILE_DIR"] = enrolled.root().string();
  HostProcess host({"--require-managed-host", "--capture", "--capture-backend", "portal", "--port", "0", "--encoder",
                    "sw", "--no-audio"},
                   env);
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  qz_test::team::ViewerKey key;
  qz_test::LeaseTerms owner;
  owner.team_owner = true;
  const auto grant = fake.issue_grant(key.public_key(), owner);
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-owner", .workers = 2});
  auto inspect = [](qz_test::Banner b, qz_test::IssuedGrant g,
                    const qz_test::team::ViewerKey& k) -> boost::asio::awaitable<std::string> {
    auto v = co_await qz_test::connect_viewer(b);
    std::string out;
    try {
      co_await qz_test::team::present_grant(v, g, k);
      namespace st = qz_stream::session_tools;
      const st::Reply reply = co_await st::request(v.connection, st::Request(st::action::Inspect{}));
      out = reply.to_json();
    } catch (const std::exception& e) {
      out = std::string("failed: ") + e.what();
    }
    v.connection.close(0, "done");
    v.endpoint.close(0, "done");
    co_return out;
  };
  const std::string snapshot = rt.block_on(
      qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), inspect(*banner, grant, key)));
  EXPECT_NE(snapshot.find("\"participants\""), std::string::npos) << snapshot << "\n" << host.all();
  EXPECT_EQ(snapshot.find("whiteboard"), std::string::npos) << snapshot;
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

}  // namespace
