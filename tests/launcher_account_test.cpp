// The launcher's account effects through `App`, without a window, against the fake account API
// on loopback, in an isolated profile of their own (the profile directory is read once a
// process, so these tests have their own program).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/account/account_effects.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "signal/login.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/hosted_service.hpp"
#include "tests/support/launcher_frame.hpp"
#include "tests/support/private_profile.hpp"

namespace {

using namespace qz_launcher;
using qz_stream::account::Role;
using qz_test::AccountApiReply;
using qz_test::FakeAccountApi;

const qz_test::PrivateProfile kProfile("qz-laccount");

constexpr const char* kIncomplete =
    "Sign-out incomplete. Saved access could not be removed; retry sign-out before starting a new session: ";

using Frame = qz_test::LauncherFrame;

class LauncherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language(i18n::kEnglish);
    const std::string origin = fmt::format("http://127.0.0.1:{}", api.port());
    qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin});
    settings = kProfile.path / "viewer.conf";
    std::ofstream(settings) << "signal = " << api.directory_url() << "\n";
    qz_stream::account::save_token_for(Role::Viewer, "cred-1");
    app = std::make_unique<App>();
    app->clock = &manual;
    app->first_run.complete = true;
    app->client_settings_path = settings;
    app->effects.refresh_team_workspaces = [this] { ++workspace_refreshes; };
    // The directory list a sign-in starts is counted, not fetched: its answer (this fake has no
    // directory) would replace the page's notice whenever it came.
    app->effects.refresh = [this] { ++list_refreshes; };
  }
  void TearDown() override {
    qz_signal::login::set_hosted_origins({});
    std::error_code ec;
    std::filesystem::remove_all(*qz_stream::configdir::dir(), ec);
  }
  // Passes the worker's one result back to the App once it came.
  void take_profile(const std::function<void()>& before_apply = {}) {
    auto update = app->profile.rx.recv_blocking();
    ASSERT_TRUE(update);
    if (before_apply) before_apply();
    ASSERT_TRUE(app->profile.tx.send(std::move(*update)));
    // Past the background pass's once-a-second credential read.
    manual.advance(std::chrono::seconds(1));
    app->process_background();
  }

  FakeAccountApi api{false};
  std::filesystem::path settings;
  qz_base::ManualClock manual;
  std::unique_ptr<App> app;
  int workspace_refreshes = 0;
  int list_refreshes = 0;
};

