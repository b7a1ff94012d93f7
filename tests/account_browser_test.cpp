// Account management in the browser against the fake account API, in an isolated profile of its
// own (the profile directory is read once a process, so these tests have their own program).
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "base/runtime.hpp"
#include "launcher/account/account_browser.hpp"
#include "launcher/account/account_browser_effects.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "signal/login.hpp"
#include "signal/tls_trust.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/support/private_profile.hpp"

namespace {

namespace ab = qz_launcher::account_browser;
using ab::BrowserFailure;
using ab::ManagementPage;
using qz_test::AccountApiReply;
using qz_test::FakeAccountApi;

const qz_test::PrivateProfile kProfile("qz-abrowser");

std::string outcome(const std::variant<std::string, BrowserFailure>& v) {
  if (auto* f = std::get_if<BrowserFailure>(&v)) return std::string(ab::failure_text(*f));
  return std::get<std::string>(v);
}

class AccountBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    qz_test::trust_test_authority();
    origin = fmt::format("https://localhost:{}", api.port());
    // The hosted Team service on a loopback port where nothing answers.
    qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin, .team_api = kTeamService});
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "viewer-cred");
  }
  void TearDown() override {
    qz_signal::login::set_hosted_origins({});
    qz_stream::account::forget_token_for(qz_stream::account::Role::Viewer);
    std::filesystem::remove(*qz_stream::configdir::dir() / "managed-viewer.json");
  }
  std::variant<ab::BrowserProofs, BrowserFailure> load() { return ab::BrowserProofs::load(api.directory_url()); }
  std::string start(ManagementPage page, std::optional<std::string> workspace = std::nullopt) {
    auto proofs = load();
    if (auto* f = std::get_if<BrowserFailure>(&proofs)) return std::string(ab::failure_text(*f));
    return outcome(rt.block_on(std::get<ab::BrowserProofs>(proofs).start(page, std::move(workspace))));
  }
  // The company registration of Team enrollment, private to this user unless `mode` says otherwise.
  void save_registration(const std::string& text, mode_t mode = 0600) {
    const auto path = *qz_stream::configdir::dir() / "managed-viewer.json";
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string registration(const std::string& authority) {
    return fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", authority, kTeamToken);
  }
  static std::string pinned_registration(const std::string& authority) {
    return fmt::format(
        R"({{"version":1,"authority":"{}","workspace_id":"w1","host_id":"h1","host_fingerprint":"{}","viewer_token":"{}"}})",
        authority, std::string(64, 'a'), kTeamToken);
  }
  static constexpr const char* kTeamService = "https://127.0.0.1:9";
  static constexpr const char* kTeamToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string good_url() const { return origin + "/ko/launcher-browser?ticket=" + std::string(64, 'C'); }
  std::string answer(const std::string& url, int expires = 60, int version = 1, const std::string& extra = "") {
    return fmt::format(R"({{"version":{},"authorization_url":"{}","expires_in":{}{}}})", version, url, expires, extra);
  }

  FakeAccountApi api{true};
  std::string origin;
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-ab-test", .workers = 1});
};

TEST_F(AccountBrowser, ProofsAndRefusalsBeforeAnyRequest) {
  EXPECT_EQ(std::get<BrowserFailure>(ab::BrowserProofs::load("wss://self.example/v1/registry")),
            BrowserFailure::OfficialServiceRequired);
  for (const std::string& bad : {std::string(8193, 'x'), std::string("viewer\tcred"), std::string("a\xc2\x85z")}) {
    qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, bad);
    ASSERT_TRUE(std::holds_alternative<BrowserFailure>(load()));
    EXPECT_EQ(std::get<BrowserFailure>(load()), BrowserFailure::SignInRequired);
  }
  qz_stream::account::forget_token_for(qz_stream::account::Role::Viewer);
  EXPECT_EQ(std::get<BrowserFailure>(load()), BrowserFailure::SignInRequired);
  qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "viewer-cred");

  struct Case {
    ManagementPage page;
    std::optional<std::string> workspace;
    std::string result;
  };
  const Case cases[] = {
      {ManagementPage::Security, "w1", "CompanyNotSelected"},
      {ManagementPage::Members, std::nullopt, "CompanyNotSelected"},
      {ManagementPage::Members, std::string(129, 'w'), "CompanyNotSelected"},
      {ManagementPage::Members, "w.1", "CompanyNotSelected"},
      {ManagementPage::Company, std::string(128, 'w'), "CompanySignInRequired"},  // no Team proof
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.page, c.workspace), c.result);
  EXPECT_TRUE(api.requests().empty());
}

