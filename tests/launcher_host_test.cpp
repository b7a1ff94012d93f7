// The launcher's checks of the host program and its host starts, against scripted fake programs
// that carry or lack the markers, and the built qz-host.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "launcher/host/child.hpp"
#include "launcher/host/marker.hpp"
#include "launcher/host/program.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/support/attended.hpp"
#include "launcher/support/children.hpp"
#include "launcher/support/identity.hpp"
#include "launcher/support/neighbours.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/page_text.hpp"
#include "stream/hostlock.hpp"
#include "stream/managed/capture_lock.hpp"
#include "tests/harness/stand_in_host.hpp"
#include "stream/managed/run_guard.hpp"
#include "stream/support/labels.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/support/page_services.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace th = qz_stream::team_host;
namespace sv = qz_launcher::support_view;
using std::filesystem::path;
using namespace std::chrono_literals;

// The places this process resolves once: a data home and a profile of the test's own, set
// before anything reads them.
const path& test_root() {
  static const path root = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "qz-lhost-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    const path p(templ);
    std::filesystem::create_directories(p / "data");
    std::filesystem::create_directories(p / "profile");
    ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
    ::setenv("QUENZEL_PROFILE_DIR", (p / "profile").c_str(), 1);
    static const path* const kept = new path(p);  // outlives the static destructors
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*kept, ec);
    });
    return p;
  }();
  return root;
}
[[maybe_unused]] const path& g_root = test_root();

const std::string kLabel = std::string(th::kCapabilityToken) + "\n";

struct Markers {
  bool build = true;
  bool build_zero = true;  // the zero byte after the 58 characters
  bool support = true;     // the support children's 46 bytes and their zero
  bool support_zero = true;
};

