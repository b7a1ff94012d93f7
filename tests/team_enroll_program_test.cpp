// qz-team-enroll as a program: its argument table, and a host and a viewer enrollment against
// the fake Team service over plain http on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "net/identity.hpp"
#include "stream/account.hpp"
#include "stream/managed/policy.hpp"
#include "stream/managed/run_guard.hpp"
#include "stream/managed/viewer.hpp"
#include "team-enroll/cli.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/stand_in_host.hpp"

namespace {

// Starts the built qz-team-enroll binary as a child process and compares its exit status, standard
// output and standard error with exact texts. run() forks, redirects both streams into files in
// the test's scratch directory, sets the environment and returns the collected result. The
// enrollment tests script a fake service in this process, pass its origin on the command line, and
// then inspect the saved files and the requests received. Saved files are also given to the
// loaders used by the host and the viewer, so writer and readers are checked against each other.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A status of -1 means the program did not exit normally, for example because a signal ended it.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args`, its standard output and error kept apart; `profile` becomes its
// QUENZEL_PROFILE_DIR (none: the variable is unset).
Result run(const std::vector<std::string>& args, const std::filesystem::path& scratch,
           const std::optional<std::filesystem::path>& profile = std::nullopt) {
  const auto out_path = scratch / "stdout";
  const auto err_path = scratch / "stderr";
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // O_TRUNC matters because several runs share one scratch directory; without it a shorter
    // output would keep the tail of an earlier one.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // execv wants pointers to non-const char but does not modify the strings. They point into
    // args, which stays alive until the exec, and the list has to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(QZ_TEAM_ENROLL_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The capture lock lies in the data home, whatever the profile: the test's own, never the user's.
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    if (profile) setenv("QUENZEL_PROFILE_DIR", profile->c_str(), 1);
    else unsetenv("QUENZEL_PROFILE_DIR");
    execv(QZ_TEAM_ENROLL_BIN, argv.data());
    // Reached only if execv fails. _exit stops the child from carrying on as a second copy of the
    // test program, and 127 is the shell's usual status for a command that could not be run.
    _exit(127);
  }
  const int status = qz_test::reap_bounded(child, "qz-team-enroll to exit");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
}

// Held as a std::string so that the expected texts can be joined with +.
const std::string kUsage(qz_team_enroll::kUsage);

}  // namespace

TEST(TeamEnrollProgram, ArgumentTable) {
  qz_test::TempDir tmp("qz-tenr");
  const std::string a = "--authority", k = "--kind", n = "--name", c = "--config-dir";
  const std::string url = "https://team.example";
  // The rows also fix which complaint comes first. A lone --colour is reported as lacking a value
  // before it is reported as unknown, and a repeated --name is reported before the missing
  // --authority. The usage follows missing or unknown options, but not a bad value or a repeated
  // option. -h gives help even where --name expects its value, and the kind is case-sensitive, so
  // Host is refused.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 1, "", "qz-team-enroll: --authority is required\n\n" + kUsage + "\n"},
      {{"--help"}, 0, kUsage + "\n", ""},
      {{n, "-h"}, 0, kUsage + "\n", ""},
      {{a, url, k, "Host", n, "x", c, "d"}, 1, "", "qz-team-enroll: --kind must be host or viewer\n"},
      {{n, "x", n, "y"}, 1, "", "qz-team-enroll: --name was provided more than once\n"},
      {{a, url, k, "host", n, "x", c}, 1, "", "qz-team-enroll: --config-dir requires a value\n\n" + kUsage + "\n"},
      {{"--colour", "red"}, 1, "", "qz-team-enroll: unknown option --colour\n\n" + kUsage + "\n"},
      {{"--colour"}, 1, "", "qz-team-enroll: --colour requires a value\n\n" + kUsage + "\n"},
      {{a, url}, 1, "", "qz-team-enroll: --kind is required\n\n" + kUsage + "\n"},
      {{a, url, k, "viewer"}, 1, "", "qz-team-enroll: --name is required\n\n" + kUsage + "\n"},
      {{a, url, k, "viewer", n, "x"}, 1, "", "qz-team-enroll: --config-dir is required\n\n" + kUsage + "\n"},
      {{a, "http://example.org", k, "viewer", n, "--kind", c, "d"}, 1, "",
       "qz-team-enroll: --authority must use HTTPS (HTTP is allowed only for explicit loopback hosts)\n"},
      {{a, url, k, "host", n, "x", c, (tmp.path() / "c").string()}, 1, "",
       "qz-team-enroll: --identity-path is required for host enrollment\n"},
  };
  // The expected outputs are built from the same constant, so an edit to the usage would change
  // both sides together. The fixed length makes a change of size show up here.
  EXPECT_EQ(kUsage.size(), 1146u);
  int i = 0;
  for (const auto& t : cases) {
    const Result r = run(t.args, tmp.path());
    EXPECT_EQ(r.status, t.status) << "case " << i;
    EXPECT_EQ(r.out, t.out) << "case " << i;
    EXPECT_EQ(r.err, t.err) << "case " << i;
    ++i;
  }
  // A value that begins with two dashes is a value.
  const auto o = qz_team_enroll::parse_args(std::vector<std::string>{a, url, k, "viewer", n, "--kind", c, "d"});
  EXPECT_EQ(o.name, "--kind");
}

