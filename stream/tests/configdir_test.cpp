/*
 * Checks how the configuration directory follows from a raw profile value and a home path, first
 * through functions that take both as arguments, then as a whole process resolves them from its
 * environment. The table tests turn each result into text with describe and compare strings. The
 * process test runs this binary again for each row, because a process keeps its first answer and
 * one process could not try several environments. The child prints tagged lines into a pipe, and
 * the parent parses them into a map and compares it with the row.
 */
#include "stream/configdir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stream/settings.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace cd = qz_stream::configdir;
using std::filesystem::path;

// Folds the three states into one string so that a table row can hold any of them. The error is
// dereferenced only after none and path are ruled out, and paths are printed as native bytes, so
// non-UTF-8 names compare exactly.
std::string describe(const cd::ProfileRoot& root) {
  if (root.is_none()) return "none";
  if (const auto* p = root.path()) return "path:" + p->native();
  return "error:" + root.error()->debug() + ":" + root.error()->message();
}

std::string describe(const std::optional<path>& p) { return p ? "path:" + p->native() : "none"; }

TEST(ConfigDirProfileRoot, ClassifiesTheRawValue) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Only a leading slash makes a value usable: the blank in " /tmp/p" is not trimmed, so that
  // value counts as relative.
  const Case cases[] = {
      {std::nullopt, "none"},
      {"", "error:Empty:QUENZEL_PROFILE_DIR must not be empty"},
      {"p", "error:Relative(p):QUENZEL_PROFILE_DIR must be an absolute path, got p"},
      {"profiles/test", "error:Relative(profiles/test):QUENZEL_PROFILE_DIR must be an absolute path, got profiles/test"},
      {" /tmp/p", "error:Relative( /tmp/p):QUENZEL_PROFILE_DIR must be an absolute path, got  /tmp/p"},
      {"/tmp/p", "path:/tmp/p"},
      {"/", "path:/"},
      // Raw bytes: a profile path need not be UTF-8.
      {std::string("/tmp/\xff\xfe"), std::string("path:/tmp/\xff\xfe")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(cd::ProfileRoot::from_env_value(c.value)), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(ConfigDirProfileRoot, RequireThrowsTheTypedError) {
  try {
    cd::ProfileRoot::from_env_value("rel").require();
    FAIL() << "no error";
  } catch (const qz_base::Error& e) {
    // The handler catches the base error and looks up the typed one inside it. The null check must
    // be an ASSERT, since the next lines dereference the pointer.
    const auto* typed = qz_base::find<cd::ProfileDirError>(e);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->kind(), cd::ProfileDirError::Kind::Relative);
    EXPECT_EQ(typed->path(), path("rel"));
    EXPECT_STREQ(e.what(), "QUENZEL_PROFILE_DIR must be an absolute path, got rel");
  }
  // An unset variable is no error: require gives an empty optional, and throws only for a value
  // that is set but unusable.
  EXPECT_EQ(cd::ProfileRoot::from_env_value(std::nullopt).require(), std::nullopt);
  EXPECT_EQ(cd::ProfileRoot::from_env_value("/x").require(), path("/x"));
}

TEST(ConfigDirFrom, DerivesTheDirectory) {
  struct Case {
    std::optional<std::string> profile;
    std::optional<std::string> home;
    std::string expected;
  };
  // A usable profile gets "config" appended and needs no home; without a profile, ".quenzel" is
  // appended to the home path.
  const Case cases[] = {
      {std::nullopt, "/home/a", "path:/home/a/.quenzel"},
      {std::nullopt, "/home/a/", "path:/home/a/.quenzel"},
      {"/tmp/p", "/home/a", "path:/tmp/p/config"},
      {"/tmp/p", std::nullopt, "path:/tmp/p/config"},
      // An unusable variable never falls back to the normal profile.
      {"", "/home/a", "none"},
      {"p", "/home/a", "none"},
      {std::nullopt, std::nullopt, "none"},
      // HOME is taken as it is.
      {std::nullopt, "", "path:.quenzel"},
      {std::nullopt, "rel/home", "path:rel/home/.quenzel"},
  };
  for (const auto& c : cases) {
    std::optional<path> home;
    // Converted only when set, so that an unset home (no directory) stays distinct from an empty
    // one, which gives the relative ".quenzel".
    if (c.home) home = path(*c.home);
    EXPECT_EQ(describe(cd::config_dir_from(cd::ProfileRoot::from_env_value(c.profile), home)), c.expected)
        << c.profile.value_or("<unset>") << " / " << c.home.value_or("<unset>");
  }
}

// Run in a fresh child process by ConfigDirProcess: prints what the module resolves, then
// changes the environment and prints it again.
std::string report() {
  std::string out;
  out += "report:root=" + describe(cd::profile_root()) + "\n";
  out += "report:dir=" + describe(cd::dir()) + "\n";
  out += "report:file=" + describe(cd::file("config")) + "\n";
  // This call returns a plain path rather than an optional, so an unusable profile shows as empty
  // text and not as "none".
  out += "report:relative=" + cd::file_or_relative("host.conf").native() + "\n";
  out += "report:client=" + qz_stream::settings::client_path().native() + "\n";
  out += "report:host=" + qz_stream::settings::host_path().native() + "\n";
  return out;
}

// The DISABLED_ prefix keeps this out of ordinary runs. The variable check also skips it when
// someone runs the disabled tests by hand, where the changed environment would leak into other
// tests.
TEST(ConfigDirChild, DISABLED_Report) {
  if (std::getenv("QZ_CONFIGDIR_CHILD") == nullptr) GTEST_SKIP() << "run by ConfigDirProcess only";
  const std::string first = report();
  ::setenv("QUENZEL_PROFILE_DIR", "/changed/profile", 1);
  ::setenv("HOME", "/changed/home", 1);
  const std::string later = report();
  std::fputs(first.c_str(), stdout);
  // If the reports differ, the marker line has no "=", so the parent finds no "later" entry equal
  // to "same", and the second report's values replace the first's in its map.
  std::fputs(later == first ? "report:later=same\n" : ("report:later-differs\n" + later).c_str(), stdout);
  std::fflush(stdout);
}

// Runs this test binary again with only the given environment and returns its report lines.
std::map<std::string, std::string> run_child(const std::vector<std::string>& env) {
  char exe[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) ADD_FAILURE() << "readlink /proc/self/exe";
  exe[n > 0 ? n : 0] = '\0';

  std::vector<std::string> env_all = env;
  env_all.push_back("QZ_CONFIGDIR_CHILD=1");
  // The child's environment is replaced as a whole, so sanitizer options must be copied over by
  // hand to apply there too.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env_all.push_back(std::string(pass) + "=" + v);
  }
  // These pointers refer into the strings of env_all, which must therefore be complete by now and
  // stay unchanged until the exec.
  std::vector<char*> envp;
  for (auto& e : env_all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ConfigDirChild.DISABLED_Report";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {exe, filter.data(), also.data(), nullptr};

  int fds[2];
  // Close-on-exec drops both original ends in the child, while the dup2 copy on stdout lacks the
  // flag and survives.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  // Reading comes before reaping, since a child blocked on a full pipe could never exit. End of
  // file arrives only because the parent has closed its own write end.
  const bool ended = qz_test::read_to_end_within(fds[0], output, qz_base::kWaitBound);
  ::close(fds[0]);
  if (!ended) {
    (void)qz_test::end_child(pid, SIGKILL);
    ADD_FAILURE() << "waited " << qz_base::kWaitBound.count() << " s for the child's report to end; saw: " << output;
    return {};
  }
  const int status = qz_test::reap_bounded(pid, "the child to end");
  // An exec that fails shows up here as exit status 127.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  std::map<std::string, std::string> lines;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    // A last line without a newline runs to the end of the output; pos then passes the size and
    // the loop stops.
    if (nl == std::string::npos) nl = output.size();
    const std::string line = output.substr(pos, nl - pos);
    pos = nl + 1;
    // The child's stdout also carries the test framework's own lines, which are dropped here.
    if (line.rfind("report:", 0) != 0) continue;
    const std::size_t eq = line.find('=');
    // Splits at the first "=", so a value may contain more. For "report:root=path:/tmp/p", eq is
    // 11 and the key is the 4 characters from 7, "root".
    lines[line.substr(7, eq - 7)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return lines;
}

TEST(ConfigDirProcess, ResolvesOncePerProcessFromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::string root, dir, file, relative;
  };
  // Each env list is all the child gets besides the marker and sanitizer options, so {} means that
  // HOME is unset too.
  const Case cases[] = {
      {{"HOME=/home/a"}, "none", "path:/home/a/.quenzel", "path:/home/a/.quenzel/config",
       "/home/a/.quenzel/host.conf"},
      {{"QUENZEL_PROFILE_DIR=/tmp/p", "HOME=/home/a"}, "path:/tmp/p", "path:/tmp/p/config",
       "path:/tmp/p/config/config", "/tmp/p/config/host.conf"},
      {{"QUENZEL_PROFILE_DIR=", "HOME=/home/a"}, "error:Empty:QUENZEL_PROFILE_DIR must not be empty", "none", "none",
       ""},
      {{"QUENZEL_PROFILE_DIR=p", "HOME=/home/a"},
       "error:Relative(p):QUENZEL_PROFILE_DIR must be an absolute path, got p", "none", "none", ""},
      {{}, "none", "none", "none", ".quenzel/host.conf"},
      {{"HOME="}, "none", "path:.quenzel", "path:.quenzel/config", ".quenzel/host.conf"},
      {{std::string("QUENZEL_PROFILE_DIR=/tmp/\xff")}, std::string("path:/tmp/\xff"),
       std::string("path:/tmp/\xff/config"), std::string("path:/tmp/\xff/config/config"),
       std::string("/tmp/\xff/config/host.conf")},
  };
  for (const auto& c : cases) {
    const std::string label = c.env.empty() ? "<nothing set>" : c.env.front();
    auto got = run_child(c.env);
    EXPECT_EQ(got["root"], c.root) << label;
    EXPECT_EQ(got["dir"], c.dir) << label;
    EXPECT_EQ(got["file"], c.file) << label;
    EXPECT_EQ(got["relative"], c.relative) << label;
    // The settings files follow the same rule.
    const std::string base = c.relative.empty() ? "" : c.relative.substr(0, c.relative.size() - 9);
    // The 9 cut off above is the length of "host.conf": "/home/a/.quenzel/host.conf" leaves
    // "/home/a/.quenzel/", to which "config" is added.
    EXPECT_EQ(got["client"], base.empty() ? "" : base + "config") << label;
    EXPECT_EQ(got["host"], c.relative) << label;
    // Changing the environment after the first use changes nothing.
    EXPECT_EQ(got["later"], "same") << label;
  }
}

}  // namespace
