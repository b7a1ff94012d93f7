// The Account tab and the sidebar's account card in the launcher's own frame: the account
// button signs in on the hosted directory (the tab then shows the sign-in page) and signs out
// once a credential is saved; the tab shows the Account page while an account is signed in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/tests/signed_in.hpp"
#include "signal/login.hpp"
#include "stream/configdir.hpp"
#include "tests/harness/process.hpp"

namespace {

using namespace qz_launcher;
using K = Action::Kind;

// The directory of the account a signed-in case opens with: on loopback, where nothing listens,
// so the streams and the list fetch the launcher's start opens are refused there.
constexpr const char* kDirectory = "wss://127.0.0.1:9";

struct Framed {
  kit::Harness h;
  App app;
  std::optional<Action> action;
  std::optional<qz_launcher_test::SignedInProfile> profile;
  Framed() {
    i18n::set_language(i18n::kEnglish);
    app.first_run.complete = true;
    app.setup_prompt = 2;
    // The viewer settings are not read: the test says which directory they name.
    app.hosted_checked_at = Clock::now() + std::chrono::hours(1);
  }
  // The launcher opened as its main opens it on `profile` (saved first, with whatever a case
  // adds to it): the account read at its start, its profile answered, the directory the pages
  // show read from the saved settings.
  void open_signed_in() {
    if (!profile) profile.emplace(kDirectory);
    app.effects.check_registration = [] { return std::optional<qz_stream::team_host::CheckedRegistration>(); };
    app.effects.service_status = [] { return std::uint8_t(0); };
    qz_launcher_test::answer_profile_refresh(app, qz_signal::login::AccountProfile{});
    ASSERT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(app));
    app.hosted_checked_at.reset();
  }
  void draw() {
    FrameRequests r;
    app.draw_frame(r);
    auto a = app.finish_frame(std::move(r));
    if (a) action = a;
  }
  void frame() {
    action.reset();
    h.kit().button_centres.clear();
    h.frame([&] { draw(); });
  }
  void click(ImVec2 at) {
    action.reset();
    h.click(at, [&] { draw(); });
  }
};

TEST(AccountTab, TheAccountButtonFollowsTheCardRules) {
  struct Case {
    const char* what;
    bool hosted, signed_in;
    std::optional<K> gives;
    bool sign_in_page;
  } cases[] = {
      {"local mode", false, false, std::nullopt, false},
      {"hosted, signed out", true, false, K::ShowAccount, true},
      {"signed in", true, true, K::SignOut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Framed f;
    f.app.hosted_directory = c.hosted;
    if (c.signed_in) f.open_signed_in();
    f.frame();
    f.click(f.app.account_button_centre);
    ASSERT_EQ(f.action.has_value(), c.gives.has_value());
    if (f.action) {
      EXPECT_EQ(f.action->kind, *c.gives);
    }
    if (!c.sign_in_page) continue;
    f.app.apply(*f.action);
    EXPECT_EQ(f.app.tab, 2);
    f.frame();
    EXPECT_TRUE(f.h.kit().button_centres.count("Continue with Google")) << "the sign-in page shows";
  }
}

TEST(AccountTab, SignedInShowsTheAccountPage) {
  Framed f;
  f.open_signed_in();
  f.app.show_sign_in = true;
  f.app.tab = 2;
  f.frame();
  EXPECT_FALSE(f.h.kit().button_centres.count("Continue with Google"));
}

// The hosted service's origins pointed at loopback, where nothing listens, as a test points them
// at its fakes (the launcher's main reads the same setting from QUENZEL_HOSTED_ORIGINS): the
// signed-in directory is then the official one, whose Account page offers the account
// management links, and a management request the page starts is refused on loopback.
struct OfficialServiceOnLoopback {
  const qz_signal::login::HostedOrigins before = qz_signal::login::hosted_origins();
  OfficialServiceOnLoopback() {
    const std::string loopback = "https://127.0.0.1:9";
    qz_signal::login::set_hosted_origins({loopback, loopback, loopback, loopback});
  }
  ~OfficialServiceOnLoopback() { qz_signal::login::set_hosted_origins(before); }
  OfficialServiceOnLoopback(const OfficialServiceOnLoopback&) = delete;
  OfficialServiceOnLoopback& operator=(const OfficialServiceOnLoopback&) = delete;
};

// The account-browser request the application keeps reaches the page: its links stay inert
// while the request a link started runs and act again once it ended.
TEST(AccountTab, TheAccountPageFollowsTheRunningManagementRequest) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending);
    OfficialServiceOnLoopback official;
    Framed f;
    // The company list the start asks for is left unanswered: its answer would end the request.
    f.app.effects.refresh_team_workspaces = [] {};
    f.open_signed_in();
    f.app.tab = 2;
    f.frame();
    const auto security = [&] { return f.h.kit().button_centres.find("Security"); };
    ASSERT_NE(security(), f.h.kit().button_centres.end()) << "the account management links are drawn";
    // The user asks for the page: the request runs (its proofs read from the saved account).
    f.click(security()->second);
    ASSERT_TRUE(f.action) << "the link acts while no request runs";
    f.app.apply(*f.action);
    ASSERT_TRUE(f.app.account_browser.pending) << f.app.account_browser.message.value_or("");
    if (!pending) {
      // Refused on loopback, the request ends with its reason.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (f.app.account_browser.pending && std::chrono::steady_clock::now() < give_up) f.app.process_background();
      ASSERT_FALSE(f.app.account_browser.pending) << "the request ended: " << f.app.account_browser.message.value_or("");
    }
    f.frame();
    ASSERT_NE(security(), f.h.kit().button_centres.end()) << "the account management links are drawn";
    f.click(security()->second);
    EXPECT_EQ(f.action.has_value(), !pending);
  }
}

