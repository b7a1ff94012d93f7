// The remote list's labels and the space switch's picks.
#include <gtest/gtest.h>

#include "launcher/remote/remote_view.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher;
using namespace qz_launcher::remote_view;
using S = ConnectionStatus::State;

TEST(RemoteView, StatusLabels) {
  struct Case {
    ConnectionStatus status;
    const char* en;
    const char* ko;
  } cases[] = {
      {{S::Online}, "Online", "온라인"},
      {{S::OnlineWithViewers, 12345}, "Online · 12345 connected", "온라인 · 12345명 연결됨"},
      {{S::ConnectionsFull, 0, 3, 4}, "Connections full · 3/4", "접속 가득 참 · 3/4"},
      {{S::ConnectionsFull, 0, 3, std::nullopt}, "Connections full", "접속 가득 참"},
      {{S::ConnectionsFull, 0, std::nullopt, 4}, "Connections full", "접속 가득 참"},
      {{S::GuestAccessExpired}, "Guest access expired", "게스트 접근 만료"},
      {{S::SavedAddress}, "Saved addresses", "저장한 주소"},
      {{S::StatusUnavailable}, "Status unavailable", "상태 확인 불가"},
  };
  for (const auto& c : cases) {
    i18n::set_language(i18n::kEnglish);
    EXPECT_EQ(connection_status_label(c.status), c.en);
    i18n::set_language(i18n::kKorean);
    EXPECT_EQ(connection_status_label(c.status), c.ko);
  }
  i18n::set_language(i18n::kEnglish);
}

TEST(RemoteView, WorkspaceAndScopeLabels) {
  i18n::set_language(i18n::kEnglish);
  const std::vector<account_effects::TeamWorkspace> list = {{"ws-1", "Acme", false}, {"ws-2", "Beta", true}};
  EXPECT_EQ(workspace_label(list[0]), "Company · Acme");
  EXPECT_EQ(workspace_label(list[1]), "Company · Beta · Guest");
  EXPECT_EQ(scope_label(std::nullopt, list), "Personal space");
  EXPECT_EQ(scope_label("ws-2", list), "Company · Beta · Guest");
  EXPECT_EQ(scope_label("ws-9", list), "Company · Checking");
  EXPECT_EQ(scope_label("WS-1", list), "Company · Checking");
}

TEST(RemoteView, GuestAccessAtTheCurrentMillisecond) {
  i18n::set_language(i18n::kEnglish);
  const std::int64_t now = 1'709'164'800'000;  // 2024-02-29 00:00 UTC
  struct Case {
    std::int64_t expires;
    std::optional<std::int64_t> now;
    const char* want;
  } cases[] = {
      {now, now, "Guest access expired · Control only · Clipboard off"},
      {now - 1, now, "Guest access expired · Control only · Clipboard off"},
      {now + 1, now, "Guest access expires: 2024-02-29 00:00 UTC · Control only · Clipboard off"},
      {now + 1, std::nullopt, "Guest access expired · Control only · Clipboard off"},  // clock before 1970
  };
  for (const auto& c : cases) EXPECT_EQ(guest_access_detail(c.expires, c.now), c.want) << c.expires;
}

TEST(RemoteView, ScopePicks) {
  const std::vector<account_effects::TeamWorkspace> list = {{"ws-1", "Acme", false}};
  struct Case {
    const char* value;
    std::optional<std::string> selects;  // "" the personal space
  } cases[] = {
      {"personal", ""},
      {"team:ws-1", "ws-1"},
      {"team:ws-2", std::nullopt},   // not listed
      {"team:WS-1", std::nullopt},   // ids compare byte for byte
      {"team:", std::nullopt},
      {"ws-1", std::nullopt},
      {"Personal", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = scope_pick(c.value, list);
    ASSERT_EQ(a.has_value(), c.selects.has_value()) << c.value;
    if (a) {
      EXPECT_EQ(a->kind, Action::Kind::SelectRemoteScope);
      EXPECT_EQ(a->name, *c.selects) << c.value;
    }
  }
}

}  // namespace