// A copy of the fake child at `dir/name` carrying the markers asked for, with its scripts
// ("<name>.<mode>" for the first argument `--<mode>`).
path make_fake(const path& dir, const std::string& name, Markers m, const std::map<std::string, std::string>& scripts) {
  const path program = dir / name;
  std::filesystem::copy_file(QZ_FAKE_CHILD_BIN, program, std::filesystem::copy_options::overwrite_existing);
  {
    std::ofstream out(program, std::ios::binary | std::ios::app);
    if (m.build) out.write(th::kBuildMarker, m.build_zero ? sizeof th::kBuildMarker : sizeof th::kBuildMarker - 1);
    const std::string_view support = qz_stream::support_auth::labels::kLauncherMarker;
    if (m.support) out.write(support.data(), static_cast<std::streamsize>(support.size() + (m.support_zero ? 1 : 0)));
  }
  ::chmod(program.c_str(), 0755);
  for (const auto& [mode, text] : scripts) std::ofstream(path(program.string() + "." + mode)) << text;
  return program;
}

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(HostProgramCheck, CapabilityAnswersAreCheckedExactly) {
  const std::string invalid = "the bundled host returned an invalid managed capability response";
  const std::string no_marker = "the bundled host does not support fail-closed managed startup; update Quenzel";
  struct Case {
    const char* name;
    Markers markers;
    std::string probe;
    std::string expected;
  };
  const Case cases[] = {
      {"the label", {}, "print " + std::string(th::kCapabilityToken) + "\n", "accepted"},
      {"no marker", {.build = false}, "print " + std::string(th::kCapabilityToken) + "\n", no_marker},
      {"marker without its zero", {.build_zero = false}, "print " + std::string(th::kCapabilityToken) + "\n", no_marker},
      {"no line feed", {}, "write " + std::string(th::kCapabilityToken) + "\n", invalid},
      {"twice", {}, "print " + std::string(th::kCapabilityToken) + "\nprint " + std::string(th::kCapabilityToken) + "\n",
       invalid},
      {"over 256 bytes", {}, "bytes 300\n", "managed host capability response was too large"},
      {"status 1", {}, "print " + std::string(th::kCapabilityToken) + "\nexit 1\n", invalid},
      {"killed", {}, "print " + std::string(th::kCapabilityToken) + "\nkill-self\n", invalid},
      {"output held open by a grandchild", {}, "print " + std::string(th::kCapabilityToken) + "\ngrandchild GRANDCHILD\n",
       "managed host capability query timed out"},
      {"hangs", {}, "hang\n", "managed host capability query timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::TempDir dir("qz-lhost");
    const path grandchild = dir.path() / "grandchild.pid";
    std::string probe = c.probe;
    if (const auto at = probe.find("GRANDCHILD"); at != std::string::npos) probe.replace(at, 10, grandchild.string());
    const path program = make_fake(dir.path(), "qz-host", c.markers, {{"managed-host-capabilities", probe}});
    EXPECT_EQ(refusal([&] { th::verify_host_compatibility(program); }), c.expected);
    // The grandchild is this test's to end.
    if (std::ifstream in(grandchild); in) {
      pid_t pid = 0;
      if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
    }
  }
}

TEST(HostProgramCheck, ShortOrOddFilesAreRefusedBeforeTheyRun) {
  qz_test::TempDir dir("qz-lhost");
  // 58 bytes that are the marker's characters: too short to hold all 59.
  const path short_file = dir.path() / "short";
  std::ofstream(short_file, std::ios::binary).write(th::kBuildMarker, sizeof th::kBuildMarker - 1);
  ::chmod(short_file.c_str(), 0755);
  EXPECT_EQ(refusal([&] { th::verify_host_compatibility(short_file); }),
            "the bundled host does not support fail-closed managed startup; update Quenzel");

  const path empty = dir.path() / "empty";
  std::ofstream(empty).flush();
  ::chmod(empty.c_str(), 0755);
  const path plain = dir.path() / "plain";
  std::ofstream(plain) << "x";
  const path link = dir.path() / "link";
  std::filesystem::create_symlink(QZ_HOST_BIN, link);
  const std::string bounded = "managed host executable must be a bounded regular file";
  struct Case {
    path file;
    std::string expected;
  };
  const Case cases[] = {
      {empty, bounded},
      {link, bounded},
      {dir.path(), bounded},
      {plain, "managed host executable is not executable"},
      {dir.path() / "missing", "inspect managed host executable " + (dir.path() / "missing").string() +
                                   ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { (void)th::executable_identity(c.file); }), c.expected) << c.file;
}

TEST(HostProgramCheck, TheBuiltHostPasses) {
  EXPECT_EQ(refusal([] { th::verify_host_compatibility(QZ_HOST_BIN); }), "accepted");
  const path dir = path(QZ_HOST_BIN).parent_path();
  EXPECT_EQ(th::support_host_executable(dir / "qz-launcher"), dir / "qz-host");
}

// A program file replaced while it is being examined is not the file that was examined.
TEST(HostProgramCheck, AFileReplacedDuringTheCheckIsRefused) {
  for (const auto& [start, message] : {std::pair{th::HostStart::managed, "managed host executable changed during validation"},
                                       std::pair{th::HostStart::personal, "Host executable changed during validation"},
                                       std::pair{th::HostStart::support, "Host executable changed during validation"}}) {
    qz_test::TempDir dir("qz-lhost");
    const std::string probe = "replace-self\nprint " + std::string(th::kCapabilityToken) + "\n";
    make_fake(dir.path(), "qz-host.new", {}, {});
    make_fake(dir.path(), "qz-host", {}, {{"managed-host-capabilities", probe}});
    EXPECT_EQ(refusal([&] { (void)th::checked_host_program(dir.path() / "qz-launcher", start); }), message);
  }
  EXPECT_EQ(refusal([] { (void)th::checked_host_program("qz-launcher", th::HostStart::support); }),
            "the running launcher has no parent directory");
}

std::vector<std::string> read_lines(const path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool gone(pid_t pid) {
  // A reaped process has no /proc entry; a zombie still has one.
  for (int i = 0; i < 5000; ++i) {
    if (!std::filesystem::exists(fmt::format("/proc/{}", pid))) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PersonalHostStart, StartsWithTheSettingsThenTheRoleAndCapture) {
  qz_test::TempDir dir("qz-lhost");
  const path record = dir.path() / "argv";
  make_fake(dir.path(), "qz-host", {},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"},
             {"name", "record " + record.string() + "\nhang\n"}});
  th::ManagedHostChild child = th::launch_personal_host_from(dir.path() / "qz-launcher", {"--name", "Desk"});
  for (int i = 0; i < 5000 && read_lines(record).size() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(read_lines(record), (std::vector<std::string>{"--name", "Desk", "--require-personal-host", "--capture"}));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  // It stops when asked: SIGTERM ends the fake.
  const auto status = child.stop_owned(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST(PersonalHostStart, ALiveCaptureOwnerRefusesTheStart) {
  qz_test::TempDir dir("qz-lhost");
  const path record = dir.path() / "argv";
  make_fake(dir.path(), "qz-host", {},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"},
             {"script", "record " + record.string() + "\n"}});
  const qz_test::StandInHost other;
  const auto lock = qz_stream::hostlock::lock_path();
  ASSERT_TRUE(lock);
  std::filesystem::create_directories(lock->parent_path());
  std::ofstream(*lock) << other.pid();
  EXPECT_EQ(refusal([&] { (void)th::launch_personal_host_from(dir.path() / "qz-launcher", {}); }),
            fmt::format("host process {} is already running", other.pid()));
  EXPECT_FALSE(std::filesystem::exists(record)) << "nothing started";
  std::filesystem::remove(*lock);
}

TEST(PersonalHostStart, ANoStopHostOutlivesTheTimeOutAndIsReapedWhenDropped) {
  qz_test::TempDir dir("qz-lhost");
  make_fake(dir.path(), "qz-host", {},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"},
             {"script", "ignore-term\nhang\n"}});
  std::optional<th::ManagedHostChild> child = th::launch_personal_host_from(dir.path() / "qz-launcher", {});
  const pid_t pid = static_cast<pid_t>(child->id());
  // The fake must have reached its ignore-term before it is asked.
  for (int i = 0; i < 5000; ++i) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    bool ignored = false;
    while (std::getline(status, line)) {
      if (line.starts_with("SigIgn:")) ignored = (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
    }
    if (ignored) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(child->stop_owned(100ms), std::nullopt);
  EXPECT_EQ(::kill(pid, 0), 0) << "nothing stronger than SIGTERM was sent";
  // Dropped: the reaper owns it; once it ends (here by the test's own kill) nothing is left.
  child.reset();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone(pid));
}

TEST(ManagedHostStart, NeedsAnInstalledPolicy) {
  const path dir = path(QZ_HOST_BIN).parent_path();
  th::set_launcher_executable_for_tests(dir / "qz-launcher");
  EXPECT_EQ(refusal([] { (void)th::launch_managed_host(); }), "this machine is not enrolled as a managed host");
  th::set_launcher_executable_for_tests(std::nullopt);
}

}  // namespace

namespace {

// Under a profile override the run lock is held in the profile's session directory and beside
// the capture lock that every profile shares, so a start from another profile is refused too.
TEST(ManagedHostRunLock, AnOverrideHoldsTheSharedCaptureDirectoryToo) {
  const auto shared = qz_stream::hostlock::lock_path()->parent_path();
  std::optional<th::ManagedHostRunGuard> guard = th::ManagedHostRunGuard::acquire();
  EXPECT_EQ(refusal([&] { (void)th::ManagedHostRunGuard::acquire(shared); }),
            "another managed host startup or enrollment is already in progress");
  EXPECT_EQ(refusal([&] { (void)th::ManagedHostRunGuard::acquire(test_root() / "profile" / "runtime"); }),
            "another managed host startup or enrollment is already in progress");
  guard.reset();
  EXPECT_EQ(refusal([&] { (void)th::ManagedHostRunGuard::acquire(shared); }), "accepted");
}

}  // namespace

// ---- support children ---------------------------------------------------------------------------

namespace {

namespace sc = qz_launcher::support;
namespace rt = qz_stream::support_runtime;

rt::LaunchConfig viewer_config(std::optional<std::string> token = std::string(64, 'b')) {
  rt::LaunchConfig c;
  c.authority = "https://broker.test";
  c.public_id = "123456789012";
  c.password = "Ab3dE5gH7k";
  c.viewer_token = std::move(token);
  return c;
}

rt::LaunchConfig host_config() {
  rt::LaunchConfig c;
  c.authority = "https://broker.test";
  c.password = "Ab3dE5gH7k";
  c.require_approval = true;
  return c;
}

// Collects the lifecycle lines a test's children write.
struct Lines {
  std::mutex mutex;
  std::vector<rt::LifecycleRecord> seen;
  Lines() {
    sc::set_lifecycle_sink_for_tests([this](const rt::LifecycleRecord& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    });
  }
  ~Lines() { sc::set_lifecycle_sink_for_tests(nullptr); }
  template <class T>
  std::vector<T> of_kind() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& r : seen) {
      if (const auto* e = std::get_if<T>(&r)) out.push_back(*e);
    }
    return out;
  }
  std::vector<rt::AuditViewerExit> exits() { return of_kind<rt::AuditViewerExit>(); }
  std::vector<rt::AuditStartupPhase> phases() { return of_kind<rt::AuditStartupPhase>(); }
};

// The launcher of a test: a directory of fakes stands beside it.
struct FakeLauncher {
  qz_test::TempDir dir{"qz-lsupport"};
  FakeLauncher() { th::set_launcher_executable_for_tests(dir.path() / "qz-launcher"); }
  ~FakeLauncher() { th::set_launcher_executable_for_tests(std::nullopt); }
};

// The next event, waiting for it as long as the child may take; none once the output ended.
std::optional<rt::SupportEvent> next(sc::SupportChild& child) {
  for (int i = 0; i < 10000; ++i) {
    auto r = child.try_next();
    if (r.status == qz_base::RecvStatus::Value) return std::move(r.value);
    if (r.status == qz_base::RecvStatus::Closed) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::string json_of(const std::optional<rt::SupportEvent>& e) { return e ? rt::event_json(*e) : "(none)"; }

TEST(SupportChildren, LaunchSettingsAreCheckedBeforeAnythingStarts) {
  FakeLauncher launcher;  // no programs in it: a check that passed would fail to find one
  struct Case {
    const char* name;
    rt::LaunchConfig config;
    bool host;
    std::string expected;
  };
  auto with = [](rt::LaunchConfig c, auto change) {
    change(c);
    return c;
  };
  const std::string sign_in = "sign in to connect with an ID and password";
  const Case cases[] = {
      {"host relay-only", with(host_config(), [](auto& c) { c.relay_only = true; }), true,
       "relay-only support is viewer-only"},
      {"host with a token", with(host_config(), [](auto& c) { c.viewer_token = std::string(64, 'a'); }), true,
       "host cannot carry viewer sign-in"},
      {"viewer without a target", with(viewer_config(), [](auto& c) { c.public_id.reset(); }), false,
       "support target required"},
      {"no token", viewer_config(std::nullopt), false, sign_in},
      {"63 digits", viewer_config(std::string(63, 'a')), false, sign_in},
      {"65 digits", viewer_config(std::string(65, 'a')), false, sign_in},
      {"a g among 64", viewer_config(std::string(63, 'a') + "g"), false, sign_in},
      {"plain http elsewhere", with(viewer_config(), [](auto& c) { c.authority = "http://broker.test"; }), false,
       "invalid support authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { (void)sc::spawn(c.config, c.host); }), c.expected);
  }
  // Upper- and lower-case digits are both a token: the next refusal is the missing program's.
  EXPECT_NE(refusal([] { (void)sc::spawn_viewer(viewer_config(std::string(32, 'A') + std::string(32, 'f'))); }), sign_in);
}

TEST(SupportChildren, TheMarkerIsFoundAcrossPiecesAndNotWithoutItsZero) {
  qz_test::TempDir dir("qz-lsupport");
  const std::string_view text = qz_stream::support_auth::labels::kLauncherMarker;
  const std::string marker(text.data(), text.size() + 1);
  const std::string update = "Quenzel 업데이트가 필요합니다. 일회성 접속을 지원하지 않는 실행 파일입니다.";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"spanning two pieces", std::string(th::kMarkerPiece - 10, 'x') + marker + "tail", "accepted"},
      {"at the start", marker, "accepted"},
      {"without its zero", std::string(100, 'x') + std::string(text) + "y", update},
      {"empty", "", update},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const path file = dir.path() / "program";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(refusal([&] { sc::check_support_marker(file); }), c.expected);
  }
  // The largest program is searched whole; one byte more is refused unread (sparse files).
  const path big = dir.path() / "big";
  std::ofstream(big).flush();
  std::filesystem::resize_file(big, (1ULL << 30) - marker.size());
  std::ofstream(big, std::ios::binary | std::ios::app) << marker;
  EXPECT_EQ(std::filesystem::file_size(big), 1ULL << 30);
  EXPECT_EQ(refusal([&] { sc::check_support_marker(big); }), "accepted");
  std::filesystem::resize_file(big, (1ULL << 30) + 1);
  EXPECT_EQ(refusal([&] { sc::check_support_marker(big); }), "support executable too large");
}

TEST(SupportChildren, TheBuiltChildrenCarryTheMarker) {
  EXPECT_EQ(refusal([] { sc::check_support_marker(QZ_HOST_BIN); }), "accepted");
  EXPECT_EQ(refusal([] { sc::check_support_marker(QZ_CLIENT_BIN); }), "accepted");
}

TEST(SupportChildren, EventLinesNeedTheirPrefixAndOneEvent) {
  const std::string ready = R"({"type":"ready","public_id":"123456789012","expires_at":5})";
  EXPECT_EQ(json_of(sc::event_from_line("QUENZEL_SUPPORT_EVENT " + ready + "\n")), ready);
  EXPECT_EQ(json_of(sc::event_from_line("QUENZEL_SUPPORT_EVENT" + ready + "\n")), "(none)");
  EXPECT_EQ(json_of(sc::event_from_line("NOTICE QUENZEL_SUPPORT_EVENT " + ready + "\n")), "(none)");
  EXPECT_EQ(json_of(sc::event_from_line("QUENZEL_SUPPORT_EVENT ")), "(none)");
}

TEST(SupportChildren, TheTerminalOutcomeKeepsTheMostTellingEvent) {
  using Kind = rt::ViewerTerminal::Kind;
  const rt::StartupFailureCode code{rt::StartupCode::directory_denied, 503};
  struct Case {
    const char* name;
    std::vector<rt::SupportEvent> events;
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"failed then stopped", {rt::EventFailed{}, rt::EventStopped{}}, Kind::failed},
      {"runtime failure then failed", {rt::EventRuntimeFailed{rt::SupportFailurePhase::mailbox, code}, rt::EventFailed{}},
       Kind::runtime_failed},
      {"stopped then startup failure", {rt::EventStopped{}, rt::EventStartupFailed{code}}, Kind::startup_failed},
      {"stopped then failed", {rt::EventStopped{}, rt::EventFailed{}}, Kind::failed},
      {"progress only", {rt::EventIdentity{"1"}, rt::EventConnected{"1", false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sc::ViewerLifecycle r;
    for (const auto& e : c.events) sc::note_event(r, e);
    EXPECT_EQ(r.terminal ? std::optional<Kind>(r.terminal->kind) : std::nullopt, c.expected);
  }
  sc::ViewerLifecycle r;
  sc::note_event(r, rt::EventConnected{"1", false});
  EXPECT_TRUE(r.connected_seen);
}

TEST(SupportChildren, OnlyTheSingleCharacterOneTraces) {
  for (const auto& [value, on] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"01", false},
                                  std::pair{"", false}}) {
    ::setenv("QZ_STARTUP_TRACE", value, 1);
    EXPECT_EQ(sc::startup_trace_enabled(), on) << value;
  }
  ::unsetenv("QZ_STARTUP_TRACE");
  EXPECT_FALSE(sc::startup_trace_enabled());
}

// A support viewer's whole road with a fake qz-client: the launch line it read, its events in
// order (an overlong event line passed over), the stop, and one exit line that says all of it.
TEST(SupportChildren, AViewerIsStartedFollowedStoppedAndAudited) {
  FakeLauncher launcher;
  Lines lines;
  const std::string overlong = "QUENZEL_SUPPORT_EVENT {\"type\":\"stopped\"}" + std::string(20000, ' ');
  make_fake(launcher.dir.path(), "qz-client", {.build = false},
            {{"support-viewer-stdin", "echo-launch\nprint " + overlong +
                                          "\nprint not an event\n"
                                          "print QUENZEL_SUPPORT_EVENT {\"type\":\"connected\",\"public_id\":\"123456789012\"}\n"
                                          "print QUENZEL_SUPPORT_EVENT {\"type\":\"failed\"}\nhang\n"}});
  ::setenv("QZ_STARTUP_TRACE", "1", 1);
  std::optional<sc::SupportChild> child = sc::spawn_viewer(viewer_config());
  ::unsetenv("QZ_STARTUP_TRACE");
  const pid_t pid = child->id();
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_EQ(json_of(next(*child)), R"({"type":"connected","public_id":"123456789012"})");
  EXPECT_EQ(json_of(next(*child)), R"({"type":"failed"})");
  child->stop_for(rt::ViewerStopReason::explicit_sign_out);
  EXPECT_EQ(json_of(next(*child)), "(none)") << "the output ended with the child";
  EXPECT_TRUE(gone(pid)) << "reaped";
  const auto exits = lines.exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_FALSE(exits[0].success);
  EXPECT_EQ(exits[0].signal, SIGKILL);
  EXPECT_EQ(exits[0].exit_code, std::nullopt);
  EXPECT_TRUE(exits[0].stop_requested);
  EXPECT_EQ(exits[0].stop_reason, rt::ViewerStopReason::explicit_sign_out);
  EXPECT_TRUE(exits[0].connected_seen);
  ASSERT_TRUE(exits[0].terminal);
  EXPECT_EQ(exits[0].terminal->kind, rt::ViewerTerminal::Kind::failed);
  const auto phases = lines.phases();
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].phase, rt::StartupPhase::binary_verification);
  EXPECT_EQ(phases[1].phase, rt::StartupPhase::spawn_and_config_pipe);
  EXPECT_TRUE(phases[0].completed && phases[1].completed);
  // A second stop or the drop writes nothing more.
  child->stop_for(rt::ViewerStopReason::unspecified);
  child.reset();
  EXPECT_EQ(lines.exits().size(), 1u);
}

