/*
 * Exercises the credential store against real files, modes, links and processes, checking returned
 * values, exact error texts and what is left on disk. The file tests share a fixture that gives
 * each one its own temporary root, and error_text turns a thrown error into an optional that can
 * be compared with the expected text. Saving a token and taking the store lock are separate steps:
 * a save leaves no lock file behind, so a process that needs exclusion acquires the lock first and
 * saves while holding it. Child processes are used where a second lock holder or a failing write
 * is needed.
 */
#include "stream/account.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace acct = qz_stream::account;
using acct::Role;
using std::filesystem::path;

// Only has to differ from the uid running the test; the one test that uses it runs as uid 0.
constexpr uid_t kOtherUid = 54321;

// SetUp creates root_ but only names dir_, so a test can observe whether the store creates the
// directory itself. Tests that need it beforehand call make_private_dir.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qz-account-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "profile";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void write(const path& p, std::string_view text, mode_t bits = 0600) {
    {
      // The inner block closes the stream, and so flushes the text, before the mode is changed.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    // A new file's mode depends on the umask and a rewritten file keeps its old one, so the wanted
    // bits are always set explicitly.
    EXPECT_EQ(::chmod(p.c_str(), bits), 0);
  }
  static std::string read(const path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const path& p) {
    // lstat describes the path itself, so a link would not be followed. The mask drops the file
    // type: 0100600 becomes 0600.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> entries(const path& d) {
    std::vector<std::string> names;
    // Dot files are listed too, so a forgotten temporary or a lock file shows up in the
    // comparisons. Iteration order is unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
  }
  void make_private_dir() {
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }

  path root_;
  path dir_;
};