// The saved company registration, read by the viewer's own loader, is the Team proof when it
// belongs to the hosted service; another service's is refused for every page, and one that
// cannot be read asks for a new company sign-in. Nothing is sent for a refused one.
TEST_F(AccountBrowser, TheSavedCompanyRegistrationIsTheTeamProof) {
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string loaded;
  };
  const Case cases[] = {
      {"the hosted Team service", registration(kTeamService), 0600, "team proof"},
      {"the hosted website, with its final slash", registration(origin + "/"), 0600, "team proof"},
      {"a host pinned through the hosted Team service", pinned_registration(std::string(kTeamService) + "/"), 0600,
       "team proof"},
      {"a self-hosted Team service", registration("https://team.example.org/"), 0600, "OfficialServiceRequired"},
      {"not a registration", "{}", 0600, "CompanySignInRequired"},
      {"readable by other users", registration(kTeamService), 0644, "CompanySignInRequired"},
  };
  const auto expected_team = ab::BrowserProofs("viewer-cred", std::string(kTeamToken)).context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_registration(c.text, c.mode);
    auto loaded = load();
    if (auto* failure = std::get_if<BrowserFailure>(&loaded)) {
      EXPECT_EQ(ab::failure_text(*failure), c.loaded);
      // Also for a page that needs no company: the registration is wrong, not just absent.
      EXPECT_EQ(start(ManagementPage::Account), c.loaded);
    } else {
      EXPECT_EQ(c.loaded, "team proof");
      EXPECT_EQ(std::get<ab::BrowserProofs>(loaded).context(), expected_team);
    }
  }
  EXPECT_TRUE(api.requests().empty());

  // Every page goes out with the Team proof; the company pages with their company.
  save_registration(registration(kTeamService));
  const std::string url = good_url();
  struct Page {
    ManagementPage page;
    std::optional<std::string> workspace;
    std::string body;
  };
  const Page pages[] = {
      {ManagementPage::Members, "w1",
       fmt::format(R"({{"version":1,"destination":"members","workspace_id":"w1","team_token":"{}"}})", kTeamToken)},
      {ManagementPage::Computers, "w-2",
       fmt::format(R"({{"version":1,"destination":"computers","workspace_id":"w-2","team_token":"{}"}})",
                   kTeamToken)},
      {ManagementPage::Company, "w_3",
       fmt::format(R"({{"version":1,"destination":"company","workspace_id":"w_3","team_token":"{}"}})", kTeamToken)},
      {ManagementPage::Account, std::nullopt,
       fmt::format(R"({{"version":1,"destination":"account","team_token":"{}"}})", kTeamToken)},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.body);
    api.script("POST", "/v1/launcher/browser/start", {{200, answer(url)}});
    EXPECT_EQ(start(p.page, p.workspace), url);
    ASSERT_FALSE(api.requests().empty());
    EXPECT_EQ(api.requests().back().body, p.body);
    EXPECT_EQ(api.requests().back().authorization, "Bearer viewer-cred");
  }
}