// The support page's viewers go through the launcher's services: the child's events reach the
// page in order without waiting, and its own exit is seen with its status.
TEST(SupportChildren, ThePageFollowsAViewerThroughTheLaunchersServices) {
  FakeLauncher launcher;
  Lines lines;
  make_fake(launcher.dir.path(), "qz-client", {.build = false},
            {{"support-viewer-stdin",
              "echo-launch\nprint QUENZEL_SUPPORT_EVENT {\"type\":\"connected\",\"public_id\":\"123456789012\"}\n"
              "print QUENZEL_SUPPORT_EVENT {\"type\":\"stopped\"}\nexit 0\n"}});
  auto services = qz_launcher::support_view::launcher_services();
  std::unique_ptr<qz_launcher::support_view::ViewerChildHandle> viewer = services->spawn_viewer(viewer_config());
  std::vector<std::string> seen;
  std::optional<int> status;
  for (int i = 0; i < 10000 && !status; ++i) {
    for (const auto& e : viewer->take_events()) seen.push_back(rt::event_json(e));
    status = viewer->try_wait();
    if (!status) std::this_thread::sleep_for(1ms);
  }
  // What the child printed before it exited is still delivered.
  for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
    for (const auto& e : viewer->take_events()) seen.push_back(rt::event_json(e));
    if (seen.size() < 2) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"connected","public_id":"123456789012"})",
                                            R"({"type":"stopped"})"}));
  EXPECT_TRUE(viewer->take_events().empty());
}

