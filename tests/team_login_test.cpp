// The Team employee sign-in against the fake Team service over https, in an isolated profile of
// its own (the profile directory is read once a process, so these tests have their own program).
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "signal/login.hpp"
#include "signal/tls_trust.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "base/runtime.hpp"
#include "stream/enrollment/driver.hpp"
#include "stream/enrollment/files.hpp"
#include "stream/enrollment/team_login.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/harness/store_reader.hpp"
#include "tests/support/private_profile.hpp"

namespace tl = qz_stream::account_team_login;
using qz_test::TeamEnrollReply;

namespace {

// Set before anything reads the profile root, removed when the program ends.
const qz_test::PrivateProfile kProfile("qz-tlogin");

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class TeamLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool trusted = [] {
      qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
      return true;
    }();
    (void)trusted;
    dir = *qz_stream::configdir::dir();
    std::filesystem::remove(dir / "managed-viewer.json");
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, kPersonal);
    // The directory is the fake's own origin: a self-hosted directory is its own Team API.
    directory = "wss://localhost:" + fake.origin().substr(fake.origin().rfind(':') + 1) + "/v1/registry";
  }
  static constexpr std::string_view kPersonal = "personal-viewer-credential";
  qz_test::FakeTeamService fake{true};
  std::filesystem::path dir;
  std::string directory;
};

constexpr auto kAccount = "/v2/launcher/login/account";
constexpr auto kEmail = "/v2/launcher/login/email/code/account";

}  // namespace

TEST_F(TeamLogin, AccountLoginOutcomes) {
  fake.script(kAccount, {{.status = 200, .body = R"({"version":1,"no_team":true})"}});
  EXPECT_FALSE(tl::login(directory, std::string(kPersonal), "Quenzel Viewer"));
  EXPECT_FALSE(std::filesystem::exists(dir / "managed-viewer.json"));

  fake.script(kAccount, {{.status = 201, .body = R"({"version":1,"viewer_id":"viewer-7"})"}});
  const auto receipt = tl::login(directory, std::string(kPersonal), "Quenzel Viewer");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->viewer_id, "viewer-7");
  const std::string text = read_file(dir / "managed-viewer.json");
  const std::string token = text.substr(text.find("\"viewer_token\": \"") + 17, 64);
  EXPECT_EQ(text, "{\n  \"version\": 2,\n  \"authority\": \"" + fake.origin() + "\",\n  \"viewer_token\": \"" + token + "\"\n}\n");
  const auto sent = fake.requests().back();
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + std::string(kPersonal));
  EXPECT_EQ(sent.body, R"({"version":1,"name":"Quenzel Viewer","credential_sha256":")" +
                           qz_stream::account::credential_sha256(token) + R"(","capability":"managed-session-auth-v1"})");

  // Registered: the next login stops before it sends anything.
  const std::size_t before = fake.requests().size();
  EXPECT_NE(error_of([&] { tl::login(directory, std::string(kPersonal), "Quenzel Viewer"); }).find("already exists"), std::string::npos);
  EXPECT_EQ(fake.requests().size(), before);
  std::filesystem::remove(dir / "managed-viewer.json");

  struct Case {
    TeamEnrollReply reply;
    std::string expected;
    bool link_required = false;
  } cases[] = {
      {{.status = 409, .body = R"({"code":"account_link_required"})"}, "Team access requires an explicit account link", true},
      {{.status = 409, .body = "not json"}, "this device is already registered for Team access"},
      {{.status = 409, .body = std::string(9000, ' ')}, "this device is already registered for Team access"},
      {{.status = 200, .body = R"({"version":1,"no_team":false})"}, "account Team login returned invalid no-Team metadata"},
      {{.status = 201, .body = R"({"version":1,"viewer_id":"v.1"})"}, "account Team login returned invalid viewer metadata"},
      {{.status = 201, .body = R"({"version":1,"viewer_id":"v","x":1})"}, "account Team login response was malformed"},
      {{.status = 201, .body = std::string(8193, ' ')}, "account Team login response was too large"},
      {{.status = 401}, "Personal viewer sign-in is no longer authorized"},
      {{.status = 500}, "account Team login failed (HTTP 500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    fake.script(kAccount, {c.reply});
    bool link = false;
    try {
      tl::login(directory, std::string(kPersonal), "Quenzel Viewer");
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      link = qz_base::has<tl::AccountLinkRequired>(e);
    }
    EXPECT_EQ(link, c.link_required) << c.expected;
    EXPECT_FALSE(std::filesystem::exists(dir / "managed-viewer.json")) << c.expected;
  }
}