TEST_F(AccountBrowser, StartAndItsAnswers) {
  const std::string url = good_url();
  struct Case {
    const char* what;
    AccountApiReply reply;
    std::string result;
  };
  const Case cases[] = {
      {"ok", {200, answer(url)}, url},
      {"created", {201, answer(url, 120)}, url},
      {"409", {409, "{}"}, "AccessNotVerified"},
      {"401", {401, "{}"}, "AccessNotVerified"},
      {"302", {302, "{}", "/x"}, "Unreachable"},
      {"500", {500, "{}"}, "Unreachable"},
      {"expires 0", {200, answer(url, 0)}, "InvalidResponse"},
      {"expires 121", {200, answer(url, 121)}, "InvalidResponse"},
      {"version 2", {200, answer(url, 60, 2)}, "InvalidResponse"},
      {"extra key", {200, answer(url, 60, 1, R"(,"more":1)")}, "InvalidResponse"},
      {"other origin", {200, answer("https://evil.example/ko/launcher-browser?ticket=" + std::string(64, 'c'))},
       "InvalidResponse"},
      {"63 digits", {200, answer(origin + "/ko/launcher-browser?ticket=" + std::string(63, 'c'))}, "InvalidResponse"},
      {"65 digits", {200, answer(origin + "/ko/launcher-browser?ticket=" + std::string(65, 'c'))}, "InvalidResponse"},
      {"not hex", {200, answer(origin + "/ko/launcher-browser?ticket=" + std::string(63, 'c') + "x")},
       "InvalidResponse"},
      {"8193 bytes", {200, answer(url, 60, 1, R"(,"pad":")" + std::string(8193, ' ') + "\"")}, "InvalidResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.script("POST", "/v1/launcher/browser/start", {c.reply});
    EXPECT_EQ(start(ManagementPage::Account), c.result);
  }
  const auto sent = api.requests().back();
  EXPECT_EQ(sent.authorization, "Bearer viewer-cred");
  EXPECT_EQ(sent.body, R"({"version":1,"destination":"account"})");

  // A body that never declares its length is stopped at the bound.
  api.script("POST", "/v1/launcher/browser/start", {{200, answer(url)}});
  api.set_endless_identity("viewer-cred", 9000);
  EXPECT_EQ(start(ManagementPage::TeamStart), "InvalidResponse");
}

TEST(AccountBrowserRecords, Digests) {
  const ab::BrowserProofs with_team("a", std::string("t"));
  const ab::BrowserProofs without("a", std::nullopt);
  EXPECT_EQ(with_team.context().account, without.context().account);
  EXPECT_TRUE(with_team.context().team.has_value());
  EXPECT_FALSE(without.context().team.has_value());
  EXPECT_NE(ab::BrowserProofs("b", std::nullopt).context(), without.context());
}

// The launcher's side: a request checked against what the App shows, its answer opened through
// a fake opener first on PATH, and an answer overtaken by a change dropped unopened.
class AccountBrowserInTheApp : public AccountBrowser {
 protected:
  void SetUp() override {
    AccountBrowser::SetUp();
    dir = std::filesystem::temp_directory_path() / ("qz-abrowser-app-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bin");
    // While `hold` exists the opener waits (20 s at most), so that a test can see the page while
    // it opens: otherwise the opener may finish before the same pass looks at its outcome.
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nn=0\nwhile [ -e " << (dir / "hold").string()
                                            << " ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); done\n"
                                            << "printf '%s\\n' \"$@\" >> " << (dir / "opened").string() << "\n";
    ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
    ::setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    std::ofstream(dir / "viewer.conf") << "signal = " << api.directory_url() << "\n";
    app = std::make_unique<qz_launcher::App>();
    app->clock = &clock;
    app->first_run.complete = true;
    app->client_settings_path = dir / "viewer.conf";
    app->effects.refresh_profile = [] {};
    // The App follows the saved account before anything is asked for it.
    app->sync_profile_context();
  }
  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(dir);
    AccountBrowser::TearDown();
  }
  std::string opened() const {
    std::ifstream in(dir / "opened");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Hands the worker's answer back and runs a pass over it.
  void take_completion() {
    auto completion = app->account_browser_completions.rx.recv_blocking();
    ASSERT_TRUE(completion);
    ASSERT_TRUE(app->account_browser_completions.tx.send(std::move(*completion)));
    app->process_background();
  }

  std::filesystem::path dir;
  qz_base::ManualClock clock;
  std::unique_ptr<qz_launcher::App> app;
};

TEST_F(AccountBrowserInTheApp, TheConfirmedPageOpensAndALateAnswerDoesNot) {
  namespace abe = qz_launcher::account_browser_effects;
  api.script("POST", "/v1/launcher/browser/start", {{200, answer(good_url())}, {200, answer(good_url())}});
  app->start_account_browser(std::uint8_t(ManagementPage::Account), std::nullopt);
  EXPECT_TRUE(app->account_browser.pending);
  EXPECT_EQ(app->account_browser.message, abe::kVerifying);
  std::ofstream(dir / "hold").close();
  take_completion();
  EXPECT_EQ(app->account_browser.message, abe::kOpening);
  std::filesystem::remove(dir / "hold");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app->account_browser.pending && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    app->process_background();
  }
  EXPECT_EQ(app->account_browser.message, abe::kReview);
  EXPECT_EQ(opened(), good_url() + "\n");