// The company registration's controls on the Account page, clicked in the frame and carried out
// by the application against the profile's own registration file: its removal, told either way,
// and the company list asked for again once its refreshes stopped.
TEST(AccountTab, CompanyAccessIsRemovedAndTheCompanyListAskedForAgain) {
  namespace fs = std::filesystem;
  const fs::path config = *qz_stream::configdir::dir();
  fs::create_directories(config);
  ::chmod(config.c_str(), 0700);
  const fs::path registration = config / "managed-viewer.json";
  struct Case {
    const char* what;
    bool removable;  // a private regular file; else a folder of that name, which is refused
    const char* message;
    std::uint8_t access;
    bool blocked;
    bool guest;  // company access only, no personal account signed in
  } cases[] = {
      {"removed", true, "Company access removed from this device", 0, false, false},
      {"refused", false, "Could not remove company registration: Team viewer configuration must be a regular file", 2,
       true, false},
      // A guest has only the company card: a refusal drawn as a removal would leave no trace.
      {"refused for a guest", false,
       "Could not remove company registration: Team viewer configuration must be a regular file", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Framed f;
    qz_test::TempDir dir("qz-acctab");
    // A personal account signed in as well: its profile first, the registration saved beside it.
    if (!c.guest) f.profile.emplace(kDirectory);
    fs::create_directories(config);
    ::chmod(config.c_str(), 0700);
    fs::remove_all(registration);
    if (c.removable) {
      std::ofstream(registration) << "{}";
      ::chmod(registration.c_str(), 0600);
    } else {
      fs::create_directory(registration);
    }
    int refreshes = 0;
    if (c.guest) {
      f.app.client_settings_path = dir.path() / "config";
      std::ofstream(f.app.client_settings_path) << "signal = wss://directory.quenzel.net/v1/registry\n";
      f.app.hosted_directory = true;
    } else {
      // The company list the start asks for is not counted: only the page's own request is.
      f.app.effects.refresh_team_workspaces = [] {};
      f.open_signed_in();
    }
    f.app.effects.refresh_team_workspaces = [&] { ++refreshes; };
    f.app.tab = 2;
    f.app.team_identity = "worker@acme.example";
    f.app.team_workspaces = {account_effects::TeamWorkspace{}};
    f.app.team_workspaces.front().id = "w1";
    f.app.account_teams = {{"w1", "Acme", "member"}};
    f.app.company_access = 1;
    f.frame();
    const auto remove = f.h.kit().button_centres.find("Remove company access");
    ASSERT_NE(remove, f.h.kit().button_centres.end()) << "the removal is offered with a saved registration";
    EXPECT_FALSE(f.h.kit().button_centres.count("Try again")) << "the company list still refreshes by itself";
    f.click(remove->second);
    ASSERT_TRUE(f.action);
    ASSERT_EQ(f.action->kind, K::RemoveCompanyAccess);
    f.app.apply(*f.action);
    EXPECT_EQ(f.app.company_message, c.message);
    EXPECT_EQ(f.app.company_access, c.access);
    EXPECT_EQ(f.app.team_refresh_blocked, c.blocked);
    EXPECT_EQ(fs::exists(registration), !c.removable);
    // A registration still saved still signs in: its card stays, with the reason.
    EXPECT_EQ(f.app.team_identity.has_value(), !c.removable);
    EXPECT_TRUE(f.app.team_workspaces.empty());
    EXPECT_TRUE(f.app.account_teams.empty());
    EXPECT_TRUE(f.app.hosting_touched);
    // The page tells the outcome; the removal is offered again only while the registration is
    // still there, the list again once it stopped.
    f.frame();
    EXPECT_EQ(f.h.kit().button_centres.count("Remove company access"), c.removable ? 0u : 1u);
    const auto retry = f.h.kit().button_centres.find("Try again");
    ASSERT_EQ(retry != f.h.kit().button_centres.end(), c.blocked);
    if (!c.blocked) continue;
    // With a sign-out left incomplete the list stays stopped; without one it is asked for.
    f.app.sign_out_notice = "Sign-out incomplete.";
    f.app.apply(Action(K::RetryTeamWorkspaces));
    EXPECT_TRUE(f.app.team_refresh_blocked);
    EXPECT_EQ(refreshes, 0);
    f.app.sign_out_notice.reset();
    f.click(retry->second);
    ASSERT_TRUE(f.action);
    ASSERT_EQ(f.action->kind, K::RetryTeamWorkspaces);
    f.app.apply(*f.action);
    EXPECT_FALSE(f.app.team_refresh_blocked);
    EXPECT_EQ(refreshes, 1);
  }
  fs::remove_all(registration);
}

}  // namespace
