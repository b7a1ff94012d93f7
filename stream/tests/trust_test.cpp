/*
 * Exercises the trust checks against a throwaway tree of root-owned files instead of the real
 * system, with the paths handed over in a Places and the account lookup replaced through Runners.
 * The fixture begins in a state the checks accept, and each case then spoils one thing and
 * compares the exact error text, with "ok" for success. Checks that depend on who is running go
 * through a child process under another user id, while path and process checks run directly in the
 * root parent. Files are rewritten in place between cases, so a case inherits whatever the one
 * before it left unless it restores it.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "tests/harness/process.hpp"
#include "stream/trust.hpp"

namespace {

namespace tr = qz_stream::linux_service_attended::trust;
namespace fs = std::filesystem;

// Has to agree with the User=1000 line that session_lines() prints, or the accepted desktop
// session would belong to somebody else.
constexpr uid_t kUser = 1000;

// The inner block closes the stream, so the text is on file before the mode changes. The explicit
// chmod is needed because the umask trims the mode of a new file and an existing file keeps its
// old one; without it a 0664 case could silently end up as 0644.
void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

// Root-owned fixtures under /var/lib, whose every parent is root's and not writable by others.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves root_ empty, which is what TearDown tests before it removes anything.
    if (::geteuid() != 0) GTEST_SKIP() << "root-owned fixtures and a child of another user need root";
    // mkdtemp overwrites the X characters in place, so this must be a writable array. It creates
    // the directory as 0700, and the chmod to 0755 below lets the child running as kUser reach the
    // files inside.
    char tmpl[] = "/var/lib/qz-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    places_.enrollment = root_ / "session-host.json";
    places_.loginctl = root_ / "loginctl";
    places_.service = root_ / "qz-host";
    places_.proc = root_ / "proc";
    write(places_.service, "", 0755);
    fs::create_directory(places_.proc);
    ::chmod(places_.proc.c_str(), 0755);
    home_ = root_ / "home" / "tester";
    // Root creates both levels, and only the last one is then given to kUser. The "home" directory
    // above it stays root's, as the parent of a real home would be.
    fs::create_directories(home_);
    ::chmod((root_ / "home").c_str(), 0755);
    ::chown(home_.c_str(), kUser, kUser);
    ::chmod(home_.c_str(), 0755);
    // The user name here must equal the one in the default account of checks(), and the seat the
    // one in session_lines().
    enroll(R"({"user":"tester","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})");
    fake_loginctl("ActiveSession=c1", session_lines());
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void enroll(const std::string& text) { write(places_.enrollment, text); }
  // `change` is appended after a complete line, so it adds a line and never replaces one:
  // session_lines("Type=x11\\n") yields Type=x11 twice. Rows that need a different single value
  // spell out the whole text instead.
  static std::string session_lines(const std::string& change = "") {
    std::string s = "User=1000\nActive=yes\nRemote=no\nClass=user\nType=x11\nSeat=seat0\nLockedHint=no\nService=gdm-password\n";
    return s + change;
  }
  // A loginctl that answers show-seat with `seat` and show-session with `session`.
  void fake_loginctl(const std::string& seat, const std::string& session, const std::string& extra = "") {
    // `seat` is an argument of printf and comes out literally, but `session` is the format itself,
    // so a backslash-n or \377 in it is expanded by the script; a percent sign or single quote
    // would break it. `extra` runs before the case statement, hence for both queries, and must end
    // in a newline because "case" follows directly.
    write(places_.loginctl,
          "#!/bin/sh\n" + extra + "case \"$1\" in show-seat) printf '%s\\n' '" + seat + "';; show-session) printf '" +
              session + "';; esac\n",
          0755);
  }
  tr::Checks checks(std::optional<tr::Account> account = tr::Account{"tester", ""}) {
    tr::Runners runners;
    // An empty home stands for the fixture's own, which a default argument cannot name because
    // home_ is a non-static member. A case that gives a home, such as the relative one, keeps it,
    // and nullopt plays a lookup that finds nobody.
    if (account && account->home.empty()) account->home = home_.string();
    runners.account = [account](uid_t) { return account; };
    return tr::Checks(places_, runners);
  }
  // Runs `body` in a child with the given user id; its error text, or "ok".
  static std::string as_user(uid_t uid, const std::function<void()>& body) {
    // The body runs in a forked copy of the test, so whatever it assigns is lost to the parent and
    // only the returned string comes back. Report failures from inside by throwing, not with gtest
    // assertions.
    return qz_test::as_user(uid, [&] {
      body();
      return std::string("ok");
    });
  }
  std::string local_check() {
    // A new Checks for each call, and loading and validating in the same child, keep one table row
    // from seeing the enrollment another row loaded.
    auto c = checks();
    return as_user(kUser, [&] { c.validate_local(c.load_config()); });
  }

  fs::path root_, home_;
  tr::Places places_;
};

TEST_F(TrustTest, ProtectedPathTable) {
  auto c = checks();
  const auto sub = root_ / "sub";
  fs::create_directory(sub);
  ::chmod(sub.c_str(), 0775);  // group-writable directory
  // The file itself is root's with mode 0644, so only its group-writable parent can make the check
  // refuse it.
  write(sub / "f", "");
  write(root_ / "gw", "", 0664);
  write(root_ / "users", "");
  ::chown((root_ / "users").c_str(), kUser, kUser);
  // The link leads to the very file the first row accepts, which shows that the link itself is
  // refused and not merely its target judged.
  fs::create_symlink(places_.service, root_ / "link");
  struct C {
    fs::path path;
    std::string error;
  };
  const std::vector<C> cases = {
      {places_.service, "ok"},
      {"relative/path", "nonabsolute protected path"},
      {sub / "f", "untrusted protected path"},
      {root_ / "gw", "untrusted protected path"},
      {root_ / "users", "untrusted protected path"},
      {root_ / "link", "untrusted protected path"},
      {places_.proc, "invalid protected path"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path.string());
    std::string got = "ok";
    try {
      c.root_path(k.path);
    } catch (const qz_base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, k.error);
  }
}

TEST_F(TrustTest, EnrollmentTable) {
  // The closing brace is left off so that cases can append further keys before adding it.
  const std::string good = R"({"user":"tester","seat":"seat0","executable":"/usr/lib/quenzel/qz-host")";
  struct C {
    const char* what;
    std::string text;
    mode_t mode;
    std::optional<tr::Account> account;
    std::string error;
  };
  std::string exactly = good + R"(,"persistent_group_validation":null})";
  // Trailing spaces are legal JSON whitespace, so only the size varies. The text is 107 bytes
  // long, 3989 spaces bring it to 4096, and the next row adds one more to step over the limit.
  // Text already longer than 4096 would make this subtraction wrap around.
  exactly.append(4096 - exactly.size(), ' ');
  const std::vector<C> cases = {
      {"as enrolled", good + "}", 0644, tr::Account{"tester", ""}, "ok"},
      {"exactly 4096 bytes", exactly, 0644, tr::Account{"tester", ""}, "ok"},
      {"4097 bytes", exactly + " ", 0644, tr::Account{"tester", ""}, "untrusted enrollment"},
      {"group-writable", good + "}", 0664, tr::Account{"tester", ""}, "untrusted protected path"},
      {"another seat", R"({"user":"tester","seat":"seat1","executable":"/usr/lib/quenzel/qz-host"})", 0644,
       tr::Account{"tester", ""}, "unsupported enrollment"},
      {"another user", good + "}", 0644, tr::Account{"someone", ""}, "service belongs to another user"},
      {"no account", good + "}", 0644, std::nullopt, "unknown enrolled user"},
      {"relative home", good + "}", 0644, tr::Account{"tester", "home/tester"}, "invalid enrolled home"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Sets content and mode anew for each row, so the 0664 of one row does not carry over to the
    // next.
    write(places_.enrollment, k.text, k.mode);
    auto c = checks(k.account);
    EXPECT_EQ(as_user(kUser, [&] { (void)c.load_config(); }), k.error);
  }
  // Keys the enrollment does not have, or twice, make it unreadable.
  write(places_.enrollment, good + R"(,"extra":1})");
  auto c = checks();
  // Only the fact of failure is compared, because the message is not pinned down for unreadable
  // text. Sharing `c` is fine here: each load happens in its own child and leaves the parent's
  // object untouched.
  EXPECT_NE(as_user(kUser, [&] { (void)c.load_config(); }), "ok");
  write(places_.enrollment, good + R"(,"user":"tester"})");
  EXPECT_NE(as_user(kUser, [&] { (void)c.load_config(); }), "ok");
  // Only an ordinary user, running as itself.
  write(places_.enrollment, good + "}");
  // The enrollment is valid again and the replaced lookup answers "tester" for every id, so the
  // user id alone decides. 999 lies just below the accepted 1000.
  for (uid_t uid : {uid_t{0}, uid_t{65534}, uid_t{999}}) {
    EXPECT_EQ(as_user(uid, [&] { (void)c.load_config(); }), "ordinary enrolled user required") << uid;
  }
}

TEST_F(TrustTest, DesktopSessionTable) {
  struct C {
    const char* what;
    std::string seat;
    std::string session;
    std::string extra;
    std::string error;
  };
  const std::string required = "enrolled unlocked GDM X11 desktop required";
  // Rows that fail on a property share one message, while failures of the query itself have their
  // own. The 4100 filler bytes exceed the limit on their own, \377 is the byte 0xFF, which UTF-8
  // never contains, and exec turns the shell into the sleep, so the hanging process is the one
  // that was started.
  const std::vector<C> cases = {
      {"unlocked local GDM X11 session", "ActiveSession=c1", session_lines(), "", "ok"},
      {"locked", "ActiveSession=c1", session_lines("LockedHint=yes\\n"), "", required},
      {"remote", "ActiveSession=c1", "User=1000\\nActive=yes\\nRemote=yes\\nClass=user\\nType=x11\\nSeat=seat0\\nLockedHint=no\\nService=gdm-password\\n", "", required},
      {"greeter", "ActiveSession=c1", "User=1000\\nActive=yes\\nRemote=no\\nClass=greeter\\nType=x11\\nSeat=seat0\\nLockedHint=no\\nService=gdm-password\\n", "", required},
      {"wayland", "ActiveSession=c1", "User=1000\\nActive=yes\\nRemote=no\\nClass=user\\nType=wayland\\nSeat=seat0\\nLockedHint=no\\nService=gdm-password\\n", "", required},
      {"another display manager", "ActiveSession=c1", "User=1000\\nActive=yes\\nRemote=no\\nClass=user\\nType=x11\\nSeat=seat0\\nLockedHint=no\\nService=lightdm\\n", "", required},
      {"a property twice", "ActiveSession=c1", session_lines("Type=x11\\n"), "", required},
      {"no active session", "Other=1", session_lines(), "", "no active seat0 session"},
      {"odd session name", "ActiveSession=c/1", session_lines(), "", "invalid active session"},
      {"over 4096 bytes", "ActiveSession=c1", session_lines(std::string(4100, 'x')), "", "desktop query failed"},
      {"failing query", "ActiveSession=c1", session_lines(), "exit 1\n", "desktop query failed"},
      {"not UTF-8", "ActiveSession=c1", session_lines("Note=\\377\\n"), "", "desktop query output is not UTF-8"},
      {"hanging past 2 s", "ActiveSession=c1", session_lines(), "exec /bin/sleep 30\n", "desktop query timed out"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fake_loginctl(k.seat, k.session, k.extra);
    EXPECT_EQ(local_check(), k.error);
  }
  // Any change of the enrollment's bytes after the start (here one space) fails every later
  // check: the child loads, the parent changes the file, the child checks again.
  fake_loginctl("ActiveSession=c1", session_lines());
  auto c = checks();
  int loaded[2], changed[2];
  ASSERT_EQ(::pipe(loaded), 0);
  ASSERT_EQ(::pipe(changed), 0);
  std::string got;
  std::atomic<bool> running{false};
  // as_user() returns only with the child's result, so the change has to come from a second thread
  // meanwhile. The child cannot make it itself, as the file is root's and not writable by kUser.
  // One pipe reports that the child has loaded, the other that the file has changed.
  std::thread changer([&] {
    running = true;  // from here it takes no lock until the child has written
    char b;
    // Returns 0 at end of file when the child ended without writing, and the file is then left
    // alone.
    if (::read(loaded[0], &b, 1) == 1) {
      // The added space leaves the parsed values equal, so a comparison of values would miss this
      // change; only one of the raw bytes catches it.
      enroll(R"({"user":"tester", "seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})");
      (void)!::write(changed[1], "x", 1);
    }
  });
  // The child is forked only once the thread runs its own code: a fork while the thread is still
  // starting can copy a lock its start holds (the sanitizer's thread registry) into the child,
  // which then waits on it for ever.
  qz_base::poll_bounded("the changing thread's start", [&] { return running.load(); }, [] { return "not started"; });
  got = as_user(kUser, [&] {
    const auto config = c.load_config();
    c.validate_local(config);  // still the same bytes
    (void)!::write(loaded[1], "x", 1);
    char b;
    (void)!::read(changed[0], &b, 1);
    c.validate_local(config);
  });
  // A child that failed before it wrote leaves the thread at its read: closing the pipe's last
  // writer lets it go, and the failure below says what the child met.
  ::close(loaded[1]);
  // Must come before the remaining descriptors are closed, since the thread still uses two of
  // them.
  changer.join();
  for (int fd : {loaded[0], changed[0], changed[1]}) ::close(fd);
  EXPECT_EQ(got, "service enrollment changed");
}

// A value is everything after the equals sign up to the line's end: the carriage return goes, but
// the spaces stay. A repeated key counts as absent rather than first or last wins, a longer key
// such as AB does not match A, and an empty value differs from a missing key.
TEST(TrustProperty, OneLinePerKey) {
  EXPECT_EQ(tr::property("A=1\nB= 2 \r\n", "B"), " 2 ");
  EXPECT_EQ(tr::property("A=1\nA=2\n", "A"), std::nullopt);
  EXPECT_EQ(tr::property("AB=1\n", "A"), std::nullopt);
  EXPECT_EQ(tr::property("A=\n", "A"), "");
  EXPECT_EQ(tr::property("", "A"), std::nullopt);
}

TEST_F(TrustTest, ServiceProcessTable) {
  const fs::path proc = places_.proc / "4321";
  fs::create_directory(proc);
  fs::create_symlink(places_.service, proc / "exe");
  write(proc / "cgroup", "0::/system.slice/quenzel-session.service\n");
  ::chown(proc.c_str(), kUser, kUser);
  auto c = checks();
  // `again` plays a second look at the peer's process and user id; left empty, no second answer is
  // supplied.
  auto outcome = [&](pid_t pid, uid_t uid, std::function<std::optional<std::pair<pid_t, uid_t>>()> again = {}) {
    try {
      c.validate_service(pid, uid, again);
    } catch (const qz_base::Error& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  const std::string not_service = "peer is not the installed session service";
  EXPECT_EQ(outcome(4321, kUser), "ok");
  EXPECT_EQ(outcome(1, kUser), "invalid service process");
  EXPECT_EQ(outcome(4321, 1001), not_service) << "another owner";
  EXPECT_EQ(outcome(4321, kUser, [] { return std::make_optional(std::make_pair(pid_t{4321}, kUser)); }), "ok");
  EXPECT_EQ(outcome(4321, kUser, [] { return std::make_optional(std::make_pair(pid_t{9999}, kUser)); }), not_service)
      << "the peer's process id changed: a reused pid";
  write(proc / "cgroup", "0::/user.slice/app.service\n");
  EXPECT_EQ(outcome(4321, kUser), not_service);
  // Puts the accepted cgroup back, so that the last case can fail only because of the exe link.
  write(proc / "cgroup", "0::/system.slice/quenzel-session.service\n");
  fs::remove(proc / "exe");
  fs::create_symlink("/usr/bin/true", proc / "exe");
  EXPECT_EQ(outcome(4321, kUser), not_service);
}

TEST_F(TrustTest, ControlDirectory) {
  auto c = checks();
  EXPECT_EQ(as_user(kUser, [&] {
              const auto config = c.load_config();
              auto dir = tr::ControlDirectory::open(config, true);
              struct stat st {};
              // The mask includes the setuid, setgid and sticky bits, so 0700 must be the exact
              // mode whatever the umask was.
              if (::stat(dir.path().c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) throw qz_base::Error("mode");
              const int held = dir.lock();
              try {
                (void)dir.lock();
                // If the second lock were granted, this error would land in the handler just
                // below, which rethrows everything but the expected refusal. The refusal comes
                // within a single process, so the lock does not treat its own process as an
                // exception.
                throw qz_base::Error("locked twice");
              } catch (const qz_base::Error& e) {
                if (std::string(e.what()) != "attended service already running") throw;
              }
              ::close(held);
              dir.prepare_socket();  // nothing there yet
              ::chmod(dir.path().c_str(), 0750);
              // Only the mode differs from what open() made, and that alone must count as a
              // replacement. The expected text belongs to this last step, so a "mode" or "locked
              // twice" error earlier would show as a mismatch.
              dir.validate();
            }),
            "control directory replaced");
  // A home reached through a link.
  fs::create_directory_symlink(home_, root_ / "home" / "linked");
  tr::Runners runners;
  runners.account = [this](uid_t) { return std::make_optional(tr::Account{"tester", (root_ / "home" / "linked").string()}); };
  tr::Checks linked(places_, runners);
  EXPECT_EQ(as_user(kUser, [&] { (void)tr::ControlDirectory::open(linked.load_config(), false); }),
            "untrusted enrolled home parent");
}

}  // namespace