// A launcher that quits while a support viewer's events are still arriving, and while a
// descendant of the viewer holds its output open: the viewer is stopped as the page's owner
// goes, its event reader finishes with what the pipe held, and the exit line is written before
// the launcher is gone (nothing of the reader is left to run during the process's exit).
TEST(SupportChildren, QuittingTheLauncherWhileAViewersEventsArriveEndsItsReader) {
  FakeLauncher launcher;
  Lines lines;
  const path grandchild = launcher.dir.path() / "grandchild";
  std::string script = "echo-launch " + (launcher.dir.path() / "launch").string() + "\n";
  const std::string connected = R"(print QUENZEL_SUPPORT_EVENT {"type":"connected","public_id":"123456789012"})" "\n";
  script += connected + "grandchild " + grandchild.string() + "\n";
  // More than the pipe holds: the viewer is still writing when the launcher quits.
  for (int i = 0; i < 3000; ++i) script += connected;
  script += "hang\n";
  make_fake(launcher.dir.path(), "qz-client", {.build = false}, {{"support-viewer-stdin", script}});
  auto app = std::make_unique<qz_launcher::App>();
  app->support_page = std::make_unique<sv::State>(
      sv::State::load(std::make_shared<qz_test::BrokerServices>("https://broker.test", launcher.dir.path() / "launcher.conf")));
  // What the page's Connect does with a typed partner and password.
  app->support_page->partner_id = "123 456 789 012";
  app->support_page->sync_viewer_target();
  app->support_page->viewer_password = "Ab3dE5gH7k";
  app->support_page->start_viewer(std::string(64, 'b'));
  ASSERT_EQ(app->support_page->viewers.size(), 1u) << app->support_page->viewer_status;
  auto& viewer = *app->support_page->viewers.front().child;
  std::size_t seen = 0;
  pid_t held_by = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while ((seen == 0 || held_by <= 0) && std::chrono::steady_clock::now() < give_up) {
    seen += viewer.take_events().size();
    std::ifstream(grandchild) >> held_by;
    std::this_thread::yield();
  }
  ASSERT_GT(seen, 0u) << "waited 20 s for the viewer's first event";
  ASSERT_GT(held_by, 0) << "waited 20 s for the viewer's descendant to name itself";
  app->quit();
  app.reset();
  const auto exits = lines.exits();
  ::kill(held_by, SIGKILL);
  ASSERT_EQ(exits.size(), 1u) << "the exit line is written before the launcher is gone";
  EXPECT_TRUE(exits[0].stop_requested);
  EXPECT_EQ(exits[0].stop_reason, rt::ViewerStopReason::owner_dropped);
  EXPECT_TRUE(exits[0].connected_seen);
  EXPECT_EQ(exits[0].signal, SIGKILL);
}

