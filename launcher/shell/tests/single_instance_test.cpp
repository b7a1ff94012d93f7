// One launcher per profile: the lock, the activation socket, and the checks that keep other
// users out of both.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "launcher/shell/single_instance.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz_launcher::single_instance::platform;
using qz_stream::launcher_menu::Action;

struct RuntimeDir {
  qz_test::TempDir dir{"qz-run"};
  RuntimeDir() {
    ::chmod(dir.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  ~RuntimeDir() { ::unsetenv("XDG_RUNTIME_DIR"); }
};

Guard take(Outcome outcome) {
  if (!std::holds_alternative<Guard>(outcome)) throw std::runtime_error("expected the lock");
  return std::move(std::get<Guard>(outcome));
}

bool connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

TEST(SingleInstance, SocketNameCarriesUserAndProfileDigest) {
  const std::string a = socket_file_name(1000, "/home/a/.quenzel");
  const std::string b = socket_file_name(1000, "/home/b/.quenzel");
  EXPECT_TRUE(a.starts_with("quenzel-launcher-1000-")) << a;
  EXPECT_TRUE(a.ends_with(".sock"));
  EXPECT_EQ(a.size(), std::string("quenzel-launcher-1000-.sock").size() + 16);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, socket_file_name(1000, "/home/a/.quenzel"));
}

// Where the socket goes: the runtime directory only when it is ours, private and short enough.
TEST(SingleInstance, SocketDirectoryChoice) {
  qz_test::TempDir tmp("qz-tmp");
  qz_test::TempDir run("qz-run");
  const uid_t me = ::geteuid();
  const fs::path fallback = tmp.path() / ("quenzel-launcher-" + std::to_string(me));
  fs::create_directory(run.path() / "loose");
  ::chmod((run.path() / "loose").c_str(), 0755);
  fs::create_directory(run.path() / "private");
  ::chmod((run.path() / "private").c_str(), 0700);
  fs::create_directory_symlink(run.path() / "private", run.path() / "link");
  const std::string priv = (run.path() / "private").string();
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::size_t name_bytes;
    fs::path want;
  } cases[] = {
      {"private and short", priv, 10, priv},
      {"exactly 99 bytes in all", priv, 99 - priv.size(), priv},
      {"100 bytes in all", priv, 100 - priv.size(), fallback},
      {"not set", std::nullopt, 10, fallback},
      {"empty", std::string(), 10, fallback},
      {"mode 0755", (run.path() / "loose").string(), 10, fallback},
      {"a symbolic link", (run.path() / "link").string(), 10, fallback},
      {"missing", (run.path() / "missing").string(), 10, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_directory(me, c.runtime, c.name_bytes, tmp.path()), c.want) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A fallback directory that is not a real private directory of ours is refused.
TEST(SingleInstance, FallbackDirectoryOfTheWrongKindIsRefused) {
  const uid_t me = ::geteuid();
  const std::string name = "quenzel-launcher-" + std::to_string(me);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* says;
  } cases[] = {
      {"mode 0755", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); }, "its mode is 0755"},
      {"a link", [](const fs::path& p) { fs::create_directory_symlink("/", p); }, "symbolic link"},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "not a directory"},
  };
  for (const auto& c : cases) {
    qz_test::TempDir tmp("qz-tmp");
    c.make(tmp.path() / name);
    try {
      socket_directory(me, std::nullopt, 10, tmp.path());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_NE(e.chain().find(c.says), std::string::npos) << c.what << ": " << e.chain();
      EXPECT_NE(e.chain().find("refusing the launcher socket directory"), std::string::npos) << e.chain();
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another owner needs root to make";
  qz_test::TempDir tmp("qz-tmp");
  fs::create_directory(tmp.path() / name);
  ::chmod((tmp.path() / name).c_str(), 0700);
  ASSERT_EQ(::chown((tmp.path() / name).c_str(), 65534, 65534), 0);
  EXPECT_THROW(socket_directory(me, std::nullopt, 10, tmp.path()), qz_base::Error);
}

TEST(SingleInstance, SecondLauncherSignalsTheFirstAndTheLockComesBack) {
  RuntimeDir run;
  qz_test::TempDir profile("qz-profile");
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  auto guard = take(acquire(profile.path() / "config", tx));
  ASSERT_TRUE(guard.socket_path());
  EXPECT_EQ(guard.socket_path()->parent_path(), run.dir.path());
  struct stat st {};
  ASSERT_EQ(::lstat(guard.socket_path()->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [tx2, rx2] = qz_base::unbounded_channel<Action>();
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceSignalled>(acquire(profile.path() / "config", tx2)));
  EXPECT_EQ(rx.recv_blocking(), Action::Open);

  // Another profile is independent.
  qz_test::TempDir other("qz-profile");
  auto [tx3, rx3] = qz_base::unbounded_channel<Action>();
  auto other_guard = take(acquire(other.path() / "config", tx3));
  EXPECT_NE(other_guard.socket_path(), guard.socket_path());

  const fs::path socket = *guard.socket_path();
  { Guard gone = std::move(guard); }
  EXPECT_FALSE(fs::exists(socket));
  auto [tx4, rx4] = qz_base::unbounded_channel<Action>();
  auto again = take(acquire(profile.path() / "config", tx4));
  EXPECT_TRUE(again.socket_path());
}

TEST(SingleInstance, StaleSocketOfACrashedLauncherIsReplaced) {
  RuntimeDir run;
  qz_test::TempDir profile("qz-profile");
  const fs::path dir = profile.path() / "config";
  const fs::path stale = run.dir.path() / socket_file_name(::geteuid(), dir);
  std::ofstream(stale) << "left behind";
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  auto guard = take(acquire(dir, tx));
  ASSERT_EQ(guard.socket_path(), stale);
  EXPECT_TRUE(connect_to(stale));
  EXPECT_EQ(rx.recv_blocking(), Action::Open);
}

TEST(SingleInstance, NoProfileDirectoryMeansNoProtection) {
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  auto guard = take(acquire(std::nullopt, tx));
  EXPECT_FALSE(guard.socket_path());
}

TEST(SingleInstance, RefusedDirectoryReleasesTheLock) {
  ::unsetenv("XDG_RUNTIME_DIR");
  qz_test::TempDir tmp("qz-tmp");
  qz_test::TempDir profile("qz-profile");
  const fs::path fallback = tmp.path() / ("quenzel-launcher-" + std::to_string(::geteuid()));
  fs::create_directory(fallback);
  ::chmod(fallback.c_str(), 0777);
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  EXPECT_THROW(acquire(profile.path() / "config", tx, tmp.path()), qz_base::Error);
  const int fd = ::open((profile.path() / "config" / "launcher.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the refused attempt kept the lock";
  ::close(fd);
}

// Another user's connection does not raise the window; ours does.
TEST(SingleInstance, ForeignPeerIsClosedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  RuntimeDir run;
  qz_test::TempDir profile("qz-profile");
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  auto guard = take(acquire(profile.path() / "config", tx));
  // Let uid 65534 reach the socket at all, so that only the listener's own check stands.
  ::chmod(run.dir.path().c_str(), 0755);
  ::chmod(guard.socket_path()->c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(connect_to(*guard.socket_path()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the foreign peer could not connect at all";
  // Ours comes after the foreign one in the listener's queue: exactly one request arrives.
  EXPECT_TRUE(connect_to(*guard.socket_path()));
  EXPECT_EQ(rx.recv_blocking(), Action::Open);
  { Guard gone = std::move(guard); }
  EXPECT_NE(rx.try_recv().status, qz_base::RecvStatus::Value);
}

}  // namespace
