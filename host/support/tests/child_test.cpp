// The support child's start and its launcher watcher, on temporary places and the manual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "stream/private_files.hpp"
#include "host/support/child.hpp"
#include "stream/support/tests/helpers.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "tests/harness/stand_in_host.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz_test::message_of;

// Temporary places for one child, and a pipe standing for its standard input.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("qz-support-child-" + qz_stream::host_actions::random_id());
  rt::ChildPlaces places{root / "identity", root / "session", root / "config"};
  int fds[2] = {-1, -1};

  Scratch() {
    for (const auto& d : {*places.identity_dir, *places.session_dir, *places.config_dir}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all);
    }
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~Scratch() {
    for (int fd : fds) if (fd >= 0) ::close(fd);
    fs::remove_all(root);
  }
  void feed(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
  void touch(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
};

struct ChildTest : ::testing::Test, Scratch {};

const std::string kLine = R"({"authority":"https://broker.example","public_id":null,"password":"Ab3dE5gH7k"})" "\n";

// A Team host policy as enrollment writes it.
const std::string kPolicy = R"({"version":1,"authority":"https://team.example/","workspace_id":"ws-1",)"
                            R"("host_id":"host-1","host_token":")" + std::string(64, 'a') +
                            R"(","host_fingerprint":")" + std::string(64, 'b') + "\"}";

void write_policy(const fs::path& dir, const std::string& text) {
  qz_stream::host_actions::write_private_file(dir, "managed-host.json", text, 16384);
}

TEST_F(ChildTest, OrdinaryHostAndTheMarker) {
  rt::SupportChild child;
  EXPECT_NO_THROW(child.init_host_from_stdin({"--width", "8"}, fds[0], places));
  qz_stream::host_actions::write_private_file(*places.identity_dir, "authentication-required.json", "true", 64);
  const std::string refused = "This installation requires authenticated ID support; legacy Personal hosting is disabled";
  EXPECT_EQ(message_of([&] { child.init_host_from_stdin({}, fds[0], places); }), refused);
  EXPECT_NO_THROW(child.init_host_from_stdin({"--managed-host-capabilities"}, fds[0], places));
  EXPECT_FALSE(message_of([&] { child.init_host_from_stdin({"--managed-host-capabilities", "--x"}, fds[0], places); })
                   .empty());
  // Only a Team policy that loads lets the ordinary host start beside the marker: a file of that
  // name that is no policy, or a link to one, is the policy loader's refusal.
  const fs::path policy = *places.config_dir / "managed-host.json";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"an empty object", [&] { write_policy(*places.config_dir, "{}"); }},
      {"garbage", [&] { write_policy(*places.config_dir, "not a policy"); }},
      {"a file of another user (or, without root, one others may read)", [&] {
         touch(policy, kPolicy);
         fs::permissions(policy, fs::perms::owner_read | fs::perms::owner_write);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(policy.c_str(), 65534, 65534), 0);
         } else {
           fs::permissions(policy, fs::perms::owner_read | fs::perms::others_read);
         }
       }},
      {"a link to a policy", [&] {
         write_policy(root, kPolicy);
         fs::create_symlink(root / "managed-host.json", policy);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const std::string m = message_of([&] { child.init_host_from_stdin({}, fds[0], places); });
    EXPECT_FALSE(m.empty());
    EXPECT_NE(m, refused);
    fs::remove(policy);
  }
  write_policy(*places.config_dir, kPolicy);
  EXPECT_NO_THROW(child.init_host_from_stdin({}, fds[0], places));
  EXPECT_FALSE(child.host_enabled());
}

