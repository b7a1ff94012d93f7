// What the application hands the company computer card at each frame.
#include <algorithm>

#include "launcher/account/account_effects.hpp"
#include "launcher/enrollment/company_card.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/support/page_state.hpp"

namespace qz_launcher {

std::optional<Action> App::draw_company_card(enrollment::CardTrace* trace) {
  enrollment::CompanyCardInputs in;
  in.registration = company_host_registration;
  if (checked_registration) {
    in.accepted_fingerprint = checked_registration->fingerprint;
    in.rejected_verdict = checked_registration->verdict;
  }
  std::optional<std::string> directory;
  if (auto configured = account_effects::signal_config(client_settings_path)) directory = configured->address;
  in.authority = enrollment::team_enrollment_authority(directory);
  in.employee_authority = effects.employee_authority;
  // Only workspaces of the account's own teams may take this computer.
  for (const auto& w : team_workspaces) {
    if (account_effects::has_team(account_teams, w.id)) in.offered.push_back(w);
  }
  in.memberships_loading = team_refreshing;
  in.memberships_loaded = company_access != 2 && !team_refresh_blocked && !team_source.exhausted();
  in.hosting_allows_registration = !support_page || support_page->enrollment_host_state() < 3;
  // The session service that owns the host counts as such while this launcher runs none itself.
  in.host_state = static_cast<std::uint8_t>(std::min<std::uint32_t>(managed_host_state.phase, 5));
  if (session_status == 1 && !managed_host_child) in.host_state = 4;
  in.service_state = session_status <= 4 ? session_status : 4;
  in.preference = session_preference;
  in.setup_running = session_setup_child.has_value();
  in.setup_attempted = consented_this_run;
  in.selected_not_active = session_setup_offered;
  if (!session_setup_status.empty()) in.setup_message = session_setup_status;
  in.host_message = managed_host_state.message;
  in.now_ms = clock->unix_ms();
  in.copy = [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); };
  return enrollment::draw_company_host_card(company_host, settings, in, trace);
}

}  // namespace qz_launcher
