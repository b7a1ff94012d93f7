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

// The sidebar, the direct-connect controls and the company rows while they refresh, drawn in
// headless frames.
#include "launcher/settings/rows.hpp"
#include "launcher/shell/harness.hpp"

namespace {

namespace rv3 = qz_launcher::remote_view;
using qz_launcher::Tab;
using qz_launcher::account_effects::TeamHost;

// The sidebar `height` points high, in a child window of its own whose top left is recorded.
struct Sidebar {
  float height;
  qz_launcher::kit::Harness h{qz_launcher::i18n::kEnglish, 1.0f, ImVec2(400, 800)};
  Tab tab = Tab::RemoteConnection;
  rv3::SidebarAccount account;
  rv3::SidebarLayout layout;
  ImVec2 origin{};

  rv3::SidebarOutcome draw() {
    rv3::SidebarOutcome out = rv3::SidebarOutcome::None;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("sidebar", ImVec2(208, height), false, ImGuiWindowFlags_NoScrollbar);
    origin = ImGui::GetWindowPos();
    out = rv3::draw_sidebar(tab, account, 1.0f, &layout);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    return out;
  }
  void frame() {
    h.frame([&] { draw(); });
  }
  // Every outcome of the click's frames, the last that was not None.
  rv3::SidebarOutcome click(ImVec2 at) {
    rv3::SidebarOutcome seen = rv3::SidebarOutcome::None;
    h.click(at, [&] {
      if (const auto o = draw(); o != rv3::SidebarOutcome::None) seen = o;
    });
    return seen;
  }
};

TEST(Sidebar, CompactBelowSixHundredPoints) {
  struct Case {
    float height;
    bool compact;
    float first_tab;  // the first tab's top below the sidebar's
    float tab_step;   // from one tab's top to the next
    float card;       // the account card's height
  } cases[] = {
      {599, true, 42 + 35 + 24, 38 + 3, 74},
      {600, false, 70 + 35 + 38, 38 + 5, 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    Sidebar s{c.height};
    s.frame();
    EXPECT_EQ(s.layout.compact, c.compact);
    EXPECT_FLOAT_EQ(s.layout.tab_min[0].y - s.origin.y, c.first_tab);
    EXPECT_FLOAT_EQ(s.layout.tab_min[0].x - s.origin.x, 12);
    EXPECT_FLOAT_EQ(s.layout.tab_max[0].x - s.layout.tab_min[0].x, 184);
    EXPECT_FLOAT_EQ(s.layout.tab_min[4].y - s.layout.tab_min[3].y, c.tab_step);
    // The text area starts 8 below the card's top and ends 8 above the bottom.
    EXPECT_FLOAT_EQ(s.origin.y + c.height - s.layout.text_min.y, c.card - 8);
    EXPECT_FLOAT_EQ(s.origin.y + c.height - s.layout.text_max.y, 8);
    EXPECT_FLOAT_EQ(s.layout.button_centre.y, s.origin.y + c.height - c.card / 2);
    EXPECT_FLOAT_EQ(s.layout.button_centre.x, s.origin.x + 208 - 23);
  }
}

TEST(Sidebar, ClicksGiveTheTabAndTheAccountRequests) {
  using O = rv3::SidebarOutcome;
  const auto with = [](auto f) {
    rv3::SidebarAccount in;
    f(in);
    return in;
  };
  enum class Where { Button, Text, SecurityTab };
  struct Case {
    const char* what;
    rv3::SidebarAccount account;
    Where where;
    O want;
    Tab tab_after;
  } cases[] = {
      {"local mode: the button does nothing", {}, Where::Button, O::None, Tab::RemoteConnection},
      {"hosted and signed out: sign in", with([](auto& a) { a.hosted_directory = true; }), Where::Button, O::SignIn,
       Tab::RemoteConnection},
      {"a sign-in running: nothing", with([](auto& a) { a.hosted_directory = a.sign_in_running = true; }),
       Where::Button, O::None, Tab::RemoteConnection},
      {"a credential: sign out", with([](auto& a) { a.personal_credential = true; }), Where::Button, O::SignOut,
       Tab::RemoteConnection},
      {"a credential while signing in: nothing", with([](auto& a) { a.personal_credential = a.sign_in_running = true; }),
       Where::Button, O::None, Tab::RemoteConnection},
      {"company access: sign out even while signing in",
       with([](auto& a) { a.company_access = a.sign_in_running = true; }), Where::Button, O::SignOut,
       Tab::RemoteConnection},
      {"the card's text opens the Account tab", with([](auto& a) { a.personal_credential = true; }), Where::Text,
       O::ShowAccount, Tab::Account},
      {"a tab click selects the tab alone", with([](auto& a) { a.hosted_directory = true; }), Where::SecurityTab,
       O::None, Tab::Security},
  };
  for (const float height : {599.0f, 600.0f}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(int(height)));
      Sidebar s{height};
      s.account = c.account;
      s.frame();
      const ImVec2 at = c.where == Where::Button ? s.layout.button_centre
                        : c.where == Where::Text
                            ? ImVec2((s.layout.text_min.x + s.layout.text_max.x) / 2,
                                     (s.layout.text_min.y + s.layout.text_max.y) / 2)
                            : ImVec2(s.layout.tab_min[3].x + 30, s.layout.tab_min[3].y + 19);
      EXPECT_EQ(s.click(at), c.want);
      EXPECT_EQ(s.tab, c.tab_after);
    }
  }
}

