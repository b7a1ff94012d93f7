// The Account page drawn headless: which scope card ends it, the management links (offered by
// the directory, "Create a company" only to users who own no Team, inert while a request runs),
// the incomplete sign-out's retry, and the refresh and sign-in buttons' actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/account/account_view.hpp"
#include "launcher/shell/harness.hpp"

namespace {

namespace av = qz_launcher::account_view;
using qz_launcher::Action;
using K = Action::Kind;
using P = qz_launcher::account_browser::ManagementPage;

const std::string kHosted = "wss://directory.quenzel.net/v1/registry";

struct Page {
  // Tall enough for the whole page: the launcher scrolls it, the harness does not.
  qz_launcher::kit::Harness h{qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 1400)};
  av::AccountPageInputs in;
  std::optional<Action> action;

  void frame() {
    h.kit().button_centres.clear();
    h.frame([&] { action = av::draw_account(in); });
  }
  bool drawn(const std::string& label) {
    frame();
    return h.kit().button_centres.count(label) != 0;
  }
  std::optional<Action> click(const std::string& label) {
    frame();
    const auto it = h.kit().button_centres.find(label);
    EXPECT_NE(it, h.kit().button_centres.end()) << label << " was not drawn";
    if (it == h.kit().button_centres.end()) return std::nullopt;
    std::optional<Action> seen;
    h.click(it->second, [&] {
      action = av::draw_account(in);
      if (action) seen = action;
    });
    return seen;
  }
};

TEST(AccountPage, TheFirstMatchingRowChoosesTheScopeCard) {
  struct Case {
    const char* what;
    bool hosted_account, hosted_directory, company_credential;
    std::optional<std::string> selected;
    av::ScopeCard want;
  } cases[] = {
      {"a workspace selected, even self-hosted", false, false, false, "ws-1", av::ScopeCard::CompanyMembership},
      {"an unlisted workspace id", true, true, false, "WS-1", av::ScopeCard::CompanyMembership},
      {"self-hosted", true, false, true, std::nullopt, av::ScopeCard::LocalConnections},
      {"signed in, personal space", true, true, true, std::nullopt, av::ScopeCard::None},
      {"company credential only", false, true, true, std::nullopt, av::ScopeCard::VerifyCompany},
      {"nothing", false, true, false, std::nullopt, av::ScopeCard::AccountSignIn},
  };
  for (const auto& c : cases) {
    av::AccountPageInputs in;
    in.hosted_account = c.hosted_account;
    in.hosted_directory = c.hosted_directory;
    in.company_credential = c.company_credential;
    in.selected_workspace = c.selected;
    in.workspaces = {{"ws-1", "Acme", false}};
    EXPECT_EQ(av::scope_card(in), c.want) << c.what;
  }
}

TEST(AccountPage, ManagementLinksFollowTheDirectoryAndTheOwnerFlag) {
  using qz_signal::login::AccountTeam;
  struct Case {
    const char* what;
    std::optional<std::string> directory;
    bool hosted_account;
    std::vector<AccountTeam> profile_teams, listed_teams;
    std::vector<P> want;
  } cases[] = {
      {"no directory", std::nullopt, true, {}, {}, {}},
      {"self-hosted", "203.0.113.5:7000", true, {}, {}, {}},
      {"member everywhere", kHosted, true, {{"a", "A", "member"}}, {{"b", "B", "admin"}},
       {P::Account, P::Security, P::TeamStart}},
      {"owner in the profile", kHosted, true, {{"a", "A", "owner"}}, {}, {P::Account, P::Security}},
      {"owner in the listed teams", kHosted, false, {}, {{"b", "B", "owner"}}, {P::Account, P::Security}},
      {"the role written Owner", kHosted, true, {{"a", "A", "Owner"}}, {}, {P::Account, P::Security, P::TeamStart}},
      {"a profile without a signed-in account", kHosted, false, {{"a", "A", "owner"}}, {},
       {P::Account, P::Security, P::TeamStart}},
  };
  for (const auto& c : cases) {
    av::AccountPageInputs in;
    in.directory = c.directory;
    in.hosted_account = c.hosted_account;
    in.profile = qz_signal::login::AccountProfile{};
    in.profile->teams = c.profile_teams;
    in.account_teams = c.listed_teams;
    EXPECT_EQ(av::management_links(in), c.want) << c.what;
  }
}

TEST(AccountPage, LinksAreInertWhileARequestRuns) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending);
    Page p;
    p.in.hosted_account = p.in.hosted_directory = true;
    p.in.directory = kHosted;
    p.in.management_message = "Opening account management…";
    p.in.management_pending = pending;
    const auto got = p.click("Security");
    EXPECT_EQ(got.has_value(), !pending);
    if (got) {
      EXPECT_EQ(got->kind, K::StartAccountBrowser);
      EXPECT_EQ(got->page, std::uint8_t(P::Security));
    }
  }
}

