// The launcher's company refreshes through `App`, without a window: the workers ask the Team
// directory fake on loopback for the saved registration's workspaces and hosts, and the
// background pass applies their answers. The profile is the program's own (read once a process).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/account/account_lifecycle.hpp"
#include "launcher/enrollment/team.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"
#include "signal/http.hpp"
#include "signal/login.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/enrollment/team_login.hpp"
#include "stream/team/directory.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/hosted_service.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/harness/store_reader.hpp"
#include "tests/support/launcher_frame.hpp"
#include "tests/support/private_profile.hpp"

namespace {

using namespace qz_launcher;
using account_effects::TeamRefreshFailure;
using qz_test::ControllerReply;

const qz_test::PrivateProfile kProfile("qz-lteam");

const std::string kToken(64, 'e');
constexpr const char* kWorkspaces = "/v2/viewer/workspaces?";
constexpr const char* kExpiredBlocked =
    "Company sign-in expired. Check your company membership with this Quenzel account on the website, then refresh.";

std::string workspaces_body(const std::string& entries) {
  return R"({"version":1,"email":"ada@example.test","teams":[{"id":"t1","name":"Ops","role":"member"}],"workspaces":[)" +
         entries + "]}";
}
const std::string kTwoWorkspaces =
    workspaces_body(R"({"id":"ws-1","name":"Office"},{"id":"ws-2","name":"Lab","access_kind":"member"})");
std::string hosts_body(const std::string& workspace, const std::string& name = "desk") {
  return R"({"version":1,"workspace_id":")" + workspace + R"(","hosts":[{"id":"h-1","name":")" + name +
         R"(","permission":"control","clipboard":true,"status":"online","public_id":"012345678901"}]})";
}

using Frame = qz_test::LauncherFrame;

// The e-mail sign-in shows `Step` and waits for the user.
template <class Step>
bool at_step(const App& app) {
  return std::holds_alternative<Step>(app.email_login.step.value) && !app.email_login.busy;
}

class LauncherTeam : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language(i18n::kEnglish);
    dir = qz_test::made_profile_dir();
    save_registration();
    settings = dir / "viewer.conf";
    std::ofstream(settings) << "";
    app = std::make_unique<App>();
    app->clock = &manual;
    app->first_run.complete = true;
    app->client_settings_path = settings;
    // The profile fetch of a new sign-in would hold the credential store while the refreshes
    // read it; the profile is not what these tests are about.
    app->effects.refresh_profile = [] {};
  }
  void TearDown() override {
    app.reset();
    qz_signal::login::set_hosted_origins({});
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
  }
  void save_registration() {
    const auto path = dir / "managed-viewer.json";
    std::ofstream(path) << R"({"version":2,"authority":")" << fake.http_address() << R"(","viewer_token":")" << kToken
                        << R"("})";
    ::chmod(path.c_str(), 0600);
  }
  // Types a partner ID and password on the Remote connection page and presses its button: with a
  // token expected, "Connect" starts one support viewer with it for that partner; with none, the
  // button is "Sign in and connect", nothing starts and the account page is asked for.
  void connect_from_the_support_page(const std::optional<std::string>& token) {
    auto services = std::make_shared<qz_launcher_test::FakeServices>();
    app->support_page = std::make_unique<support_view::State>(support_view::State::load(services));
    app->tab = 0;
    Frame f(*app);
    app->support_page->partner_id = "123 456 789 012";
    const std::string label = token ? "Connect" : "Sign in and connect";
    ASSERT_TRUE(f.drawn(label));
    app->support_page->viewer_password = "Pw12345678";
    f.click(label);
    if (token) {
      ASSERT_EQ(services->viewers.size(), 1u) << app->support_page->viewer_status;
      EXPECT_EQ(services->viewers[0]->config->viewer_token, *token);
      EXPECT_EQ(services->viewers[0]->config->public_id, "123456789012");
    } else {
      EXPECT_TRUE(services->viewers.empty());
      ASSERT_TRUE(f.action);
      EXPECT_EQ(f.action->kind, Action::Kind::ShowAccount);
    }
  }

  bool registration_saved() const { return std::filesystem::exists(dir / "managed-viewer.json"); }
  // Runs background passes until no company refresh runs any more (a pass that applies one
  // result may start the next refresh, whose answer a later pass applies), 20 s at most.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a company refresh never answered";
      std::this_thread::yield();
      app->process_background();
    } while (app->team_refreshing);
  }
  // The first workspace selected and its hosts shown, as after a sign-in.
  void show_first_workspace() {
    fake.script_http(kWorkspaces, {{.body = kTwoWorkspaces}});
    fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = hosts_body("ws-1")}});
    app->select_first_workspace = true;
    app->refresh_team_workspaces();
    settle();
  }

  qz_test::FakeTeamController fake;
  std::filesystem::path dir;
  std::filesystem::path settings;
  qz_base::ManualClock manual;
  std::unique_ptr<App> app;
};