TEST(Sidebar, EveryInputAbsentDrawsTheLocalCard) {
  Sidebar s{599};
  s.frame();
  EXPECT_EQ(s.layout.card.title, "Local mode");
  EXPECT_EQ(s.layout.card.subtitle, "v0.1.0");
  EXPECT_EQ(s.click(ImVec2(s.origin.x + 100, s.origin.y + 20)), rv3::SidebarOutcome::None);  // the logo
  EXPECT_EQ(s.tab, Tab::RemoteConnection);
}

TEST(TeamRowsForRefresh, ARunningRefreshMakesEveryRowUnavailable) {
  const std::int64_t now = 1'700'000'000'000;
  TeamHost online;
  online.id = "h1";
  online.name = "Desk";
  online.public_id = "123456789012";
  online.control = true;
  online.status = TeamHost::Status::Online;
  online.can_join = true;
  online.operating_system = "linux";
  TeamHost full = online;
  full.id = "h2";
  full.status = TeamHost::Status::Full;
  full.active_count = 3;
  full.max_clients = 3;
  const std::vector<TeamHost> hosts{online, full};

  const auto plain = rv3::team_rows_for_refresh("ws", hosts, false, now);
  EXPECT_EQ(plain, qz_stream::launcher::team_rows("ws", hosts, now));
  ASSERT_TRUE(plain[0].dial.has_value());

  const auto refreshing = rv3::team_rows_for_refresh("ws", hosts, true, now);
  ASSERT_EQ(refreshing.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(plain[i].id);
    EXPECT_FALSE(refreshing[i].dial.has_value());
    EXPECT_FALSE(refreshing[i].online);
    EXPECT_EQ(refreshing[i].status.state, rv3::ConnectionStatus::State::StatusUnavailable);
    // Everything else stays as the directory gave it.
    auto same = refreshing[i];
    same.dial = plain[i].dial;
    same.online = plain[i].online;
    same.status = plain[i].status;
    EXPECT_EQ(same, plain[i]);
  }
  EXPECT_TRUE(rv3::team_rows_for_refresh("ws", {}, true, now).empty());
}

