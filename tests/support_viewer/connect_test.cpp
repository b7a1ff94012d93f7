// The support viewer's whole admission against a real qz-host support window, through the fake
// broker's mailbox: the right password connects, pins the host and tells the launcher; a wrong
// one, a host that another installation key now answers for, and a silent broker each end the
// attempt with the person's message and leave the recent list as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <thread>

#include "base/runtime.hpp"
#include "client/admission/connect.hpp"
#include "client/admission/exchange.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/exchange.hpp"
#include "stream/support/recent.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support_viewer/world.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using qz_test::support_viewer::has_offerable_address;
using qz_test::support_viewer::kEvent;
using qz_test::support_viewer::kPassword;
using qz_test::support_viewer::kToken;
using qz_test::support_viewer::SupportWorld;

// The viewer's state started from `line` as the launcher would write it.
void start_viewer(rt::ViewerState& state, const std::string& line) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  state.init({"--support-viewer-stdin"}, fds[0]);
  ::close(fds[0]);
}

struct Attempt {
  std::string error;
  std::vector<rt::SupportEvent> events;
  std::optional<qz_net::quic::Connection> connection;
};

Attempt connect(qz_base::Runtime& runtime, rt::ViewerConnectContext context) {
  Attempt out;
  context.emit = [&out](const rt::SupportEvent& e) { out.events.push_back(e); };
  auto run = [&]() -> asio::awaitable<void> {
    try {
      auto [label, connection] = co_await rt::connect_viewer_inner(context);
      out.connection = connection;
    } catch (const qz_base::Error& e) {
      out.error = e.chain();
    }
  };
  runtime.block_on(run());
  return out;
}

struct SupportConnectTest : ::testing::Test {
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-sv-connect", .workers = 2});
  qz_test::TempFolder identity{"qz-sv-identity"};
  rt::ViewerState state;
  rt::ResumeCell resume;

  rt::ViewerConnectContext context() {
    rt::ViewerConnectContext c;
    c.state = &state;
    c.resume = &resume;
    c.identity_dir = identity.path;
    return c;
  }
  // The route kept for a resume is closed, and waited for, before the runtime stops: nothing of
  // it may outlive the runtime whose strands own it.
  ~SupportConnectTest() override {
    if (auto r = resume.get()) {
      {
        std::lock_guard lock(r->state->mutex);
        r->state->connection.close(0, "test over");
        r->state->connection = qz_net::quic::Connection();
      }
      auto close_idle = [](qz_net::quic::Endpoint e) -> asio::awaitable<void> {
        e.close(0, "test over");
        co_await e.wait_idle();
      };
      for (const auto& e : r->endpoints->endpoints()) runtime.block_on(close_idle(e.endpoint));
    }
    runtime.shutdown(std::chrono::seconds(10));
  }
};

TEST_F(SupportConnectTest, TheRightPasswordConnectsPinsTheHostAndTellsTheLauncher) {
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  start_viewer(state, world.launch_line(kPassword));
  Attempt attempt = connect(runtime, context());
  ASSERT_EQ(attempt.error, "") << world.host->all();
  ASSERT_TRUE(attempt.connection);
  ASSERT_EQ(attempt.events.size(), 1u);
  EXPECT_EQ(rt::event_json(attempt.events[0]), R"({"type":"connected","public_id":"123456789012"})");
  const auto recent = rt::read_recent_in(identity.path);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].public_id, "123456789012");
  ASSERT_TRUE(resume.get());
  // The launch record is spent: a second call is a reconnect, and the connection is still open.
  Attempt again = connect(runtime, context());
  EXPECT_EQ(again.error, "support reconnect expired; ask for a new password");
}

TEST_F(SupportConnectTest, AWrongPasswordEndsWithThePersonsMessageAndNoRecentEntry) {
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  start_viewer(state, world.launch_line("Zz9yX8wV7u"));
  const Attempt attempt = connect(runtime, context());
  EXPECT_EQ(attempt.error, rt::kWrongPassword);
  EXPECT_TRUE(attempt.events.empty());
  EXPECT_TRUE(rt::read_recent_in(identity.path).empty());
  // The record was consumed even though the attempt failed.
  EXPECT_EQ(connect(runtime, context()).error, "support reconnect expired; ask for a new password");
}