// The company membership card offers "Manage company computers" to the selected company's
// owners and administrators only, and not while another management request runs.
TEST(AccountPage, ManageCompanyComputersForOwnersAndAdministrators) {
  using qz_signal::login::AccountTeam;
  struct Case {
    const char* what;
    std::vector<AccountTeam> teams;
    bool pending;
    bool offered, clicks;
  } cases[] = {
      {"owner", {{"ws-1", "Acme", "owner"}}, false, true, true},
      {"administrator", {{"ws-1", "Acme", "admin"}}, false, true, true},
      {"member", {{"ws-1", "Acme", "member"}}, false, false, false},
      {"the role written Owner", {{"ws-1", "Acme", "Owner"}}, false, false, false},
      {"owner of another company", {{"ws-2", "Beta", "owner"}}, false, false, false},
      {"owner while a request runs", {{"ws-1", "Acme", "owner"}}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    p.in.hosted_account = p.in.hosted_directory = true;
    p.in.directory = kHosted;
    p.in.profile = qz_signal::login::AccountProfile{};
    p.in.profile->email = "me@example.test";
    p.in.profile->teams = c.teams;
    p.in.selected_workspace = "ws-1";
    p.in.workspaces = {{"ws-1", "Acme", false}, {"ws-2", "Beta", false}};
    p.in.management_pending = c.pending;
    EXPECT_EQ(p.drawn("Manage company computers"), c.offered);
    if (!c.offered) continue;
    const auto got = p.click("Manage company computers");
    ASSERT_EQ(got.has_value(), c.clicks);
    if (got) {
      EXPECT_EQ(got->kind, K::StartAccountBrowser);
      EXPECT_EQ(got->page, std::uint8_t(P::Computers));
      EXPECT_EQ(got->name, "ws-1");
    }
  }
}

TEST(AccountPage, ButtonsGiveTheirActions) {
  struct Case {
    const char* what;
    bool hosted_account, company_credential;
    std::optional<std::string> selected, notice;
    const char* control;
    K want;
  } cases[] = {
      {"signed out", false, false, std::nullopt, std::nullopt, "Log in", K::ShowSignIn},
      {"company credential", false, true, std::nullopt, std::nullopt, "Refresh company", K::RefreshAccount},
      {"company scope", true, false, "ws-9", std::nullopt, "Refresh account and company", K::RefreshAccount},
      {"incomplete sign-out", true, false, std::nullopt, "Sign-out incomplete.", "Retry sign-out", K::SignOut},
      {"retry, then the scope card", false, true, std::nullopt, "Sign-out incomplete. Team access remains saved",
       "Refresh company", K::RefreshAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    p.in.hosted_directory = true;
    p.in.directory = kHosted;
    p.in.hosted_account = c.hosted_account;
    p.in.company_credential = c.company_credential;
    p.in.selected_workspace = c.selected;
    p.in.notice = c.notice;
    const auto got = p.click(c.control);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.want);
  }
}

TEST(AccountPage, RetryNeedsTheFullStopAndTheAccountCard) {
  struct Case {
    const char* notice;
    bool hosted_account;
    bool retry;
  } cases[] = {
      {"Sign-out incomplete.", true, true},
      {"Sign-out incomplete", true, false},
      {"Sign-out incomplete.", false, false},  // no account card: the notice alone, no retry
  };
  for (const auto& c : cases) {
    Page p;
    p.in.hosted_directory = true;
    p.in.hosted_account = c.hosted_account;
    p.in.notice = c.notice;
    EXPECT_EQ(p.drawn("Retry sign-out"), c.retry) << c.notice << " " << c.hosted_account;
  }
}

// The company card's guest lines: the end of the access when the workspace has one, always what
// a guest may do; a member's workspace has neither, whatever else it carries.
TEST(AccountPage, TheGuestExpiryLineFollowsTheSelectedWorkspace) {
  struct Case {
    const char* what;
    bool guest;
    std::optional<std::int64_t> expires;
    std::optional<std::string> expiry_line;
    bool guest_lines;
  } cases[] = {
      {"a guest with an end", true, 1893456000000, "Guest access expires: 2030-01-01 00:00 UTC", true},
      {"a guest without one", true, std::nullopt, std::nullopt, true},
      {"a member", false, 1893456000000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    p.in.company_credential = true;
    p.in.selected_workspace = "ws-1";
    p.in.workspaces = {{"ws-0", "Other", true, 1}, {"ws-1", "Acme", c.guest, c.expires}};
    const std::string texts = p.h.logged_frame([&] { p.action = av::draw_account(p.in); });
    const auto expiry = texts.find("Guest access expires");
    ASSERT_EQ(expiry != std::string::npos, c.expiry_line.has_value()) << texts;
    if (c.expiry_line) {
      EXPECT_EQ(texts.substr(expiry, c.expiry_line->size()), *c.expiry_line) << texts;
    }
    const auto allowed = texts.find("Control only · Clipboard off");
    EXPECT_EQ(allowed != std::string::npos, c.guest_lines) << texts;
    if (c.guest_lines) {
      EXPECT_EQ(texts.find("Control only · Clipboard off", allowed + 1), std::string::npos) << "drawn once";
    }
  }
}

TEST(AccountPage, EveryInputAbsentDrawsWithoutAnAction) {
  Page p;
  p.frame();
  p.frame();
  EXPECT_FALSE(p.action);
  // No directory configured counts as not hosted: the local card, no sign-in offer.
  EXPECT_FALSE(p.drawn("Log in"));
}

}  // namespace