  // A second request, overtaken before its answer comes: the user cancels a sign-in, which
  // forgets the request. The page says so at once, and the answer is dropped without a word.
  app->start_account_browser(std::uint8_t(ManagementPage::Security), std::nullopt);
  EXPECT_EQ(app->account_browser.message, abe::kVerifying);
  app->apply(qz_launcher::Action(qz_launcher::Action::Kind::CancelSignIn));
  EXPECT_FALSE(app->account_browser.pending);
  EXPECT_EQ(app->account_browser.message, abe::kChanged);
  take_completion();
  EXPECT_FALSE(app->account_browser.pending);
  EXPECT_EQ(app->account_browser.message, abe::kChanged);
  EXPECT_EQ(api.requests().size(), 2u);
  EXPECT_EQ(opened(), good_url() + "\n");
}

TEST_F(AccountBrowserInTheApp, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    ManagementPage page;
    std::optional<std::string> workspace;
    bool signed_out_incompletely;
    const char* message;
  } cases[] = {
      {"another company than the one shown", ManagementPage::Company, "w1", false,
       "Select a verified company before opening company management."},
      {"members without an owner's role", ManagementPage::Members, std::nullopt, false,
       "Your account or company access could not be verified. Refresh your account and try again."},
      {"an unfinished sign-out", ManagementPage::Account, std::nullopt, true,
       "Sign in to your Quenzel account again before opening account management."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_out_incompletely) app->sign_out_notice = "Sign-out incomplete.";
    app->start_account_browser(std::uint8_t(c.page), c.workspace);
    EXPECT_FALSE(app->account_browser.pending);
    EXPECT_EQ(app->account_browser.message, c.message);
  }
  EXPECT_TRUE(api.requests().empty());
}