// The error `body` throws (nullopt when it returns).
std::optional<std::string> error_text(const std::function<void()>& body) {
  try {
    // Only qz_base::Error is turned into text; an exception of another type escapes and fails the
    // test through the framework.
    body();
  } catch (const qz_base::Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(CredentialNames, RoleFilesAndDigest) {
  EXPECT_EQ(acct::credential_file_name(Role::Host), "host-token");
  EXPECT_EQ(acct::credential_file_name(Role::Viewer), "viewer-token");
  struct Case {
    std::string bytes, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The bytes as they are: no trimming.
      {"abc\n", "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb"},
  };
  for (const auto& c : cases) EXPECT_EQ(acct::credential_sha256(c.bytes), c.hex) << c.bytes;
}

TEST(CredentialBusy, RecognisedAnywhereInTheChain) {
  const acct::CredentialStoreBusy busy;
  EXPECT_STREQ(busy.what(), "credential store is busy");
  EXPECT_EQ(acct::CredentialStoreBusy::debug(), "CredentialStoreBusy");
  EXPECT_TRUE(acct::credential_store_busy(busy));
  // Two layers of context are added, and the busy error must still be found beneath them.
  EXPECT_TRUE(acct::credential_store_busy(busy.context("refresh profile").context("sync")));
  // The same words in another error type do not count: recognition goes by type, not by message.
  EXPECT_FALSE(acct::credential_store_busy(qz_base::Error("credential store is busy")));
  EXPECT_FALSE(acct::credential_store_busy(std::runtime_error("credential store is busy")));
}

TEST_F(PrivateFiles, SaveTrimsAndReadsBack) {
  struct Case {
    Role role;
    std::string given, stored, read;
  };
  // What is stored is the trimmed text plus exactly one newline, and reading takes that newline
  // off again. Trimming covers non-ASCII spaces such as U+00A0 and U+3000, while the space inside
  // "host secret" stays. The third row saves the viewer token a second time, which works only
  // because the loop passes true for replace.
  const Case cases[] = {
      {Role::Viewer, "  tok-1\n", "tok-1\n", "tok-1"},
      {Role::Host, "\t\u00a0host secret\u3000\r\n", "host secret\n", "host secret"},
      {Role::Viewer, "a", "a\n", "a"},
  };
  for (const auto& c : cases) {
    const path saved = acct::save_token_in_mode(dir_, c.role, c.given, true);
    EXPECT_EQ(saved, dir_ / acct::credential_file_name(c.role));
    EXPECT_EQ(read(saved), c.stored);
    EXPECT_EQ(mode(saved), 0600u);
    EXPECT_EQ(acct::read_token_at(saved), c.read);
  }
  // dir_ did not exist before the first save, so this is the mode the store gave it.
  EXPECT_EQ(mode(dir_), 0700u);
  // Nothing but the two credential files is left behind.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"host-token", "viewer-token"}));
}

TEST_F(PrivateFiles, EmptyCredentialsAreRefused) {
  for (std::string given : {"", "   ", "\n\t\r\n", "\u2003"}) {
    EXPECT_EQ(error_text([&] { acct::save_token_in_mode(dir_, Role::Viewer, given, true); }),
              "refusing to save an empty credential");
  }
  // The credential is checked before the directory is prepared, so a refused save leaves no empty
  // profile directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(PrivateFiles, ReadTokenAt) {
  make_private_dir();
  // The size limit is inclusive: 16384 bytes are read, and one byte more is an error, not a
  // truncated token.
  write(dir_ / "full", std::string(16384, 'a'));
  write(dir_ / "over", std::string(16385, 'a'));
  write(dir_ / "empty", "");
  write(dir_ / "blank", " \n\t\n");
  // The byte 0xff can't occur anywhere in valid UTF-8.
  write(dir_ / "not-utf8", "tok\xff\n");
  write(dir_ / "loose", "tok\n", 0644);
  // 0620 gives the group write access but no read access, so the check can't be about reading
  // alone.
  write(dir_ / "group", "tok\n", 0620);
  write(dir_ / "real", "tok\n");
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  std::filesystem::create_directory(dir_ / "a-dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> error;
  };
  // There are three outcomes: a token, an error, or neither. Missing, empty and blank files all
  // take the last one, so a caller sees "nothing stored" and not a failure.
  const Case cases[] = {
      {"full", std::string(16384, 'a'), std::nullopt},
      {"over", std::nullopt, "credential file is unexpectedly large"},
      {"empty", std::nullopt, std::nullopt},
      {"blank", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"not-utf8", std::nullopt, "credential file is not valid UTF-8"},
      {"loose", std::nullopt, "credential file permissions are not private"},
      {"group", std::nullopt, "credential file permissions are not private"},
      // The open itself refuses to follow the link.
      {"link", std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"a-dir", std::nullopt, "credential path is not a regular file"},
      // Opened without blocking, and refused before any read could wait for a writer.
      {"fifo", std::nullopt, "credential path is not a regular file"},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda so that it stays empty when the read throws; each row can then
    // check token and error together.
    std::optional<std::string> token;
    EXPECT_EQ(error_text([&] { token = acct::read_token_at(dir_ / c.name); }), c.error) << c.name;
    EXPECT_EQ(token, c.token) << c.name;
  }
}

TEST_F(PrivateFiles, ReplaceRepairsALooseFileAndCreateNeverReplaces) {
  make_private_dir();
  const path file = dir_ / "viewer-token";
  write(file, "old\n", 0644);
  EXPECT_EQ(error_text([&] { acct::read_token_at(file); }), "credential file permissions are not private");
  // Without replace mode the check is strict, so the loose file is refused, not kept.
  EXPECT_EQ(error_text([&] { acct::save_token_in_mode(dir_, Role::Viewer, "new", false); }),
            "credential file permissions are not private");
  EXPECT_EQ(read(file), "old\n");

  // Replace mode tolerates the loose bits that stopped the previous call, and the file that takes
  // the old one's place is private.
  acct::save_token_in_mode(dir_, Role::Viewer, "new", true);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(acct::read_token_at(file), "new");

  // The file is private by now, so create mode gets past the permission check and is stopped by
  // the file's existence instead, with a different message.
  EXPECT_EQ(error_text([&] { acct::save_token_in_mode(dir_, Role::Viewer, "newer", false); }),
            "a newer role credential already exists");
  EXPECT_EQ(read(file), "new\n");

  // Create mode looks at the file of its own role only; the viewer token already there doesn't
  // matter.
  const path host = acct::save_token_in_mode(dir_, Role::Host, "first", false);
  EXPECT_EQ(read(host), "first\n");
  EXPECT_EQ(mode(host), 0600u);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"host-token", "viewer-token"}));
}

