// One launcher per profile: the lock, the activation socket, and the checks that keep other
// users out of both.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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

// Points XDG_RUNTIME_DIR at a fresh folder for one test. The mode is set to 0700 because a looser
// runtime directory is passed over for the fallback folder. The destructor body runs before `dir`
// is destroyed, so the variable is gone before the folder object is. It is unset, not put back to
// an earlier value.
struct RuntimeDir {
  qz_test::TempDir dir{"qz-run"};
  RuntimeDir() {
    ::chmod(dir.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  ~RuntimeDir() { ::unsetenv("XDG_RUNTIME_DIR"); }
};

// Unwraps an outcome that must hold the lock. Another outcome throws, which gtest reports as a
// failure of the running test, so callers can use the guard without checking.
Guard take(Outcome outcome) {
  if (!std::holds_alternative<Guard>(outcome)) throw std::runtime_error("expected the lock");
  return std::move(std::get<Guard>(outcome));
}

// Connects and closes without sending a byte. The connection itself is the request: the tests
// below read one Action::Open after such a call.
bool connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and at most size - 1 bytes are copied, so the path stays terminated. A
  // longer path would be cut and name a different socket.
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
  // The digest takes 16 characters whatever the profile path's length. For uid 1000 the name is 27
  // fixed characters plus 16, so 43 in all.
  EXPECT_EQ(a.size(), std::string("quenzel-launcher-1000-.sock").size() + 16);
  EXPECT_NE(a, b);
  // The name must be repeatable, since a later launcher has only the uid and the profile path to
  // work it out from.
  EXPECT_EQ(a, socket_file_name(1000, "/home/a/.quenzel"));
}

// What the profile records as the fallback socket folder, or none.
std::optional<fs::path> recorded(const fs::path& profile) {
  std::ifstream in(profile / kSocketFolderRecord);
  if (!in) return std::nullopt;
  // The whole file is taken as the path with nothing trimmed, so a trailing newline in the record
  // would fail the comparisons that use this.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return fs::path(text);
}

bool private_folder_of_ours(const fs::path& dir) {
  // lstat looks at the entry itself, so a link to a private folder fails S_ISDIR. The 07777 mask
  // also takes in the setuid, setgid and sticky bits: 01700 is refused as well as 0755.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// Where the socket goes: the runtime directory only when it is ours, private and short enough;
// else one fallback folder, made once under a random name and found again through the profile.
TEST(SingleInstance, SocketDirectoryChoice) {
  // `tmp` is passed as the folder that fallback folders are made in, which keeps the test out of
  // the system's own temporary folder.
  qz_test::TempDir tmp("qz-tmp");
  qz_test::TempDir run("qz-run");
  qz_test::TempDir profile("qz-profile");
  const uid_t me = ::geteuid();
  fs::create_directory(run.path() / "loose");
  ::chmod((run.path() / "loose").c_str(), 0755);
  fs::create_directory(run.path() / "private");
  ::chmod((run.path() / "private").c_str(), 0700);
  // The link's target would be accepted if it were named directly, so only its being a link can
  // turn this case down.
  fs::create_directory_symlink(run.path() / "private", run.path() / "link");
  const std::string priv = (run.path() / "private").string();
  // Without a record a launcher that does not hold the lock has nowhere to look.
  EXPECT_THROW(socket_directory(me, std::nullopt, 10, profile.path(), false, tmp.path()), qz_base::Error);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    // Length of the socket's file name. The limit is on this plus the directory's length: with a
    // 40-byte directory, 59 makes 99 and fits, while 60 makes 100 and falls back.
    std::size_t name_bytes;
    bool runtime_used;
  } cases[] = {
      {"private and short", priv, 10, true},
      {"exactly 99 bytes in all", priv, 99 - priv.size(), true},
      {"100 bytes in all", priv, 100 - priv.size(), false},
      {"not set", std::nullopt, 10, false},
      {"empty", std::string(), 10, false},
      {"mode 0755", (run.path() / "loose").string(), 10, false},
      {"a symbolic link", (run.path() / "link").string(), 10, false},
      {"missing", (run.path() / "missing").string(), 10, false},
  };
  // Set by the first case that falls back, the 100-byte one, and compared with every later one.
  // The cases share one profile and one `tmp`, so their order matters.
  std::optional<fs::path> fallback;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path got = socket_directory(me, c.runtime, c.name_bytes, profile.path(), true, tmp.path());
    if (c.runtime_used) {
      EXPECT_EQ(got, priv);
      continue;
    }
    // One folder, below tmp, named for this user, private; every later fallback finds it again.
    if (!fallback) fallback = got;
    EXPECT_EQ(got, *fallback);
    EXPECT_EQ(got.parent_path(), tmp.path());
    EXPECT_TRUE(got.filename().string().starts_with("quenzel-launcher-" + std::to_string(me) + "-")) << got;
    EXPECT_TRUE(private_folder_of_ours(got));
    EXPECT_EQ(recorded(profile.path()), got);
    // Asked again as a launcher without the lock, which may not make a folder and so must reach
    // the same one through the record.
    EXPECT_EQ(socket_directory(me, c.runtime, c.name_bytes, profile.path(), false, tmp.path()), got);
  }
  ASSERT_TRUE(fallback);
}

