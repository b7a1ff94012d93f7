// Account management in the browser against the fake account API, in an isolated profile of its
// own (the profile directory is read once a process, so these tests have their own program).
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "launcher/account/account_browser.hpp"
#include "launcher/account/account_browser_effects.hpp"
#include "launcher/shell/app.hpp"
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
    qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin});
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

  // A saved company registration cannot be read by this build yet: refused, not ignored.
  std::ofstream(*qz_stream::configdir::dir() / "managed-viewer.json") << "{}";
  EXPECT_EQ(std::get<BrowserFailure>(load()), BrowserFailure::CompanySignInRequired);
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
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (dir / "opened").string()
                                            << "\n";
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
  take_completion();
  EXPECT_EQ(app->account_browser.message, abe::kOpening);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app->account_browser.pending && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    app->process_background();
  }
  EXPECT_EQ(app->account_browser.message, abe::kReview);
  EXPECT_EQ(opened(), good_url() + "\n");

  // A second request, overtaken (the company selection changed) before its answer comes.
  app->start_account_browser(std::uint8_t(ManagementPage::Security), std::nullopt);
  app->account_browser.invalidate();
  take_completion();
  EXPECT_FALSE(app->account_browser.pending);
  EXPECT_EQ(app->account_browser.message, abe::kVerifying);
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

}  // namespace
