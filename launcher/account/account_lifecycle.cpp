/*
 * Asks the company directory for workspaces and hosts and turns its answers into the launcher's
 * own rows. Both fetches load the saved registration, run one question to its end on the calling
 * thread, and convert a thrown error into a TeamRefreshFailure. They block, so they belong on a
 * worker thread. Only the workspace fetch tries to obtain a missing registration.
 */
#include "launcher/account/account_lifecycle.hpp"

#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "stream/enrollment/team_login.hpp"
#include "stream/team/directory.hpp"

namespace qz_launcher::account_effects {

namespace td = qz_stream::team_directory;

// The text is set before the kinds are told apart, so each kind carries it. An error that is
// neither a rejected credential nor transient ends as kTeamUnverified.
TeamRefreshFailure TeamRefreshFailure::from_error(const qz_base::Error& error) {
  TeamRefreshFailure out;
  out.text = error.chain();
  // The website has to link the account first: an expected state, not worth a log line.
  if (qz_base::has<qz_stream::account_team_login::AccountLinkRequired>(error)) {
    out.kind = kTeamAccountLinkRequired;
    return out;
  }
  // The chain names the directory and what it refused, never the token.
  qz_base::log::warn("Team directory refresh failed: {}", out.text);
  if (td::is_rejected_viewer_credential(error)) {
    out.kind = kTeamCredentialRejected;
  } else if (td::is_transient_directory_error(error)) {
    out.kind = kTeamTransient;
  } else {
    out.kind = kTeamUnverified;
  }
  return out;
}

TeamHost team_host_row(const td::Host& host) {
  TeamHost row;
  row.id = host.id;
  row.name = host.name;
  row.public_id = host.public_id;
  // A permission other than Control shows as no control.
  row.control = host.permission == td::PermissionResponse::Control;
  switch (host.status) {
    case td::StatusResponse::Online: row.status = TeamHost::Status::Online; break;
    case td::StatusResponse::Offline: row.status = TeamHost::Status::Offline; break;
    case td::StatusResponse::Busy: row.status = TeamHost::Status::Busy; break;
    case td::StatusResponse::Full: row.status = TeamHost::Status::Full; break;
    case td::StatusResponse::UpdateRequired: row.status = TeamHost::Status::UpdateRequired; break;
  }
  row.active_count = host.active_count;
  row.max_clients = host.max_clients;
  row.can_join = host.can_join;
  row.unavailable_reason = host.unavailable_reason;
  row.operating_system = host.operating_system;
  row.guest = host.access_kind == td::AccessKind::Guest;
  row.access_expires_at = host.access_expires_at;
  return row;
}

// Takes the list by value so that its strings can be moved into the rows.
TeamUpdate::WorkspaceList workspace_rows(td::WorkspaceList list) {
  TeamUpdate::WorkspaceList out;
  for (auto& w : list.workspaces) {
    out.workspaces.push_back(TeamWorkspace{std::move(w.id), std::move(w.name), w.access_kind == td::AccessKind::Guest,
                                           w.access_expires_at});
  }
  out.identity = std::move(list.email);
  out.teams = std::move(list.teams);
  return out;
}

namespace {

// Each question gets a runtime of its own: the worker thread ends with its one answer.
template <class T>
T ask(boost::asio::awaitable<T> question) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-team-refresh", .workers = 1});
  return rt.block_on(std::move(question));
}

// Needs an exception being handled, so it is called from the catch blocks below.
TeamRefreshFailure current_failure() {
  const auto error = qz_base::to_error(std::current_exception());
  return TeamRefreshFailure::from_error(error ? *error : qz_base::Error("unknown error"));
}

}  // namespace

WorkspacesOutcome fetch_team_workspaces(const std::optional<AccountCredentials>& personal) {
  try {
    auto directory = td::TeamDirectory::load();
    // A saved registration is used as it is, and the account link is tried only without one. The
    // result of login is ignored because the second load decides: still no registration means
    // NoWorkspace, while an exception from login becomes a failure.
    if (!directory && personal) {
      // No company registration yet: the signed-in account may belong to a company, which the
      // account link asks and, when it does, saves a registration for.
      (void)qz_stream::account_team_login::login(personal->directory, personal->credential, kAccountLinkViewerName);
      directory = td::TeamDirectory::load();
    }
    if (!directory) return TeamUpdate::NoWorkspace{};
    return workspace_rows(ask(directory->workspaces_with_identity()));
  } catch (const std::exception&) {
    return current_failure();
  }
}

std::variant<std::vector<TeamHost>, TeamRefreshFailure> fetch_team_hosts(const std::string& workspace) {
  try {
    const auto directory = td::TeamDirectory::load();
    // Unlike the workspace fetch, a missing registration is a failure here. An empty vector
    // therefore means that the directory answered and listed no hosts.
    if (!directory) throw qz_base::Error("This device needs Team registration");
    std::vector<TeamHost> rows;
    for (const auto& host : ask(directory->hosts(workspace))) rows.push_back(team_host_row(host));
    return rows;
  } catch (const std::exception&) {
    return current_failure();
  }
}

}  // namespace qz_launcher::account_effects
