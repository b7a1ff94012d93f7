// The shell's launch and probe actions, and the approval that saves a probed address.
#include <algorithm>

#include "launcher/account/account_effects.hpp"
#include "launcher/settings/connection_store.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "signal/transport.hpp"

namespace qz_launcher {

namespace {

using qz_stream::launcher::Dial;
using viewer_launch::ViewerLaunchPlan;

// The saved connection a launch of `name` stamps: the one whose identity is the name; else, for
// a row whose saved connection carries another name (renamed by hand, or its address edited
// since), the one the dial was built from: by its address, else by its name. Only when none
// matches is the name itself stamped, which adds a connection under it. Stamping the name alone
// would add a second entry beside a renamed one and leave the row's last use unchanged.
std::string use_key(const std::vector<qz_stream::connections::Connection>& saved, const std::string& name,
                    const Dial& dial) {
  using qz_stream::connections::identity;
  for (const auto& c : saved) {
    if (identity(c) == name) return name;
  }
  if (const auto* by_address = std::get_if<Dial::Address>(&dial.target)) {
    for (const auto& c : saved) {
      if (c.name == name && (c.address == by_address->address || c.seen_address == by_address->address)) {
        return identity(c);
      }
    }
    for (const auto& c : saved) {
      if (!c.host && c.address == by_address->address) return identity(c);
    }
  }
  for (const auto& c : saved) {
    if (c.name == name) return identity(c);
  }
  return name;
}

}  // namespace

void App::install_remote() {
  connections = std::make_unique<SavedConnections>(connections_file);
  effects.reap_viewer_children = [this] { return viewer_launch::reap_viewer_children(viewer_children); };
  hosted_signed_out = [this] {
    const auto configured = account_effects::signal_config(client_settings_path);
    if (!configured || !qz_signal::transport::is_hosted(configured->address)) return false;
    return !account_effects::account_credentials(client_settings_path);
  };
  effects.approve = [this](const viewer_launch::Unapproved& target) -> std::optional<std::string> {
    if (!connections_file) {
      return i18n::format_text("Could not save {}: {}", {{"0", target.address}, {"1", "there is no profile directory"}});
    }
    // A connection saved under another name takes the address as its name; its viewing
    // settings stay.
    auto saved = connections_file->find(target.address).value_or(qz_stream::connections::Connection{});
    saved.name = target.address;
    saved.host.reset();
    saved.address = target.address;
    saved.fingerprint = target.fingerprint;
    if (auto error = connections_file->upsert(saved)) {
      return i18n::format_text("Could not save {}: {}", {{"0", target.address}, {"1", *error}});
    }
    notice = i18n::format_text("Added {}", {{"0", target.address}});
    add_host_text.clear();
    return std::nullopt;
  };
}

void App::launch(const std::string& name, const std::optional<Dial>& dial) {
  if (!dial) {
    notice = i18n::format_text("No address known for {}", {{"0", name}});
    return;
  }
  const auto* team = std::get_if<Dial::Team>(&dial->target);
  apply_reaped_viewers(effects.reap_viewer_children());
  if (team) {
    const viewer_launch::TeamKey key{team->workspace, team->host};
    const auto running = std::uint64_t(std::count_if(viewer_children.begin(), viewer_children.end(),
                                                     [&](const auto& c) { return c.team_key == key; }));
    const viewer_launch::TeamList list{selected_workspace, team_hosts_loaded, team_rows_stale, team_refreshing,
                                       team_refresh_blocked, &team_hosts};
    if (running >= 1 && !viewer_launch::may_launch_additional_team_viewer(key, running, list)) {
      notice = i18n::format_text("A session for {} is already opening", {{"0", name}});
      return;
    }
  } else if (hosted_signed_out && hosted_signed_out()) {
    bool refuse = std::holds_alternative<Dial::Named>(dial->target);
    if (!refuse && connections_file) {
      const auto saved = connections_file->find(name);
      refuse = saved && saved->host.has_value();
    }
    if (refuse) {
      notice = "Sign in to connect to your account's devices";
      return;
    }
  }
  if (auto refusal = viewer_launch::daisy_chain_refusal(qz_stream::settings::Conf::load(host_settings_path), live_host)) {
    notice = *refusal;
    return;
  }
  const auto program = viewer_program ? viewer_program() : std::nullopt;
  if (!program) return;
  ViewerLaunchPlan plan;
  if (team) {
    plan = ViewerLaunchPlan::team(team->workspace, team->host);
  } else if (const auto* by_address = std::get_if<Dial::Address>(&dial->target)) {
    plan = ViewerLaunchPlan::address(by_address->address, by_address->fingerprint);
  } else {
    const auto directory = account_effects::signal_config(client_settings_path);
    if (!directory) {
      notice = "No directory configured — cannot dial by name";
      return;
    }
    plan = ViewerLaunchPlan::named(std::get<Dial::Named>(dial->target).host, directory->address, directory->fingerprint);
  }
  plan.target_name = name;
  pid_t pid = -1;
  try {
    pid = viewer_launch::spawn_viewer(*program, plan);
  } catch (const std::exception& e) {
    notice = i18n::format_text("Could not start {}: {}", {{"0", program->string()}, {"1", e.what()}});
    return;
  }
  viewer_children.push_back(viewer_launch::ViewerChild{plan.team_key, pid});
  std::optional<std::string> not_stamped;
  if (plan.touch_connection && connections_file) {
    // The viewer runs either way; a last use that could not be written is only not stamped, and
    // a file that could not be read is left as it is (the user is told, as its computers are
    // missing from the list).
    not_stamped = connections_file->touch(use_key(connections_file->load(), name, *dial),
                                          qz_stream::connections::now_seconds());
  }
  notice = not_stamped ? i18n::format_text("Opening {}… The saved connections were not updated: {}",
                                           {{"0", name}, {"1", *not_stamped}})
                       : i18n::format_text("Opening {}…", {{"0", name}});
}

void App::probe(const std::string& text, bool direct_card) {
  std::string& said = direct_card ? direct_status : notice;
  auto target = address_probe::parse_target(text);
  if (!target) {
    said = i18n::format_text("'{}' is not ip:port", {{"0", text}});
    return;
  }
  said = i18n::format_text("Connecting to {}…", {{"0", text}});
  auto saved = connections_file ? connections_file->load() : std::vector<qz_stream::connections::Connection>{};
  address_probe::start(launcher.tx, std::move(*target), resolve, std::move(saved), probe_generation, waker(),
                       direct_card);
}

std::vector<qz_stream::launcher::Row> App::personal_rows() const {
  const bool english = i18n::resolved() != i18n::kKorean;
  const auto saved = connections_file ? connections_file->load() : std::vector<qz_stream::connections::Connection>{};
  if (account_profile && account_profile->registered_hosts) {
    return qz_stream::launcher::registered_rows(saved, *account_profile->registered_hosts, english);
  }
  const auto configured = account_effects::signal_config(client_settings_path);
  if (configured && qz_signal::transport::is_hosted(configured->address)) {
    return qz_stream::launcher::hosted_rows(saved, hosts, english);
  }
  return qz_stream::launcher::rows(saved, hosts, english);
}

void App::draw_computers(FrameRequests& out) {
  const auto personal = personal_rows();
  std::vector<qz_stream::launcher::Row> company;
  std::optional<std::string> workspace_name;
  if (selected_workspace) {
    company = remote_view::team_rows_for_refresh(*selected_workspace, team_hosts, team_refreshing);
    for (const auto& w : team_workspaces) {
      if (w.id == *selected_workspace) workspace_name = w.name;
    }
  }
  std::string shown = selected_workspace && team_refreshing && !team_hosts_loaded ? "Loading company computers…" : notice;
  // A saved list that cannot be read lists none of its computers: the page says why (while no
  // other sentence is shown), so they do not seem lost.
  if (shown.empty() && !selected_workspace && connections_file) {
    if (const auto why = connections_file->read().unreadable) {
      shown = i18n::format_text("Saved computers are not listed: {}", {{"0", *why}});
    }
  }
  auto outcome = computers_view::draw(computers, selected_workspace, personal, team_workspaces, workspace_name, company,
                                      add_host_text, add_port_text, shown);
  if (outcome.scope) out.main = std::move(outcome.scope);
  if (outcome.remove) out.remove = std::move(outcome.remove);
  if (outcome.probe) out.probe = std::move(outcome.probe);
  if (outcome.refresh) out.refresh = true;
  if (outcome.launch) {
    out.launch = {outcome.launch->first, ""};
    out.launch_target = std::move(outcome.launch->second);
  }
  if (outcome.edit) out.edit = std::move(outcome.edit);
}

}  // namespace qz_launcher