// The vertices a painter added, and their bounds.
struct Painted {
  int vertices = 0;
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
};
Painted paint_link(qz_launcher::material::Colour colour, ImVec2 centre) {
  Painted p;
  qz_launcher::kit::Harness h;
  h.frame([&] {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const int before = draw->VtxBuffer.Size;
    rv3::paint_chain_link(draw, colour, centre);
    for (int i = before; i < draw->VtxBuffer.Size; ++i) {
      const ImVec2 v = draw->VtxBuffer[i].pos;
      p.min = ImVec2(std::min(p.min.x, v.x), std::min(p.min.y, v.y));
      p.max = ImVec2(std::max(p.max.x, v.x), std::max(p.max.y, v.y));
    }
    p.vertices = draw->VtxBuffer.Size - before;
  });
  return p;
}

TEST(ChainLink, ALinkOnEachSideOfTheCentreAndNothingWhenTransparent) {
  const ImVec2 c(100, 80);
  const auto p = paint_link(qz_launcher::material::rgb(2, 105, 62), c);
  ASSERT_GT(p.vertices, 0);
  // The links reach 12 along the diagonal (12 * 0.7071 on each axis) plus their radius across
  // it (4 * 0.7071) and half the stroke: symmetric about the centre.
  const float reach = 16 * 0.7071f;
  for (const float d : {c.x - p.min.x, p.max.x - c.x, c.y - p.min.y, p.max.y - c.y}) {
    EXPECT_GT(d, reach - 0.5f);
    EXPECT_LT(d, reach + 2.0f);
  }
  EXPECT_EQ(paint_link(qz_launcher::material::rgb(2, 105, 62, 0), c).vertices, 0);
}

// The direct-connect controls in one frame, with the submit flag they raise.
struct Direct {
  qz_launcher::kit::Harness h;
  std::string address, port;
  qz_launcher::ui_icons::Response field, button;
  ImVec2 port_at{};
  bool submit = false;
  void draw() {
    field = rv3::address_field(address, 300, submit);
    port_at = ImGui::GetCursorScreenPos();
    rv3::port_row(port, 82, 120, submit);
  }
  bool frame() {
    submit = false;
    h.frame([&] { draw(); });
    return submit;
  }
  bool click(ImVec2 at) {
    bool seen = false;
    h.click(at, [&] {
      submit = false;
      draw();
      seen |= submit;
    });
    return seen;
  }
  // Enter pressed and released with the keyboard in the field at `at`.
  bool enter_in(ImVec2 at) {
    bool seen = click(at);
    for (const bool down : {true, false}) {
      h.key(ImGuiKey_Enter, down);
      seen |= frame();
    }
    return seen;
  }
};

TEST(DirectConnect, EnterInTheAddressOrConnectSubmitsButThePortNever) {
  Direct d;
  d.frame();
  EXPECT_FALSE(d.frame());
  EXPECT_TRUE(d.enter_in(ImVec2(d.field.min.x + 20, d.field.min.y + 19)));
  EXPECT_FALSE(d.enter_in(ImVec2(d.port_at.x + 20, d.port_at.y + 19)));
  // The Connect button follows the 82-point Port field and one item spacing.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  EXPECT_TRUE(d.click(ImVec2(d.port_at.x + 82 + spacing + 60, d.port_at.y + 19)));
  EXPECT_FALSE(d.click(ImVec2(d.port_at.x + 82 + spacing + 130, d.port_at.y + 19)));  // past its 120 points
}

TEST(DirectConnect, AGreyedConnectButtonRaisesNothing) {
  Direct d;
  bool seen = false;
  const auto greyed = [&] {
    ImGui::BeginDisabled(true);
    d.submit = false;
    d.draw();
    seen |= d.submit;
    ImGui::EndDisabled();
  };
  d.h.frame(greyed);
  d.h.click(ImVec2(d.port_at.x + 82 + ImGui::GetStyle().ItemSpacing.x + 60, d.port_at.y + 19), greyed);
  EXPECT_FALSE(seen);
}

}  // namespace
