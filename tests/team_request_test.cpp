// What a host enrollment takes from the saved Team employee sign-in: its authority, and the
// signed-in computer registration that sends its viewer credential. The profile is this
// program's own HOME (read once a process), with no QUENZEL_PROFILE_DIR, so the host checks are
// those of an ordinary profile.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "signal/tls_trust.hpp"
#include "stream/configdir.hpp"
#include "stream/enrollment/driver.hpp"
#include "stream/enrollment/files.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/team_enroll.hpp"

namespace te = qz_stream::team_enrollment;

namespace {

// Set before anything reads the profile, removed when the program ends.
struct Home {
  // mkdtemp writes the directory's final name over the X's in templ, so HOME must be set after it.
  // Without a directory no test could keep clear of the real home, hence the abort.
  Home() {
    std::string templ = (std::filesystem::temp_directory_path() / "qz-treq-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    setenv("HOME", templ.c_str(), 1);
    unsetenv("QUENZEL_PROFILE_DIR");
    path = templ;
  }
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would terminate the program.
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};
const Home kHome;

// Parentheses matter here: they give 64 copies of the character, while braces would make a
// two-character string from the codes 64 and '7'.
const std::string kToken(64, '7');
const std::string kFingerprint(64, 'a');

// Returns "" when f doesn't throw, so comparing the result with an expected message also fails if
// no refusal came.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class TeamRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static's initialiser runs once a process, so the test root is added a single time
    // however many tests use the fixture.
    static const bool trusted = [] {
      qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
      return true;
    }();
    (void)trusted;
    profile = *qz_stream::configdir::dir();
    // create_directories leaves the mode to the umask and an existing directory as it is, so the
    // chmod after it sets owner-only access either way.
    std::filesystem::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    // Tests in one process share this profile, so a sign-in left by an earlier test would
    // otherwise decide the outcome of the next.
    std::filesystem::remove(profile / "managed-viewer.json");
    // The fake tells time by the same manual clock that the enrollment calls receive, so both
    // sides agree on when a code expires.
    fake.set_clock([this] { return clock.unix_ms(); });
  }

  void save_viewer(const std::string& text) {
    te::write_private_no_replace(profile, profile / "managed-viewer.json", text);
  }
  // Version 1 ties the sign-in to one workspace and host; version 2 below holds just the authority
  // and token.
  std::string v1(const std::string& authority) const {
    return te::serialise(te::ViewerConfig{.authority = authority, .workspace_id = "ws-1", .host_id = "host-1",
                                          .host_fingerprint = kFingerprint, .viewer_token = kToken});
  }
  std::string v2(const std::string& authority) const {
    return te::serialise(te::ViewerConfigV2{.authority = authority, .viewer_token = kToken});
  }

  // Each name gets its own directories under the temporary home, so a managed-host.json found
  // there can't come from another test or case.
  te::EnrollmentOptions host_options(const std::string& name) const {
    te::EnrollmentOptions o;
    o.authority = fake.origin();
    o.kind = te::EnrollmentKind::Host;
    o.name = "desk";
    o.config_dir = kHome.path / name / "cfg";
    o.identity_path = kHome.path / name / "state" / "host-identity.pem";
    return o;
  }

  // One signed-in registration to the end; the error text when it fails.
  std::string request(te::EnrollmentOptions o, const std::string& workspace) {
    std::string error;
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so body
    // is a named local that outlives block_on.
    auto body = [&]() -> boost::asio::awaitable<void> {
      try {
        receipt = co_await te::request_host_enrollment(std::move(o), workspace, {},
                                                       [&](const te::EnrollmentInstructions&) { instructed = true; }, {.clock = &clock});
      } catch (const std::exception& e) {
        error = e.what();
      }
    };
    rt.block_on(body());
    return error;
  }

  // Declared before fake, and so destroyed after it, because the fake's clock callback reads this
  // member.
  qz_base::ManualClock clock;
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-treq-test", .workers = 2});
  qz_test::FakeTeamService fake{true};
  std::filesystem::path profile;
  std::optional<te::EnrollmentReceipt> receipt;
  bool instructed = false;
};