TEST_F(LauncherTeam, WorkspacesThenTheFirstWorkspacesHosts) {
  show_first_workspace();
  ASSERT_EQ(app->team_workspaces.size(), 2u);
  EXPECT_EQ(app->team_workspaces[1].name, "Lab");
  EXPECT_EQ(app->team_identity, "ada@example.test");
  EXPECT_EQ(app->account_teams, (std::vector<qz_signal::login::AccountTeam>{{"t1", "Ops", "member"}}));
  EXPECT_EQ(app->company_access, 1);
  EXPECT_EQ(app->selected_workspace, "ws-1");
  ASSERT_EQ(app->team_hosts.size(), 1u);
  EXPECT_EQ(app->team_hosts[0].name, "desk");
  EXPECT_EQ(app->team_hosts[0].public_id, "012345678901");
  EXPECT_TRUE(app->team_hosts[0].control);
  EXPECT_TRUE(app->team_hosts_loaded);
  EXPECT_FALSE(app->team_refreshing);
  EXPECT_EQ(app->company_message, std::nullopt);
  // Both questions carried the registration's token and the capabilities.
  for (const auto& request : fake.requests("/v2/viewer/workspaces")) {
    EXPECT_EQ(request.authorization, "Bearer " + kToken);
    EXPECT_EQ(request.capabilities, qz_stream::team_directory::kGetCapabilities);
  }
}

TEST_F(LauncherTeam, ALateHostListOfTheOldWorkspaceIsDropped) {
  show_first_workspace();
  // ws-1's next list is slow; meanwhile the user switches to ws-2.
  fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = hosts_body("ws-1", "old desk")}});
  fake.script_http("/v2/viewer/workspaces/ws-2/hosts", {{.body = hosts_body("ws-2", "lab")}});
  app->refresh_team_hosts("ws-1");
  auto late = app->team.rx.recv_blocking();
  ASSERT_TRUE(late);
  app->select_remote_scope("ws-2");
  EXPECT_TRUE(app->team_hosts.empty());
  ASSERT_TRUE(app->team.tx.send(std::move(*late)));
  settle();
  EXPECT_EQ(app->selected_workspace, "ws-2");
  ASSERT_EQ(app->team_hosts.size(), 1u);
  EXPECT_EQ(app->team_hosts[0].name, "lab");
  // The scope already shown changes nothing.
  const auto generation = app->team_generation;
  app->select_remote_scope("ws-2");
  EXPECT_EQ(app->team_generation, generation);
}

TEST_F(LauncherTeam, TransientFailuresKeepTheRows) {
  show_first_workspace();
  fake.script_http("/v2/viewer/workspaces/ws-1/hosts",
                   {{.status = 503}, {.status = 429, .body = R"({"code":"rate_limited"})"}, {.status = 502}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    app->refresh_team_hosts("ws-1");
    settle();
    EXPECT_EQ(app->team_hosts.size(), 1u);
    EXPECT_TRUE(app->team_rows_stale);
    EXPECT_EQ(app->company_message, "Could not refresh company computers. Showing the last list; current status and "
                                    "access are unavailable.");
  }
  EXPECT_TRUE(registration_saved());
  EXPECT_EQ(app->company_access, 1);
}

TEST_F(LauncherTeam, FailuresThatClearTheCompanyState) {
  struct Case {
    const char* name;
    ControllerReply reply;
    std::uint8_t company_access;
    bool registration_kept;
    bool blocked;
    std::string message;
  } cases[] = {
      {"a body that is not JSON", {.status = 401, .body = "<html>"}, 2, true, false,
       "Company access could not be verified. Refresh both spaces or sign out and log in again."},
      {"not found", {.status = 404, .body = R"({"code":"not_found"})"}, 2, true, false,
       "Company access could not be verified. Refresh both spaces or sign out and log in again."},
      // No personal account to re-check with: refreshes stop until the user acts.
      {"the token refused", {.status = 401, .body = R"({"code":"unauthorized"})"}, 0, false, true, kExpiredBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    show_first_workspace();
    fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {c.reply});
    app->refresh_team_hosts("ws-1");
    settle();
    EXPECT_TRUE(app->team_hosts.empty());
    EXPECT_TRUE(app->team_workspaces.empty());
    EXPECT_EQ(app->selected_workspace, std::nullopt);
    EXPECT_EQ(app->company_access, c.company_access);
    EXPECT_EQ(registration_saved(), c.registration_kept);
    EXPECT_EQ(app->team_refresh_blocked, c.blocked);
    EXPECT_EQ(app->company_message, c.message);
  }
}

TEST_F(LauncherTeam, ARefusedTokenIsRecheckedOnceThroughTheAccount) {
  // A signed-in personal account on the hosted directory, whose account link the fake refuses.
  const std::string origin = fake.http_address().substr(0, fake.http_address().size() - 1);
  qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin, .team_api = origin});
  std::ofstream(settings) << "signal = ws://" << origin.substr(7) << "/v1/registry\n";
  qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "cred-1");
  show_first_workspace();
  fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.status = 401, .body = R"({"code":"unauthorized"})"}});
  fake.script_http("/v2/launcher/login/account", {{.status = 403, .body = "{}"}});
  app->refresh_team_hosts("ws-1");
  settle();
  EXPECT_FALSE(registration_saved());
  EXPECT_TRUE(app->company_recheck_tried);
  // The re-check went to the account link with the personal credential, once, and failed.
  const auto links = fake.requests("/v2/launcher/login/account");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].authorization, "Bearer cred-1");
  EXPECT_FALSE(app->team_refreshing);
  EXPECT_EQ(app->company_access, 2);
  EXPECT_EQ(app->company_message,
            "Company access could not be verified. Refresh both spaces or sign out and log in again.");
}

