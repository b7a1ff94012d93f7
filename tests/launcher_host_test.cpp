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
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "launcher/host/child.hpp"
#include "launcher/host/program.hpp"
#include "stream/hostlock.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/managed/run_guard.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace th = qz_stream::team_host;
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
};

// A copy of the fake child at `dir/name` carrying the markers asked for, with its scripts
// ("<name>.<mode>" for the first argument `--<mode>`).
path make_fake(const path& dir, const std::string& name, Markers m, const std::map<std::string, std::string>& scripts) {
  const path program = dir / name;
  std::filesystem::copy_file(QZ_FAKE_CHILD_BIN, program, std::filesystem::copy_options::overwrite_existing);
  {
    std::ofstream out(program, std::ios::binary | std::ios::app);
    if (m.build) out.write(th::kBuildMarker, m.build_zero ? sizeof th::kBuildMarker : sizeof th::kBuildMarker - 1);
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
  qz_test::Child other = qz_test::Child::spawn({"/bin/sleep", "600"});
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
  EXPECT_EQ(refusal([&] { (void)th::ManagedHostRunGuard::acquire_at(shared); }),
            "another managed host startup or enrollment is already in progress");
  EXPECT_EQ(refusal([&] { (void)th::ManagedHostRunGuard::acquire_at(test_root() / "profile" / "runtime"); }),
            "another managed host startup or enrollment is already in progress");
  guard.reset();
  EXPECT_EQ(refusal([&] { (void)th::ManagedHostRunGuard::acquire_at(shared); }), "accepted");
}

}  // namespace
