// The Account tab's card texts: the headline per sign-in situation, role texts, the lines for
// an account without companies, and the company card's role and access lines and rows.
#include <gtest/gtest.h>

#include "launcher/account/account_view.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/account_cards.hpp"

namespace {

namespace sv = qz_launcher::support_view;
namespace i18n = qz_launcher::i18n;
using Row = sv::CompanyRow;

std::string english(std::string_view key) { return i18n::text_in(key, i18n::kEnglish); }

TEST(AccountCards, Headline) {
  struct Case {
    const char* what;
    sv::AccountCardInputs in;
    sv::Headline want;
  };
  const std::vector<Case> cases = {
      {"signed in with a profile", {.signed_in = true, .profile_email = "a@x.test", .verified_email = "old@x.test"},
       {"a@x.test", false}},
      {"signed in before the profile", {.signed_in = true, .verified_email = "old@x.test"}, {"old@x.test", true}},
      {"guest access", {.guest_access = true, .guest_email = "g@x.test"}, {"g@x.test", false}},
      {"nothing known yet", {.signed_in = true}, {"계정 정보를 확인 중입니다.", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(sv::account_headline(c.in), c.want) << c.what;
  EXPECT_EQ(english(sv::account_headline({}).text), "Checking account information.");
}

TEST(AccountCards, CompanyLinesAndRows) {
  const sv::CardMembership admin{"ws-1", "admin", false};
  const sv::CardMembership billing{"ws-1", "billing", false};
  struct Case {
    const char* what;
    sv::AccountCardInputs in;
    std::optional<std::string> role_line;
    std::string access_line;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"an administrator, verified",
       {.signed_in = true, .workspace_selected = true, .membership = admin, .server_verified = true,
        .directory_configured = true},
       "Company role: Administrator", "Company access uses membership and assigned permissions verified by the server.",
       {Row::AssignedComputers, Row::ManageAccess, Row::ManageComputers}},
      {"an unknown role",
       {.signed_in = true, .workspace_selected = true, .membership = billing, .server_verified = true,
        .directory_configured = true},
       "Company role: Role unavailable",
       "Company access uses membership and assigned permissions verified by the server.",
       {Row::AssignedComputers, Row::CompanyHome}},
      {"no directory configured", {.workspace_selected = true, .membership = admin, .server_verified = true},
       "Company role: Administrator", "Company access uses membership and assigned permissions verified by the server.",
       {Row::AssignedComputers}},
      {"no membership, not verified", {.signed_in = true, .workspace_selected = true, .directory_configured = true},
       "Company role: verification required", "Company access: verification required · Refresh your account.",
       {Row::AssignedComputers, Row::CompanyHome}},
      {"guest access without a membership", {.workspace_selected = true, .workspace_guest = true}, std::nullopt,
       "Company access: verification required · Refresh your account.", {Row::AssignedComputers}},
      {"no workspace selected", {.server_verified = true}, "Company role: verification required",
       "Company access: verification required · Refresh your account.", {Row::AssignedComputers}},
      {"an administrator without a personal sign-in",
       {.workspace_selected = true, .membership = admin, .server_verified = true, .directory_configured = true},
       "Company role: Administrator", "Company access uses membership and assigned permissions verified by the server.",
       {Row::AssignedComputers}},
  };
  i18n::set_language(i18n::kEnglish);
  for (const Case& c : cases) {
    EXPECT_EQ(sv::company_role_line(c.in), c.role_line) << c.what;
    EXPECT_EQ(english(sv::company_access_line(c.in)), c.access_line) << c.what;
    EXPECT_EQ(sv::company_rows(c.in), c.rows) << c.what;
  }
  EXPECT_EQ(sv::role_text("owner"), "Owner");
  EXPECT_EQ(sv::role_text("member"), "Member");
  EXPECT_EQ(sv::role_text("Owner"), "Role unavailable");
}

TEST(AccountCards, WithoutCompanies) {
  struct Case {
    const char* what;
    sv::AccountCardInputs in;
    std::vector<std::string> want;
  };
  const std::string use_web =
      "No companies available. Use the same Quenzel account on the web to check company invitations or how to create "
      "a company, then refresh.";
  const std::string check_web = "No companies available. Check company membership on the web with the same Quenzel "
                                "account, then refresh.";
  const std::vector<Case> cases = {
      {"creation offered", {.creation_offered = true}, {use_web}},
      {"creation not offered", {}, {check_web}},
      {"guest access with nothing listed", {.guest_access = true},
       {"If guest access is missing, check that you accepted the invitation and that it has not expired, then "
        "refresh. Access may also have been revoked.",
        check_web}},
      {"a company membership", {.memberships = {{"ws-1", "member", false}}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (auto line : sv::no_company_lines(c.in)) got.push_back(english(line));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(AccountCards, GuestEmailLine) {
  const sv::AccountCardInputs guest{.guest_email = "g@x.test", .memberships = {{"ws-1", "member", true}}};
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(sv::guest_email_line(guest), "Guest access email: g@x.test");
  sv::AccountCardInputs no_email = guest;
  no_email.guest_email.reset();
  EXPECT_EQ(sv::guest_email_line(no_email), std::nullopt);
  sv::AccountCardInputs not_a_guest = guest;
  not_a_guest.memberships[0].guest = false;
  EXPECT_EQ(sv::guest_email_line(not_a_guest), std::nullopt);
}

// The Account page drawn headless with a company workspace selected: which rows its "Company
// membership" card draws, and what a click on each asks the application for.
TEST(AccountCards, CompanyMembershipRowsAndTheirActions) {
  namespace av = qz_launcher::account_view;
  using qz_launcher::Action;
  using K = Action::Kind;
  using P = qz_launcher::account_browser::ManagementPage;
  struct Case {
    const char* what;
    std::string role;
    bool directory;
    bool pending;
    const char* row;
    std::optional<K> want;  // none: drawn, but the click asks for nothing
    std::optional<P> page;
  };
  const std::vector<Case> cases = {
      {"anyone sees the assigned computers", "member", true, false, "Assigned computers", K::ShowComputers, {}},
      {"even while the browser opens", "admin", true, true, "Assigned computers", K::ShowComputers, {}},
      {"an administrator manages access", "admin", true, false, "Manage company access", K::StartAccountBrowser,
       P::Members},
      {"an owner manages computers", "owner", true, false, "Manage company computers", K::StartAccountBrowser,
       P::Computers},
      {"a member opens the company's home", "member", true, false, "Company home", K::StartAccountBrowser, P::Company},
      {"an unknown role opens the company's home", "billing", true, false, "Company home", K::StartAccountBrowser,
       P::Company},
      {"nothing opens while a browser request runs", "admin", true, true, "Manage company access", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_launcher::kit::Harness h(i18n::kEnglish, 1.0f, ImVec2(1160, 1600));
    av::AccountPageInputs in;
    in.hosted_account = true;
    in.hosted_directory = true;
    if (c.directory) in.directory = "wss://directory.quenzel.net/v1/registry";
    in.management_pending = c.pending;
    in.selected_workspace = "ws-1";
    in.account_teams = {{"ws-1", "Acme", c.role}};
    in.workspaces = {{"ws-1", "Acme", false}};
    std::optional<Action> action;
    h.frame([&] { action = av::draw_account(in); });
    const auto it = h.kit().button_centres.find(c.row);
    ASSERT_NE(it, h.kit().button_centres.end()) << c.row << " was not drawn";
    std::optional<Action> seen;
    h.click(it->second, [&] {
      if (auto a = av::draw_account(in)) seen = a;
    });
    ASSERT_EQ(seen.has_value(), c.want.has_value());
    if (!seen) continue;
    EXPECT_EQ(seen->kind, *c.want);
    if (c.page) {
      EXPECT_EQ(seen->page, std::uint8_t(*c.page));
      EXPECT_EQ(seen->name, "ws-1");
    }
  }

  // Without a directory, or with a company registration but no personal sign-in (whose proof
  // the browser pages need), only the assigned computers are offered.
  struct Only {
    const char* what;
    bool directory;
    bool hosted_account;
  } only[] = {{"no directory", false, true}, {"a company registration alone", true, false}};
  for (const Only& o : only) {
    for (const char* role : {"owner", "member"}) {
      SCOPED_TRACE(std::string(o.what) + ", " + role);
      qz_launcher::kit::Harness h(i18n::kEnglish, 1.0f, ImVec2(1160, 1600));
      av::AccountPageInputs in;
      in.hosted_account = o.hosted_account;
      in.company_credential = !o.hosted_account;
      in.hosted_directory = true;
      if (o.directory) in.directory = "wss://directory.quenzel.net/v1/registry";
      in.selected_workspace = "ws-1";
      in.account_teams = {{"ws-1", "Acme", role}};
      in.workspaces = {{"ws-1", "Acme", false}};
      h.frame([&] { (void)av::draw_account(in); });
      EXPECT_TRUE(h.kit().button_centres.count("Assigned computers"));
      for (const char* row : {"Manage company access", "Manage company computers", "Company home"}) {
        EXPECT_FALSE(h.kit().button_centres.count(row)) << row;
      }
    }
  }
}

}  // namespace