// The attended window of a support host child of this launcher: refused launch settings start
// nothing; the host's events come in order and a terminal one ends the window; the hand-over to
// enrollment works on a host that has already exited; stop ends and reaps the child.
TEST(AttendedWindow, TheOwnedStandaloneHost) {
  FakeLauncher launcher;
  const path started = launcher.dir.path() / "started";
  make_fake(launcher.dir.path(), "qz-host", {},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"},
             {"support-host-stdin", "record " + started.string() +
                                        "\nprint QUENZEL_SUPPORT_EVENT {\"type\":\"ready\",\"public_id\":"
                                        "\"123456789012\",\"expires_at\":1893456000000}\n"
                                        "print QUENZEL_SUPPORT_EVENT {\"type\":\"failed\"}\nwait-eof\nexit 0\n"}});
  const auto hold = std::make_shared<std::atomic<bool>>(false);
  struct Refusal {
    const char* what;
    std::function<void(rt::LaunchConfig&)> change;
    std::string message;
  };
  const Refusal refusals[] = {
      {"relay only", [](rt::LaunchConfig& c) { c.relay_only = true; }, "relay-only support is viewer-only"},
      {"a sign-in token", [](rt::LaunchConfig& c) { c.viewer_token = std::string(64, 'b'); },
       "host cannot carry viewer sign-in"},
      {"a support ID", [](rt::LaunchConfig& c) { c.public_id = "123456789012"; }, "invalid host support configuration"},
  };
  for (const Refusal& r : refusals) {
    rt::LaunchConfig config = host_config();
    r.change(config);
    try {
      (void)sc::start_attended_window(config, hold);
      ADD_FAILURE() << r.what << ": started";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), r.message) << r.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(started)) << "a refused window started a host";

  auto window = sc::start_attended_window(host_config(), hold);
  ASSERT_TRUE(window);
  const auto id = window->standalone_child_id();
  ASSERT_TRUE(id);
  const pid_t pid = id->first;
  std::vector<std::string> seen;
  for (int i = 0; i < 10000 && seen.size() < 2; ++i) {
    for (const auto& e : window->take_events()) seen.push_back(rt::event_json(e));
    if (seen.size() < 2) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"ready","public_id":"123456789012","expires_at":1893456000000})",
                                            R"({"type":"failed"})"}));
  EXPECT_FALSE(window->is_running()) << "a failed window is over";
  EXPECT_FALSE(window->standalone_exited()) << "the host itself waits for its input to close";
  window->stop();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(window->standalone_child_id());
  try {
    window->release_standalone_for_enrollment();
    ADD_FAILURE() << "a stopped window handed over a host";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "support host is not an owned standalone child");
  }

  // Handed over after it has exited: released, and dropping the handle leaves nothing behind.
  auto second = sc::start_attended_window(host_config(), hold);
  const pid_t second_pid = second->standalone_child_id().value().first;
  second->release_standalone_for_enrollment();
  for (int i = 0; i < 10000 && !second->standalone_exited(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second->standalone_exited()) << "the closed input ends the host";
  EXPECT_NO_THROW(second->release_standalone_for_enrollment());
  second.reset();
  EXPECT_TRUE(gone(second_pid));
}

