// qz-host --linux-session-host under the test supervisor (root): the host runs as the test user
// on an enrolled profile with no display, its worker captures the desktop's Xvfb, and a Team
// viewer chosen through the fake Team controller is served the desktop in capture epochs. SIGTERM
// ends the host in order with status 0.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "host/managed/presence.hpp"
#include "tests/harness/input_pair.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/managed/router_presence.hpp"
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
  // Before it was ready it told the controller where it is: several Team viewers at once, with
  // attended support, and no desktop readiness of its own.
  const auto presence = chain.fake.requests("/v2/host/presence");
  ASSERT_FALSE(presence.empty()) << supervisor.all();
  EXPECT_EQ(presence[0].body.find("desktop_ready"), std::string::npos) << presence[0].body;
  EXPECT_EQ(qz_base::json::decode<qz_stream::managed_session::PresenceRequest>(presence[0].body).capabilities,
            (std::vector<std::string>{"managed-multi-client-v1", "managed-multi-client-20-v1",
                                      "managed-attended-multi-client-v1"}));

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

// A host whose root supervisor went away can serve nobody, yet would stay ready: it ends with
// status 1 and says why. The supervisor here leaves the host behind, which then becomes this
// process's child to reap.
TEST(PersistentHost, EndsWhenItsRootSupervisorIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb desktop("320x240x24");
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  qz_test::persistent::Chain chain;
  ASSERT_TRUE(chain.start(desktop.display(), {"--leave-after", "3"})) << chain.supervisor->all();
  auto& supervisor = *chain.supervisor;
  const auto started = supervisor.line("O supervisor: host pid=");
  ASSERT_TRUE(started) << supervisor.all();
  const pid_t host = std::stoi(*started);
  EXPECT_EQ(supervisor.wait(), 0) << supervisor.all();
  ASSERT_TRUE(supervisor.line("O supervisor: leaving host pid=")) << supervisor.all();

  // The host's end, or a minute: its process descriptor becomes readable when it exits.
  std::optional<int> status;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
  ASSERT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
  pollfd ended{pidfd, POLLIN, 0};
  if (::poll(&ended, 1, 60'000) == 1) {
    int raw = 0;
    if (::waitpid(host, &raw, 0) == host) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  ::close(pidfd);
  if (!status) {
    ::kill(host, SIGKILL);
    (void)::waitpid(host, nullptr, 0);
  }
  EXPECT_EQ(status, 1) << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E Error: persistent Linux root link ended", 5s)) << supervisor.all();
}

// Keys typed into the viewer's window reach the desktop through the epoch input stream and the
// worker's injector: the recording client on the desktop sees them press and release.
TEST(PersistentHost, KeysTypedAtTheViewerReachTheDesktop) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  qz_test::InputPair pair;
  if (auto why = pair.start_displays("640x480x24")) GTEST_SKIP() << *why;
  qz_test::persistent::Chain chain;
  ASSERT_TRUE(chain.start(pair.a_->display())) << chain.supervisor->all();
  auto viewer = chain.viewer({"--window", "640x532"}, {{"DISPLAY", pair.b_->display()}});
  if (!pair.attach(*viewer, [&] { return chain.supervisor->all(); })) {
    if (!pair.skip_.empty()) GTEST_SKIP() << pair.skip_;
    FAIL() << pair.failure_;
  }
  const std::uint8_t q = pair.code('q');
  pair.drive_->tap(q);
  using R = qz_test::XEventRecord;
  EXPECT_TRUE(pair.rec_->wait_for([&](const auto& seen) {
    int down = 0, up = 0;
    for (const auto& r : seen) {
      if (r.detail != q) continue;
      down += r.kind == R::KeyDown;
      up += r.kind == R::KeyUp;
    }
    return down == 1 && up == 1;
  })) << viewer->all() << chain.supervisor->all();
  viewer.reset();
  chain.supervisor->signal(SIGTERM);
  EXPECT_EQ(chain.supervisor->wait(), 0) << chain.supervisor->all();
}

// A minute of a changing desktop: every frame the viewer takes is reported retired in order, so
// no viewer is ever dropped for frames it never acknowledged and the session runs to its end.
TEST(PersistentHost, AMinuteOfAChangingDesktopDropsNoViewer) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb desktop("320x240x24");
  std::atomic<bool> painting{true};
  // The desktop changes ten times a second, as a desktop in use does.
  std::thread painter([&] {
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    qz_test::XClient x;
    for (std::uint32_t n = 0; painting.load(); ++n) {
      x.paint([n](int px, int py) { return static_cast<std::uint32_t>((px + py + n * 16) & 0xff) << 8; });
      std::this_thread::sleep_for(100ms);
    }
  });
  struct StopPainting {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopPainting() {
      flag = false;
      thread.join();
    }
  } stop{painting, painter};
  qz_test::persistent::Chain chain;
  ASSERT_TRUE(chain.start(desktop.display())) << chain.supervisor->all();
  auto viewer = chain.viewer({"--seconds", "60"});
  EXPECT_EQ(viewer->wait(), 0) << viewer->all() << chain.supervisor->all();
  chain.supervisor->signal(SIGTERM);
  EXPECT_EQ(chain.supervisor->wait(), 0) << chain.supervisor->all();
  const std::string log = chain.supervisor->all();
  // A viewer late with its reports is first warned about, then dropped for the retirement
  // deadline (reason 4) or for media back-pressure (reason 12); its own leaving at the end is
  // reason 1.
  EXPECT_EQ(log.find("persistent_group_retirement"), std::string::npos) << log;
  EXPECT_EQ(log.find("stage=401 reason=4 "), std::string::npos) << log;
  EXPECT_EQ(log.find("stage=401 reason=12 "), std::string::npos) << log;
  EXPECT_EQ(log.find("horizon exceeded"), std::string::npos) << log;
  EXPECT_TRUE(chain.supervisor->line("E persistent capture presented epoch=1")) << log;
}