TEST_F(PrivateFiles, LinksAndStrangeFilesAreLeftAlone) {
  make_private_dir();
  write(root_ / "elsewhere", "secret\n");
  const path viewer = dir_ / "viewer-token";
  std::filesystem::create_symlink(root_ / "elsewhere", viewer);
  // Both modes must refuse. Replacing would destroy the link, and writing through it would change
  // a file outside the directory.
  for (bool replace : {true, false}) {
    EXPECT_EQ(error_text([&] { acct::save_token_in_mode(dir_, Role::Viewer, "tok", replace); }),
              "credential path is a symlink");
  }
  EXPECT_EQ(error_text([&] { acct::forget_token_at(viewer); }), "credential path is a symlink");
  EXPECT_EQ(error_text([&] { acct::write_private_marker(dir_, viewer); }), "credential path is a symlink");
  EXPECT_TRUE(std::filesystem::is_symlink(viewer));
  // The link's target has kept its text, so none of the four refused calls wrote through the link.
  EXPECT_EQ(read(root_ / "elsewhere"), "secret\n");
  EXPECT_EQ(mode(root_ / "elsewhere"), 0600u);

  std::filesystem::create_directory(dir_ / "host-token");
  EXPECT_EQ(error_text([&] { acct::save_token_in_mode(dir_, Role::Host, "tok", true); }),
            "credential path is not a regular file");
  // Forgetting applies the same type check as saving, so a directory under a credential name is
  // reported and not removed.
  EXPECT_EQ(error_text([&] { acct::forget_token_at(dir_ / "host-token"); }), "credential path is not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "host-token"));
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"host-token", "viewer-token"}));
}