// The launch line as the child read it: exactly the record's members, for either role.
TEST(SupportChildren, TheChildReadsExactlyTheLaunchMembers) {
  FakeLauncher launcher;
  Lines lines;
  const path record = launcher.dir.path() / "argv";
  const path launch = launcher.dir.path() / "launch";
  make_fake(launcher.dir.path(), "qz-client", {.build = false},
            {{"support-viewer-stdin", "echo-launch " + launch.string() + "\nexit 3\n"}});
  make_fake(launcher.dir.path(), "qz-host", {},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"},
             {"support-host-stdin", "record " + record.string() + "\necho-launch " + launch.string() + "\nwait-eof\n"}});
  struct Case {
    const char* name;
    rt::LaunchConfig config;
    bool host;
    std::string line;
  };
  const Case cases[] = {
      {"viewer", viewer_config(), false,
       R"({"authority":"https://broker.test","public_id":"123456789012","password":"Ab3dE5gH7k","viewer_token":")" +
           std::string(64, 'b') + R"(","require_approval":false})"},
      {"host", host_config(), true,
       R"({"authority":"https://broker.test","public_id":null,"password":"Ab3dE5gH7k","require_approval":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(launch);
    sc::SupportChild child = sc::spawn(c.config, c.host);
    for (int i = 0; i < 5000 && read_lines(launch).empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(read_lines(launch), std::vector<std::string>{c.line});
    if (!c.host) {
      std::optional<int> status;
      for (int i = 0; i < 5000 && !(status = child.try_wait()); ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
      EXPECT_EQ(json_of(next(child)), "(none)");
    } else {
      EXPECT_EQ(read_lines(record), (std::vector<std::string>{"--support-host-stdin", "--capture", "--no-clipboard"}));
      auto& registry = sc::password_host_children();
      std::lock_guard lock(registry.mutex);
      EXPECT_TRUE(std::any_of(registry.children.begin(), registry.children.end(),
                              [&](const auto& w) { return w.lock() == child.process(); }));
    }
  }
  // The viewer exited by itself: one exit line, with its code, not a stop.
  const auto exits = lines.exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].exit_code, 3);
  EXPECT_FALSE(exits[0].stop_requested);
  EXPECT_EQ(exits[0].stop_reason, std::nullopt);
}