// The persistent host behind the home router of tests/netns/router.sh (it runs this in the LAN
// namespace, miniupnpd answering UPnP, the machine's port-mapping switch on): the saved host
// settings decide. With "upnp" the host asks the router for a port and tells its controller the
// router's public address first; with "no-upnp" it asks nothing and publishes only its own.
TEST(PersistentHostRouter, TheSavedSettingDecidesWhetherTheRoutersMappingIsPublishedFirst) {
  if (std::getenv("QZ_ROUTER_MODE") == nullptr) GTEST_SKIP() << "runs behind the router of tests/netns/router.sh";
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  struct Row {
    const char* setting;
    bool mapped;
  };
  const Row rows[] = {{"upnp", true}, {"no-upnp", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.setting);
    qz_test::Xvfb desktop("320x240x24");
    qz_test::persistent::Chain chain;
    qz_test::team::Enrollment::write_private(chain.host_profile.config() / "host.conf",
                                             fmt::format("port = {}\nencoder = sw\n{} =\n", chain.port, r.setting));
    const auto ready = chain.start(desktop.display(), {}, {{"QUENZEL_UPNP", "1"}});
    if (auto why = chain.no_installed_service()) GTEST_SKIP() << *why;
    ASSERT_TRUE(ready) << chain.supervisor->all();
    // A mapping that came after start-up's wait is published by the refresh within seconds.
    const auto published =
        qz_test::router::published_until_mapped(chain.fake, 0, std::chrono::seconds(r.mapped ? 25 : 8));
    ASSERT_FALSE(published.empty()) << chain.supervisor->all();
    const auto& last = published.back();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(qz_test::router::is_routers_public_side(last.front()), r.mapped)
        << last.front() << "\n" << chain.supervisor->all();
    for (const auto& addresses : published) {
      for (std::size_t i = r.mapped ? 1 : 0; i < addresses.size(); ++i) {
        EXPECT_FALSE(qz_test::router::is_routers_public_side(addresses[i])) << addresses[i];
      }
    }
    chain.supervisor->signal(SIGTERM);
    EXPECT_EQ(chain.supervisor->wait(), 0) << chain.supervisor->all();
  }
}

}  // namespace