TEST(TeamEnrollProgram, HostEnrollsOnceAgainstTheService) {
  qz_test::TempDir tmp("qz-tenr");
  qz_test::FakeTeamService fake(false);
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  // One pending answer, then the approval, so the program has to poll twice.
  fake.script("/v2/enrollment/token", {{.status = 428}, {.status = 200, .echo_approval = true}});
  const auto config = tmp.path() / "C";
  const auto identity_path = tmp.path() / "S" / "host-identity.pem";
  const std::vector<std::string> args{"--authority", fake.origin(), "--kind",          "host", "--name", "desk",
                                      "--config-dir", config.string(), "--identity-path", identity_path.string()};
  const Result r = run(args, tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pem = read_file(identity_path);
  const auto fp = qz_net::Identity::from_pem(pem).fingerprint_hex();
  // A blank line follows the PEM footer; the check fixes the file's exact ending.
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n\n"));
  // Standard output carries only what the user needs for the approval. The note about the saved
  // file goes to standard error, so the two can be captured separately.
  EXPECT_EQ(r.out, fmt::format("Verification URL: {}/team/activate\nCode: ABCD-1234\nHost fingerprint: {}\n", fake.origin(), fp));
  const auto file = config / "managed-host.json";
  EXPECT_EQ(r.err, fmt::format("Host registration configuration was saved at {}. Start or restart a reviewed managed Host "
                               "build to apply it; server policy must also be enabled.\n",
                               file.string()));
  const std::string text = read_file(file);
  // Skips the 15 characters of the key, colon, space and opening quote, then takes the
  // 64-character token. It differs from run to run, so it is read from the file before the full
  // comparison.
  const std::string token = text.substr(text.find("\"host_token\": \"") + 15, 64);
  EXPECT_EQ(text, fmt::format("{{\n  \"version\": 1,\n  \"authority\": \"{}\",\n  \"workspace_id\": \"ws-1\",\n"
                              "  \"host_id\": \"dev-1\",\n  \"host_token\": \"{}\",\n  \"host_fingerprint\": \"{}\"\n}}\n",
                              fake.origin(), token, fp));
  // The host's own loader takes the file as it was written.
  const auto policy = qz_stream::managed_session::load_host_policy_at(file);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->fingerprint_hex(), fp);
  // The policy must accept the identity file written by the same run; otherwise the host could not
  // use its own registration.
  EXPECT_NO_THROW(policy->verify_local_identity(qz_net::Identity::from_pem(pem).fingerprint()));
  struct stat st {};
  stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  stat(identity_path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Ties the request to the file: the service received the hash of the token that was saved, and
  // the loop below checks that the token itself was in no request body.
  EXPECT_NE(requests[0].body.find(fmt::format("\"credential_sha256\":\"{}\"", qz_stream::account::credential_sha256(token))),
            std::string::npos);
  for (const auto& q : requests) EXPECT_EQ(q.body.find(token), std::string::npos);

  // The same arguments again: the existing file must stop the program before it contacts the
  // service, so the count stays at three.
  const Result again = run(args, tmp.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, fmt::format("qz-team-enroll: {} already exists; refusing to overwrite or reassign it\n", file.string()));
  EXPECT_EQ(fake.requests().size(), 3u);
}

// Without a target the tool writes the version 2 file, with all three target options the
// version 1 file that pins the host; the viewer's loader accepts both as the tool wrote them.
TEST(TeamEnrollProgram, ViewerFilesTheViewerLoads) {
  qz_test::TempDir tmp("qz-tenr");
  qz_test::FakeTeamService fake(false);
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/enrollment/token", {{.status = 200, .echo_approval = true}});
  const std::string fingerprint(64, 'c');
  struct Case {
    const char* what;
    std::vector<std::string> target;
    int version;
  } cases[] = {
      {"no target", {}, 2},
      {"a pinned host", {"--workspace", "ws-7", "--host", "host-7", "--fingerprint", fingerprint}, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, C0 and C1, since both write a file of the same name.
    const auto config = tmp.path() / fmt::format("C{}", i++);
    std::vector<std::string> args{"--authority", fake.origin(), "--kind", "viewer", "--name", "desk", "--config-dir", config.string()};
    args.insert(args.end(), c.target.begin(), c.target.end());
    const Result r = run(args, tmp.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const auto file = config / "managed-viewer.json";
    EXPECT_TRUE(read_file(file).starts_with(fmt::format("{{\n  \"version\": {},\n", c.version))) << c.what;
    const auto loaded = qz_stream::managed_session::load_viewer_credentials_at(file);
    ASSERT_TRUE(loaded) << c.what;
    // The loader returns the authority with a trailing slash, although the option was given
    // without one.
    EXPECT_EQ(loaded->authority, fake.origin() + "/") << c.what;
    EXPECT_EQ(loaded->viewer_token.size(), 64u) << c.what;
    // Pinned data must be present for version 1 and absent for version 2. Being an assertion, it
    // also ends the test before the fields below are compared.
    ASSERT_EQ(loaded->pinned.has_value(), c.version == 1) << c.what;
    if (loaded->pinned) {
      EXPECT_EQ(loaded->pinned->workspace_id, "ws-7");
      EXPECT_EQ(loaded->pinned->host_id, "host-7");
      // The loader holds the fingerprint in binary form, so it is turned back into hex for the
      // comparison.
      EXPECT_EQ(qz_stream::managed_session::hex(loaded->pinned->host_fingerprint), fingerprint);
    }
  }
}

// With an isolated profile the user's capture lock (in the data home, shared by every profile)
// counts too, though the identity lives elsewhere: a live owner stops the enrollment before
// anything is sent, a lock whose process is gone does not; the run lock held beside it does.
TEST(TeamEnrollProgram, TheProfilesCaptureLockIsHonoured) {
  qz_test::TempDir tmp("qz-tenr");
  qz_test::FakeTeamService fake(false);
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/enrollment/token", {{.status = 200, .echo_approval = true}});
  const auto profile = tmp.path() / "P";
  std::filesystem::create_directories(profile / "runtime");
  // run() sets XDG_DATA_HOME to the scratch directory's data folder, so this is where the program
  // looks for the capture lock.
  std::filesystem::create_directories(tmp.path() / "data" / "quenzel");
  const auto lock = tmp.path() / "data" / "quenzel" / "capture.lock";
  // Only the config directory varies. A shared one would let the file saved by the second run stop
  // the third for the wrong reason.
  const auto args = [&](const char* config) {
    return std::vector<std::string>{"--authority",   fake.origin(), "--kind",          "host",
                                    "--name",        "desk",        "--config-dir",    (tmp.path() / config).string(),
                                    "--identity-path", (tmp.path() / "S" / "host-identity.pem").string()};
  };

  // A live process whose id can stand in the lock. It has to outlive the first run, or the lock
  // would count as stale.
  const qz_test::StandInHost owner;
  // The temporary stream is closed at the end of the statement, so the id is on disk before the
  // program starts.
  std::ofstream(lock) << owner.pid() << "\n";
  const Result held = run(args("C1"), tmp.path(), profile);
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.err, fmt::format("qz-team-enroll: host process {} is already running\n", owner.pid()));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "C1" / "managed-host.json"));

  const pid_t gone = fork();
  ASSERT_GT(gone, 0) << "fork: " << std::strerror(errno);
  if (gone == 0) _exit(0);
  // Reaping is needed: until then the ended child remains a zombie and its id still refers to an
  // existing process.
  waitpid(gone, nullptr, 0);
  // Opening the stream truncates the file, so the ended process's id replaces that of the live
  // owner.
  std::ofstream(lock) << gone << "\n";
  const Result stale = run(args("C2"), tmp.path(), profile);
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "C2" / "managed-host.json"));

  // The run lock beside the capture lock, as a host start or an enrollment in another profile
  // holds it, stops the enrollment too.
  const std::size_t sent = fake.requests().size();
  // Held by this process until the end of the test, while the program tries to take it from
  // another. The capture lock still names the ended process, so only the run lock can cause the
  // refusal.
  std::optional<qz_stream::team_host::ManagedHostRunGuard> other =
      qz_stream::team_host::ManagedHostRunGuard::acquire(tmp.path() / "data" / "quenzel");
  const Result locked = run(args("C3"), tmp.path(), profile);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "qz-team-enroll: another managed host startup or enrollment is already in progress\n");
  // Compared with the count after the successful run, since that run has already sent its own
  // requests.
  EXPECT_EQ(fake.requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "C3" / "managed-host.json"));
}

TEST(TeamEnrollProgram, ViewerPrintsTwoLines) {
  qz_test::TempDir tmp("qz-tenr");
  qz_test::FakeTeamService fake(false);
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/enrollment/token", {{.status = 200, .echo_approval = true}});
  const auto config = tmp.path() / "C";
  // The authority is passed with a trailing slash here, and the printed URL must still have a
  // single slash before its path.
  const Result r = run({"--authority", fake.origin() + "/", "--kind", "viewer", "--name", "desk", "--config-dir", config.string()},
                       tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // A viewer without a target has no host fingerprint, so the third line seen in the host
  // enrollment is absent.
  EXPECT_EQ(r.out, fmt::format("Verification URL: {}/team/activate\nCode: ABCD-1234\n", fake.origin()));
  EXPECT_EQ(r.err, fmt::format("Viewer registration configuration was saved at {}. Reopen the Viewer to apply it.\n",
                               (config / "managed-viewer.json").string()));
  EXPECT_TRUE(read_file(config / "managed-viewer.json").starts_with("{\n  \"version\": 2,\n"));
}
