#include "launcher/shell/auto_host.hpp"

#include <algorithm>
#include <vector>

#include "launcher/settings/company_name.hpp"
#include "launcher/shell/app.hpp"

namespace qz_launcher {

namespace auto_host {

Armed arm(std::optional<account_effects::AccountKey> account, std::uint8_t mode, qz_base::Instant now) {
  Armed a;
  a.account = std::move(account);
  a.deadline = now + kGiveUp;
  a.profile_retry_at = now + kProfileRetry;
  a.mode = mode;
  return a;
}

std::uint8_t effective_mode(const qz_stream::settings::Conf& s, const std::optional<Armed>& armed) {
  if (s.has("automatic-team-host-disabled")) return Disabled;
  if (s.has("auto-host")) return Either;
  if (s.has("auto-personal-host")) return armed && armed->mode == Either ? Either : PersonalOnly;
  return CompanyOnly;
}

std::optional<std::uint8_t> rearm_mode(const qz_stream::settings::Conf& s) {
  if (s.has("automatic-team-host-disabled")) return std::nullopt;
  return s.has("auto-host") || s.has("auto-personal-host") ? Either : CompanyOnly;
}

}  // namespace auto_host

using auto_host::Mode;
using Reg = enrollment::CompanyHostRegistration;

bool App::host_activity() const {
  return personal_host_busy || personal_host_child || managed_host_child ||
         managed_host_state.phase != host_effects::ManagedHostState::Idle;
}

void App::rearm_auto_host() {
  const auto mode = auto_host::rearm_mode(automatic_host_settings());
  if (!mode || personal_host_busy || personal_host_child) return;
  if (auto_host && auto_host->mode != Mode::PersonalOnly) return;
  auto_host = auto_host::arm(account_key, *mode, clock->now());
}

// The company registration with the account's only company, when that is what is left to do.
// Answers whether the decision is over for this pass (waiting or done).
bool App::auto_register_company(bool& changed) {
  auto& a = *auto_host;
  const bool not_registered = company_host_registration == Reg::NotRegistered;
  const auto busy = [&] { return company_host_enrollment_pending || company_access == 2 || team_refreshing; };
  if (a.enrollment_started || company_access == 2 || (a.mode != Mode::CompanyOnly && a.mode != Mode::Either) ||
      !not_registered) {
    return not_registered && busy();
  }
  if (company_host_enrollment_pending || host_activity() || team_refresh_blocked || company_access != 1) {
    return busy();
  }
  std::vector<const account_effects::TeamWorkspace*> candidates;
  for (const auto& ws : team_workspaces) {
    if (account_effects::has_team(account_teams, ws.id)) candidates.push_back(&ws);
  }
  if (candidates.empty()) {
    auto_host.reset();
    return true;
  }
  if (candidates.size() > 1) return true;  // which one is the user's to say; the deadline ends it
  std::optional<std::string> name;
  try {
    name = settings_view::resolved_company_computer_name(qz_stream::settings::Conf::try_load(host_settings_path),
                                                         effects.default_device_name());
  } catch (const std::exception&) {
    name.reset();
  }
  std::optional<std::string> authority;
  try {
    authority = effects.employee_authority();
  } catch (const std::exception&) {
    authority.reset();
  }
  if (!name || !authority) {
    auto_host.reset();
    return true;
  }
  a.enrollment_started = true;
  hosting_touched = true;
  changed = true;
  if (!effects.start_company_host_enrollment(*authority, *name, candidates.front()->id, candidates.front()->name)) {
    auto_host.reset();
  }
  return true;
}

bool App::run_auto_host() {
  bool changed = false;
  const Instant now = clock->now();
  const std::uint8_t m = auto_host::effective_mode(automatic_host_settings(), auto_host);
  // 1. Remote access at sign-in turned off by the user ends the company modes.
  if (session_preference == 2 && auto_host && (m == Mode::CompanyOnly || m == Mode::Either)) {
    auto_host.reset();
    return false;
  }
  // 2. The sign-in access setup goes first.
  if (session_setup_child || session_setup_after_frame || session_setup_at) return false;
  // 3.
  if (!auto_host) return false;
  auto& a = *auto_host;
  // 4. The settings changed their mind, or it took too long.
  if (m != a.mode || now >= a.deadline) {
    if (a.enrollment_started) effects.abandon_company_host_enrollment();
    hosting_touched = true;
    auto_host.reset();
    return false;
  }
  // 5. Whether there is a company at all is known only once access was checked.
  if (a.mode == Mode::CompanyOnly && company_host_registration == Reg::NotRegistered) {
    if (team_refreshing || company_access == 2) return false;
    if (company_access == 0) {
      hosting_touched = true;
      auto_host.reset();
      return false;
    }
  }
  // 6.
  if (auto_register_company(changed)) return changed;
  // 7. The decision.
  if (host_activity()) {
    auto_host.reset();
    return changed;
  }
  std::uint8_t readiness = 0;
  if (a.pending) {
    readiness = 1;  // the account is not read yet
  } else if (account_key && a.account && *a.account == *account_key && host_token_present) {
    readiness = profile_refreshing ? 1 : profile_present ? 2 : 3;
  }
  switch (company_host_registration) {
    case Reg::Checking:
    case Reg::None: return changed;
    case Reg::NotRegistered:
      if (a.mode == Mode::CompanyOnly) return changed;
      switch (readiness) {
        case 0: auto_host.reset(); return changed;
        case 1: return changed;
        case 2:
          auto_host.reset();
          start_personal_host();
          return true;
        default:
          if (a.profile_retries_left > 0 && now >= a.profile_retry_at) {
            --a.profile_retries_left;
            a.profile_retry_at = now + auto_host::kProfileRetry;
            effects.refresh_profile();
            return true;
          }
          return changed;
      }
    case Reg::Accepted: {
      const std::uint8_t mode = a.mode;
      auto_host.reset();
      if (mode == Mode::CompanyOnly || mode == Mode::Either) {
        start_managed_host();
        return true;
      }
      return changed;
    }
    case Reg::Unknown:
    case Reg::Rejected: auto_host.reset(); return changed;
  }
  return changed;
}

}  // namespace qz_launcher
