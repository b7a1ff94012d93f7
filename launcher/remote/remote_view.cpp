#include "launcher/remote/remote_view.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "launcher/account/account_view.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"

#include <imgui.h>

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
  ImGui::PushStyleColor(ImGuiCol_Text, theme::kSecondary);
  ImGui::TextUnformatted(caption.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  const float width = std::min(ImGui::GetContentRegionAvail().x, 240.0f);
  std::vector<std::pair<std::string, std::string>> options{{"personal", scope_label(std::nullopt, workspaces)}};
  for (const auto& w : workspaces) options.emplace_back("team:" + w.id, workspace_label(w));
  const std::string current = selected ? "team:" + *selected : "personal";
  const std::string shown = scope_label(selected, workspaces);
  fonts::note_text(shown);
  std::optional<std::string> picked;
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 11));
  if (ImGui::BeginCombo("##quenzel-space-select", shown.c_str())) {
    for (const auto& [value, text] : options) {
      fonts::note_text(text);
      if (ImGui::Selectable((text + "##" + value).c_str(), value == current) && value != current) picked = value;
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  if (workspaces.empty() && ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", i18n::text("같은 계정으로 회사를 만들거나 초대를 수락한 뒤 새로고침하세요.").c_str());
  }
  if (!picked) return std::nullopt;
  return scope_pick(*picked, workspaces);
}

}  // namespace qz_launcher::remote_view