TEST(SupportChildren, ARetainedHostRunsOnAndIsReapedWhenItEnds) {
  FakeLauncher launcher;
  make_fake(launcher.dir.path(), "qz-host", {},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"},
             {"support-host-stdin", "echo-launch\nwait-eof\nexit 0\n"}});
  for (const bool retained : {true, false}) {
    SCOPED_TRACE(retained ? "retain true" : "retain false");
    pid_t pid = -1;
    {
      sc::SupportChild child = sc::spawn(host_config(), true);
      pid = child.id();
      child.retain = std::make_shared<std::atomic<bool>>(retained);
    }
    // Either way the child is gone and reaped: killed at once, or ended by the closed input
    // and reaped by the background thread.
    EXPECT_TRUE(gone(pid));
  }
  // A marker missing from the host program refuses the start.
  make_fake(launcher.dir.path(), "qz-host", {.support = false},
            {{"managed-host-capabilities", "print " + std::string(th::kCapabilityToken) + "\n"}});
  EXPECT_EQ(refusal([] { (void)sc::spawn(host_config(), true); }),
            "Quenzel 업데이트가 필요합니다. 일회성 접속을 지원하지 않는 실행 파일입니다.");
}

}  // namespace

namespace {

// The fake broker's answers for one published window, and the built qz-host as the launcher's
// host program on the test's display, without port mapping or public STUN.
void serve_one_window(qz_test::FakeSupportBroker& broker, const qz_test::Xvfb& x) {
  broker.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
  broker.script("window/open", {{200, R"({"epoch":"epoch-1","expires_at":1893456000000})"}});
  broker.script("heartbeat", {{200, "{}"}});
  broker.script("window/close", {{200, "{}"}});
  th::set_launcher_executable_for_tests(path(QZ_HOST_BIN).parent_path() / "qz-launcher");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("QUENZEL_UPNP", "0", 1);
  ::setenv("QUENZEL_STUN_SERVER", "none", 1);
}

// The built qz-host as a support child, against the fake broker on loopback and a private X
// display: it reads the launch line, announces its identity, then its published window, and
// stopping it reaps it.
TEST(SupportChildren, TheBuiltHostPublishesItsWindowAndStops) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x480x24");
  qz_test::FakeSupportBroker broker;
  serve_one_window(broker, x);
  rt::LaunchConfig config = host_config();
  config.authority = broker.authority();
  config.require_approval = false;
  std::optional<sc::SupportChild> child = sc::spawn(config, true);
  th::set_launcher_executable_for_tests(std::nullopt);
  const pid_t pid = child->id();
  // An identity line may come first; the published window's ready line must come.
  const std::string ready = R"({"type":"ready","public_id":"123456789012","expires_at":1893456000000})";
  std::vector<std::string> seen;
  for (int i = 0; i < 60000 && (seen.empty() || seen.back() != ready); ++i) {
    auto r = child->try_next();
    if (r.status == qz_base::RecvStatus::Closed) break;
    if (r.status == qz_base::RecvStatus::Value) seen.push_back(rt::event_json(*r.value));
    else std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(seen.empty()) << "no event";
  EXPECT_EQ(seen.back(), ready);
  if (seen.size() == 2) {
    EXPECT_EQ(seen[0], R"({"type":"identity","public_id":"123456789012"})");
  }
  EXPECT_LE(seen.size(), 2u);
  child->stop_for(rt::ViewerStopReason::unspecified);
  child.reset();
  EXPECT_TRUE(gone(pid)) << "no zombie left";
}

// The support page on the launcher's own services with the test's broker: switching receiving
// on starts the built qz-host, which publishes its window; the page then shows the ID in four
// groups and a ten-character password, and switching off ends the host.
TEST(SupportPage, ReceivingStartsTheBuiltHostAndShowsItsIdAndPassword) {
  namespace sv = qz_launcher::support_view;
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x480x24");
  qz_test::FakeSupportBroker broker;
  qz_test::TempDir dir("qz-lpage");
  serve_one_window(broker, x);
  {
    std::ofstream conf(dir.path() / "launcher.conf");
    conf << "attended-enabled = false\nattended-require-approval = false\n";
  }
  sv::State page = sv::State::load(std::make_shared<qz_test::BrokerServices>(broker.authority(), dir.path() / "launcher.conf"));
  page.restart_host();  // the "Start receiving connections" button
  ASSERT_TRUE(page.pending_start) << page.host_status;
  for (int i = 0; i < 60000 && !page.ready; ++i) {
    page.poll();
    if (!page.ready) std::this_thread::sleep_for(1ms);
  }
  th::set_launcher_executable_for_tests(std::nullopt);
  ASSERT_TRUE(page.ready) << page.host_status;
  EXPECT_EQ(page.host_status, "Ready to connect");
  ASSERT_TRUE(page.support_id);
  EXPECT_EQ(sv::grouped_id(*page.support_id), "123 456 789 012");
  EXPECT_EQ(page.host_password.size(), 10u);
  EXPECT_TRUE(sv::password_usable(page, 1893455000000));
  EXPECT_EQ(sv::password_row_text(page, 1893455000000), page.host_password) << "shown while nobody is connected";
  const auto child = page.host->standalone_child_id();
  ASSERT_TRUE(child);
  page.stop_host();
  EXPECT_FALSE(page.host);
  EXPECT_EQ(page.host_status, "Receiving connections is off");
  EXPECT_TRUE(gone(child->first)) << "the host was stopped and reaped";
}

}  // namespace