TEST_F(SupportConnectTest, AnotherInstallationKeyForTheSameBrokerAndIdIsRefused) {
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  sa::Key32 other{};
  other.fill(0x77);
  qz_stream::host_actions::write_private_json(
      identity.path, rt::kRecentName,
      std::vector<rt::RecentConnection>{
          {"123456789012", "Desk", 1, rt::authority_text(rt::authority(world.broker.authority())), other, other,
           true}},
      rt::kMaxRecentBytes);
  const std::string before = qz_stream::host_actions::read_private_file(identity.path / rt::kRecentName, 32768);
  start_viewer(state, world.launch_line(kPassword));
  const Attempt attempt = connect(runtime, context());
  EXPECT_EQ(attempt.error, "support host identity changed; explicit identity review required");
  EXPECT_EQ(qz_stream::host_actions::read_private_file(identity.path / rt::kRecentName, 32768), before);
}

TEST_F(SupportConnectTest, ASilentBrokerEndsAfterTwentyFiveSecondsOnTheClock) {
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  world.mailbox.set_silent(true);
  qz_base::ManualClock clock;
  start_viewer(state, world.launch_line(kPassword));
  rt::ViewerConnectContext c = context();
  c.clock = &clock;
  std::atomic<bool> done{false};
  // The challenge wait's deadline and its poll pause are the two sleepers to move on.
  std::thread ticker([&] {
    while (!done.load()) {
      if (clock.sleepers() >= 2) clock.advance(500ms);
      std::this_thread::yield();
    }
  });
  const Attempt attempt = connect(runtime, c);
  done.store(true);
  ticker.join();
  EXPECT_EQ(attempt.error, rt::kNoAnswer);
  EXPECT_TRUE(rt::read_recent_in(identity.path).empty());
}