constexpr auto kCode = "/v2/enrollment/code";
constexpr auto kRegistration = "/v2/workspaces/ws-1/host-enrollments";

}  // namespace

TEST_F(TeamRequest, EmployeeAuthorityReadsEitherVersion) {
  // Also shows that absence isn't remembered: a result cached here would fail the loop below.
  EXPECT_EQ(te::employee_authority(), std::nullopt);
  const std::string authority = "https://team.example";
  for (const auto& text : {v1(authority), v2(authority)}) {
    SCOPED_TRACE(text);
    save_viewer(text);
    EXPECT_EQ(te::employee_authority(), authority + "/");
    std::filesystem::remove(profile / "managed-viewer.json");
  }
  // The reader's own refusal reaches the caller unchanged, instead of reading as "no sign-in".
  save_viewer(R"({"version":3,"authority":"https://team.example","viewer_token":")" + kToken + "\"}");
  EXPECT_EQ(error_of([] { te::employee_authority(); }), "unsupported managed configuration version 3");
}

TEST_F(TeamRequest, SignedInRegistrationSendsTheSavedCredential) {
  // The saved authority has to match the one in host_options, or the request is refused as
  // belonging to a different directory.
  save_viewer(v2(fake.origin()));
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script(kRegistration, {{.status = 200, .echo_approval = true}});
  const auto o = host_options("ok");
  ASSERT_EQ(request(o, "ws-1"), "");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->config_path, o.config_dir / "managed-host.json");
  EXPECT_TRUE(std::filesystem::is_regular_file(o.config_dir / "managed-host.json"));
  EXPECT_FALSE(instructed);
  ASSERT_EQ(fake.count(kRegistration), 1u);
  // The code request, sent first, carries no credential; the saved token appears on the
  // registration that follows.
  EXPECT_EQ(fake.requests().front().headers.count("authorization"), 0u);
  EXPECT_EQ(fake.requests().back().headers.at("authorization"), "Bearer " + kToken);
}

// The registration-key form goes through the same wrapper shape as the signed-in one: its
// short workspace id must reach the service intact.
TEST_F(TeamRequest, KeyRegistrationSavesTheHost) {
  constexpr auto kKeyRegistration = "/v2/workspaces/ws-1/host-key-enrollments";
  fake.script(kCode, {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script(kKeyRegistration, {{.status = 200, .echo_approval = true}});
  const auto o = host_options("key");
  std::string error;
  auto body = [&]() -> boost::asio::awaitable<void> {
    try {
      // The temporary key string lasts until the whole co_await expression ends, so it stays valid
      // while the call is suspended.
      receipt = co_await te::enroll_host_with_registration_key(o, "ws-1", std::string(64, 'b'), {}, {.clock = &clock});
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  rt.block_on(body());
  ASSERT_EQ(error, "");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(std::filesystem::is_regular_file(o.config_dir / "managed-host.json"));
  EXPECT_EQ(fake.count(kKeyRegistration), 1u);
}

TEST_F(TeamRequest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::optional<std::string> saved;  // none: no sign-in saved
    std::string workspace;
    // Empty means the message is matched by a fragment instead of in full.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no sign-in", std::nullopt, "ws-1", "Team employee sign-in is required to request computer registration"},
      {"bad workspace", v2(fake.origin()), "ws 1", "--workspace is invalid"},
      {"another directory", v2("https://team.example"), "ws-1", "Team employee sign-in belongs to a different directory"},
      {"unreadable sign-in", R"({"version":2})", "ws-1", ""},
  };
  // Numbers the cases' directories, refused-0 to refused-3.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(profile / "managed-viewer.json");
    if (c.saved) save_viewer(*c.saved);
    const auto o = host_options("refused-" + std::to_string(n++));
    const std::string error = request(o, c.workspace);
    if (c.error.empty()) {
      EXPECT_NE(error.find("invalid managed viewer configuration"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(o.config_dir / "managed-host.json"));
  }
  // The fake is new for each test, so an empty list here covers all four cases: none got as far as
  // asking for a code.
  EXPECT_TRUE(fake.requests().empty());
}