namespace {

namespace rv2 = qz_launcher::remote_view;

TEST(SidebarCard, TitlesSubtitlesAndTheAccountButton) {
  qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  using C = rv2::SidebarCard::Click;
  const auto with = [](auto f) {
    rv2::SidebarAccount in;
    f(in);
    return in;
  };
  struct Case {
    const char* what;
    rv2::SidebarAccount in;
    std::string title, subtitle;
    bool green;
    C click;
    std::string button;
  } cases[] = {
      {"nothing at all", {}, "Local mode", "v0.1.0", false, C::Nothing, "Local connections do not need an account"},
      {"hosted, signed out", with([](auto& a) { a.hosted_directory = true; }), "Signed out", "v0.1.0", false,
       C::SignIn, "Sign in"},
      {"signing in", with([](auto& a) { a.hosted_directory = a.sign_in_running = true; }), "Signed out", "v0.1.0",
       false, C::Nothing, "Sign-in is in progress"},
      {"credential, no profile", with([](auto& a) { a.personal_credential = true; }), "Identity not verified",
       "Account details unavailable", true, C::SignOut, "Sign out"},
      {"credential while a sign-in runs", with([](auto& a) { a.personal_credential = a.sign_in_running = true; }),
       "Identity not verified", "Account details unavailable", true, C::Nothing, "Sign out"},
      {"refreshing, no e-mail", with([](auto& a) { a.personal_credential = a.profile_refreshing = true; }),
       "Identity not verified", "Verifying account…", true, C::SignOut, "Sign out"},
      {"e-mail with a refresh error", with([](auto& a) {
         a.display_email = "me@example.test";
         a.personal_credential = a.profile_refreshing = a.refresh_error = true;
       }),
       "me@example.test", "Account refresh failed", true, C::SignOut, "Sign out"},
      {"profile with a team", with([](auto& a) {
         a.personal_credential = a.profile_present = true;
         a.profile_email = "me@example.test";
         a.first_profile_team = "Acme · Owner";
       }),
       "me@example.test", "Acme · Owner", true, C::SignOut, "Sign out"},
      {"company identity with a membership", with([](auto& a) {
         a.company_access = true;
         a.company_label = "Acme";
         a.memberships = {{"Acme", "admin"}, {"Other", "owner"}};
       }),
       "Acme", "Acme · Administrator", true, C::SignOut, "Sign out"},
      {"company identity, no membership", with([](auto& a) {
         a.company_access = true;
         a.company_label = "Acme";
       }),
       "Acme", "Company · Signed in", true, C::SignOut, "Sign out"},
      {"company access without a label", with([](auto& a) {
         a.company_access = true;
         a.memberships = {{"Acme", "Owner"}};
       }),
       "Company access", "Acme · Role unavailable", true, C::SignOut, "Sign out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto card = rv2::sidebar_card(c.in);
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.subtitle, c.subtitle);
    EXPECT_EQ(card.green, c.green);
    EXPECT_EQ(card.click, c.click);
    EXPECT_EQ(card.button_tooltip, c.button);
  }
}

TEST(SidebarCard, TooltipNamesTheAccountOrTheCompany) {
  qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  rv2::SidebarAccount named;
  named.display_email = "me@example.test";
  EXPECT_EQ(rv2::sidebar_card(named).tooltip, "me@example.test\nv0.1.0");
  rv2::SidebarAccount company;
  company.company_access = true;
  company.company_label = "Acme";
  EXPECT_EQ(rv2::sidebar_card(company).tooltip, "Acme\nCompany · Signed in");
  rv2::SidebarAccount plain;
  plain.hosted_directory = true;
  EXPECT_EQ(rv2::sidebar_card(plain).tooltip, "v0.1.0");
}

}  // namespace
