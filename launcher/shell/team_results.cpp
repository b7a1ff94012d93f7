// Company (Team) results between frames: workspace and host lists, their failures with the
// retry schedule, and the directory's probe and list answers.
#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "launcher/enrollment/outcome.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"

namespace qz_launcher {

using account_effects::TeamRefreshFailure;
using account_effects::TeamUpdate;

namespace {
constexpr const char* kExhausted =
    "Company directory status is unavailable. Automatic retries are exhausted; refresh manually to retry.";
}

void App::team_failed(const TeamRefreshFailure& failure) {
  team_source.fail(failure.kind == 0, clock->now());
  // What a kind does to the rows and the sentence shown is the account part's.
  team_refresh_failed(failure);
  if (!team_refreshing && team_source.exhausted()) company_message = kExhausted;
}

void App::drop_team_selection() {
  ++team_generation;
  team_refreshing = false;
  team_hosts.clear();
  team_hosts_loaded = false;
  team_rows_stale = false;
  selected_workspace.reset();
}

// Answers false when the list selected the first workspace, which ends the result's handling.
bool App::apply_workspaces(TeamUpdate::Workspaces& w) {
  if (std::holds_alternative<TeamUpdate::NoWorkspace>(w.outcome)) {
    no_company_workspace = true;
    select_first_workspace = false;
    // An account management request made for a company that is gone must not open.
    account_browser.invalidate();
    drop_team_selection();
    company_access = 0;
    team_workspaces.clear();
    team_identity.reset();
    account_teams.clear();
    company_message = "No company workspace is linked to this Quenzel login.";
    return true;
  }
  if (auto* failure = std::get_if<TeamRefreshFailure>(&w.outcome)) {
    team_failed(*failure);
    return true;
  }
  auto& list = std::get<TeamUpdate::WorkspaceList>(w.outcome);
  const auto find = [&](const std::vector<account_effects::TeamWorkspace>& in) {
    return std::find_if(in.begin(), in.end(), [&](const auto& ws) { return selected_workspace && ws.id == *selected_workspace; });
  };
  const auto old = find(team_workspaces);
  const bool was_guest = old != team_workspaces.end() && old->guest;
  // A list that arrived answers whatever an enrollment sentence was waiting on.
  team_enrollment_state.message.reset();
  team_enrollment_state.already_enrolled = false;
  team_workspaces = std::move(list.workspaces);
  team_identity = std::move(list.identity);
  account_teams = std::move(list.teams);
  company_access = 1;
  company_message.reset();
  // A sign-in page asked for meanwhile is answered by the access this list verified.
  show_sign_in = false;
  if (!hosting_touched) rearm_auto_host();
  if (select_first_workspace) {
    select_first_workspace = false;
    if (!team_workspaces.empty()) {
      // A sign-in still open in the browser belongs to the scope being left.
      effects.cancel_login();
      effects.select_remote_scope(team_workspaces.front().id);
      return false;
    }
  }
  if (selected_workspace) {
    if (find(team_workspaces) != team_workspaces.end()) {
      effects.refresh_team_hosts(*selected_workspace);
    } else {
      account_browser.invalidate();
      drop_team_selection();
      company_message = was_guest
                            ? "Guest access expired or was revoked. Check the original invitation and refresh company access."
                            : "That company workspace is no longer available. Your space has changed to Personal.";
    }
  }
  return true;
}

bool App::apply_team(TeamUpdate&& u) {
  const auto current = [&](std::uint64_t generation, const std::optional<std::string>& at_start) {
    return generation == team_generation && at_start == selected_workspace;
  };
  if (auto* w = std::get_if<TeamUpdate::Workspaces>(&u.update)) {
    if (!current(w->generation, w->selected_at_start)) return false;
    team_refreshing = false;
    if (!apply_workspaces(*w)) return true;
    if (!team_refreshing && team_source.in_flight) {
      team_source.reset();
    } else if (!team_refreshing && team_source.exhausted()) {
      company_message = kExhausted;
    }
    return true;
  }
  auto& h = std::get<TeamUpdate::Hosts>(u.update);
  // A host list of a workspace other than the one shown is no longer wanted.
  if (!current(h.generation, h.selected_at_start) || !selected_workspace || h.workspace != *selected_workspace) {
    return false;
  }
  team_refreshing = false;
  if (auto* failure = std::get_if<TeamRefreshFailure>(&h.outcome)) {
    team_failed(*failure);
    return true;
  }
  team_hosts = std::move(std::get<std::vector<account_effects::TeamHost>>(h.outcome));
  team_hosts_loaded = true;
  team_rows_stale = false;
  company_message.reset();
  company_access = 1;
  team_source.reset();
  return true;
}

bool App::apply_reaped_viewers(const viewer_launch::ReapedViewers& reaped) {
  bool changed = false;
  // A session on a computer of the company shown has ended: its lease and presence changed.
  if (selected_workspace && std::any_of(reaped.team_exits.begin(), reaped.team_exits.end(),
                                        [&](const auto& exit) { return exit.first == *selected_workspace; })) {
    team_rows_stale = true;
    if (!team_refreshing && !team_refresh_blocked) effects.refresh_team_hosts(*selected_workspace);
    changed = true;
  }
  if (reaped.failed) {
    notice = "Could not connect. Check that the computer is running and screen recording is allowed.";
    changed = true;
  }
  return changed;
}

bool App::apply_team_enrollment(const enrollment::TeamEnrollmentUpdate& u) {
  using Kind = enrollment::TeamEnrollmentUpdate::Kind;
  auto& e = team_enrollment_state;
  if (u.attempt != e.attempt) return false;
  if (u.kind == Kind::LinkSent) {
    if (e.state != 1) return false;
    e.state = 2;
    e.message = "Confirmation link sent.";
    return true;
  }
  if (e.state == 0) return false;
  e.state = 0;
  if (u.outcome == 11) return true;
  team_enrollment_cancel.reset();
  if (u.outcome == 10) {
    select_first_workspace = true;
    effects.cancel_login();
    e.message = "Company access connected. Loading memberships…";
    e.already_enrolled = false;
    company_access = 2;
    company_message.reset();
    team_refresh_blocked = false;
    effects.refresh_team_workspaces();
    return true;
  }
  e.already_enrolled = u.outcome == 5;
  e.message = enrollment::team_enrollment_outcome_text(u.outcome);
  return true;
}

void App::list_says(std::string text) {
  notice = text;
  list_notice = std::move(text);
}

void App::list_answers(std::string text) {
  if (notice.empty() || notice == list_notice) notice = text;
  list_notice = std::move(text);
}

void App::forget_probes() {
  ++probe_generation;
  direct_status.clear();
}

bool App::apply_launcher(viewer_launch::Update&& u) {
  using U = viewer_launch::Update;
  const std::uint64_t generation = std::visit([](const auto& v) { return v.generation; }, u.update);
  // A list answers for the directory's list as it stands; a probe for the account and directory
  // it started under.
  const bool list = std::holds_alternative<U::Hosts>(u.update);
  if (generation != (list ? directory_generation : probe_generation)) return false;
  // A check typed on the direct card is told on that card's line; the others in the notice.
  std::string& said = u.direct_card ? direct_status : notice;
  if (auto* hosts = std::get_if<U::Hosts>(&u.update)) {
    list_answers(hosts->hosts.empty() ? "No hosts registered in the directory" : "");
    this->hosts = std::move(hosts->hosts);
    personal_source.reset();
  } else if (auto* failed = std::get_if<U::ProbeFailed>(&u.update)) {
    said = failed->text;
  } else {
    auto& target = std::get<U::Untrusted>(u.update).target;
    said.clear();
    // Without the prompt only an address never seen before is trusted blindly: a certificate
    // that changed under a known address is what the prompt exists for.
    const bool no_prompt = qz_stream::settings::Conf::load(client_settings_path).has("no-trust-prompt");
    if (no_prompt && !target.changed) {
      // Saved without a question: the line says so, with enough of the fingerprint to compare
      // against the host's, in place of the approval's own "Added …".
      if (auto error = effects.approve(target)) {
        said = *error;
      } else {
        said = i18n::format_text("Trusted {} without asking — {}…",
                                 {{"0", target.address}, {"1", target.fingerprint.substr(0, 16)}});
      }
    } else {
      unapproved = std::move(target);
    }
  }
  return true;
}

void App::approve(const viewer_launch::Unapproved& target) {
  if (auto error = effects.approve(target)) notice = *error;
}

bool App::run_refresh_timers() {
  const Instant now = clock->now();
  bool changed = false;
  if (personal_source.timer_fires(now)) {
    effects.refresh();
    effects.refresh_profile();
    changed = true;
  }
  if (team_refresh_requested && !team_refresh_blocked && !team_refreshing) {
    team_refresh_requested = false;
    no_company_workspace = false;
    effects.refresh_team_workspaces();
    changed = true;
  }
  if (team_source.timer_fires(now) && !team_refresh_blocked && !team_refreshing) {
    effects.refresh_team_workspaces();
    changed = true;
  }
  return changed;
}

}  // namespace qz_launcher