TEST_F(LauncherAccount, ProfileRefreshOutcomes) {
  const std::string profile_json =
      R"({"role":"viewer","signed_in":true,"email":"ada@example.test","teams":[{"id":"t1","name":"Ops","role":"member"}]})";
  struct Case {
    const char* what;
    AccountApiReply reply;
    bool resign_before_apply;  // another sign-in saved a new credential while the fetch ran
    std::optional<std::string> credential_after;
    std::optional<std::string> email;
    std::string message;
    int workspace_refreshes;
  } cases[] = {
      {"profile", {200, profile_json}, false, "cred-1", "ada@example.test", "", 1},
      {"server error", {500, "{}"}, false, "cred-1", std::nullopt,
       "Account refresh failed. Check your connection and try again.", 0},
      {"rejected", {401, "{}"}, false, std::nullopt, std::nullopt,
       "Your sign-in expired. Sign in again to view this account.", 0},
      // The answer was for cred-1: the App follows cred-2 now, keeps it, shows nothing of the old
      // account and fetches the new one's profile.
      {"rejected after a new sign-in", {401, "{}"}, true, "cred-2", std::nullopt, "", 0},
      {"profile after a new sign-in", {200, profile_json}, true, "cred-2", std::nullopt, "", 0},
  };
  // The new account's fetch is held at the fake until the checks are made: its answer would
  // otherwise change what they look at whenever it came (within the very pass that started it,
  // on a loaded machine).
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
  };
  auto held = std::make_shared<Held>();
  api.set_handler([held](const qz_test::AccountApiRequest& r) -> std::optional<AccountApiReply> {
    if (r.authorization != "Bearer cred-2") return std::nullopt;
    std::unique_lock lock(held->mu);
    held->arrived = true;
    held->cv.notify_all();
    held->cv.wait_for(lock, std::chrono::seconds(20), [&] { return held->released; });
    return std::nullopt;  // then answered as scripted
  });
  const auto release = [&] {
    std::lock_guard lock(held->mu);
    held->released = true;
    held->cv.notify_all();
  };
  std::size_t released_fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    {
      std::lock_guard lock(held->mu);
      held->arrived = held->released = false;
    }
    workspace_refreshes = 0;
    app->company_access = 0;
    api.script("GET", "/v1/device/account", {c.reply});
    app->refresh_profile();
    ASSERT_TRUE(app->profile_refreshing);
    ASSERT_TRUE(app->account_key);
    take_profile([&] {
      if (c.resign_before_apply) qz_stream::account::save_token_for(Role::Viewer, "cred-2");
    });
    if (c.resign_before_apply) {
      std::unique_lock lock(held->mu);
      EXPECT_TRUE(held->cv.wait_for(lock, std::chrono::seconds(20), [&] { return held->arrived; }))
          << "waited 20 s for the new account's profile fetch at the fake; none came";
    }
    EXPECT_EQ(app->profile_refreshing, c.resign_before_apply);
    EXPECT_EQ(qz_stream::account::token_for(Role::Viewer), c.credential_after);
    EXPECT_EQ(app->display_email, c.email);
    EXPECT_EQ(app->account_profile.has_value(), c.email.has_value());
    EXPECT_EQ(app->profile_message, c.message);
    EXPECT_EQ(workspace_refreshes, c.workspace_refreshes);
    EXPECT_EQ(app->select_first_workspace, c.workspace_refreshes == 1);
    const auto requests = api.requests();
    release();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().authorization, "Bearer cred-1");
    // The released fetch is recorded before the next case begins, so that it is not taken for
    // one of that case's requests.
    if (c.resign_before_apply) ++released_fetches;
    EXPECT_TRUE(api.wait_requests(
        [&](const std::vector<qz_test::AccountApiRequest>& seen) {
          return std::size_t(std::count_if(seen.begin(), seen.end(), [](const auto& r) {
                   return r.authorization == "Bearer cred-2";
                 })) == released_fetches;
        },
        std::chrono::seconds(20)))
        << "waited 20 s for the released fetch to be answered";
  }
  api.set_handler(nullptr);
}