TEST_F(LauncherTeam, SignOutRemovesTheRegistrationAndAnUnsafeOneIsKept) {
  Action sign_out;
  sign_out.kind = Action::Kind::SignOut;
  app->apply(sign_out);
  EXPECT_FALSE(app->sign_out_notice) << *app->sign_out_notice;
  EXPECT_FALSE(registration_saved());
  // A registration others may write is refused, kept, and blocks new work until retried.
  save_registration();
  ::chmod((dir / "managed-viewer.json").c_str(), 0666);
  app->apply(sign_out);
  ASSERT_TRUE(app->sign_out_notice);
  EXPECT_NE(app->sign_out_notice->find("Company: Team viewer configuration must be owned by this user and private"),
            std::string::npos)
      << *app->sign_out_notice;
  EXPECT_TRUE(registration_saved());
}

// The Account page's company card goes by the role the company list gave. Its company pages
// open in the browser under the personal account's proof: with a personal sign-in a click opens
// the page the service hands out, and a company registration alone offers none of them.
TEST_F(LauncherTeam, TheAccountPageGoesByTheRoleTheCompanyListGave) {
  const std::string origin = fake.http_address().substr(0, fake.http_address().size() - 1);
  const std::string ticket_url = origin + "/ko/launcher-browser?ticket=" + std::string(64, 'a');
  const std::string old_path = std::getenv("PATH");
  const std::vector<std::string> managing{"Manage company access", "Manage company computers"};
  struct Case {
    const char* role;
    bool personal;
    std::vector<std::string> offered;  // the company pages drawn
    const char* link;                  // the one clicked; none: nothing is offered
    account_browser::ManagementPage page;
    const char* destination;
  } cases[] = {
      {"admin", true, managing, "Manage company access", account_browser::ManagementPage::Members, "members"},
      {"owner", true, managing, "Manage company computers", account_browser::ManagementPage::Computers, "computers"},
      {"member", true, {"Company home"}, "Company home", account_browser::ManagementPage::Company, "company"},
      {"admin", false, {}, nullptr, {}, ""},
      {"member", false, {}, nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.personal ? ", signed in" : ", company registration only"));
    TearDown();
    SetUp();
    // The hosted service on the fake's port; the opener records the page it is given.
    qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin, .team_api = origin});
    std::ofstream(settings) << "signal = ws://" << origin.substr(7) << "/v1/registry\n";
    if (c.personal) qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "cred-1");
    std::filesystem::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (dir / "opened").string()
                                            << "\n";
    ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    const std::string teams = R"([{"id":"ws-1","name":"Office","role":")" + std::string(c.role) + R"("}])";
    fake.script_http(kWorkspaces, {{.body = R"({"version":1,"email":"ada@acme.test","teams":)" + teams +
                                            R"(,"workspaces":[{"id":"ws-1","name":"Office"}]})"}});
    fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = hosts_body("ws-1")}});
    app->select_first_workspace = true;
    app->refresh_team_workspaces();
    settle();
    ASSERT_EQ(app->selected_workspace, "ws-1");
    ASSERT_EQ(app->account_key.has_value(), c.personal);
    if (c.personal) {
      // The signed-in account's profile lists the company with the same role.
      qz_signal::login::AccountProfile profile;
      profile.signed_in = true;
      profile.email = "ada@acme.test";
      profile.teams = {{"ws-1", "Office", c.role}};
      app->account_profile = profile;
      app->profile_present = true;
    }
    app->tab = 2;
    Frame f(*app, ImVec2(1160, 1600));
    ASSERT_TRUE(f.drawn("Assigned computers")) << "the company card is drawn";
    for (const char* row : {"Manage company access", "Manage company computers", "Company home"}) {
      const bool offered = std::find(c.offered.begin(), c.offered.end(), row) != c.offered.end();
      EXPECT_EQ(f.h.kit().button_centres.count(row), offered ? 1u : 0u) << row;
    }
    if (!c.link) continue;
    fake.script_http("/v1/launcher/browser/start",
                     {{.body = R"({"version":1,"authorization_url":")" + ticket_url + R"(","expires_in":60})"}});
    const std::size_t sent_before = fake.requests("/v1/launcher/browser/start").size();
    f.click(c.link);
    ASSERT_TRUE(f.action);
    EXPECT_EQ(f.action->kind, Action::Kind::StartAccountBrowser);
    EXPECT_EQ(f.action->page, std::uint8_t(c.page));
    EXPECT_EQ(f.action->name, "ws-1");
    app->apply(*f.action);
    EXPECT_TRUE(app->account_browser.pending) << app->account_browser.message.value_or("");
    // The service's answer is opened in the browser, whose outcome ends the request.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app->account_browser.pending && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      app->process_background();
    }
    EXPECT_FALSE(app->account_browser.pending) << "the browser's outcome never came";
    EXPECT_EQ(app->account_browser.message, account_browser_effects::kReview);
    std::ifstream opened(dir / "opened");
    std::string line;
    std::getline(opened, line);
    EXPECT_EQ(line, ticket_url);
    const auto sent = fake.requests("/v1/launcher/browser/start");
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back().authorization, "Bearer cred-1");
    EXPECT_NE(sent.back().body.find(std::string(R"("destination":")") + c.destination + R"(","workspace_id":"ws-1")"),
              std::string::npos)
        << sent.back().body;
    EXPECT_NE(sent.back().body.find(R"("team_token":")" + kToken + "\""), std::string::npos) << sent.back().body;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  qz_stream::account::forget_token_for(qz_stream::account::Role::Viewer);
}

