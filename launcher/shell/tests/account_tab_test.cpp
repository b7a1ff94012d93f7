// The Account tab and the sidebar's account card in the launcher's own frame: the account
// button signs in on the hosted directory (the tab then shows the sign-in page) and signs out
// once a credential is saved; the tab shows the Account page while an account is signed in.
#include <gtest/gtest.h>

#include <fstream>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "tests/harness/process.hpp"

namespace {

using namespace qz_launcher;
using K = Action::Kind;

struct Framed {
  kit::Harness h;
  App app;
  std::optional<Action> action;
  Framed() {
    i18n::set_language(i18n::kEnglish);
    app.first_run.complete = true;
    app.setup_prompt = 2;
    // The viewer settings are not read: the test says which directory they name.
    app.hosted_checked_at = Clock::now() + std::chrono::hours(1);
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
    if (c.signed_in) f.app.account_key = account_effects::AccountKey{"wss://directory.quenzel.net/v1/registry", 7};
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
  f.app.hosted_directory = true;
  f.app.show_sign_in = true;
  f.app.account_key = account_effects::AccountKey{"wss://directory.quenzel.net/v1/registry", 7};
  f.app.tab = 2;
  f.frame();
  EXPECT_FALSE(f.h.kit().button_centres.count("Continue with Google"));
}

// The account-browser request the application keeps reaches the page: its links stay inert
// while the request runs and act again once it ended.
TEST(AccountTab, TheAccountPageFollowsTheRunningManagementRequest) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending);
    Framed f;
    qz_test::TempDir dir("qz-acctab");
    f.app.client_settings_path = dir.path() / "config";
    std::ofstream(f.app.client_settings_path) << "signal = wss://directory.quenzel.net/v1/registry\n";
    f.app.hosted_directory = true;
    f.app.account_key = account_effects::AccountKey{"wss://directory.quenzel.net/v1/registry", 7};
    f.app.tab = 2;
    f.app.account_browser.pending = pending;
    f.app.account_browser.message = "Opening the account confirmation page…";
    f.frame();
    const auto it = f.h.kit().button_centres.find("Security");
    ASSERT_NE(it, f.h.kit().button_centres.end()) << "the account management links are drawn";
    f.click(it->second);
    EXPECT_EQ(f.action.has_value(), !pending);
  }
}

}  // namespace