// The viewer program itself, started as the launcher starts it: one launch line, one connected
// line for the launcher, one private recent entry, and with tracing a completed record for each
// phase the viewer ran; closing it ends the host's session.
TEST_F(SupportConnectTest, TheViewerProgramConnectsFromItsLaunchLine) {
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  qz_test::HostProcess viewer({"--support-viewer-stdin"}, {{"QZ_STARTUP_TRACE", "1"}, {"DISPLAY", "\x01unset"},
                                                           {"WAYLAND_DISPLAY", "\x01unset"}},
                              QZ_CLIENT_BIN, true);
  viewer.write_stdin(world.launch_line(kPassword));
  std::optional<std::string> connected;
  for (;;) {
    auto line = viewer.line_within("O ", std::chrono::seconds(60));
    if (!line) break;
    if (line->rfind(kEvent, 0) == 0) {
      connected = line->substr(kEvent.size());
      break;
    }
  }
  ASSERT_TRUE(connected) << viewer.all();
  EXPECT_EQ(*connected, R"({"type":"connected","public_id":"123456789012"})");
  const auto identity_dir = viewer.data_dir() / "support-identity";
  const auto recent = rt::read_recent_in(identity_dir);
  ASSERT_EQ(recent.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((identity_dir / rt::kRecentName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = qz_stream::host_actions::read_private_file(identity_dir / rt::kLifecycleName, 262144);
  for (const char* phase : {"direct_bind", "relay_bind", "start_post", "challenge_wait", "endpoint_challenge_wait",
                            "descriptor_wait", "direct_dial", "final_admission"}) {
    std::size_t completed = 0;
    const std::string key = std::string(R"("phase":")") + phase + R"(",)";
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const std::size_t end = log.find('\n', at);
      completed += log.substr(at, end - at).find(R"("completed":true)") != std::string::npos;
    }
    EXPECT_EQ(completed, 1u) << phase << "\n" << log;
  }
  EXPECT_EQ(log.find(R"("phase":"relay_dial")"), std::string::npos) << log;
  // The host tells its launcher once the viewer's session runs; closing the viewer then ends it.
  bool host_connected = false;
  while (!host_connected) {
    auto line = world.host->line_within("O ", std::chrono::seconds(60));
    if (!line) break;
    host_connected = line->rfind(kEvent, 0) == 0 && line->find(R"("type":"connected")") != std::string::npos;
  }
  ASSERT_TRUE(host_connected) << world.host->all();
  viewer.signal(SIGTERM);
  EXPECT_EQ(viewer.wait(), 0) << viewer.all();
}

// A dropped support connection comes back without the broker and without the password, on the
// route that worked; once the machine has slept past the window it does not.
TEST_F(SupportConnectTest, ADroppedConnectionResumesWithoutTheBrokerUntilTheWindowPasses) {
  if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  start_viewer(state, world.launch_line(kPassword));
  Attempt first = connect(runtime, context());
  ASSERT_EQ(first.error, "") << world.host->all();
  const std::size_t broker_calls = world.broker.calls().size();
  // Still open: nothing to resume.
  EXPECT_FALSE(rt::viewer_resume_available(resume, qz_base::default_clock()));
  first.connection->close(0, "path lost");
  auto waited = [](qz_net::quic::Connection c) -> asio::awaitable<void> { (void)co_await c.closed(); };
  runtime.block_on(waited(*first.connection));
  EXPECT_TRUE(rt::viewer_resume_available(resume, qz_base::default_clock()));
  Attempt resumed = connect(runtime, context());
  ASSERT_EQ(resumed.error, "") << world.host->all();
  ASSERT_TRUE(resumed.connection);
  EXPECT_FALSE(*resumed.connection == *first.connection);
  EXPECT_TRUE(resumed.events.empty());
  // No request, poll or send went to the broker for it (the host's own calls aside).
  std::size_t viewer_calls = 0;
  const auto calls = world.broker.calls();
  for (std::size_t i = broker_calls; i < calls.size(); ++i) {
    viewer_calls += calls[i].operation == "request" || calls[i].operation.rfind("viewer/", 0) == 0;
  }
  EXPECT_EQ(viewer_calls, 0u);

  // Dropped again, then a minute of sleep on the boot clock: the window is gone.
  resumed.connection->close(0, "path lost");
  runtime.block_on(waited(*resumed.connection));
  ASSERT_TRUE(rt::viewer_resume_available(resume, qz_base::default_clock()));
  {
    auto r = resume.get();
    std::lock_guard lock(r->state->mutex);
    ASSERT_TRUE(r->state->disconnected_at);
    r->state->disconnected_at->secs -= 60;
  }
  EXPECT_FALSE(rt::viewer_resume_available(resume, qz_base::default_clock()));
  EXPECT_EQ(connect(runtime, context()).error, "support reconnect expired; ask for a new password");
}

// A wrong password in the viewer program: the launcher hears "failed" once, the person reads the
// reason, and the program exits with status 1.
TEST_F(SupportConnectTest, TheViewerProgramReportsAWrongPassword) {
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  qz_test::HostProcess viewer({"--support-viewer-stdin"}, {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}},
                              QZ_CLIENT_BIN, true);
  viewer.write_stdin(world.launch_line("Zz9yX8wV7u"));
  EXPECT_EQ(viewer.wait(), 1) << viewer.all();
  const std::string all = viewer.all();
  std::size_t failed = 0;
  for (std::size_t at = all.find(std::string(kEvent) + R"({"type":"failed"})"); at != std::string::npos;
       at = all.find(std::string(kEvent) + R"({"type":"failed"})", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 1u) << all;
  EXPECT_NE(all.find(std::string(rt::kWrongPassword)), std::string::npos) << all;
  EXPECT_EQ(all.find("connected\""), std::string::npos) << all;
}

// A challenge from a window of another ID, or named for another broker origin (the same broker
// reached as "localhost"), is refused before the password is used: no finish goes out.
TEST_F(SupportConnectTest, AChallengeForAnotherTargetIsRefusedBeforeThePasswordIsUsed) {
  SupportWorld world;
  ASSERT_TRUE(world.published()) << world.host->all();
  const std::string port = world.broker.authority().substr(world.broker.authority().rfind(':') + 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {world.broker.authority(), "2109-8765-4321"},
      {"http://localhost:" + port, "123456789012"},
  };
  for (const auto& [authority, id] : cases) {
    rt::ViewerState fresh;
    rt::ResumeCell cell;
    start_viewer(fresh, R"({"authority":")" + authority + R"(","public_id":")" + id + R"(","password":")" +
                            std::string(kPassword) + R"(","viewer_token":")" + kToken + "\"}\n");
    rt::ViewerConnectContext c = context();
    c.state = &fresh;
    c.resume = &cell;
    EXPECT_EQ(connect(runtime, c).error, "support target mismatch") << authority << " " << id;
  }
  for (const auto& call : world.broker.calls()) {
    EXPECT_NE(call.operation, "viewer/send");
  }
}

}  // namespace