// Once the company directory said no workspace is linked, a profile refresh listing the same
// teams must not ask it again (each refresh would otherwise start another useless round); a
// profile whose teams changed does.
TEST_F(LauncherAccount, AProfileAsksForWorkspacesAgainOnlyWhenItsTeamsChanged) {
  const qz_signal::login::AccountTeam ops{"t1", "Ops", "member"};
  const std::string profile_json =
      R"({"role":"viewer","signed_in":true,"email":"ada@example.test","teams":[{"id":"t1","name":"Ops","role":"member"}]})";
  struct Case {
    const char* what;
    std::vector<qz_signal::login::AccountTeam> teams_before;
    int workspace_refreshes;
  } cases[] = {
      {"same teams", {ops}, 0},
      {"a team was added", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    workspace_refreshes = 0;
    app->company_access = 0;
    app->no_company_workspace = true;
    api.script("GET", "/v1/device/account", {{200, profile_json}});
    app->refresh_profile();
    // The profile shown before this answer came.
    take_profile([&] {
      app->account_profile = qz_signal::login::AccountProfile{"viewer", c.teams_before, true, "ada@example.test", {}};
    });
    EXPECT_EQ(workspace_refreshes, c.workspace_refreshes);
    EXPECT_EQ(app->no_company_workspace, c.workspace_refreshes == 0);
  }
}

TEST_F(LauncherAccount, SignOutThatLeavesAccessBlocksNewWorkUntilRetried) {
  bool team_removal_fails = true;
  app->forget_team_registration = [&] {
    if (team_removal_fails) throw qz_base::Error("registry locked");
  };
  // The signed-out marker cannot be written while a directory stands in its place.
  const auto marker = qz_stream::account::logout_marker_path(*qz_stream::configdir::dir(), Role::Viewer);
  std::filesystem::create_directories(marker / "block");
  Action sign_out;
  sign_out.kind = Action::Kind::SignOut;
  app->apply(sign_out);
  ASSERT_TRUE(app->sign_out_notice);
  EXPECT_TRUE(app->sign_out_notice->starts_with(std::string(kIncomplete) + "Company: registry locked; Personal: "))
      << *app->sign_out_notice;
  EXPECT_EQ(app->notice, *app->sign_out_notice);
  EXPECT_EQ(app->company_message, app->sign_out_notice);

  // New work only repeats the notice; the profile refresh does nothing meanwhile.
  app->notice.clear();
  Action probe;
  probe.kind = Action::Kind::Probe;
  app->apply(probe);
  EXPECT_EQ(app->notice, *app->sign_out_notice);
  app->refresh_profile();
  EXPECT_FALSE(app->profile_refreshing);

  team_removal_fails = false;
  std::filesystem::remove_all(marker);
  app->apply(sign_out);
  EXPECT_FALSE(app->sign_out_notice);
  EXPECT_EQ(app->notice, "Signed out — sign in to browse hosted devices");
  EXPECT_EQ(qz_stream::account::token_for(Role::Viewer), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
}

TEST_F(LauncherAccount, ABusyCredentialStoreChangesNothingUntilTheNextRead) {
  ASSERT_TRUE(app->sync_profile_context());
  const auto signed_in = app->account_key;
  const auto generation = app->profile_generation;
  qz_stream::account::save_token_for(Role::Viewer, "cred-2");
  {
    // Another program holds the store while the background pass reads it.
    const auto held = qz_stream::account::CredentialLock::acquire(*qz_stream::configdir::dir());
    manual.advance(std::chrono::seconds(1));
    app->process_background();
    EXPECT_EQ(app->account_key, signed_in);
    EXPECT_EQ(app->profile_generation, generation);
  }
  manual.advance(std::chrono::seconds(1));
  app->process_background();
  ASSERT_TRUE(app->account_key);
  EXPECT_EQ(app->account_key->identity, account_effects::credential_hash("cred-2"));
  EXPECT_GT(app->profile_generation, generation);
}

// Background passes until `done` holds (20 s at most): the sign-in worker answers on its own.
bool until(App& app, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
    app.process_background();
  }
  return true;
}

template <class Step>
bool at(const App& app) {
  return std::holds_alternative<Step>(app.email_login.step.value) && !app.email_login.busy;
}

TEST_F(LauncherAccount, EmailSignInWithTheMailedCode) {
  using Step = account_effects::EmailStep;
  qz_stream::account::forget_token_for(Role::Viewer);
  qz_test::HostedService service(api);
  service.set_dashboard(fmt::format("http://127.0.0.1:{}", api.port()));
  app->previous_tab = 1;
  app->email_login.input = " ada@example.test ";
  Action start;
  start.kind = Action::Kind::SignInWithEmail;
  app->apply(start);
  ASSERT_TRUE(app->login_running);
  ASSERT_TRUE(until(*app, [&] { return at<Step::Code>(*app); })) << app->notice;
  // A five-digit code never reaches the service; the step stays.
  Action submit;
  submit.kind = Action::Kind::SubmitEmailStep;
  app->email_login.input = "12345";
  app->apply(submit);
  ASSERT_TRUE(until(*app, [&] { return !app->email_login.busy; }));
  EXPECT_EQ(app->notice, "Enter the six-digit code from your email.");
  EXPECT_TRUE(std::holds_alternative<Step::Code>(app->email_login.step.value));

  const auto mailed = service.mailbox("ada@example.test");
  ASSERT_TRUE(mailed);
  app->email_login.input = *mailed;
  app->apply(submit);
  ASSERT_TRUE(until(*app, [&] { return at<Step::Consent>(*app); })) << app->notice;
  app->email_login.terms_accepted = true;
  // A list asked for before the sign-in, still on its way: it answers for nobody now.
  app->personal_source.start();
  const std::uint64_t signed_out_generation = app->directory_generation;
  app->apply(submit);
  ASSERT_TRUE(until(*app, [&] { return !app->login_running; }));
  EXPECT_EQ(app->notice, "Signed in");
  ASSERT_TRUE(app->launcher.tx.send(viewer_launch::Update{
      viewer_launch::Update::Hosts{{viewer_launch::DirectoryHost{}}, signed_out_generation}}));
  app->process_background();
  EXPECT_TRUE(app->hosts.empty());
  EXPECT_EQ(app->notice, "Signed in");
  EXPECT_EQ(app->tab, 1);  // back where the sign-in page was opened from
  EXPECT_TRUE(qz_stream::account::token_for(Role::Viewer));
  ASSERT_TRUE(app->account_key);
  EXPECT_EQ(app->account_key->identity, account_effects::credential_hash(*qz_stream::account::token_for(Role::Viewer)));
  EXPECT_EQ(workspace_refreshes, 1);
  EXPECT_EQ(list_refreshes, 1) << "the account's own list follows the sign-in";
  EXPECT_TRUE(app->select_first_workspace);
  // The sign-in asked for the account's profile: its answer leaves the sign-in's notice.
  ASSERT_TRUE(until(*app, [&] { return !app->profile_refreshing; })) << "the profile of the new account";
  EXPECT_TRUE(app->account_profile) << app->profile_message;
  EXPECT_EQ(app->notice, "Signed in");
}

TEST_F(LauncherAccount, ASignInEndsWithACancelOrADirectoryChange) {
  using Step = account_effects::EmailStep;
  qz_stream::account::forget_token_for(Role::Viewer);
  qz_test::HostedService service(api);
  struct Case {
    const char* name;
    std::function<void()> end;
    std::string notice;
  } cases[] = {
      {"cancel", [&] {
         Action cancel;
         cancel.kind = Action::Kind::CancelSignIn;
         app->apply(cancel);
       },
       "Sign in cancelled"},
      {"directory change", [&] {
         std::ofstream(settings) << "signal = ws://127.0.0.1:9/v1/registry\n";
         app->process_background();
       },
       "Directory changed — start sign in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(settings) << "signal = " << api.directory_url() << "\n";
    app->email_login.input = "ada@example.test";
    Action start;
    start.kind = Action::Kind::SignInWithEmail;
    app->apply(start);
    ASSERT_TRUE(app->login_running);
    ASSERT_TRUE(until(*app, [&] { return at<Step::Code>(*app); })) << app->notice;
    const auto generation = app->login_generation;
    c.end();
    EXPECT_FALSE(app->login_running);
    EXPECT_GT(app->login_generation, generation);
    EXPECT_EQ(app->notice, c.notice);
    EXPECT_FALSE(app->email_login.commands);
    app->process_background();
    EXPECT_EQ(app->notice, c.notice);
    EXPECT_FALSE(qz_stream::account::token_for(Role::Viewer));
  }
}

TEST_F(LauncherAccount, SignInRefusals) {
  struct Case {
    const char* name;
    std::string settings;
    bool incomplete_sign_out;
    std::string notice;
  } cases[] = {
      {"no directory", "", false, "No hosted directory configured"},
      {"a self-hosted directory", "signal = 192.0.2.1:7000\nsignal-fp = " + std::string(64, 'a') + "\n", false,
       "Sign in is available for the hosted directory only"},
      {"an unfinished sign-out", "", true, "Sign-out incomplete."},
  };
  qz_stream::account::forget_token_for(Role::Viewer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(settings) << c.settings;
    app->sign_out_notice.reset();
    if (c.incomplete_sign_out) app->sign_out_notice = "Sign-out incomplete.";
    app->sign_in(false, false);
    EXPECT_FALSE(app->login_running);
    EXPECT_EQ(app->notice, c.notice);
  }
}

// "Guest sign-in" on the sign-in page starts the guest sign-in also without a typed address (the
// field empty, or holding no address): its flow then asks for the invited address.
TEST_F(LauncherAccount, GuestSignInWithoutAnAddressAsksForOne) {
  using Step = account_effects::EmailStep;
  qz_stream::account::forget_token_for(Role::Viewer);
  qz_test::HostedService service(api);
  service.set_dashboard(fmt::format("http://127.0.0.1:{}", api.port()));
  for (const char* typed : {"", "ada"}) {
    SCOPED_TRACE(std::string("typed \"") + typed + "\"");
    app->apply(Action(Action::Kind::CancelSignIn));
    app->show_sign_in = true;
    app->tab = 2;
    app->email_login.input = typed;
    Frame f(*app);
    ASSERT_NO_FATAL_FAILURE(f.press("Guest sign-in", Action::Kind::CompanySignInWithEmail));
    ASSERT_TRUE(app->login_running) << app->notice << " / " << app->company_message.value_or("");
    EXPECT_TRUE(app->email_login.guest);
    ASSERT_TRUE(until(*app, [&] { return at<Step::Address>(*app); })) << app->notice;
    EXPECT_TRUE(f.drawn("##step-email")) << "the page asks for the address";
  }
  app->apply(Action(Action::Kind::CancelSignIn));
}

// When the browser cannot be started for the Google sign-in page, the page still offers "Open
// sign-in page again", which tries again and says when that fails too.
TEST_F(LauncherAccount, AGoogleSignInPageTheBrowserCouldNotOpenIsOfferedAgain) {
  qz_stream::account::forget_token_for(Role::Viewer);
  qz_test::HostedService service(api);
  service.set_dashboard(fmt::format("http://127.0.0.1:{}", api.port()));
  // No xdg-open on the way (until the test ends, however it ends).
  struct PathBack {
    std::string value = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~PathBack() { ::setenv("PATH", value.c_str(), 1); }
  } path_back;
  const auto empty = kProfile.path / "no-programs";
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  app->show_sign_in = true;
  app->tab = 2;
  Frame f(*app);
  ASSERT_NO_FATAL_FAILURE(f.press("Continue with Google", Action::Kind::SignInWithGoogle));
  ASSERT_TRUE(until(*app, [&] { return app->pending_sign_in_page.has_value(); })) << app->notice;
  EXPECT_EQ(app->notice, "Could not start Google sign-in. Use Open sign-in page again to retry.");
  ASSERT_NO_FATAL_FAILURE(f.press("Open sign-in page again", Action::Kind::OpenSignInPage));
  EXPECT_EQ(app->notice, "Could not start Google sign-in. Try opening it again.");
  EXPECT_TRUE(f.drawn("Open sign-in page again"));
  app->apply(Action(Action::Kind::CancelSignIn));
}

TEST_F(LauncherAccount, GoogleSignInThroughTheBrowser) {
  qz_stream::account::forget_token_for(Role::Viewer);
  qz_test::HostedService service(api);
  service.set_dashboard(fmt::format("http://127.0.0.1:{}", api.port()));
  // The opener: records its one argument, then exits 0.
  const auto bin = kProfile.path / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (kProfile.path / "opened").string()
                                  << "\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  Action start;
  start.kind = Action::Kind::SignInWithGoogle;
  app->apply(start);
  ASSERT_TRUE(app->login_running);
  EXPECT_TRUE(app->login_google);
  ASSERT_TRUE(until(*app, [&] {
    return app->notice == "Google sign-in opened. Choose your Google account in the browser…";
  })) << app->notice;
  std::ifstream opened(kProfile.path / "opened");
  std::string url;
  std::getline(opened, url);
  ASSERT_TRUE(app->pending_sign_in_page);
  EXPECT_EQ(url, *app->pending_sign_in_page);
  // The person picks an account in the browser; the token wait then gets the credential.
  ASSERT_TRUE(service.visit(url));
  // The token wait polls again after its interval, on the manual clock.
  ASSERT_TRUE(until(*app, [&] {
    if (auto next = manual.next_deadline(); next && manual.sleepers() > 0) manual.advance(*next - manual.now());
    return !app->login_running;
  }));
  EXPECT_EQ(app->notice, "Signed in");
  EXPECT_TRUE(qz_stream::account::token_for(Role::Viewer));
}

}  // namespace
