#include "launcher/support/account_cards.hpp"

#include "launcher/shell/i18n.hpp"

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
  if (!in.directory_configured) return rows;
  const bool manager = in.membership && (in.membership->role == "owner" || in.membership->role == "admin");
  if (manager) {
    rows.push_back(CompanyRow::ManageAccess);
    rows.push_back(CompanyRow::ManageComputers);
  } else {
    rows.push_back(CompanyRow::CompanyHome);
  }
  return rows;
}

}  // namespace qz_launcher::support_view
