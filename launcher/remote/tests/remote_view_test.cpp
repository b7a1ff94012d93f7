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