// A record that names no private folder of ours below tmp, or that is itself not a private file
// of ours, is never used: the launcher that holds the lock makes a new folder and records it.
TEST(SingleInstance, ARecordThatNamesNoFolderOfOursIsReplaced) {
  const uid_t me = ::geteuid();
  // A well-formed fallback name for this user, so a plant that uses it is refused for its own flaw
  // and not for its name.
  const std::string name = "quenzel-launcher-" + std::to_string(me) + "-abc123";
  struct Case {
    const char* what;
    // Plants the record (and what it names) in `profile` for the fallback folder below `tmp`.
    std::function<void(const fs::path& profile, const fs::path& tmp)> plant;
    // Giving a folder to another user needs root, so such a case is skipped in an ordinary run.
    bool needs_root = false;
  };
  // Writes the record with mode 0600, as a valid one has, leaving what it names as the only thing
  // wrong unless the case changes more.
  const auto record = [](const fs::path& profile, const std::string& text) {
    std::ofstream(profile / kSocketFolderRecord) << text;
    ::chmod((profile / kSocketFolderRecord).c_str(), 0600);
  };
  const Case cases[] = {
      {"a folder of mode 0755",
       [&](const fs::path& p, const fs::path& t) {
         fs::create_directory(t / name);
         ::chmod((t / name).c_str(), 0755);
         record(p, (t / name).string());
       }},
      {"a link to a private folder of ours",
       [&](const fs::path& p, const fs::path& t) {
         fs::create_directory(t / "real");
         ::chmod((t / "real").c_str(), 0700);
         fs::create_directory_symlink(t / "real", t / name);
         record(p, (t / name).string());
       }},
      {"a file", [&](const fs::path& p, const fs::path& t) {
         std::ofstream(t / name) << "x";
         record(p, (t / name).string());
       }},
      {"a private folder outside tmp",
       [&](const fs::path& p, const fs::path&) {
         // `p` is the profile, so the folder has the right name, owner and mode but the wrong
         // parent.
         fs::create_directory(p / name);
         ::chmod((p / name).c_str(), 0700);
         record(p, (p / name).string());
       }},
      {"another user's name",
       [&](const fs::path& p, const fs::path& t) {
         const fs::path other = t / ("quenzel-launcher-" + std::to_string(me + 1) + "-abc123");
         fs::create_directory(other);
         ::chmod(other.c_str(), 0700);
         record(p, other.string());
       }},
      {"a path that climbs out", [&](const fs::path& p, const fs::path& t) { record(p, (t / "..").string()); }},
      {"a record others may write",
       [&](const fs::path& p, const fs::path& t) {
         fs::create_directory(t / name);
         ::chmod((t / name).c_str(), 0700);
         record(p, (t / name).string());
         ::chmod((p / kSocketFolderRecord).c_str(), 0666);
       }},
      {"a record that is a link",
       [&](const fs::path& p, const fs::path& t) {
         fs::create_directory(t / name);
         ::chmod((t / name).c_str(), 0700);
         // The record goes into `tmp` and the profile gets only a link to it. The text and the
         // folder it names are both acceptable, which leaves the link as the reason to refuse.
         record(t, (t / name).string());
         fs::create_symlink(t / kSocketFolderRecord, p / kSocketFolderRecord);
       }},
      {"a private folder of another user",
       [&](const fs::path& p, const fs::path& t) {
         fs::create_directory(t / name);
         ::chmod((t / name).c_str(), 0700);
         if (::chown((t / name).c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         record(p, (t / name).string());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    qz_test::TempDir tmp("qz-tmp");
    qz_test::TempDir profile("qz-profile");
    c.plant(profile.path(), tmp.path());
    // This has to come before the call that holds the lock, because that one replaces the record
    // and a lookup would then succeed.
    EXPECT_THROW(socket_directory(me, std::nullopt, 10, profile.path(), false, tmp.path()), qz_base::Error);
    const fs::path got = socket_directory(me, std::nullopt, 10, profile.path(), true, tmp.path());
    EXPECT_EQ(got.parent_path(), tmp.path());
    // A new random name is expected even where the planted folder itself was fine and only the
    // record was at fault.
    EXPECT_NE(got.filename(), name);
    EXPECT_TRUE(private_folder_of_ours(got)) << got;
    EXPECT_EQ(recorded(profile.path()), got);
    struct stat st {};
    // lstat again, so a planted link that was written through and left in place would fail
    // S_ISREG. The 0600 check likewise catches a 0666 record that was merely overwritten.
    ASSERT_EQ(::lstat((profile.path() / kSocketFolderRecord).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A folder or link planted by another user where an older launcher put its socket does not keep
// this one from starting or from being raised by the next.
TEST(SingleInstance, APlantedFolderDoesNotStopTheLauncher) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // The predictable name without a random suffix, for example quenzel-launcher-1000 for uid 1000.
  const fs::path fixed = "quenzel-launcher-" + std::to_string(::geteuid());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool needs_root = false;
  } cases[] = {
      {"a link", [](const fs::path& p) { fs::create_directory_symlink("/", p); }},
      {"an open folder", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0777); }},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         if (::chown(p.c_str(), 0 == ::geteuid() ? 65534 : 0, 65534) != 0) ADD_FAILURE() << "chown";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    qz_test::TempDir tmp("qz-tmp");
    qz_test::TempDir profile("qz-profile");
    c.plant(tmp.path() / fixed);
    auto [tx, rx] = qz_base::unbounded_channel<Action>();
    // With XDG_RUNTIME_DIR unset the socket must go to a fallback folder, here below the `tmp`
    // that already holds the planted entry.
    auto guard = take(acquire(profile.path() / "config", tx, tmp.path()));
    ASSERT_TRUE(guard.socket_path());
    EXPECT_NE(guard.socket_path()->parent_path(), tmp.path() / fixed);
    EXPECT_TRUE(private_folder_of_ours(guard.socket_path()->parent_path()));
    auto [tx2, rx2] = qz_base::unbounded_channel<Action>();
    EXPECT_TRUE(std::holds_alternative<AnotherInstanceSignalled>(acquire(profile.path() / "config", tx2, tmp.path())));
    // Blocks until the request arrives, so a lost signal shows as a hang and not as a failed
    // comparison.
    EXPECT_EQ(rx.recv_blocking(), Action::Open);
    // The folder goes with the launcher; the next one makes its own.
    const fs::path folder = guard.socket_path()->parent_path();
    { Guard gone = std::move(guard); }
    // Moving the guard into the inner scope ended it at the closing brace. The folder's path was
    // copied first because the moved-from guard can no longer be asked.
    EXPECT_FALSE(fs::exists(folder));
    auto [tx3, rx3] = qz_base::unbounded_channel<Action>();
    auto next = take(acquire(profile.path() / "config", tx3, tmp.path()));
    ASSERT_TRUE(next.socket_path());
    EXPECT_TRUE(private_folder_of_ours(next.socket_path()->parent_path()));
  }
}

TEST(SingleInstance, SecondLauncherSignalsTheFirstAndTheLockComesBack) {
  RuntimeDir run;
  qz_test::TempDir profile("qz-profile");
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  auto guard = take(acquire(profile.path() / "config", tx));
  ASSERT_TRUE(guard.socket_path());
  // The socket sits directly in the runtime directory, with no folder of its own. That is why the
  // end of this test expects the socket gone but the directory kept.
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
  // Both sockets share one runtime directory, and only the profile digest in their names keeps
  // them apart.
  EXPECT_NE(other_guard.socket_path(), guard.socket_path());

  const fs::path socket = *guard.socket_path();
  { Guard gone = std::move(guard); }
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(fs::is_directory(run.dir.path())) << "the runtime directory is not the launcher's to remove";
  auto [tx4, rx4] = qz_base::unbounded_channel<Action>();
  auto again = take(acquire(profile.path() / "config", tx4));
  EXPECT_TRUE(again.socket_path());
}

TEST(SingleInstance, StaleSocketOfACrashedLauncherIsReplaced) {
  RuntimeDir run;
  qz_test::TempDir profile("qz-profile");
  const fs::path dir = profile.path() / "config";
  const fs::path stale = run.dir.path() / socket_file_name(::geteuid(), dir);
  // An ordinary file stands where the socket would go, under exactly the name the launcher works
  // out. No process holds the profile's lock, so the file counts as a leftover.
  std::ofstream(stale) << "left behind";
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  auto guard = take(acquire(dir, tx));
  ASSERT_EQ(guard.socket_path(), stale);
  // Getting the same path back is not enough: a connection proves that a listening socket has
  // taken the file's place.
  EXPECT_TRUE(connect_to(stale));
  EXPECT_EQ(rx.recv_blocking(), Action::Open);
}

TEST(SingleInstance, NoProfileDirectoryMeansNoProtection) {
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  // No profile directory still yields a guard and not an error, so the launcher can start, but
  // without an activation socket.
  auto guard = take(acquire(std::nullopt, tx));
  EXPECT_FALSE(guard.socket_path());
}

// Without any folder for the socket the launcher still starts, says so once, and keeps the lock:
// a second launcher exits, and the lock comes back when the first ends.
TEST(SingleInstance, WithoutASocketFolderTheLockAloneKeepsOneLauncher) {
  ::unsetenv("XDG_RUNTIME_DIR");
  qz_test::TempDir profile("qz-profile");
  // This folder is not created, so making a fallback folder inside it fails.
  const fs::path nowhere = profile.path() / "no-such-tmp";
  auto [tx, rx] = qz_base::unbounded_channel<Action>();
  testing::internal::CaptureStderr();
  auto outcome = acquire(profile.path() / "config", tx, nowhere);
  const std::string said = testing::internal::GetCapturedStderr();
  // Unwrapped only after the capture has ended, so that a throw from `take` cannot leave stderr
  // redirected for later tests.
  auto guard = take(std::move(outcome));
  EXPECT_FALSE(guard.socket_path());
  EXPECT_TRUE(said.starts_with("Quenzel launcher activation socket unavailable; starting without it: create ")) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  auto [tx2, rx2] = qz_base::unbounded_channel<Action>();
  testing::internal::CaptureStderr();
  // The outcome is the same as when a socket exists, although here there is none to connect to.
  // The lock alone decides it.
  EXPECT_TRUE(std::holds_alternative<AnotherInstanceSignalled>(acquire(profile.path() / "config", tx2, nowhere)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  { Guard gone = std::move(guard); }
  // Tests the lock file directly. flock treats separately opened descriptors as rivals even within
  // one process, so a lock still held by the guard would be noticed, and LOCK_NB makes that an
  // immediate failure instead of a wait.
  const int fd = ::open((profile.path() / "config" / "launcher.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock stayed taken";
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
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Exit code 2 means the switch failed, 1 that the connection failed and 0 that it
    // was made.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    // _exit skips the test program's own exit handling and the destructors, which in the child
    // would otherwise act on the parent's folders and socket.
    _exit(connect_to(*guard.socket_path()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // If the peer could not connect, the count below would hold without the listener having refused
  // anything.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the foreign peer could not connect at all";
  // Ours comes after the foreign one in the listener's queue: exactly one request arrives.
  EXPECT_TRUE(connect_to(*guard.socket_path()));
  EXPECT_EQ(rx.recv_blocking(), Action::Open);
  { Guard gone = std::move(guard); }
  // Had the foreign connection been heard, two requests would have been queued: one read above and
  // one still here. The guard is ended first, so the listener is finished before the channel is
  // checked.
  EXPECT_NE(rx.try_recv().status, qz_base::RecvStatus::Value);
}

}  // namespace