// A sign-out while a company is the remote scope: the Account page offers the sign-in again and
// the scope is the personal space; a company list that was on its way at the sign-out arrives
// afterwards and brings neither the company's computers, nor who it signs in, nor its access back.
TEST_F(LauncherTeam, ASignOutFromACompanyScopeDropsTheListsOnTheirWay) {
  struct Case {
    const char* what;
    std::function<void(App&)> ask;
  } cases[] = {
      {"the workspace list", [](App& a) { a.refresh_team_workspaces(); }},
      {"the host list", [](App& a) { a.refresh_team_hosts("ws-1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::ofstream(settings) << "signal = wss://directory.quenzel.net/v1/registry\n";
    show_first_workspace();
    ASSERT_EQ(app->selected_workspace, "ws-1");
    app->tab = 2;
    {
      Frame f(*app, ImVec2(1160, 1600));
      ASSERT_TRUE(f.drawn("Refresh account and company"));
      EXPECT_FALSE(f.drawn("Log in"));
    }
    fake.script_http(kWorkspaces, {{.body = kTwoWorkspaces}});
    fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = hosts_body("ws-1", "late desk")}});
    c.ask(*app);
    auto late = app->team.rx.recv_blocking();
    ASSERT_TRUE(late);
    Action sign_out;
    sign_out.kind = Action::Kind::SignOut;
    app->apply(sign_out);
    ASSERT_FALSE(app->sign_out_notice) << *app->sign_out_notice;
    // The answer arrives after the sign-out.
    ASSERT_TRUE(app->team.tx.send(std::move(*late)));
    settle();
    EXPECT_EQ(app->selected_workspace, std::nullopt);
    EXPECT_TRUE(app->team_workspaces.empty());
    EXPECT_TRUE(app->team_hosts.empty());
    EXPECT_TRUE(app->account_teams.empty());
    EXPECT_EQ(app->team_identity, std::nullopt);
    EXPECT_EQ(app->company_access, 2);
    EXPECT_EQ(app->company_message, std::nullopt);
    Frame f(*app, ImVec2(1160, 1600));
    EXPECT_TRUE(f.drawn("Log in"));
    EXPECT_FALSE(f.h.kit().button_centres.count("Refresh account and company"));
    EXPECT_FALSE(f.h.kit().button_centres.count("Assigned computers"));
  }
}

