#include "launcher/remote/remote_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "launcher/account/account_view.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/support/account_cards.hpp"

namespace qz_launcher::remote_view {

std::string connection_status_label(const ConnectionStatus& s) {
  using S = ConnectionStatus::State;
  switch (s.state) {
    case S::Online: return i18n::text("온라인");
    case S::OnlineWithViewers:
      return i18n::format_text("온라인 · {count}명 연결됨", {{"count", std::to_string(s.viewers)}});
    case S::Offline: return i18n::text("오프라인");
    case S::DesktopUnavailable: return i18n::text("데스크톱 사용 불가");
    case S::Busy: return i18n::text("사용 중");
    case S::ConnectionsFull:
      if (s.count && s.max) {
        return i18n::format_text("접속 가득 참 · {count}/{max}",
                                 {{"count", std::to_string(*s.count)}, {"max", std::to_string(*s.max)}});
      }
      return i18n::text("접속 가득 참");
    case S::UpdateRequired: return i18n::text("업데이트 필요");
    case S::ViewOnly: return i18n::text("보기 전용");
    case S::StatusUnavailable: return i18n::text("상태 확인 불가");
    case S::GuestAccessExpired: return i18n::text("게스트 접근 만료");
    case S::SavedAddress: return i18n::text("저장한 주소");
  }
  return i18n::text("상태 확인 불가");
}

std::string workspace_label(const account_effects::TeamWorkspace& w) {
  std::string label = i18n::format_text("회사 · {name}", {{"name", w.name}});
  if (w.guest) label += " · " + i18n::text("게스트");
  return label;
}

std::string guest_access_detail(std::int64_t expires_ms, std::optional<std::int64_t> now_ms) {
  if (!now_ms || expires_ms <= *now_ms) return i18n::text("게스트 접근 만료 · 제어만 가능 · 클립보드 사용 안 함");
  return i18n::format_text("게스트 접근 만료: {date} · 제어만 가능 · 클립보드 사용 안 함",
                           {{"date", account_view::format_expiry_utc(expires_ms)}});
}

std::string guest_access_detail(std::int64_t expires_ms) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::int64_t> now;
  if (since.count() >= 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    now = std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max());
  }
  return guest_access_detail(expires_ms, now);
}

std::string scope_label(const std::optional<std::string>& selected,
                        const std::vector<account_effects::TeamWorkspace>& workspaces) {
  if (!selected) return i18n::text("내 공간");
  for (const auto& w : workspaces) {
    if (w.id == *selected) return workspace_label(w);
  }
  return i18n::text("회사 · 확인 중");
}

std::optional<Action> scope_pick(std::string_view value, const std::vector<account_effects::TeamWorkspace>& workspaces) {
  Action a;
  a.kind = Action::Kind::SelectRemoteScope;
  if (value == "personal") return a;
  constexpr std::string_view kTeam = "team:";
  if (!value.starts_with(kTeam)) return std::nullopt;
  const std::string_view id = value.substr(kTeam.size());
  if (std::none_of(workspaces.begin(), workspaces.end(), [&](const auto& w) { return w.id == id; })) return std::nullopt;
  a.name = std::string(id);
  return a;
}

std::optional<Action> remote_scope_switch(const std::optional<std::string>& selected,
                                          const std::vector<account_effects::TeamWorkspace>& workspaces) {
  const std::string caption = i18n::text("공간 선택");
  fonts::note_text(caption);
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, 10.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(114, 114, 111, 255));
  ImGui::TextUnformatted(caption.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + std::min(ImGui::GetContentRegionAvail().x, 240.0f), a.y + 38);
  std::vector<settings_view::SelectOption> options{{"personal", i18n::text("내 공간")}};
  for (const auto& w : workspaces) options.push_back({"team:" + w.id, workspace_label(w)});
  const std::string current = selected ? "team:" + *selected : "personal";
  const auto picked =
      settings_view::select("quenzel-space-select", a, b, current, options, scope_label(selected, workspaces));
  if (workspaces.empty() && ImGui::IsMouseHoveringRect(a, b)) {
    ImGui::SetTooltip("%s", i18n::text("같은 계정으로 회사를 만들거나 초대를 수락한 뒤 새로고침하세요.").c_str());
  }
  return picked ? scope_pick(*picked, workspaces) : std::nullopt;
}

SidebarCard sidebar_card(const SidebarAccount& in) {
  SidebarCard card;
  // The role words are shown as they stand, in every language.
  const auto joined = [](std::string_view name, std::string_view role) {
    return fmt::format("{} · {}", name, support_view::role_text(role));
  };
  bool named = true;
  if (in.profile_present && in.profile_email) {
    card.title = *in.profile_email;
  } else if (in.display_email) {
    card.title = *in.display_email;
  } else {
    named = false;
    if (in.personal_credential) {
      card.title = i18n::text("Identity not verified");
    } else if (in.company_access && in.company_label) {
      card.title = *in.company_label;
    } else if (in.company_access) {
      card.title = i18n::text("Company access");
    } else {
      card.title = i18n::text(in.hosted_directory ? "Signed out" : "Local mode");
    }
  }
  const std::string version = "v0.1.0";
  bool from_company = false;
  if (in.company_label && in.memberships.empty()) {
    card.subtitle = i18n::text("Company · Signed in");
    from_company = true;
  } else if (in.company_label) {
    card.subtitle = joined(in.memberships.front().workspace_name, in.memberships.front().role);
    from_company = true;
  } else if (in.profile_present && in.first_profile_team) {
    card.subtitle = *in.first_profile_team;
  } else if (in.profile_present) {
    card.subtitle = i18n::text("내 공간");  // "Personal space"
  } else if (in.company_access && in.memberships.empty()) {
    card.subtitle = i18n::text("Company · No active memberships");
  } else if (in.company_access) {
    card.subtitle = joined(in.memberships.front().workspace_name, in.memberships.front().role);
  } else if (in.display_email) {
    card.subtitle = in.refresh_error         ? i18n::text("Account refresh failed")
                    : in.profile_refreshing  ? i18n::text("Checking account…")
                    : in.personal_credential ? i18n::text("Account details unavailable")
                                             : version;
  } else {
    card.subtitle = in.profile_refreshing    ? i18n::text("Verifying account…")
                    : in.personal_credential ? i18n::text("Account details unavailable")
                                             : version;
  }
  card.account_name = named || from_company;
  card.green = in.company_access || in.personal_credential;
  if (named) {
    card.tooltip = card.title + "\n" + card.subtitle;
  } else if (from_company && in.company_access && !in.personal_credential) {
    card.tooltip = *in.company_label + "\n" + card.subtitle;
  } else {
    card.tooltip = card.subtitle;
  }
  using C = SidebarCard::Click;
  if (in.company_access) {
    card.button_tooltip = i18n::text("Sign out");
    card.click = C::SignOut;
  } else if (in.personal_credential) {
    card.button_tooltip = i18n::text("Sign out");
    card.click = in.sign_in_running ? C::Nothing : C::SignOut;
  } else if (in.sign_in_running) {
    card.button_tooltip = i18n::text("Sign-in is in progress");
  } else if (in.hosted_directory) {
    card.button_tooltip = i18n::text("Sign in");
    card.click = C::SignIn;
  } else {
    card.button_tooltip = i18n::text("Local connections do not need an account");
  }
  return card;
}

}  // namespace qz_launcher::remote_view
