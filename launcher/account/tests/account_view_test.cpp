// The account pages' pure pieces: the e-mail check, site addresses, expiry texts and the company
// management links.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "launcher/account/account_browser.hpp"
#include "launcher/account/account_view.hpp"
#include "signal/login.hpp"

namespace {

using namespace qz_launcher::account_view;

TEST(AccountView, EmailCheck) {
  const std::string local(320 - 1 - 8, 'a');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"me@example.test", true},
      {local + "@" + "ex.test1", true},  // 320 bytes
      {local + "@" + "ex.test12", false},
      {"me@example.test ", true},  // the check does not trim
      {"m e@x", true},
      {"me@x\ty", false},
      {"me\n@x", false},
      {"me@x\u0085", false},  // a C1 control
      {"@example.test", false},
      {"me@", false},
      {"me@@example.test", false},
      {"me@ex@ample.test", false},
      {"example.test", false},
      {"", false},
      {"사용자@예시.한국", true},
  };
  for (const auto& c : cases) EXPECT_EQ(email_input_valid(c.text), c.valid) << c.text.size() << " " << c.text;
}

TEST(AccountView, SitePaths) {
  struct Case {
    const char* path;
    const char* want;  // null: refused
  } cases[] = {
      {"/", "https://directory.quenzel.net/"},
      {"/legal/terms_v2-1", "https://directory.quenzel.net/legal/terms_v2-1"},
      {"", nullptr},
      {"legal", nullptr},
      {"//evil.example/x", nullptr},
      {"/a?b", nullptr},
      {"/a#b", nullptr},
      {"/a.html", nullptr},
      {"/a b", nullptr},
      {"/%2e", nullptr},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(trusted_site_url("wss://directory.quenzel.net/v1/registry", c.path), c.want) << c.path;
    } else {
      try {
        trusted_site_url("wss://directory.quenzel.net/v1/registry", c.path);
        ADD_FAILURE() << c.path << " was accepted";
      } catch (const qz_base::Error& e) {
        EXPECT_EQ(e.chain(), "Invalid Quenzel website path") << c.path;
      }
    }
  }
  // The origin's own refusal passes through unchanged.
  EXPECT_THROW(trusted_site_url("ftp://directory.quenzel.net", "/"), std::exception);
}

TEST(AccountView, ExpiryTexts) {
  struct Case {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {-1, "1969-12-31 23:59 UTC"},
      {86'400'000 - 1, "1970-01-01 23:59 UTC"},
      {86'400'000, "1970-01-02 00:00 UTC"},
      {59'999, "1970-01-01 00:00 UTC"},  // seconds are dropped, not rounded
      {951'782'400'000, "2000-02-29 00:00 UTC"},
      {1'709'164'800'000 + 3'600'000 * 13 + 60'000 * 7, "2024-02-29 13:07 UTC"},
      {-62'135'596'800'000, "0001-01-01 00:00 UTC"},
      {253'402'300'799'999, "9999-12-31 23:59 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_expiry_utc(c.ms), c.want) << c.ms;
}

TEST(AccountView, CompanyManagementLinks) {
  using qz_signal::login::AccountTeam;
  using Page = qz_launcher::account_browser::ManagementPage;
  const std::string hosted = "wss://directory.quenzel.net/v1/registry";
  const std::vector<AccountTeam> teams = {{"ws-1", "Acme", "owner"}, {"ws-2", "Beta", "member"},
                                          {"ws-3", "Gamma", "admin"}, {"WS-1", "Upper", "owner"}};
  struct Case {
    const char* what;
    std::string workspace, view;
    std::vector<AccountTeam> teams;
    std::optional<Page> want;
  } cases[] = {
      {"owner, computers", "ws-1", "resources?view=computers", teams, Page::Computers},
      {"admin, members", "ws-3", "resources?view=members", teams, Page::Members},
      {"member", "ws-2", "resources?view=members", teams, std::nullopt},
      {"unknown view", "ws-1", "resources?view=member", teams, std::nullopt},
      {"id differs in case", "Ws-1", "resources?view=members", teams, std::nullopt},
      {"capital role", "ws-9", "resources?view=members", {{"ws-9", "Nine", "Owner"}}, std::nullopt},
      {"id too long", std::string(129, 'a'), "resources?view=members", {{std::string(129, 'a'), "Long", "owner"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = company_management_action(hosted, c.view, c.workspace, c.teams);
    ASSERT_EQ(a.has_value(), c.want.has_value()) << c.what;
    if (a) {
      EXPECT_EQ(a->page, std::uint8_t(*c.want)) << c.what;
      EXPECT_EQ(a->name, c.workspace) << c.what;
    }
  }
  EXPECT_FALSE(company_management_action("203.0.113.5:7000", "resources?view=members", "ws-1", teams))
      << "a self-hosted directory has no management pages";
}

}  // namespace