// The company host starts by itself after a company list unless a hosting decision holds it
// back; a sign-out is one. Two ways back in the same run end it: a new sign-in, whose account
// company link lists the company, and a company enrollment started on the Account page, whose
// success lists it. Either list starts the company host again.
TEST_F(LauncherTeam, ASignInAfterASignOutStartsTheCompanyHostAgain) {
  qz_test::trust_test_authority();  // the enrollment service answers over https
  using Step = account_effects::EmailStep;
  struct Case {
    const char* way_back;
    bool enrollment;
    // Another program (a viewer, a host) reads the credential store as the account link's
    // answer comes: busy for that moment, which is no change of the sign-in.
    bool store_read_meanwhile = false;
  } cases[] = {{"a new sign-in", false},
               {"a new sign-in while another program reads the credential store", false, true},
               {"a company enrollment from the Account page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way_back);
    TearDown();
    SetUp();
    // The services of the row's way back: the account service, or the enrollment service, whose
    // waits and answers go by a clock of their own.
    qz_base::ManualClock enrollment_clock;
    std::optional<qz_test::FakeAccountApi> api;
    std::optional<qz_test::HostedService> service;
    std::optional<qz_test::FakeTeamService> enrollment_service;
    std::optional<qz_test::StoreReader> reader;
    // The App joins its threads before the row's services and clock go, also after a failed check.
    struct AppGoesFirst {
      std::unique_ptr<App>& app;
      ~AppGoesFirst() { app.reset(); }
    } app_goes_first{app};
    if (c.enrollment) {
      // The e-mail is confirmed at the second look; the service then lists the company.
      enrollment_service.emplace(true);
      enrollment_service->set_clock([&enrollment_clock] { return enrollment_clock.unix_ms(); });
      std::ofstream(settings) << "signal = wss://" << enrollment_service->origin().substr(8) << "/v1/registry\n";
      enrollment_service->script("/v2/launcher/login/email", {{.status = 201, .code_expires_in_ms = 600'000}});
      enrollment_service->script("/v2/enrollment/token", {{.status = 428}, {.status = 200, .echo_approval = true}});
      enrollment_service->script("/v2/viewer/workspaces?include_identity=2", {{.body = kTwoWorkspaces}});
      enrollment_service->script("/v2/viewer/workspaces/ws-1/hosts", {{.body = hosts_body("ws-1")}});
      app->enrollment_environment.clock = &enrollment_clock;
    } else {
      api.emplace(false);
      service.emplace(*api);
      const std::string account_origin = fmt::format("http://127.0.0.1:{}", api->port());
      service->set_dashboard(account_origin);
      const std::string team_origin = fake.http_address().substr(0, fake.http_address().size() - 1);
      qz_signal::login::set_hosted_origins(
          {.web = account_origin, .dashboard = account_origin, .team_api = team_origin});
      std::ofstream(settings) << "signal = " << api->directory_url() << "\n";
    }
    // This computer is an accepted company host; the host program is the test's to count.
    auto launches = std::make_shared<std::atomic<int>>(0);
    app->effects.service_status = [] { return std::uint8_t(0); };
    app->effects.check_registration = [] {
      return std::optional<qz_stream::team_host::CheckedRegistration>(qz_stream::team_host::CheckedRegistration{});
    };
    app->effects.launch_managed_host = [launches]() -> qz_stream::team_host::ManagedHostChild {
      ++*launches;
      qz_base::fail("the company host is not started in this test");
    };
    // Background passes until `done`, 20 s at most; an enrollment that sleeps has its clock moved on.
    const auto passes_until = [&](const std::function<bool()>& done) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        if (auto next = enrollment_clock.next_deadline(); next && enrollment_clock.sleepers() > 0) {
          enrollment_clock.advance(*next - enrollment_clock.now());
        }
        std::this_thread::yield();
        app->process_background();
      }
      return true;
    };
    app->refresh_company_host_registration();
    ASSERT_TRUE(
        passes_until([&] { return app->company_host_registration == enrollment::CompanyHostRegistration::Accepted; }));

    Action sign_out;
    sign_out.kind = Action::Kind::SignOut;
    app->apply(sign_out);
    ASSERT_FALSE(app->sign_out_notice) << *app->sign_out_notice;
    EXPECT_FALSE(registration_saved());

    if (c.enrollment) {
      // The person fills the Account page's company form and sends it.
      app->tab = 2;
      Frame f(*app, ImVec2(1160, 1400));
      (void)f.drawn("Send confirmation link");  // the page's first frame lays it out
      app->team_enrollment_state.email = "ada@example.test";
      app->team_enrollment_state.device_name = "desk";
      f.press("Send confirmation link", Action::Kind::StartTeamEnrollment);
      ASSERT_EQ(app->team_enrollment_state.state, enrollment::Sending) << app->team_enrollment_state.message.value_or("");
      ASSERT_TRUE(passes_until([&] { return app->team_enrollment_state.state == enrollment::Idle; }));
      EXPECT_EQ(app->team_enrollment_state.message, "Company access connected. Loading memberships…");
    } else {
      // The e-mail sign-in; the account's company link then saves a registration and lists the company.
      qz_test::ControllerReply linked{.status = 201, .body = R"({"version":1,"viewer_id":"viewer-7"})"};
      if (c.store_read_meanwhile) linked.before_answer = [&] { reader.emplace(dir); };
      fake.script_http("/v2/launcher/login/account", {linked});
      fake.script_http(kWorkspaces, {{.body = kTwoWorkspaces}});
      fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = hosts_body("ws-1")}});
      app->email_login.input = "ada@example.test";
      Action start;
      start.kind = Action::Kind::SignInWithEmail;
      app->apply(start);
      ASSERT_TRUE(passes_until([&] { return at_step<Step::Code>(*app); })) << app->notice;
      const auto mailed = service->mailbox("ada@example.test");
      ASSERT_TRUE(mailed);
      app->email_login.input = *mailed;
      Action submit;
      submit.kind = Action::Kind::SubmitEmailStep;
      app->apply(submit);
      ASSERT_TRUE(passes_until([&] { return at_step<Step::Consent>(*app); })) << app->notice;
      app->email_login.terms_accepted = true;
      app->apply(submit);
      ASSERT_TRUE(passes_until([&] { return !app->login_running; })) << app->notice;
      // The sign-in asks for the account's directory list, which this row's directory does not
      // answer: in the background pass that ends the sign-in, that list's news can already have
      // followed the sign-in's own notice. Either is a sign-in that went through.
      const std::set<std::string> after_sign_in = {
          "Signed in", "Could not refresh the directory. The last status is unavailable; refresh manually to retry."};
      EXPECT_TRUE(after_sign_in.count(app->notice)) << app->notice;
    }
    ASSERT_TRUE(passes_until([&] { return *launches > 0; }))
        << "the company host was not started; company access " << int(app->company_access) << ", workspaces "
        << app->team_workspaces.size();
    EXPECT_TRUE(registration_saved());
    EXPECT_EQ(*launches, 1);
    if (c.store_read_meanwhile) {
      ASSERT_TRUE(reader) << "the account link was never answered";
      EXPECT_TRUE(reader->saw_another()) << "nobody read the store the other program held";
    }
    // The App's threads read the store too: they end before the row's sign-in goes.
    app.reset();
    qz_stream::account::forget_token_for(qz_stream::account::Role::Viewer);
  }
}