// What the host's start-up asks of the installation: the marker in the session directory's
// support identity folder, answered yes, no, or an error when it cannot be read safely.
TEST_F(ChildTest, AuthenticationRequiredIsTheMarkerOrAnError) {
  const fs::path session = root / "host-session";
  const fs::path identity = session / "support-identity";
  const fs::path marker = identity / "authentication-required.json";
  auto private_dir = [&] {
    fs::create_directories(identity);
    fs::permissions(identity, fs::perms::owner_all);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<bool> required;  // none: an error
  };
  const Case cases[] = {
      {"no session directory at all", [] {}, false},
      {"no support identity folder", [&] { fs::create_directories(session); }, false},
      {"a folder without the marker", private_dir, false},
      {"the marker", [&] {
         private_dir();
         qz_stream::host_actions::write_private_file(identity, "authentication-required.json", "true", 64);
       }, true},
      {"a marker that says false", [&] {
         private_dir();
         qz_stream::host_actions::write_private_file(identity, "authentication-required.json", "false", 64);
       }, std::nullopt},
      {"a marker that is no JSON", [&] {
         private_dir();
         qz_stream::host_actions::write_private_file(identity, "authentication-required.json", "yes", 64);
       }, std::nullopt},
      {"a link for the marker", [&] {
         private_dir();
         qz_stream::host_actions::write_private_file(root, "elsewhere.json", "true", 64);
         fs::create_symlink(root / "elsewhere.json", marker);
       }, std::nullopt},
      {"a folder for the marker", [&] {
         private_dir();
         fs::create_directories(marker);
       }, std::nullopt},
      {"a file for the support identity folder", [&] {
         fs::create_directories(session);
         touch(identity, "true");
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(session);
    fs::remove(root / "elsewhere.json");
    c.plant();
    std::optional<bool> got;
    std::string error;
    try {
      got = rt::host_authentication_required(session);
    } catch (const qz_base::Error& e) {
      error = e.chain();
    }
    EXPECT_EQ(got, c.required) << error;
    if (!c.required) {
      EXPECT_FALSE(error.empty());
    }
  }
  EXPECT_FALSE(rt::host_authentication_required(std::nullopt));
  fs::remove_all(session);
  fs::create_directories(session);
  EXPECT_FALSE(rt::host_authentication_required(session));
  EXPECT_FALSE(fs::exists(identity)) << "asking never makes the folder";
}

TEST_F(ChildTest, SupportHostRefusals) {
  // A live host of this user, as the capture lock's readers judge one.
  const qz_test::StandInHost owner;
  const std::string owner_running = fmt::format("host process {} is already running", owner.pid());
  struct Case {
    const char* name;
    std::function<void(Scratch&)> setup;
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {"Team host", [](Scratch& t) { write_policy(*t.places.config_dir, kPolicy); }, kLine,
       "Team external support is not enabled by organization policy"},
      {"a policy file that does not load", [](Scratch& t) { write_policy(*t.places.config_dir, "{}"); }, kLine,
       nullptr},
      {"live capture lock",
       [&owner](Scratch& t) { t.touch(*t.places.session_dir / "capture.lock", std::to_string(owner.pid())); }, kLine,
       owner_running.c_str()},
      {"relay only", [](Scratch&) {},
       R"({"authority":"https://broker.example","password":"p","relay_only":true})" "\n",
       "relay-only support is viewer-only"},
      {"no newline", [](Scratch&) {}, R"({"authority":"https://broker.example","password":"p"})",
       "invalid support IPC frame"},
  };
  for (const auto& c : cases) {
    Scratch t;
    c.setup(t);
    t.feed(c.line);
    ::close(t.fds[1]);
    t.fds[1] = -1;
    rt::SupportChild child;
    const std::string m = message_of([&] { child.init_host_from_stdin({"--support-host-stdin"}, t.fds[0], t.places); });
    if (c.error == nullptr) {
      // The loader's own refusal.
      EXPECT_FALSE(m.empty()) << c.name;
      EXPECT_NE(m, "Team external support is not enabled by organization policy") << c.name;
    } else {
      EXPECT_EQ(m, c.error) << c.name;
    }
    EXPECT_TRUE(child.host_enabled()) << c.name;
  }
}

TEST_F(ChildTest, TheRecordIsTakenOnce) {
  // The watcher thread is detached, as in the child: the state it uses outlives the test.
  static rt::SupportChild child;
  feed(kLine);
  // Keep the pipe open: the watcher waits on it.
  child.init_host_from_stdin({"--support-host-stdin", "--capture"}, fds[0], places);
  EXPECT_EQ(child.take_host_config().password, "Ab3dE5gH7k");
  EXPECT_EQ(message_of([&] { child.take_host_config(); }), "support host already prepared");
  feed("x");  // the watcher stops the child at once
  for (auto until = std::chrono::steady_clock::now() + 20s; !child.stopped() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(child.stopped());
}

sa::WindowBinding binding() {
  sa::WindowBinding b{"https://broker.test", "123456789012", "inst-1", {}, 1, "w-1", 1};
  b.installation_public_key.fill(0x33);
  return b;
}

TEST_F(ChildTest, LauncherExitDecision) {
  qz_base::ManualClock clock;
  auto make = [&] {
    sa::WindowOptions options;
    options.clock = &clock;
    return sa::HostWindow::create(binding(), qz_test::text_bytes("Ab3dE5gH7k"), {}, options);
  };
  {
    rt::SupportChild child;
    EXPECT_FALSE(child.finish_anonymous_host_owner_exit(true));
    EXPECT_TRUE(child.stopped());
  }
  {
    rt::SupportChild child;
    auto window = make();
    child.publish_window(1, window);
    EXPECT_FALSE(child.finish_anonymous_host_owner_exit(false));
    EXPECT_TRUE(window->is_stopped());
  }
  {
    // An approved live session keeps a detached child running; its end stops it.
    rt::SupportChild child;
    auto window = make();
    qz_test::SupportViewer viewer("Ab3dE5gH7k", "a-1");
    const auto challenge = window->begin(viewer.attempt(), viewer.start());
    window->finish_with_viewer_payload("a-1", viewer.finish(challenge, binding()), std::nullopt, {});
    sa::Key32 exporter{};
    window->approve_admission(window->admit(viewer.proof({}, exporter), exporter, std::nullopt).generation);
    child.publish_window(1, window);
    EXPECT_TRUE(child.finish_anonymous_host_owner_exit(true));
    EXPECT_FALSE(child.stopped());
    window->stop();
    EXPECT_FALSE(child.finish_anonymous_host_owner_exit(true));
    EXPECT_TRUE(child.stopped());
  }
}

TEST_F(ChildTest, ConnectedEventOnlyForThePublishedWindow) {
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink([&](bool, const std::string& line) { lines.push_back(line); });
  rt::SupportChild child;
  sa::WindowOptions options;
  auto window = sa::HostWindow::create(binding(), qz_test::text_bytes("Ab3dE5gH7k"), {}, options);
  auto other = sa::HostWindow::create(binding(), qz_test::text_bytes("Ab3dE5gH7k"), {}, options);
  child.publish_window(0, window);
  child.notify_host_connected_with_controls_for(other, false);
  child.notify_host_connected();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(QUENZEL_SUPPORT_EVENT {"type":"connected","public_id":"123456789012"})");
}

TEST(SupportCaptureLock, PathsAndStaleIds) {
  EXPECT_EQ(message_of([] { rt::ensure_capture_lock_clear(std::nullopt); }), "capture lock path is unavailable");
  const fs::path dir = fs::temp_directory_path() / ("qz-support-lock-" + qz_stream::host_actions::random_id());
  fs::create_directories(dir);
  EXPECT_NO_THROW(rt::ensure_capture_lock_clear(dir));
  std::ofstream(dir / "capture.lock") << ::getpid();
  EXPECT_NO_THROW(rt::ensure_capture_lock_clear(dir));  // this process itself
  fs::remove_all(dir);
}

}  // namespace
