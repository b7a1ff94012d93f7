// The company (Team) refreshes of the application: starting the workspace and host workers, the
// switch between the personal space and a company, and what each kind of failure does to the
// company state.
#include <utility>

#include "base/thread.hpp"
#include "launcher/account/account_lifecycle.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_state.hpp"

namespace qz_launcher {

using account_effects::TeamRefreshFailure;
using account_effects::TeamUpdate;

void App::refresh_team_workspaces() {
  if (team_refresh_blocked || sign_out_notice) return;
  ++team_generation;
  team_refreshing = true;
  team_source.start();
  // The account link is tried only until the website has to link the account first.
  std::optional<account_effects::AccountCredentials> personal;
  if (!account_link_required) personal = account_effects::account_credentials(client_settings_path);
  profile_fetches.run([tx = team.tx, wake = waker(), personal = std::move(personal), at_start = selected_workspace,
                       generation = team_generation] {
    TeamUpdate::Workspaces result;
    result.selected_at_start = at_start;
    result.generation = generation;
    std::visit([&](auto&& outcome) { result.outcome = std::move(outcome); },
               account_effects::fetch_team_workspaces(personal));
    if (tx.send(TeamUpdate{std::move(result)})) wake();
  });
}

void App::refresh_team_hosts(const std::string& workspace) {
  // Unlike the workspaces this runs even while refreshes are blocked: it asks nothing of the
  // account, only of the saved registration.
  ++team_generation;
  team_refreshing = true;
  team_source.start();
  profile_fetches.run(
      [tx = team.tx, wake = waker(), workspace, at_start = selected_workspace, generation = team_generation] {
        TeamUpdate::Hosts result;
        result.workspace = workspace;
        result.selected_at_start = at_start;
        result.generation = generation;
        std::visit([&](auto&& outcome) { result.outcome = std::move(outcome); },
                   account_effects::fetch_team_hosts(workspace));
        if (tx.send(TeamUpdate{std::move(result)})) wake();
      });
}

void App::clear_team_rows() {
  account_browser.invalidate();
  ++team_generation;
  team_refreshing = false;
  team_hosts.clear();
  team_hosts_loaded = false;
  team_rows_stale = false;
  team_source.reset();
}

void App::select_remote_scope(const std::string& workspace) {
  const std::optional<std::string> scope = workspace.empty() ? std::nullopt : std::optional<std::string>(workspace);
  if (scope == selected_workspace) return;
  // Whatever the old scope was still loading is no longer wanted.
  clear_team_rows();
  company_message.reset();
  selected_workspace = scope;
  // The company stream's key names the workspace.
  if (directory_streams) reconcile_directory_sync();
  if (scope) refresh_team_hosts(*scope);
}

void App::remove_company_access() {
  // What runs under the company registration ends with it.
  if (support_page) support_page->stop_viewers_for(qz_stream::support_runtime::ViewerStopReason::team_sign_out);
  auto_host.reset();
  hosting_touched = true;
  abandon_company_host_enrollment();
  abandon_team_enrollment();
  std::optional<std::string> failure;
  try {
    if (forget_company_registration(CompanyRemoval::Origin::RemoveCompanyAccess)) {
      company_message = "Removing company access from this device…";
      return;
    }
  } catch (const std::exception&) {
    const auto error = qz_base::to_error(std::current_exception());
    failure = error ? error->chain() : std::string("unknown error");
  }
  finish_company_access_removal(failure);
}

namespace {

std::string removal_failure_now() {
  const auto error = qz_base::to_error(std::current_exception());
  return error ? error->chain() : std::string("unknown error");
}

}  // namespace

bool App::forget_company_registration(CompanyRemoval::Origin origin) {
  std::erase_if(abandoned_enrollments, [](const auto& run) { return run.ended(); });
  // A removal supersedes one still waiting: only the latest outcome is told.
  const std::uint64_t generation = ++company_removal_generation;
  company_removal_pending = false;
  try {
    forget_team_registration();
    return false;
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const qz_base::Error*>(&e);
    const bool busy = error != nullptr && qz_base::find<qz_stream::team_enrollment::EnrollmentLockBusy>(*error);
    // The lock of another enrollment (another program's, or one that was not abandoned) is
    // reported as it is.
    if (!busy || abandoned_enrollments.empty()) throw;
  }
  company_removal_pending = true;
  // A thread of the account's, which the App joins when it goes; the wait is bounded.
  profile_fetches.run([runs = abandoned_enrollments, forget = forget_team_registration, tx = company_removals.tx,
                       origin, generation]() mutable {
    qz_base::set_current_thread_name("qz-team-remove");
    // Past the bound the removal meets the lock and says so.
    (void)qz_stream::team_enrollment::wait_all_ended(runs, kAbandonedRunBound);
    CompanyRemoval done{origin, generation, std::nullopt};
    try {
      forget();
    } catch (const std::exception&) {
      done.failure = removal_failure_now();
    }
    (void)tx.send(std::move(done));
  });
  return true;
}

bool App::apply_company_removal(CompanyRemoval&& removal) {
  if (!company_removal_pending || removal.generation != company_removal_generation) return false;
  company_removal_pending = false;
  if (removal.origin == CompanyRemoval::Origin::RemoveCompanyAccess) {
    finish_company_access_removal(removal.failure);
    return true;
  }
  const auto personal = std::exchange(pending_personal_failure, std::nullopt);
  if (!removal.failure) return false;
  // The sign-out is incomplete after all: what it says now, as a sign-out that failed at once.
  sign_out_notice = account_effects::sign_out_removal_notice({removal.failure, personal});
  notice = *sign_out_notice;
  company_message = sign_out_notice;
  profile_message = *sign_out_notice;
  return true;
}

void App::finish_company_access_removal(const std::optional<std::string>& failure) {
  // Whether or not the file went, the company's lists and rows go. Who the registration signs
  // in stays while it is still saved: the Account page keeps its card, which tells why the
  // removal failed (a guest has no other card to show it in).
  clear_team_rows();
  selected_workspace.reset();
  select_first_workspace = no_company_workspace = company_recheck_tried = false;
  team_workspaces.clear();
  account_teams.clear();
  if (!failure) team_identity.reset();
  if (directory_streams) reconcile_directory_sync();
  if (failure) {
    team_refresh_blocked = true;
    company_access = 2;
    company_message = i18n::format_text("Could not remove company registration: {}", {{"0", *failure}});
    return;
  }
  team_refresh_blocked = false;
  company_access = 0;
  company_message = "Company access removed from this device";
  cleanup_sessions(false);
}

namespace {
constexpr const char* kExpiredBlocked =
    "Company sign-in expired. Check your company membership with this Quenzel account on the website, then refresh.";
}  // namespace

void App::team_refresh_failed(const TeamRefreshFailure& failure) {
  using namespace account_effects;
  const auto clear_team_state = [&] {
    account_browser.invalidate();
    drop_team_selection();
    team_workspaces.clear();
    account_teams.clear();
    team_identity.reset();
  };
  switch (failure.kind) {
    case kTeamTransient:
      // The last list stays, marked as of unknown status.
      team_rows_stale = team_hosts_loaded;
      company_message = team_hosts_loaded ? "Could not refresh company computers. Showing the last list; current "
                                            "status and access are unavailable."
                                          : "Could not reach company computers. Current status is unavailable.";
      return;
    case kTeamAccountLinkRequired:
      account_link_required = true;
      select_first_workspace = false;
      clear_team_state();
      company_access = 0;
      company_message =
          "Company access could not be verified. Check your company membership with this Quenzel account on the "
          "website, then refresh.";
      return;
    case kTeamCredentialRejected: {
      if (support_page) {
        support_page->stop_viewers_for(qz_stream::support_runtime::ViewerStopReason::team_authentication_rejected);
      }
      select_first_workspace = false;
      clear_team_state();
      company_access = 0;
      // The refused registration goes; a saved personal account may link a fresh one, once.
      try {
        forget_team_registration();
      } catch (const std::exception&) {
        const auto error = qz_base::to_error(std::current_exception());
        team_refresh_blocked = true;
        company_message = i18n::format_text("Company sign-in expired, but its saved credential could not be removed: {}",
                                            {{"0", error ? error->chain() : std::string("unknown error")}});
        return;
      }
      if (!company_recheck_tried && !sign_out_notice && account_effects::account_credentials(client_settings_path)) {
        account_link_required = false;
        company_recheck_tried = true;
        team_refresh_blocked = false;
        company_message = "The saved company sign-in expired. Checking company access for your Quenzel account…";
        effects.refresh_team_workspaces();
        return;
      }
      team_refresh_blocked = true;
      company_message = kExpiredBlocked;
      notice = kExpiredBlocked;
      return;
    }
    default:
      clear_team_state();
      company_access = 2;
      company_message = "Company access could not be verified. Refresh both spaces or sign out and log in again.";
      return;
  }
}

}  // namespace qz_launcher