// On a computer with only a company registration, "Connect" on the Remote connection page starts
// the support viewer with the registration's token, but only for a registration with the hosted
// Team service: one with another Team directory gives its token to nobody, and connecting asks
// for a sign-in instead.
TEST_F(LauncherTeam, ACompanyRegistrationStartsASupportViewerOnlyForTheHostedService) {
  const std::string origin = fake.http_address().substr(0, fake.http_address().size() - 1);
  struct Case {
    const char* what;
    std::string team_service;
    bool connects;
  } cases[] = {{"the hosted Team service", origin, true}, {"another Team directory", "https://team.example.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin, .team_api = c.team_service});
    show_first_workspace();
    ASSERT_EQ(app->company_access, 1);
    ASSERT_FALSE(app->account_key);
    connect_from_the_support_page(c.connects ? std::optional<std::string>(kToken) : std::nullopt);
  }
}

// A personal sign-in saved for a directory goes to the support service only when that
// directory is the service's own (https or wss, its web or dashboard host, port 443, nothing
// else in the address): "Connect" then starts the support viewer with the saved credential;
// with any other directory the page asks for a sign-in and no credential leaves.
TEST_F(LauncherTeam, APersonalSignInConnectsOnlyWhenSavedForTheServicesOwnDirectory) {
  const std::string personal(64, 'a');
  struct Case {
    const char* address;
    bool connects;
  } cases[] = {
      {"wss://directory.quenzel.net/v1/registry", true},
      {"https://directory.quenzel.net/v1/registry", true},
      {"wss://dashboard.quenzel.net/v1/registry", true},
      {"wss://Directory.Quenzel.NET:443/v1/registry", true},
      {"ws://directory.quenzel.net/v1/registry", false},
      {"http://directory.quenzel.net/v1/registry", false},
      {"wss://directory.quenzel.net:8443/v1/registry", false},
      {"wss://directory.quenzel.net/v1/registry?next=1", false},
      {"wss://directory.quenzel.net/v1/registry?", false},
      {"wss://ada@directory.quenzel.net/v1/registry", false},
      {"wss://ada:pw@directory.quenzel.net/v1/registry", false},
      {"wss://directory.quenzel.net.example.test/v1/registry", false},
      {"wss://example.test/directory.quenzel.net", false},
      {"wss://team.quenzel.net/v1/registry", false},
      {"wss://127.0.0.1:9/v1/registry", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TearDown();
    SetUp();
    std::filesystem::remove(dir / "managed-viewer.json");
    std::ofstream(settings) << "signal = " << c.address << "\n";
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, personal);
    app->process_background();  // follows the saved credential
    connect_from_the_support_page(c.connects ? std::optional<std::string>(personal) : std::nullopt);
  }
}

// While another program holds the credential store, "Connect" starts nothing and reads nothing
// of the store, whether the background pass found the store held or the click itself did; once
// the store is free again, Connect starts the support viewer with the saved credential.
TEST_F(LauncherTeam, ConnectDoesNothingWhileTheCredentialStoreIsHeld) {
  const std::string personal(64, 'b');
  struct Case {
    const char* what;
    bool pass_while_held;
  } cases[] = {{"the background pass found it held", true}, {"the click found it held", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::filesystem::remove(dir / "managed-viewer.json");
    std::ofstream(settings) << "signal = wss://directory.quenzel.net/v1/registry\n";
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, personal);
    app->process_background();
    ASSERT_TRUE(app->account_key) << "the saved sign-in is followed";
    auto services = std::make_shared<qz_launcher_test::FakeServices>();
    app->support_page = std::make_unique<support_view::State>(support_view::State::load(services));
    app->tab = 0;
    Frame f(*app);
    app->support_page->partner_id = "123 456 789 012";
    ASSERT_TRUE(f.drawn("Connect"));
    app->support_page->viewer_password = "Pw12345678";
    std::optional<qz_stream::account::CredentialLock> held = qz_stream::account::CredentialLock::acquire(dir);
    if (c.pass_while_held) {
      manual.advance(std::chrono::seconds(1));
      app->process_background();
    } else {
      // The page still offers Connect: the click reads the store and finds it held.
      f.click("Connect");
      EXPECT_TRUE(services->viewers.empty());
      EXPECT_FALSE(f.action);
    }
    // Held: the page's cards are inert, so neither a click nor Enter in the password starts anything.
    ASSERT_TRUE(f.drawn("Sign in and connect"));
    f.click("Sign in and connect");
    EXPECT_TRUE(services->viewers.empty());
    EXPECT_FALSE(f.action) << "a held store is no sign-out";
    EXPECT_TRUE(app->account_key) << "a held store keeps the sign-in";
    held.reset();
    manual.advance(std::chrono::seconds(1));
    app->process_background();
    ASSERT_TRUE(f.drawn("Connect"));
    f.click("Connect");
    ASSERT_EQ(services->viewers.size(), 1u) << app->support_page->viewer_status;
    EXPECT_EQ(services->viewers[0]->config->viewer_token, personal);
    // The page's background pass queued its host start on the fake, and that work holds the
    // fake itself: dropped here, so the fake goes with its case.
    services->workers.clear();
  }
}

// The Remote connection page asks in each frame whether the company registration may connect;
// the registration file (with its token) is read only when it changed: removed, saved for
// another Team service, saved again for the hosted one.
TEST_F(LauncherTeam, TheRemoteConnectionPageReadsTheRegistrationOnlyWhenItChanges) {
  const std::string origin = fake.http_address().substr(0, fake.http_address().size() - 1);
  qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin, .team_api = origin});
  show_first_workspace();
  ASSERT_EQ(app->company_access, 1);
  int reads = 0;
  app->team_support.read = [&] {
    ++reads;
    return team_support_token();
  };
  auto services = std::make_shared<qz_launcher_test::FakeServices>();
  app->support_page = std::make_unique<support_view::State>(support_view::State::load(services));
  app->tab = 0;
  Frame f(*app);
  // Saved anew the way the launcher saves it: a whole file renamed into place.
  const auto replace = [&](const std::string& authority) {
    const auto temporary = dir / "managed-viewer.json.new";
    std::ofstream(temporary) << R"({"version":2,"authority":")" << authority << R"(","viewer_token":")" << kToken
                             << R"("})";
    ::chmod(temporary.c_str(), 0600);
    std::filesystem::rename(temporary, dir / "managed-viewer.json");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* label;
  } steps[] = {
      {"the saved registration", [] {}, "Connect"},
      {"removed", [&] { std::filesystem::remove(dir / "managed-viewer.json"); }, "Sign in and connect"},
      {"saved for another Team service", [&] { replace("https://team.example.test/"); }, "Sign in and connect"},
      {"saved for the hosted Team service", [&] { replace(fake.http_address()); }, "Connect"},
  };
  int expected_reads = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const bool exists = std::filesystem::exists(dir / "managed-viewer.json");
    for (int frame = 0; frame < 4; ++frame) EXPECT_TRUE(f.drawn(step.label)) << "frame " << frame;
    if (exists) ++expected_reads;
    EXPECT_EQ(reads, expected_reads) << "read once for the change, not again in the frames after it";
  }
}

