/*
 * Tests how the host picks and opens the folder it shares for file transfer, from the text of the
 * desktop's user-dirs configuration up to the opened directory. Most tests are tables: a row
 * prepares an input, the call's exception message or an empty string goes into one variable, and
 * that is compared with the expected text. Env and Home redirect HOME and XDG_CONFIG_HOME to a
 * temporary tree, so the environment of the whole process is shared state that has to be restored
 * after each use. The ownership and mount tests need root and are skipped without it. The last
 * test covers cleaning up leftover upload temporaries while another upload is still open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "host/files/shared_folder.hpp"
#include "stream/file_transfer/tests/helpers.hpp"

namespace {

namespace dd = qz_stream::download_directory;
namespace fth = qz_stream::file_transfer_host;
namespace fs = qz_stream::file_transfer_fs;
namespace stdfs = std::filesystem;
using qz_test::files::failure;
using qz_test::files::names_in;
using qz_test::files::read_file;
using qz_test::TempDir;
using qz_test::files::write_file;



// Sets (or with null clears) an environment variable for the test's lifetime.
class Env {
 public:
  // The pointer is kept, not the text, so the name must outlive the object; the callers here pass
  // string literals.
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before anything is changed, because the pointer from getenv can
    // become invalid once setenv runs on the same name.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts back the state seen by the constructor whatever happened in between, so a test body may
  // call setenv or unsetenv on the same variable freely.
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which is different from set to an empty string:
  // the first is unset again, the second is restored as empty.
  std::optional<std::string> old_;
};

// Checks the parser alone: file text and home are passed as strings, so no row depends on the real
// environment or disk.
TEST(UserDirs, AssignmentTable) {
  const std::string home = "/home/u";
  struct C {
    const char* what;
    std::string text;
    std::string result;  // or the error
  };
  // Rows pin both accepted syntax and which error wins. For example "$HOME//srv" leaves "/srv"
  // after "$HOME/" is taken off, and an absolute rest replaces the home instead of being appended,
  // giving "/srv". Backslashes are doubled for C++, so "a\\$b" is a\$b in the file and a$b in the
  // result.
  const std::vector<C> cases = {
      {"home form", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"spaces and CRLF", "# comment\r\n  XDG_DOWNLOAD_DIR =  \"$HOME/Dl\"  \r\nXDG_MUSIC_DIR=\"x\"\r\n", "/home/u/Dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/in\"", "/srv/in"},
      {"later line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"a malformed earlier line fails all", "XDG_DOWNLOAD_DIR=$HOME/a\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
       "XDG Downloads assignment must be quoted"},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Downloads", "XDG Downloads assignment must be quoted"},
      {"one quote", "XDG_DOWNLOAD_DIR=\"", "XDG Downloads assignment must be quoted"},
      {"home alone", "XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"home slash alone", "XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/u"},
      {"absolute rest stands alone", "XDG_DOWNLOAD_DIR=\"$HOME//srv\"", "/srv"},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$USER/x\"", "XDG Downloads assignment contains unsupported expansion"},
      {"braced home", "XDG_DOWNLOAD_DIR=\"${HOME}/x\"", "XDG Downloads assignment contains unsupported expansion"},
      {"variable later", "XDG_DOWNLOAD_DIR=\"$HOME/$X\"", "XDG Downloads assignment contains unsupported expansion"},
      {"backquote", "XDG_DOWNLOAD_DIR=\"$HOME/`id`\"", "XDG Downloads assignment contains unsupported expansion"},
      {"inner quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\"b\"", "XDG Downloads assignment contains unsupported expansion"},
      {"escaped space", "XDG_DOWNLOAD_DIR=\"$HOME/a\\ b\"", "XDG Downloads assignment has an invalid escape"},
      {"escape at the end", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"", "XDG Downloads assignment has an invalid escape"},
      {"escaped dollar", "XDG_DOWNLOAD_DIR=\"$HOME/a\\$b\"", "/home/u/a$b"},
      {"escaped quote, backslash, backquote", "XDG_DOWNLOAD_DIR=\"/x\\\"\\\\\\`\"", "/x\"\\`"},
      {"tab", "XDG_DOWNLOAD_DIR=\"$HOME/a\tb\"", "XDG Downloads assignment contains a control character"},
      {"DEL", "XDG_DOWNLOAD_DIR=\"$HOME/a\x7f\"", "XDG Downloads assignment contains a control character"},
      {"C1 control", "XDG_DOWNLOAD_DIR=\"$HOME/a\xc2\x85\"", "XDG Downloads assignment contains a control character"},
      {"other letters", "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"", "/home/u/다운로드"},
      {"none", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "XDG Downloads location is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Holds either the path or the error message, so one expected column serves both outcomes; a
    // row that should fail but returns a path also mismatches.
    std::string got;
    try {
      got = dd::configured_path(c.text, home);
    } catch (const qz_base::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result);
  }
}

// A temporary home with a configuration folder.
struct Home {
  // Must stay the first member: the initializer of home reads its path. Members are destroyed in
  // reverse, so both variables are restored before the folder goes away.
  TempDir dir;
  Env home{"HOME", dir.path().string().c_str()};
  // Cleared so that a setting in the developer's own session cannot lead the lookup away from
  // .config under the temporary home.
  Env config{"XDG_CONFIG_HOME", nullptr};
  stdfs::path config_file() const { return dir.path() / ".config/user-dirs.dirs"; }
};

// Each row starts from a fresh, valid home and its setup then spoils or changes one thing, so the
// expected error can be traced to that change.
TEST(UserDirs, OpeningTheDownloadsFolder) {
  struct C {
    const char* what;
    std::function<void(Home&)> setup;
    std::string error;  // empty: opens home/Downloads
  };
  const std::vector<C> cases = {
      {"valid", [](Home&) {}, ""},
      {"relative XDG_CONFIG_HOME is ignored",
       [](Home& h) { ::setenv("XDG_CONFIG_HOME", "elsewhere", 1); (void)h; }, ""},
      {"absolute XDG_CONFIG_HOME is used",
       [](Home& h) {
         ::setenv("XDG_CONFIG_HOME", (h.dir.path() / "cfg").c_str(), 1);
         // The file in .config still names Downloads, which is removed below. Falling back to it
         // would therefore fail, and the row passes only if the cfg file is really the one read.
         write_file(h.dir.path() / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Other\"\n");
         stdfs::create_directory(h.dir.path() / "Other");
         stdfs::remove(h.dir.path() / "Downloads");
       },
       ""},
      {"no HOME", [](Home&) { ::unsetenv("HOME"); }, "user home is unavailable"},
      {"relative HOME", [](Home&) { ::setenv("HOME", "rel", 1); }, "user home is not absolute"},
      {"no file", [](Home& h) { stdfs::remove(h.config_file()); }, "XDG Downloads configuration is unavailable"},
      {"file is a link",
       [](Home& h) {
         // The content stays valid and reachable through the link, so the refusal is about the
         // link itself and not about a missing or broken file.
         stdfs::rename(h.config_file(), h.dir.path() / "real");
         stdfs::create_symlink(h.dir.path() / "real", h.config_file());
       },
       "XDG Downloads configuration is unavailable"},
      {"file is a folder",
       [](Home& h) {
         stdfs::remove(h.config_file());
         stdfs::create_directory(h.config_file());
       },
       "XDG Downloads configuration is not a regular file"},
      {"exactly 65536 bytes",
       [](Home& h) {
         std::string text = "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
         // The assignment line is 35 bytes, so 65501 '#' characters are added and the file is
         // exactly 65536 bytes. The filler forms one comment line and does not affect the parse.
         text += std::string(65'536 - text.size(), '#');
         write_file(h.config_file(), text);
       },
       ""},
      {"65537 bytes",
       [](Home& h) {
         std::string text = "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
         // One '#' more than in the row above, 65502, which puts the file a single byte over the
         // limit.
         text += std::string(65'537 - text.size(), '#');
         write_file(h.config_file(), text);
       },
       "XDG Downloads configuration is too large"},
      {"not UTF-8", [](Home& h) { write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n#\xff\n"); },
       "XDG Downloads configuration cannot be read"},
      {"the home itself", [](Home& h) { write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"); },
       "Downloads location is a filesystem root or the entire home directory"},
      {"the root", [](Home& h) { write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"/\"\n"); },
       "Downloads location is a filesystem root or the entire home directory"},
      {"dot-dot", [](Home& h) { write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/..\"\n"); },
       "Downloads location is a filesystem root or the entire home directory"},
      {"relative", [](Home& h) { write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"Downloads\"\n"); },
       "Downloads location is not absolute"},
      {"missing folder", [](Home& h) { stdfs::remove(h.dir.path() / "Downloads"); }, "Downloads folder is unavailable"},
      {"a link to a real folder",
       [](Home& h) {
         // remove deletes a directory only when it is empty, which Downloads is here; the name
         // must be free before the link can be created.
         stdfs::remove(h.dir.path() / "Downloads");
         stdfs::create_directory(h.dir.path() / "real");
         stdfs::create_directory_symlink(h.dir.path() / "real", h.dir.path() / "Downloads");
       },
       "Downloads is not a normal directory"},
      {"a file", [](Home& h) {
         stdfs::remove(h.dir.path() / "Downloads");
         write_file(h.dir.path() / "Downloads", "");
       },
       "Downloads is not a normal directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    stdfs::create_directory(h.dir.path() / "Downloads");
    // Runs after the valid file and folder exist, since several setups rename or remove them, and
    // before open(), which has to see the result.
    c.setup(h);
    std::string got;
    try {
      auto root = dd::open();
      // Only the prefix is compared, because one successful row opens Other instead of Downloads.
      EXPECT_TRUE(root.path().starts_with(h.dir.path().string())) << root.path();
    } catch (const qz_base::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.error);
  }
}

// Covers an explicitly given root, where every refusal is an exception, unlike the default root
// below, which gives null.
TEST(SharedFolder, ConfiguredTable) {
  TempDir t;
  stdfs::create_directory(t.path() / "share");
  // The target is a folder that the first row shares successfully, so the link row fails only
  // because the last component is a link.
  stdfs::create_directory_symlink(t.path() / "share", t.path() / "link");
  struct C {
    std::optional<std::string> root;
    bool capture;
    std::string error;  // empty: shared
  };
  const std::vector<C> cases = {
      {(t.path() / "share").string(), true, ""},
      {(t.path() / "share").string(), false, "file sharing requires a real desktop capture session"},
      {"", true, "--file-root requires an absolute shared-folder path"},
      {"   ", true, "--file-root requires an absolute shared-folder path"},
      {"share", true, "--file-root requires an absolute shared-folder path"},
      {"/", true, "a filesystem root cannot be shared"},
      {"/..", true, "a filesystem root cannot be shared"},
      {(t.path() / "link").string(), true, "Not a directory (os error 20)"},
      {(t.path() / "missing").string(), true, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.value_or("(none)"));
    std::string got;
    try {
      EXPECT_NE(fth::open_configured(c.root, c.capture, true), nullptr);
    } catch (const qz_base::Error& e) {
      got = e.message();
    }
    // An empty message means that the call returned; the check inside the try covers the pointer
    // separately.
    EXPECT_EQ(got, c.error);
  }
}

TEST(SharedFolder, OwnerDefaultIsDownloadsOrOneLine) {
  std::vector<std::string> lines;
  // Only error lines are collected, so other log output cannot disturb the comparisons. The vector
  // is declared before the sink because the sink's callback refers to it.
  qz_base::log::ScopedSink sink([&](bool error, const std::string& line) {
    if (error) lines.push_back(line);
  });
  Home h;
  write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  stdfs::create_directory(h.dir.path() / "Downloads");
  auto root = fth::open_configured(std::nullopt, true, true);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->path(), (h.dir.path() / "Downloads").string());
  EXPECT_EQ(fth::open_configured(std::nullopt, false, true), nullptr) << "no real desktop: nothing shared";
  EXPECT_EQ(fth::open_configured(std::nullopt, true, false), nullptr) << "not the owner's own host";
  // Checked before the configuration is broken: having nothing to share for lack of a desktop or
  // an owner is a normal result and must stay silent.
  EXPECT_TRUE(lines.empty());
  // Without quotes the parser throws "must be quoted". The caller gets null instead of that
  // exception, and the log gets one general line without the parser's detail.
  write_file(h.config_file(), "XDG_DOWNLOAD_DIR=$HOME/Downloads\n");
  EXPECT_EQ(fth::open_configured(std::nullopt, true, true), nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"Owner file transfer unavailable: Downloads folder could not be opened "
                                            "safely; choose an existing transfer folder in Settings."});
}

// Purely textual: none of these paths has to exist. The rows for /home/uu/share and /home/u show
// that the match ends at a component boundary and that the home itself is not a valid share. A
// trailing slash is accepted on the home but not on the path.
TEST(SharedFolder, ServicePathTable) {
  struct C {
    const char* path;
    const char* home;
    bool valid;
  };
  const std::vector<C> cases = {
      {"/home/u/share", "/home/u", true},  {"/home/u/a/b", "/home/u/", true},
      {"/home/u", "/home/u", false},       {"/home/u/", "/home/u", false},
      {"/home/u/share/", "/home/u", false}, {"/home/u//share", "/home/u", false},
      {"/home/u/./share", "/home/u", false}, {"/home/u/../v", "/home/u", false},
      {"/home/v/share", "/home/u", false}, {"/home/uu/share", "/home/u", false},
      {"home/u/share", "/home/u", false},  {"/home/u/share", "home/u", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fth::service_path_valid(c.path, c.home), c.valid) << c.path << " in " << c.home;
  }
}

// Runs `body` as uid/gid 65534 and gives its result text ("" for success) or its error.
std::string as_nobody(const std::function<std::string()>& body) {
  return qz_test::as_user(65534, [&] {
    std::string out;
    // failure reports just the error message, so the body's own text leaves through out; an error
    // takes precedence over it.
    const auto error = failure([&] { out = body(); });
    return error.empty() ? out : error;
  });
}

TEST(SharedFolder, ServiceRootOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user (uid 65534)";
  TempDir t;
  // Uid 65534 must be able to pass through the temporary folder to reach home, so others get
  // search permission on it.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const auto home = (t.path() / "home").string();
  const auto share = (t.path() / "home/share").string();
  stdfs::create_directories(share);
  for (const auto& p : {home, share}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    // The modes are set explicitly so that the result does not depend on the umask of the test
    // run.
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  // The process is root at this point, so the requested uid 0 matches the running user and is
  // still refused.
  EXPECT_EQ(failure([&] { (void)fth::open_service_root(share, home, 0); }),
            "file service must run as enrolled non-root user");
  EXPECT_EQ(failure([&] { (void)fth::open_service_root(share, home, 65534); }),
            "file service must run as enrolled non-root user")
      << "another user than the one running";
  // Opens the root, takes its identity and checks the path against it again. This is the good case
  // that the later steps break one condition at a time.
  auto open_and_match = [&] {
    auto root = fth::open_service_root(share, home, 65534);
    const auto id = fth::service_root_identity(root);
    if (!fth::service_root_matches(share, home, 65534, id)) return std::string("does not match");
    return std::string();
  };
  EXPECT_EQ(as_nobody(open_and_match), "");
  EXPECT_EQ(as_nobody([&] {
              (void)fth::open_service_root(home, home, 65534);
              return std::string();
            }),
            "file root must be a folder inside enrolled home");
  // Only the parent gets group write (0755 to 0775) while share keeps its mode, so the refusal
  // shows that the components above the share are checked too.
  ASSERT_EQ(::chmod(home.c_str(), 0775), 0);
  EXPECT_EQ(as_nobody([&] {
              (void)fth::open_service_root(share, home, 65534);
              return std::string();
            }),
            "file root has an untrusted directory component")
      << "group-writable home";
  // The mode is put back before the owner changes, so that the next refusal has ownership as its
  // only cause.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  EXPECT_EQ(as_nobody([&] {
              (void)fth::open_service_root(share, home, 65534);
              return std::string();
            }),
            "file root has an untrusted directory component")
      << "home owned by another user";
  // Uid 65534 needs to own home again, both to pass the check and to rename and create folders in
  // it below.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // A folder replaced by another of the same name no longer matches.
  EXPECT_EQ(as_nobody([&] {
              auto root = fth::open_service_root(share, home, 65534);
              const auto id = fth::service_root_identity(root);
              // Renaming instead of deleting keeps the old folder in existence, so the filesystem
              // cannot give its inode number to the new one.
              stdfs::rename(share, share + "-old");
              stdfs::create_directory(share);
              ::chmod(share.c_str(), 0755);
              return std::string(fth::service_root_matches(share, home, 65534, id) ? "still matches" : "");
            }),
            "");
}

// The configured text looks like an ordinary subfolder of home; only the directory actually
// reached shows that it is the home itself.
TEST(SharedFolder, DownloadsBindMountOfHomeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Home h;
  write_file(h.config_file(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  stdfs::create_directory(h.dir.path() / "Downloads");
  const std::string result = qz_test::in_child([&] {
    // The order matters: a new mount namespace first, then private propagation for the whole tree,
    // and only then the bind mount, which would otherwise spread to the host's mounts. The chain
    // stops at the first failure, so the bind is never tried without the two steps before it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(h.dir.path().c_str(), (h.dir.path() / "Downloads").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: no mount namespace");
    }
    return failure([] { (void)dd::open(); });
  });
  // The skip travels as text because GTEST_SKIP returns from the function it stands in and so has
  // to be used in the test body itself.
  if (result.starts_with("skip")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "Downloads resolves to the entire home directory");
}

TEST(SharedFolder, EnrolledHomeComesFromTheAccountDatabase) {
  // HOME points to a false place, so a result taken from the environment would be caught by the
  // comparison below.
  Env home("HOME", "/nowhere");
  const auto enrolled = fth::enrolled_home();
  EXPECT_NE(enrolled, "/nowhere");
  EXPECT_TRUE(enrolled.starts_with("/"));
}

}  // namespace

// The sweep of what uploads cut off by a crash left: only this user's unlocked temporaries of
// the temporary form go, also deep down; a pending file of a transfer under way keeps its
// temporary and still publishes; the depth of a folder transfer bounds the walk.
TEST(SharedFolder, StaleTemporariesAreSweptAndRunningOnesKept) {
  TempDir dir("qz-sweep");
  // Sixteen lowercase hex digits padded with zeros: form(1) is
  // ".quenzel-upload-0000000000000001.tmp".
  const auto form = [](unsigned n) { return fmt::format(".quenzel-upload-{:016x}.tmp", n); };
  stdfs::path deep = dir.path();
  // Builds a path of 64 nested folders. form(3) lies in the 64th and must be swept, while form(6)
  // lies in a 65th and must stay, which pins the limit from both sides.
  for (int i = 0; i < 64; ++i) deep /= "d";
  const std::vector<stdfs::path> stale = {dir.path() / form(1), dir.path() / "a/b" / form(2), deep / form(3)};
  // The folders a/b and the nested d chain are not made separately; the test relies on write_file
  // to create missing parents.
  for (const auto& p : stale) write_file(p, "left by a crash");
  const std::vector<stdfs::path> kept = {
      dir.path() / ".quenzel-upload-0000000000000004.tmp.old",  // not the form
      dir.path() / ".quenzel-upload-ABCDEF0000000005.tmp",      // not lowercase
      deep / "d" / form(6),                                     // below the deepest folder a transfer makes
  };
  for (const auto& p : kept) write_file(p, "kept");
  const auto root = fs::FileRoot::open(dir.path().string());
  // Stays open across the sweep, and its temporary sits in folder a, which the sweep has to walk
  // through to reach a/b.
  auto running = root.create_pending("a/running.bin");
  const auto running_temp = dir.path() / "a" / running.temporary_name();

  // The count must be exactly 3, so neither the kept names nor the running temporary may be
  // included.
  EXPECT_EQ(fth::remove_stale_uploads(root), stale.size());
  for (const auto& p : stale) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::exists(running_temp)) << "a transfer under way holds its temporary";
  // Written only after the sweep, through the descriptor opened before it, so the commit below
  // shows that the transfer could carry on undisturbed.
  ASSERT_EQ(::write(running.fd(), "done", 4), 4);
  // Takes the pending file by move, so running is given up here; the temporary's path was saved
  // earlier for the last check.
  fs::unix::PendingFile::commit(std::move(running));
  EXPECT_EQ(read_file(dir.path() / "a/running.bin"), "done");
  EXPECT_FALSE(stdfs::exists(running_temp));
}
