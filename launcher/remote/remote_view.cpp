#include "launcher/remote/remote_view.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "launcher/account/account_view.hpp"
#include "launcher/shell/i18n.hpp"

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

}  // namespace qz_launcher::remote_view