// On the hosted directory, while the first company workspace list is awaited, the Account tab
// says "Checking your spaces…" with a spinner that keeps turning: the frame asks the loop for
// the next one at the animation rate. A failed list shows its message and "Retry" instead, and
// the loop goes back to waiting for events.
TEST_F(LauncherTeam, CheckingYourSpacesTurnsItsSpinnerThenOffersRetry) {
  std::ofstream(settings) << "signal = wss://directory.quenzel.net/v1/registry\n";
  app->select_first_workspace = true;
  app->tab = 2;
  Frame f(*app);
  EXPECT_FALSE(f.drawn("Retry"));
  app->process_background();
  const auto spinning = app->loop_wait();
  EXPECT_FALSE(spinning.poll);
  ASSERT_TRUE(spinning.until) << "a spinner on screen keeps the frames coming";
  EXPECT_EQ(*spinning.until, manual.now() + App::kAnimationFrame);
  fake.script_http(kWorkspaces, {{.status = 503}});
  app->refresh_team_workspaces();
  settle();
  ASSERT_TRUE(app->company_message);
  ASSERT_TRUE(app->select_first_workspace) << "still waiting for a first list";
  ASSERT_TRUE(f.drawn("Retry"));
  app->process_background();
  const auto idle = app->loop_wait();
  EXPECT_FALSE(idle.poll);
  ASSERT_TRUE(idle.until);
  EXPECT_GT(*idle.until, manual.now() + App::kAnimationFrame) << "no spinner: the loop waits for events";
  f.click("Retry");
  ASSERT_TRUE(f.action);
  EXPECT_EQ(f.action->kind, Action::Kind::RefreshAll);
}

// A company-only sign-in (a saved company registration, no personal account and so no
// profile): the sidebar's card names the company identity and reads the role in the first
// workspace from the teams the company list gave.
TEST_F(LauncherTeam, TheSidebarReadsACompanyOnlyRoleFromTheCompanyList) {
  struct Case {
    const char* role;
    const char* subtitle;
  } cases[] = {
      {"owner", "Office · Owner"},
      {"admin", "Office · Administrator"},
      {"member", "Office · Member"},
      {"Owner", "Office · Role unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    TearDown();
    SetUp();
    fake.script_http(kWorkspaces, {{.body = std::string(R"({"version":1,"email":"ada@acme.test","teams":[)") +
                                            R"({"id":"ws-1","name":"Office","role":")" + c.role +
                                            R"("}],"workspaces":[{"id":"ws-1","name":"Office"}]})"}});
    app->refresh_team_workspaces();
    settle();
    ASSERT_EQ(app->company_access, 1) << app->company_message.value_or("");
    ASSERT_FALSE(app->account_key);
    ASSERT_FALSE(app->account_profile);
    Frame f(*app);
    f.drawn("");
    EXPECT_EQ(app->sidebar_card.title, "ada@acme.test");
    EXPECT_EQ(app->sidebar_card.subtitle, c.subtitle);
    EXPECT_EQ(app->sidebar_card.tooltip, std::string("ada@acme.test\n") + c.subtitle);
  }
}

// A personal sign-in that also has company access: while a company workspace is selected the
// sidebar's card speaks of the company, and with the personal space selected it speaks of the
// personal account's own profile.
TEST_F(LauncherTeam, ThePersonalSpaceOfAPersonalSignInShowsItsOwnAccountInTheSidebar) {
  std::ofstream(settings) << "signal = wss://directory.quenzel.net/v1/registry\n";
  qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "cred-1");
  ASSERT_TRUE(app->sync_profile_context());
  ASSERT_TRUE(app->account_key);
  // The profile fetch's answer, as its worker sends it.
  account_effects::ProfileUpdate update(std::nullopt, false, *app->account_key, app->profile_generation);
  update.profile = qz_signal::login::AccountProfile{
      .role = "viewer", .teams = {{"h1", "Home", "owner"}}, .signed_in = true, .email = "ada@home.test"};
  ASSERT_TRUE(app->profile.tx.send(std::move(update)));
  app->process_background();
  ASSERT_TRUE(app->account_profile);
  show_first_workspace();
  ASSERT_EQ(app->selected_workspace, "ws-1");
  ASSERT_TRUE(app->team_identity);
  {
    Frame f(*app);
    f.drawn("");
    EXPECT_EQ(app->sidebar_card.title, "ada@home.test");
    EXPECT_EQ(app->sidebar_card.subtitle, "Office · Role unavailable") << "the company's first workspace";
  }
  Action personal;
  personal.kind = Action::Kind::SelectRemoteScope;
  app->apply(personal);
  ASSERT_EQ(app->selected_workspace, std::nullopt);
  Frame f(*app);
  f.drawn("");
  EXPECT_EQ(app->sidebar_card.title, "ada@home.test");
  EXPECT_EQ(app->sidebar_card.subtitle, "Home · Owner") << "the personal account's own team";
  EXPECT_EQ(app->sidebar_card.tooltip, "ada@home.test\nHome · Owner");
}