TEST_F(PrivateFiles, ValidatePrivateFile) {
  make_private_dir();
  write(dir_ / "private", "x");
  write(dir_ / "loose", "x", 0640);
  write(dir_ / "other-read", "x", 0604);
  std::filesystem::create_symlink(dir_ / "private", dir_ / "link");
  std::filesystem::create_directory(dir_ / "a-dir");
  struct Case {
    path p;
    // Passed as the second argument. It relaxes the permission check alone: links and directories
    // are refused even when it is true.
    bool loose_ok;
    std::optional<bool> exists;
    std::optional<std::string> error;
  };
  // The result is false for a missing file and true for an acceptable one; an empty optional means
  // the call threw. The last row shows that a path running through a regular file is an error and
  // doesn't count as missing.
  const Case cases[] = {
      {dir_ / "missing", false, false, std::nullopt},
      {dir_ / "private", false, true, std::nullopt},
      {dir_ / "loose", false, std::nullopt, "credential file permissions are not private"},
      {dir_ / "other-read", false, std::nullopt, "credential file permissions are not private"},
      {dir_ / "loose", true, true, std::nullopt},
      {dir_ / "link", true, std::nullopt, "credential path is a symlink"},
      // A trailing slash must not make the check look through the link.
      {path((dir_ / "link").native() + "/"), true, std::nullopt, "credential path is a symlink"},
      {dir_ / "a-dir", true, std::nullopt, "credential path is not a regular file"},
      {dir_ / "private" / "below", false, std::nullopt, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    std::optional<bool> exists;
    EXPECT_EQ(error_text([&] { exists = acct::validate_private_file(c.p, c.loose_ok); }), c.error) << c.p;
    EXPECT_EQ(exists, c.exists) << c.p;
  }
}

TEST_F(PrivateFiles, PrepareAndValidateTheDirectory) {
  write(root_ / "a-file", "");
  std::filesystem::create_directory(root_ / "real");
  ASSERT_EQ(::chmod((root_ / "real").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  struct Case {
    std::string name;
    std::optional<mode_t> bits;  // an existing directory with these bits
    std::optional<std::string> error;
    std::optional<unsigned> after;  // the bits after a successful prepare
  };
  // What others may do decides the outcome. Read or search access (0755, 0750) is taken away by
  // tightening to 0700, but write access (0775 for the group, 0703 for others) is refused, since
  // entries could already have been changed by someone else.
  const Case cases[] = {
      {"missing/nested/profile", std::nullopt, std::nullopt, 0700},
      {"open", 0755, std::nullopt, 0700},
      {"tight", 0700, std::nullopt, 0700},
      {"readable", 0750, std::nullopt, 0700},
      {"group-writable", 0775, "credential directory is writable by another user", std::nullopt},
      {"other-writable", 0703, "credential directory is writable by another user", std::nullopt},
      {"link", std::nullopt, "credential directory is a symlink", std::nullopt},
      {"a-file", std::nullopt, "credential directory is not a directory", std::nullopt},
  };
  for (const auto& c : cases) {
    const path d = root_ / c.name;
    // Only rows with bits are created here. "link" and "a-file" were made above, and the nested
    // path has to stay missing until prepare runs.
    if (c.bits) {
      std::filesystem::create_directory(d);
      ASSERT_EQ(::chmod(d.c_str(), *c.bits), 0);
    }
    const bool existed = std::filesystem::exists(d);
    // The check alone creates nothing and changes nothing.
    EXPECT_EQ(error_text([&] { acct::validate_directory_if_present(d); }), c.error) << c.name;
    EXPECT_EQ(std::filesystem::exists(d), existed) << c.name;
    if (c.bits) {
      EXPECT_EQ(mode(d), *c.bits) << c.name;
    }

    // The expected error is the same as for the check above, so whatever the check accepts,
    // prepare must accept too, even where it has to tighten the mode.
    EXPECT_EQ(error_text([&] { acct::prepare_private_directory(d); }), c.error) << c.name;
    if (c.after) {
      EXPECT_EQ(mode(d), *c.after) << c.name;
    }
    // A refused directory is not repaired.
    if (c.error && c.bits) {
      EXPECT_EQ(mode(d), *c.bits) << c.name;
    }
  }
  // Every directory made on the way is private.
  EXPECT_EQ(mode(root_ / "missing"), 0700u);
  EXPECT_EQ(mode(root_ / "missing" / "nested"), 0700u);
  EXPECT_EQ(mode(root_ / "real"), 0700u);
}

// A directory that may be tightened (the host's session directory) is, whatever it let others do,
// and the change is reported with the mode it had; a link is still refused under its own name.
TEST_F(PrivateFiles, APolicyThatTightensReportsTheModeItFound) {
  std::filesystem::create_directory(root_ / "real");
  // 0755 differs from the 0700 that tightening sets, so a chmod that went through the link would
  // show in the last check.
  ASSERT_EQ(::chmod((root_ / "real").c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  struct Case {
    std::string name;
    std::optional<mode_t> bits;
    std::optional<std::string> error;
    std::optional<unsigned> reported;
  };
  // The callback runs only when an existing mode changes. A directory that is already 0700 and one
  // that was just created report nothing, while 0777, which the default policy would refuse, is
  // tightened and reported as 0777.
  const Case cases[] = {
      {"anyone", 0777, std::nullopt, 0777u},
      {"group", 0750, std::nullopt, 0750u},
      {"tight", 0700, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
      {"link", std::nullopt, "session directory is a symlink", std::nullopt},
  };
  for (const auto& c : cases) {
    const path d = root_ / c.name;
    if (c.bits) {
      std::filesystem::create_directory(d);
      ASSERT_EQ(::chmod(d.c_str(), *c.bits), 0);
    }
    std::optional<unsigned> reported;
    // The first field is the noun used in error texts, the second allows tightening, and the third
    // receives the old mode bits.
    acct::PrivateDirectory how{"session directory", true, [&](unsigned bits) { reported = bits; }};
    EXPECT_EQ(error_text([&] { acct::prepare_private_directory(d, how); }), c.error) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
    if (!c.error) {
      EXPECT_EQ(mode(d), 0700u) << c.name;
    }
  }
  EXPECT_EQ(mode(root_ / "real"), 0755u) << "a link's target is left alone";
}

TEST_F(PrivateFiles, ForeignOwnersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  make_private_dir();
  write(dir_ / "viewer-token", "tok\n");
  ASSERT_EQ(::chown((dir_ / "viewer-token").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(error_text([&] { acct::read_token_at(dir_ / "viewer-token"); }), "credential file is owned by another user");
  // Neither accepting loose permissions here nor replace mode in the next call relaxes the
  // ownership check.
  EXPECT_EQ(error_text([&] { acct::validate_private_file(dir_ / "viewer-token", true); }),
            "credential file is owned by another user");
  EXPECT_EQ(error_text([&] { acct::save_token_in_mode(dir_, Role::Viewer, "new", true); }),
            "credential file is owned by another user");
  EXPECT_EQ(error_text([&] { acct::forget_token_at(dir_ / "viewer-token"); }),
            "credential file is owned by another user");
  EXPECT_EQ(read(dir_ / "viewer-token"), "tok\n");

  write(dir_ / ".credential.lock", "");
  ASSERT_EQ(::chown((dir_ / ".credential.lock").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(error_text([&] { acct::CredentialLock::acquire(dir_); }), "credential lock is owned by another user");

  // This has to come last. The lock file still has a foreign owner, yet acquire now names the
  // directory, which shows that the directory is checked before the lock file is.
  ASSERT_EQ(::chown(dir_.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(error_text([&] { acct::validate_directory_if_present(dir_); }),
            "credential directory is owned by another user");
  EXPECT_EQ(error_text([&] { acct::CredentialLock::acquire(dir_); }), "credential directory is owned by another user");
}

TEST_F(PrivateFiles, LockIsExclusiveAndNotReentrant) {
  // Acquiring creates the missing directory as well as the lock file. The optional lets the test
  // destroy this guard at a chosen moment.
  std::optional<acct::CredentialLock> held = acct::CredentialLock::acquire(dir_);
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / ".credential.lock"), 0600u);
  // A second acquire opens the file anew, so it is refused even in the same process.
  try {
    qz_base::with_context("refresh", [&] { acct::CredentialLock::acquire(dir_); });
    FAIL() << "second acquire succeeded";
  } catch (const qz_base::Error& e) {
    EXPECT_TRUE(acct::credential_store_busy(e));
    EXPECT_STREQ(e.what(), "refresh: credential store is busy");
  }
  // The refused acquire has neither removed the holder's lock file nor added anything of its own.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{".credential.lock"});

  // Moving the guard keeps the lock; dropping it releases it.
  acct::CredentialLock moved = std::move(*held);
  // Destroys the moved-from guard, which must not release the lock that now belongs to the new
  // one.
  held.reset();
  EXPECT_TRUE(error_text([&] { acct::CredentialLock::acquire(dir_); }));
  { acct::CredentialLock gone = std::move(moved); }
  // The guard returned inside the lambda is discarded at once, so this check takes the lock and
  // gives it back.
  EXPECT_FALSE(error_text([&] { acct::CredentialLock::acquire(dir_); }));
}

TEST_F(PrivateFiles, LockFileIsCheckedAndTightened) {
  struct Case {
    std::string label;
    std::function<void(const path&)> make;
    std::optional<std::string> error;
  };
  // Only the loose regular file is accepted, and it is tightened, unlike a loose credential file,
  // which a strict check refuses.
  const Case cases[] = {
      {"loose lock file", [](const path& p) { write(p, "", 0644); }, std::nullopt},
      {"a directory", [](const path& p) { std::filesystem::create_directory(p); },
       "Is a directory (os error 21)"},
      {"a fifo", [](const path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "credential lock is not a regular file"},
      {"a link", [this](const path& p) {
         // The target sits outside dir_, so it survives the cleanup between rows and can still be
         // examined after the loop.
         write(root_ / "target", "", 0600);
         std::filesystem::create_symlink(root_ / "target", p);
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    // Each row puts a different kind of object at the same path, so the directory is rebuilt from
    // nothing.
    std::filesystem::remove_all(dir_);
    make_private_dir();
    const path lock = dir_ / ".credential.lock";
    c.make(lock);
    EXPECT_EQ(error_text([&] { acct::CredentialLock::acquire(dir_); }), c.error) << c.label;
    if (!c.error) {
      EXPECT_EQ(mode(lock), 0600u) << c.label;
    }
  }
  EXPECT_EQ(mode(root_ / "target"), 0600u);
}

// Reads one byte, so a process can wait for the other without a timer.
char wait_for(int fd) {
  // Stays 0 at end of file or on a real read error, so callers compare the result with the letter
  // they expect.
  char c = 0;
  // A read interrupted by a signal is repeated; it doesn't mean that the other side has written.
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

TEST_F(PrivateFiles, LockHeldByAnotherProcessFailsAtOnce) {
  int ready[2], go[2];
  // Both pipes must exist before the fork so that parent and child share them: one reports that
  // the lock is held, the other lets the holder go on.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The holder: lock, tell the parent, wait, then finish a store operation under the lock.
    int code = 0;
    // No exception may leave the child's branch. It would unwind into the child's copy of the test
    // framework, whose TearDown would delete the directory the parent is still using.
    try {
      auto lock = acct::CredentialLock::acquire(dir_);
      (void)!::write(ready[1], "L", 1);
      wait_for(go[0]);
      // Saving works while this process holds the lock because it doesn't try to take the lock
      // itself; a second acquire would be refused.
      acct::save_token_in_mode(dir_, Role::Viewer, "from holder", true);
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  // Once the letter has arrived the child holds the lock, so the refusal below doesn't depend on
  // timing.
  ASSERT_EQ(wait_for(ready[0]), 'L');
  EXPECT_EQ(error_text([&] { acct::CredentialLock::acquire(dir_); }), "credential store is busy");
  // The child is still waiting for its letter, so no token can be there yet.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{".credential.lock"});
  ASSERT_EQ(::write(go[1], "G", 1), 1);
  const int status = qz_test::reap_bounded(pid, "the locking child to end");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_EQ(acct::read_token_at(dir_ / "viewer-token"), "from holder");
  EXPECT_FALSE(error_text([&] { acct::CredentialLock::acquire(dir_); }));
}

TEST_F(PrivateFiles, MarkerIsWrittenOnceAndPrivately) {
  make_private_dir();
  const path marker = dir_ / "viewer-token-logged-out";
  acct::write_private_marker(dir_, marker);
  EXPECT_EQ(read(marker), "logged out\n");
  EXPECT_EQ(mode(marker), 0600u);

  // An existing marker is left as it is.
  write(marker, "earlier\n");
  acct::write_private_marker(dir_, marker);
  EXPECT_EQ(read(marker), "earlier\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"viewer-token-logged-out"});

  // A marker that already exists is still checked: being present is not enough if others can read
  // it.
  write(marker, "earlier\n", 0644);
  EXPECT_EQ(error_text([&] { acct::write_private_marker(dir_, marker); }), "credential file permissions are not private");
}

TEST_F(PrivateFiles, TemporaryFilesAreNamedAndRemoved) {
  make_private_dir();
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string label;
    std::function<void()> op;
    std::string prefix;  // the name before the random part
  };
  const Case cases[] = {
      {"replace", [&] { acct::save_token_in_mode(dir_, Role::Viewer, "a", true); },
       ".viewer-token.tmp-" + pid + "-"},
      {"create", [&] { acct::save_token_in_mode(dir_, Role::Host, "a", false); },
       ".host-token.tmp-" + pid + "-"},
      {"marker", [&] { acct::write_private_marker(dir_, dir_ / "host-token-logged-out"); },
       ".credential-marker.tmp-" + pid + "-"},
  };
  // The temporary file is gone when the operation returns, so a directory watch is what reveals
  // its name. A fresh watch for each row makes the first event belong to that row.
  for (const auto& c : cases) {
    // Non-blocking, so an operation that creates nothing makes the read fail and the assertion
    // below report it, where a blocking read would hang.
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, dir_.c_str(), IN_CREATE), 0);
    c.op();
    // The kernel writes variable-length records here, each a header followed by a name, and the
    // alignment allows the buffer to be read as such a record.
    alignas(inotify_event) char buf[8192];
    const ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    ASSERT_GT(n, 0) << c.label;
    const auto* first = reinterpret_cast<const inotify_event*>(buf);
    // A length of 0 would mean that the event carries no name to read.
    ASSERT_GT(first->len, 0u);
    // The random part: lowercase hex of a 64-bit number, without leading zeros.
    const std::string name = first->name;
    // substr throws when it starts past the end. With the clamp, a name shorter than the prefix
    // gives an empty random part and fails the checks below in the usual way.
    const std::string random = name.substr(std::min(name.size(), c.prefix.size()));
    EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix) << name;
    // Each hex digit covers 4 bits, so a 64-bit number has at most 16 of them.
    EXPECT_TRUE(!random.empty() && random.size() <= 16 && random[0] != '0' &&
                random.find_first_not_of("0123456789abcdef") == std::string::npos)
        << name;
  }
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"host-token", "host-token-logged-out", "viewer-token"}));
}

// Runs `op` in a child process whose files may not grow past a few bytes, so that writing a
// temporary file fails after it was created. Returns the error text (or "no error").
std::string under_file_size_limit(const std::function<void()>& op) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 4 bytes. The credential used below takes 20 with its newline and the marker
    // text 11, so each write fails partway. With SIGXFSZ ignored, the write returns an error and
    // the signal doesn't kill the child.
    const struct rlimit limit = {4, 4};
    std::string text = "no error";
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      text = "setrlimit failed";
    } else {
      try {
        op();
      } catch (const std::exception& e) {
        text = e.what();
      }
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  // The end of the data arrives when the child exits, because the parent has already closed its
  // own copy of the write end. Reading is bounded so that a stuck child can't hang the test.
  const bool ended = qz_test::read_to_end_within(out[0], text, qz_base::kWaitBound);
  ::close(out[0]);
  if (!ended) {
    (void)qz_test::end_child(pid, SIGKILL);
    throw qz_base::WaitExpired("the size-limited child's report", fmt::format("\"{}\" and no end", text),
                               qz_base::kWaitBound);
  }
  qz_test::reap_bounded(pid, "the child to end");
  return text;
}

TEST_F(PrivateFiles, FailedWritesKeepTheOldFileAndRemoveTheTemporary) {
  make_private_dir();
  // Saved by the parent, which has no size limit, so that there is an old token to lose.
  acct::save_token_in_mode(dir_, Role::Viewer, "old", true);
  struct Case {
    std::string label;
    std::function<void()> op;
  };
  // The create row uses the host role because an existing viewer token would be refused before any
  // file was written.
  const Case cases[] = {
      {"replace", [&] { acct::save_token_in_mode(dir_, Role::Viewer, "a longer credential", true); }},
      {"create", [&] { acct::save_token_in_mode(dir_, Role::Host, "a longer credential", false); }},
      {"marker", [&] { acct::write_private_marker(dir_, dir_ / "viewer-token-logged-out"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(under_file_size_limit(c.op), "File too large (os error 27)") << c.label;
    // The child worked in the same directory, so a temporary or partly written file it left would
    // be listed here.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"viewer-token"}) << c.label;
    EXPECT_EQ(acct::read_token_at(dir_ / "viewer-token"), "old") << c.label;
  }
}

TEST_F(PrivateFiles, ForgetTokenAt) {
  make_private_dir();
  const path file = dir_ / "viewer-token";
  // Forgetting a token that isn't there counts as success.
  EXPECT_FALSE(error_text([&] { acct::forget_token_at(file); }));
  write(file, "tok\n", 0640);
  EXPECT_EQ(error_text([&] { acct::forget_token_at(file); }), "credential file permissions are not private");
  // The refusal came before the removal, so the loose file is still in place; once its mode is
  // private, the same call deletes it.
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  acct::forget_token_at(file);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
