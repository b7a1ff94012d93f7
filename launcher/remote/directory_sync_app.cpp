// The application's side of the directory synchronisation: which streams the two workers
// follow, the personal list refresh, and what the mailboxes' news does to the lists.
#include <utility>

#include "base/runtime.hpp"
#include "launcher/remote/directory_sync.hpp"
#include "launcher/shell/app.hpp"
#include "signal/inventory.hpp"
#include "signal/transport.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/signal_client.hpp"

namespace qz_launcher {

namespace ds = directory_sync;

namespace {

constexpr const char* kStreamTexts[] = {
    "Live directory sync is disconnected. Reconnecting…",
    "Live directory sync is unavailable on this server. Refresh manually to update the list.",
    "Live directory sync authorization was rejected. Sign in again or refresh manually.",
};

// The personal stream wanted now; none when the store is busy (decide nothing then).
std::optional<std::optional<std::pair<ds::Key, ds::Source>>> wanted_personal(
    const std::filesystem::path& client_settings) {
  using Wanted = std::optional<std::pair<ds::Key, ds::Source>>;
  const auto configured = account_effects::signal_config(client_settings);
  if (!configured) return Wanted();
  ds::Key key;
  key.source = configured->address;
  ds::PersonalSource source;
  source.address = configured->address;
  if (qz_signal::transport::is_hosted(configured->address)) {
    try {
      source.credential = qz_stream::account::strict_token_for(qz_stream::account::Role::Viewer);
    } catch (const std::exception& e) {
      if (qz_stream::account::credential_store_busy(e)) return std::nullopt;
      return Wanted();
    }
    if (!source.credential) return Wanted();
    key.digest = ds::credential_digest(*source.credential);
  } else {
    key.fingerprint = configured->fingerprint;
    source.fingerprint = configured->fingerprint;
  }
  return Wanted(std::pair<ds::Key, ds::Source>(std::move(key), ds::Source(std::move(source))));
}

}  // namespace

ds::State& App::sync_state() {
  if (!directory_streams) directory_streams = std::make_unique<ds::State>(sync_wake ? sync_wake : waker(), clock);
  return *directory_streams;
}

void App::reconcile_directory_sync() {
  auto& state = sync_state();
  if (sign_out_notice) {
    state.stop();
    personal_source = RefreshSource{};
    team_source = RefreshSource{};
    return;
  }
  if (auto personal = wanted_personal(client_settings_path)) {
    if (state.replace(0, std::move(*personal))) {
      // What the old stream's list said no longer counts, nor a probe under the old directory.
      ++directory_generation;
      forget_probes();
      hosts.clear();
      personal_source = RefreshSource{};
    }
  }
  std::optional<std::pair<ds::Key, ds::Source>> company;
  if (company_access != 2 && team_enrollment_state.state == 0) {
    std::optional<qz_stream::team_directory::TeamDirectory> directory;
    try {
      directory = qz_stream::team_directory::TeamDirectory::load();
    } catch (const std::exception& e) {
      if (qz_stream::account::credential_store_busy(e)) {
        // Keep what runs unless it belongs to another account.
        const ds::Key* running = state.key(1);
        if (!running || running->account == account_key) return;
        directory.reset();
      }
    }
    if (directory) {
      const auto source = directory->inventory_source();
      ds::Key key{source.authority, std::nullopt, selected_workspace, account_key, source.token_digest};
      company.emplace(std::move(key), ds::Source(std::move(*directory)));
    }
  }
  const ds::Key* before = state.key(1);
  const std::optional<ds::Key> previous = before ? std::optional<ds::Key>(*before) : std::nullopt;
  const bool same_team = previous && company && previous->source == company->first.source &&
                         previous->digest == company->first.digest && previous->account == company->first.account;
  if (!state.replace(1, std::move(company))) return;
  // The first company stream (at start-up, once the access is verified) is for the lists just
  // fetched, or being fetched, for the same registration: they stay.
  if (!previous) return;
  ++team_generation;
  team_refreshing = false;
  team_hosts.clear();
  team_hosts_loaded = false;
  team_source = RefreshSource{};
  if (!same_team) {
    team_workspaces.clear();
    account_teams.clear();
    team_identity.reset();
  }
}

void App::refresh() { refresh_list(true); }

void App::refresh_list(bool say_why_not) {
  const auto configured = account_effects::signal_config(client_settings_path);
  if (!configured) {
    if (say_why_not) notice = "No directory configured — saved addresses only";
    return;
  }
  if (qz_signal::transport::is_hosted(configured->address)) {
    std::optional<std::string> credential;
    try {
      credential = qz_stream::account::strict_token_for(qz_stream::account::Role::Viewer);
    } catch (const std::exception& e) {
      // Another program holds the store: a later call asks again.
      if (qz_stream::account::credential_store_busy(e)) return;
    }
    const bool signed_in = credential.has_value();
    qz_base::wipe(credential);
    if (!signed_in && !qz_stream::account::legacy_token_exists()) {
      hosts.clear();
      personal_refresh_started.reset();
      if (say_why_not) notice = "Signed out — sign in to browse hosted devices";
      return;
    }
  }
  if (personal_source.in_flight) {
    // The one running answers first; one more follows it.
    personal_source.announce();
    return;
  }
  personal_refresh_started = clock->now();
  personal_source.start();
  auto& state = sync_state();
  profile_fetches.run([mailbox = state.snapshot, wake = state.wake, address = configured->address,
                       fingerprint = configured->fingerprint, generation = directory_generation, clock = clock] {
    ds::Snapshot snapshot;
    snapshot.generation = generation;
    try {
      auto rt = qz_base::Runtime::multi_thread({.name = "qz-dir-list", .workers = 1});
      snapshot.outcome = rt.block_on(qz_stream::signal_client::list(address, fingerprint, *clock));
    } catch (const std::exception& e) {
      const auto error = qz_base::to_error(std::current_exception());
      snapshot.outcome = ds::SnapshotFailure{qz_signal::inventory::snapshot_retryable(e),
                                             error ? error->chain() : std::string(e.what())};
    }
    mailbox->publish(std::move(snapshot));
    if (mailbox->mark_woken() && wake) wake();
  });
}

bool App::take_directory_mailboxes() {
  if (!directory_streams) return false;
  auto& state = *directory_streams;
  bool changed = false;
  if (auto snapshot = state.snapshot->take(); snapshot && snapshot->generation == directory_generation) {
    changed = true;
    if (auto* failure = std::get_if<ds::SnapshotFailure>(&snapshot->outcome)) {
      personal_source.fail(failure->retryable, clock->now());
      hosts.clear();
      list_says("Could not refresh the directory. The last status is unavailable; refresh manually to retry.");
    } else {
      personal_source.reset();
      hosts.clear();
      for (const auto& host : std::get<std::vector<qz_signal::HostInfo>>(snapshot->outcome)) {
        hosts.push_back(viewer_launch::DirectoryHost{host.name, host.media_addr});
      }
      list_answers(hosts.empty() ? "No hosts registered in the directory" : "");
    }
  }
  const bool team_stream = state.mailbox(1) != nullptr;
  if (auto mailbox = state.mailbox(0)) {
    const auto news = mailbox->take();
    if (news.changed || news.status == 1) {
      if (news.status == 1) personal_source.live = true;
      personal_source.announce();
      if (!team_stream) team_refresh_requested = true;
      changed = true;
    }
    if (news.status >= 2 && news.status <= 4) {
      personal_source.live = false;
      list_says(kStreamTexts[news.status - 2]);
      // The list shown goes; a probe of a typed address does not depend on it and keeps its
      // own counter.
      ++directory_generation;
      personal_source.reset();
      hosts.clear();
      changed = true;
    }
  }
  if (auto mailbox = state.mailbox(1)) {
    const auto news = mailbox->take();
    if (news.changed || news.status == 1) {
      if (news.status == 1) team_source.live = true;
      team_source.announce();
      changed = true;
    }
    if (news.status >= 2 && news.status <= 4) {
      team_source.live = false;
      // The company rows stay, marked stale, and the scope is the same: a workspace or host
      // list still under way answers for it and ends the refresh itself.
      team_source.reset();
      team_rows_stale = team_hosts_loaded;
      company_message = kStreamTexts[news.status - 2];
      changed = true;
    }
  }
  return changed;
}

}  // namespace qz_launcher
