#include "launcher/support/account_cards.hpp"

#include <imgui.h>

#include <algorithm>

#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::support_view {

Headline account_headline(const AccountCardInputs& in) {
  if (in.signed_in && in.profile_email) return {*in.profile_email, false};
  if (in.signed_in && in.verified_email) return {*in.verified_email, true};
  if (!in.signed_in && in.guest_access && in.guest_email) return {*in.guest_email, false};
  return {"계정 정보를 확인 중입니다.", false};
}

std::string_view role_text(std::string_view role) {
  if (role == "owner") return "Owner";
  if (role == "admin") return "Administrator";
  if (role == "member") return "Member";
  return "Role unavailable";
}

std::vector<std::string_view> no_company_lines(const AccountCardInputs& in) {
  std::vector<std::string_view> out;
  if (!in.memberships.empty()) return out;
  if (in.guest_access && !in.workspaces_listed) {
    out.push_back(
        "게스트 접근이 보이지 않으면 초대 수락 상태와 만료 여부를 확인하고 새로고침하세요. 접근이 취소되었을 수도 "
        "있습니다.");
  }
  out.push_back(in.creation_offered
                    ? "선택할 수 있는 회사가 없습니다. 같은 Quenzel 계정으로 웹에서 회사 초대를 확인하거나 새 회사 "
                      "만들기 안내를 확인하세요. 완료 후 새로고침하세요."
                    : "선택할 수 있는 회사가 없습니다. 같은 Quenzel 계정으로 웹에서 회사 소속을 확인한 뒤 "
                      "새로고침하세요.");
  return out;
}

std::optional<std::string> company_role_line(const AccountCardInputs& in) {
  if (in.membership) {
    return i18n::format_text("회사 역할: {}", {{"0", i18n::text(role_text(in.membership->role))}});
  }
  if (in.workspace_selected && in.workspace_guest) return std::nullopt;
  return i18n::text("회사 역할: 확인 필요");
}

std::string_view company_access_line(const AccountCardInputs& in) {
  return in.workspace_selected && in.server_verified ? "회사 접근: 서버에서 확인된 소속과 배정 권한을 사용합니다."
                                                     : "회사 접근: 확인 필요 · 계정을 새로고침하세요.";
}

std::vector<CompanyRow> company_rows(const AccountCardInputs& in) {
  std::vector<CompanyRow> rows{CompanyRow::AssignedComputers};
  // The company pages open in the browser only under the personal account's proof: a computer
  // with a company registration alone would offer links that cannot open.
  if (!in.directory_configured || !in.signed_in) return rows;
  const bool manager = in.membership && (in.membership->role == "owner" || in.membership->role == "admin");
  if (manager) {
    rows.push_back(CompanyRow::ManageAccess);
    rows.push_back(CompanyRow::ManageComputers);
  } else {
    rows.push_back(CompanyRow::CompanyHome);
  }
  return rows;
}

std::optional<std::string> guest_email_line(const AccountCardInputs& in) {
  const bool guest_membership =
      std::any_of(in.memberships.begin(), in.memberships.end(), [](const CardMembership& m) { return m.guest; });
  if (!guest_membership || !in.guest_email) return std::nullopt;
  return i18n::format_text("게스트 접근 이메일: {email}", {{"email", *in.guest_email}});
}

std::optional<CompanyRow> draw_company_membership(const AccountCardInputs& in, std::string_view workspace_label,
                                                  const std::optional<std::string>& guest_expiry,
                                                  bool browser_pending) {
  const auto line = [](std::string_view text, ImU32 colour = theme::kSecondary) {
    wrapped_text(text, 12, colour);
  };
  if (in.workspace_selected) {
    wrapped_text(workspace_label, 14, theme::kText, fonts::Family::Semibold);
    if (in.workspace_guest) {
      if (guest_expiry) line(i18n::text("게스트 접근 만료 시각:") + " " + *guest_expiry);
      line(i18n::text("제어만 가능 · 클립보드 사용 안 함"));
    }
  } else {
    line(i18n::text("선택한 회사 정보를 확인할 수 없습니다. 새로고침하세요."));
  }
  if (const auto role = company_role_line(in)) line(*role);
  line(i18n::text(company_access_line(in)));
  ImGui::Dummy(ImVec2(0, 4));

  std::optional<CompanyRow> clicked;
  for (const CompanyRow row : company_rows(in)) {
    struct Look {
      const char* label;
      const char* hover;
      ui_icons::ActionIcon icon;
    };
    const Look look = row == CompanyRow::AssignedComputers
                          ? Look{"배정된 컴퓨터", "접속 가능한 회사 컴퓨터 보기", ui_icons::ActionIcon::Monitor}
                      : row == CompanyRow::ManageAccess
                          ? Look{"회사 접근 관리", "멤버와 접근 권한 관리", ui_icons::ActionIcon::Users}
                      : row == CompanyRow::ManageComputers
                          ? Look{"회사 컴퓨터 관리", "회사 컴퓨터와 배정 관리", ui_icons::ActionIcon::Monitor}
                          : Look{"회사 홈", "회사 정보와 소속 확인", ui_icons::ActionIcon::Users};
    // Only the rows that open the browser wait for a request already under way.
    const bool inert = browser_pending && row != CompanyRow::AssignedComputers;
    ImGui::BeginDisabled(inert);
    const bool hit =
        ui_icons::action_row(i18n::text(look.label), look.hover, look.icon, ui_icons::ActionTrailing::Arrow).clicked;
    ImGui::EndDisabled();
    if (hit && !inert) clicked = row;
  }
  return clicked;
}

}  // namespace qz_launcher::support_view