// The company card of the Account tab says when a guest's access to the selected workspace
// ends, as the company list gave it; a member's access has no end and no guest lines.
TEST_F(LauncherTeam, TheAccountTabSaysWhenAGuestsAccessEnds) {
  struct Case {
    const char* what;
    const char* access;  // the workspace's access fields in the list
    std::optional<std::string> expiry_line;
    bool guest_lines;
  } cases[] = {
      {"a guest", R"(,"access_kind":"guest","access_expires_at":1893456000000)",
       "Guest access expires: 2030-01-01 00:00 UTC", true},
      {"a guest until the last minute of a leap day", R"(,"access_kind":"guest","access_expires_at":1709251199999)",
       "Guest access expires: 2024-02-29 23:59 UTC", true},
      {"a member", R"(,"access_kind":"member")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    fake.script_http(kWorkspaces, {{.body = workspaces_body(std::string(R"({"id":"ws-1","name":"Office")") + c.access + "}")}});
    fake.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = R"({"version":1,"workspace_id":"ws-1","hosts":[]})"}});
    app->select_first_workspace = true;
    app->refresh_team_workspaces();
    settle();
    ASSERT_EQ(app->selected_workspace, "ws-1") << app->company_message.value_or("");
    app->tab = 2;
    Frame f(*app, ImVec2(1160, 1600));
    ASSERT_TRUE(f.drawn("Assigned computers")) << "the company card is drawn";
    const std::string texts = f.h.logged_frame([&] { f.run(); });
    const auto has = [&](const std::string& line) { return texts.find(line) != std::string::npos; };
    if (c.expiry_line) {
      EXPECT_TRUE(has(*c.expiry_line)) << texts;
    } else {
      EXPECT_FALSE(has("Guest access expires")) << texts;
    }
    EXPECT_EQ(has("Control only · Clipboard off"), c.guest_lines) << texts;
  }
}

// A company-only computer whose workspace list could not be verified: the list forgets who
// signed in, the registration stays, and the Account tab still goes by it: the account card with
// "Remove company access", and the company verification card rather than the sign-in one. Once
// the registration is gone the sign-in card is back.
TEST_F(LauncherTeam, AnUnverifiedListKeepsTheCompanyCardsOfTheSavedRegistration) {
  struct Case {
    const char* what;
    ControllerReply reply;
  } cases[] = {
      {"a body that is not JSON", {.status = 401, .body = "<html>"}},
      {"not found", {.status = 404, .body = R"({"code":"not_found"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::ofstream(settings) << "signal = wss://directory.quenzel.net/v1/registry\n";
    fake.script_http(kWorkspaces, {{.body = kTwoWorkspaces}, c.reply});
    app->refresh_team_workspaces();
    settle();
    ASSERT_EQ(app->team_identity, "ada@example.test");
    app->refresh_team_workspaces();
    settle();
    ASSERT_EQ(app->team_identity, std::nullopt) << "the list that failed said nobody";
    ASSERT_EQ(app->company_message,
              "Company access could not be verified. Refresh both spaces or sign out and log in again.");
    ASSERT_TRUE(registration_saved());
    ASSERT_FALSE(app->account_key);
    app->tab = 2;
    Frame f(*app, ImVec2(1160, 1600));
    EXPECT_TRUE(f.drawn("Remove company access")) << "the account card offers the removal";
    EXPECT_TRUE(f.h.kit().button_centres.count("Refresh company")) << "the company is to be verified";
    EXPECT_FALSE(f.h.kit().button_centres.count("Log in"));
    // The removal through the page: nothing is left to verify, and signing in is offered.
    f.click("Remove company access");
    ASSERT_TRUE(f.action);
    ASSERT_EQ(f.action->kind, Action::Kind::RemoveCompanyAccess);
    app->apply(*f.action);
    ASSERT_FALSE(registration_saved());
    EXPECT_TRUE(f.drawn("Log in"));
    EXPECT_FALSE(f.h.kit().button_centres.count("Remove company access"));
    EXPECT_FALSE(f.h.kit().button_centres.count("Refresh company"));
  }
}

TEST(TeamRefreshFailureKinds, FromTheErrorChain) {
  namespace td = qz_stream::team_directory;
  using qz_signal::http::FailureKind;
  using qz_signal::http::HttpError;
  struct Case {
    const char* name;
    qz_base::Error error;
    std::uint8_t kind;
  } cases[] = {
      {"account link", qz_base::Error("link", qz_stream::account_team_login::AccountLinkRequired()),
       account_effects::kTeamAccountLinkRequired},
      {"401", qz_base::Error("no longer authorized", td::DirectoryHttpStatus(401)),
       account_effects::kTeamCredentialRejected},
      {"403", qz_base::Error("no longer authorized", td::DirectoryHttpStatus(403)), account_effects::kTeamUnverified},
      {"503", qz_base::Error("failed", td::DirectoryHttpStatus(503)), account_effects::kTeamTransient},
      {"time-out", qz_base::Error("contact Team directory", HttpError(FailureKind::Timeout, "slow")),
       account_effects::kTeamTransient},
      {"no registration", qz_base::Error("This device needs Team registration"), account_effects::kTeamUnverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = TeamRefreshFailure::from_error(c.error);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.text, c.error.chain());
  }
}

}  // namespace