// While the account link's request is out, another sign-in saved meanwhile refuses the answer
// and saves nothing; another program that only reads the store (a viewer, the launcher's list)
// holds its lock for that moment, which is no change: the registration is saved once it is done.
TEST_F(TeamLogin, PersonalSignInChangedMidFlightSavesNothing) {
  struct Case {
    const char* meanwhile;
    bool another_sign_in;
  } cases[] = {{"another sign-in saved", true}, {"another program reading the store", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meanwhile);
    std::filesystem::remove(dir / "managed-viewer.json");
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, kPersonal);
    const std::size_t sent = fake.count(kAccount);
    fake.script(kAccount, {{.status = 201, .body = R"({"version":1,"viewer_id":"viewer-8"})", .held = true}});
    const std::size_t requests = fake.requests().size();
    std::optional<qz_test::StoreReader> reader;
    std::thread meanwhile([&] {
      fake.wait_requests(requests + 1);
      if (c.another_sign_in) {
        qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "someone-else");
      } else {
        // Holds the lock until the login has come to it, seen as its open of the lock file.
        reader.emplace(dir);
      }
      fake.release();
    });
    const std::string error = error_of([&] { tl::login(directory, std::string(kPersonal), "Quenzel Viewer"); });
    meanwhile.join();
    EXPECT_EQ(fake.count(kAccount), sent + 1);
    EXPECT_TRUE(!reader || reader->saw_another()) << "the login never read the store the other program held";
    reader.reset();
    if (c.another_sign_in) {
      EXPECT_EQ(error,
                "registered viewer viewer-8 could not be saved because the Personal viewer sign-in changed; revoke it "
                "before retrying");
      EXPECT_FALSE(std::filesystem::exists(dir / "managed-viewer.json"));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(std::filesystem::exists(dir / "managed-viewer.json"));
    }
  }
}

TEST_F(TeamLogin, EmailCodeLogin) {
  qz_signal::login::set_hosted_origins({.web = "https://hosted.invalid", .dashboard = "https://dash.hosted.invalid",
                                        .team_api = fake.origin()});
  const std::string hosted = "wss://hosted.invalid/v1/registry";
  EXPECT_EQ(error_of([&] { tl::complete_email_code(directory, "v", false); }),
            "Google sign-in requires the production Quenzel directory");

  fake.script(kEmail, {{.status = 503}, {.status = 201, .body = R"({"version":1,"viewer_id":"v-1"})"}});
  auto credential = tl::complete_email_code(hosted, "verified-1", true);
  EXPECT_EQ(credential.authority, fake.origin());
  EXPECT_EQ(fake.count(kEmail), 2u);
  const std::string body = fake.requests().back().body;
  EXPECT_TRUE(body.starts_with(R"({"capability":"managed-session-auth-v1","credential_sha256":")")) << body;
  EXPECT_NE(body.find(R"(","intent":"guest","name":")"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(R"(","verified_token":"verified-1","version":1})")) << body;
  EXPECT_FALSE(std::filesystem::exists(dir / "managed-viewer.json"));
  const std::string token = credential.viewer_token;
  std::move(credential).save();
  EXPECT_NE(read_file(dir / "managed-viewer.json").find(token), std::string::npos);
  auto again = tl::TeamEmailCredential{fake.origin(), std::string(64, '1')};
  EXPECT_NE(error_of([&] { std::move(again).save(); }).find("already exists; refusing to overwrite or reassign it"),
            std::string::npos);

  const std::string not_completed = "Team sign-in could not be completed. Enter your email to request a new code.";
  struct Case {
    std::vector<TeamEnrollReply> replies;
    bool guest;
    std::string expected;
  } cases[] = {
      {{{.status = 502}, {.status = 500}}, false, not_completed},
      {{{.status = 403}}, false, not_completed},
      {{{.status = 403, .body = R"({"error":"guest_access_unavailable"})"}}, true,
       "Guest access expired or was revoked. Check the original invitation and try again."},
      {{{.status = 403, .body = "{}"}}, true, "Guest access is unavailable. Check the original invitation and try again."},
  };
  for (const auto& c : cases) {
    fake.script(kEmail, c.replies);
    EXPECT_EQ(error_of([&] { tl::complete_email_code(hosted, "v", c.guest); }), c.expected);
  }
  qz_signal::login::set_hosted_origins({});
}

// The saved sign-in as the enrollment library reads it: its Team service, and the signed-in
// registration of this computer that needs it.
TEST_F(TeamLogin, TheSavedSignInNamesItsTeamServiceAndIsNeededForAComputerRegistration) {
  namespace te = qz_stream::team_enrollment;
  EXPECT_EQ(te::employee_authority(), std::nullopt);
  auto rt = qz_base::Runtime::current_thread({.name = "qz-test-enroll"});
  te::EnrollmentOptions options;
  options.authority = fake.origin();
  options.name = "desk";
  options.config_dir = dir;
  const std::string refused = error_of([&] {
    (void)rt.block_on(te::request_host_enrollment(options, "ws-1", te::EnrollmentCancellation(), {}));
  });
  EXPECT_EQ(refused, "Team employee sign-in is required to request computer registration");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_NE(error_of([&] {
              (void)rt.block_on(te::request_host_enrollment(options, "ws/1", te::EnrollmentCancellation(), {}));
            }),
            refused);  // the workspace rule comes first

  const std::string token(64, 'a');
  for (const std::string& text :
       {fmt::format(R"({{"version":2,"authority":"https://team.example","viewer_token":"{}"}})", token),
        fmt::format(R"({{"version":1,"authority":"https://team.example/","workspace_id":"w","host_id":"h",)"
                    R"("host_fingerprint":"{}","viewer_token":"{}"}})",
                    std::string(64, '0'), token)}) {
    {
      std::ofstream(dir / "managed-viewer.json") << text;
    }
    std::filesystem::permissions(dir / "managed-viewer.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    EXPECT_EQ(te::employee_authority(), "https://team.example/");
    std::filesystem::remove(dir / "managed-viewer.json");
  }
}