// The company pages for a Team-registered viewer: the company shown, the role the account's
// profile gives it, and the saved registration's proof decide what goes out and what opens.
TEST_F(AccountBrowserInTheApp, CompanyPagesForATeamRegisteredViewer) {
  namespace abe = qz_launcher::account_browser_effects;
  app->effects.refresh_team_workspaces = [] {};
  app->effects.refresh_team_hosts = [](const std::string&) {};
  app->selected_workspace = "w1";
  struct Case {
    const char* what;
    ManagementPage page;
    const char* role;
    bool registered;
    const char* message;  // after the browser's outcome; none: the page opened
  } cases[] = {
      {"members for an owner", ManagementPage::Members, "owner", true, nullptr},
      {"computers for an administrator", ManagementPage::Computers, "admin", true, nullptr},
      {"the company page for a member: the service decides", ManagementPage::Company, "member", true, nullptr},
      {"members for a member", ManagementPage::Members, "member", true,
       "Your account or company access could not be verified. Refresh your account and try again."},
      {"computers without a saved registration", ManagementPage::Computers, "owner", false,
       "Refresh your company sign-in before opening company management."},
  };
  std::size_t opened_pages = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registered) {
      save_registration(registration(kTeamService));
    } else {
      std::filesystem::remove(*qz_stream::configdir::dir() / "managed-viewer.json");
    }
    qz_signal::login::AccountProfile profile;
    profile.signed_in = true;
    profile.teams = {{"w1", "Acme", c.role}, {"w2", "Other", "owner"}};
    app->account_profile = profile;
    const std::size_t sent_before = api.requests().size();
    api.script("POST", "/v1/launcher/browser/start", {{200, answer(good_url())}});
    app->start_account_browser(std::uint8_t(c.page), std::string("w1"));
    // A refusal the launcher can tell at once starts no worker; the others are the worker's.
    if (app->account_browser.pending) {
      EXPECT_EQ(app->account_browser.message, abe::kVerifying);
      take_completion();
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app->account_browser.pending && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      app->process_background();
    }
    EXPECT_FALSE(app->account_browser.pending);
    if (c.message) {
      EXPECT_EQ(app->account_browser.message, c.message);
      EXPECT_EQ(api.requests().size(), sent_before);
      continue;
    }
    EXPECT_EQ(app->account_browser.message, abe::kReview);
    ASSERT_EQ(api.requests().size(), sent_before + 1);
    const std::string body = api.requests().back().body;
    EXPECT_NE(body.find(R"("workspace_id":"w1")"), std::string::npos) << body;
    EXPECT_NE(body.find(fmt::format(R"("team_token":"{}")", kTeamToken)), std::string::npos) << body;
    ++opened_pages;
    std::string expected;
    for (std::size_t i = 0; i < opened_pages; ++i) expected += good_url() + "\n";
    EXPECT_EQ(opened(), expected);
  }
}

// The Security page's account rows, drawn through the launcher's frame: a request that fails
// says why on the page, and while one runs the rows take no second click.
TEST_F(AccountBrowserInTheApp, TheSecurityPageShowsTheRequestAndHoldsItsRows) {
  namespace abe = qz_launcher::account_browser_effects;
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 2400));
  std::string texts;
  std::optional<qz_launcher::Action> given;
  const auto draw = [&] {
    qz_launcher::FrameRequests r;
    app->draw_frame(r);
    if (auto a = app->finish_frame(std::move(r))) {
      given = *a;
      app->apply(*a);
    }
  };
  // With the pointer off the window: a tooltip's window would end the toolkit's log.
  const auto frame = [&] {
    h.move_mouse(ImVec2(-FLT_MAX, -FLT_MAX));
    texts = h.logged_frame(draw);
  };
  // A click on "Sign-in methods"; whether it asked for a page.
  const auto click = [&] {
    frame();
    const auto at = h.kit().button_centres.find("Sign-in methods");
    EXPECT_NE(at, h.kit().button_centres.end()) << texts;
    if (at == h.kit().button_centres.end()) return false;
    given.reset();
    h.click(at->second, draw);
    frame();
    return given && given->kind == qz_launcher::Action::Kind::StartAccountBrowser;
  };
  app->apply(qz_launcher::Action(qz_launcher::Action::Kind::ShowSecurity));
  api.script("POST", "/v1/launcher/browser/start", {{500, "{}"}});
  ASSERT_TRUE(click()) << "the row asks for the page";
  EXPECT_TRUE(app->account_browser.pending);
  EXPECT_NE(texts.find(abe::kVerifying), std::string::npos) << texts;
  // The answer has not been taken yet: the rows wait for it.
  EXPECT_FALSE(click()) << "a second click while the request runs";
  EXPECT_TRUE(app->account_browser.pending);
  take_completion();
  frame();
  EXPECT_FALSE(app->account_browser.pending);
  EXPECT_NE(texts.find("Account management could not be reached. Try again."), std::string::npos) << texts;
  EXPECT_EQ(api.requests().size(), 1u) << "one request went out";
  EXPECT_EQ(opened(), "");
}

}  // namespace
