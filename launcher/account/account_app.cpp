// The launcher's account context: which saved credential it follows, the profile fetched for
// it, and what a profile answer does to the account and company state.
#include <exception>
#include <utility>

#include "launcher/account/account_effects.hpp"
#include "launcher/account/verified_account.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_state.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"

namespace qz_launcher {

using account_effects::AccountKey;

bool App::sync_profile_context() {
  if (sign_out_notice) return false;
  std::optional<account_effects::AccountCredentials> credentials;
  try {
    credentials = account_effects::strict_account_credentials(client_settings_path);
  } catch (const std::exception& e) {
    // Another program holds the store for a moment: decide nothing now, read again next time.
    if (qz_stream::account::credential_store_busy(e)) {
      credential_store_locked = true;
      return false;
    }
  }
  const std::optional<AccountKey> key = credentials ? std::optional<AccountKey>(credentials->key()) : std::nullopt;
  if (key == account_key) {
    credential_store_locked = false;
    finish_start_reading();
    return false;
  }
  // Whether a Personal Host registration is saved, read before anything changes: a store held
  // for a moment leaves the change to the next reading, as above.
  bool host_saved = false;
  try {
    host_saved = qz_stream::account::strict_token_for(qz_stream::account::Role::Host).has_value();
  } catch (const std::exception& e) {
    if (qz_stream::account::credential_store_busy(e)) {
      credential_store_locked = true;
      return false;
    }
  }
  credential_store_locked = false;
  // Support viewers of the old account stop with it.
  if (support_page) support_page->stop_viewers_for(qz_stream::support_runtime::ViewerStopReason::account_context_changed);
  // Work started for the old account must not land on the new one.
  account_browser.invalidate();
  abandon_team_enrollment();
  abandon_company_host_enrollment();
  ++personal_host_attempt;
  personal_host_busy = personal_host_registering = false;
  personal_host_id.reset();
  if (personal_host_child) {
    personal_host_child.reset();
    personal_host_status = "Personal Host stopped because the signed-in account changed.";
  }
  host_token_present = host_saved;
  ++profile_generation;
  account_key = key;
  finish_start_reading();
  account_profile.reset();
  profile_present = false;
  display_email = credentials ? account::verified_display_email(credentials->directory, credentials->credential)
                              : std::nullopt;
  profile_message.clear();
  profile_refresh_started.reset();
  profile_refreshing = false;
  return true;
}

// What start-up left to the first reading of the saved account (the credential store was held
// by another program then): the automatic host start is for the account read now, and the
// company workspaces are asked for as start-up would have.
void App::finish_start_reading() {
  if (auto_host && auto_host->pending) {
    auto_host->pending = false;
    auto_host->account = account_key;
  }
  if (std::exchange(company_refresh_waits_for_account, false)) refresh_company_at_start();
}

void App::refresh_profile() {
  if (sign_out_notice) return;
  sync_profile_context();
  if (profile_refreshing) return;
  const auto credentials = account_effects::account_credentials(client_settings_path);
  if (!credentials || !account_key || !(credentials->key() == *account_key)) return;
  profile_refreshing = true;
  profile_refresh_started = clock->now();
  profile_message.clear();
  profile_fetches.start(profile.tx, *credentials, profile_generation);
}

bool App::apply_profile(const account_effects::ProfileUpdate& u) {
  if (u.generation != profile_generation || !account_key || !(u.account == *account_key)) return false;
  profile_refreshing = false;
  // A failure is told on the page; a success takes away only an earlier refresh's failure, not
  // what else the page says (the "Signed in" of the sign-in that started this refresh).
  const std::string failed = i18n::text("Account refresh failed") + ": ";
  if (u.failure) {
    notice = failed + *u.failure;
  } else if (notice.starts_with(failed)) {
    notice.clear();
  }
  if (!u.profile) {
    account_profile.reset();
    profile_present = false;
    if (!u.rejected) {
      profile_message = "Account refresh failed. Check your connection and try again.";
      return true;
    }
    // Only the credential the directory refused goes: a newer sign-in keeps its own.
    bool forgot = false;
    try {
      forgot = qz_stream::account::compare_and_forget_token_for(qz_stream::account::Role::Viewer, u.credential);
    } catch (const std::exception&) {
      // The refused credential may still be saved: the sign-in is not to be trusted either way.
      forgot = true;
    }
    const bool changed = sync_profile_context();
    if (forgot || !changed) {
      display_email.reset();
      profile_message = "Your sign-in expired. Sign in again to view this account.";
    }
    return true;
  }
  const auto previous_teams = account_profile ? account_profile->teams : std::vector<qz_signal::login::AccountTeam>{};
  account_profile = *u.profile;
  profile_present = true;
  display_email = u.profile->email;
  try {
    account::save_verified_display_email(u.account.directory, u.credential, u.profile->email);
  } catch (const std::exception&) {
    // Only a cache for the next start; the profile on screen is already right.
  }
  profile_message.clear();
  const bool teams_changed = u.profile->teams != previous_teams;
  // The company directory already said no workspace is linked to these teams: asking it again
  // for the same ones would only repeat that answer.
  const bool known_unlinked = (no_company_workspace || account_link_required) && !teams_changed;
  if (!u.profile->teams.empty() && company_access == 0 && !team_refreshing && !known_unlinked) {
    team_refresh_blocked = false;
    account_link_required = false;
    no_company_workspace = false;
    select_first_workspace = true;
    effects.refresh_team_workspaces();
  }
  return true;
}

}  // namespace qz_launcher
