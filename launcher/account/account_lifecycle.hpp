// The company (Team) refreshes of the launcher: what the workers ask the saved Team registration,
// how their answers become the rows the remote views show, and how a failure is classified.
//
// The workers run on effect threads (App::refresh_team_workspaces, App::refresh_team_hosts); the
// functions here are their blocking bodies, kept apart so that tests can run them directly.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/account/account_effects.hpp"
#include "launcher/shell/results.hpp"
#include "stream/team/lists.hpp"

namespace qz_launcher::account_effects {

// The failure kinds a TeamRefreshFailure carries (only the first is worth retrying).
enum TeamFailureKind : std::uint8_t {
  kTeamTransient = 0,
  kTeamAccountLinkRequired = 1,
  kTeamCredentialRejected = 2,
  kTeamUnverified = 3,
};

// The computer name a Team viewer registration made through the account link carries.
inline constexpr const char* kAccountLinkViewerName = "Quenzel Viewer";

TeamHost team_host_row(const qz_stream::team_directory::Host& host);
TeamUpdate::WorkspaceList workspace_rows(qz_stream::team_directory::WorkspaceList list);

// The workspace refresh: the saved registration's workspaces; without one, and with the
// personal account given, the account link first (which saves a registration), then the list.
// None: this computer has no Team registration.
using WorkspacesOutcome = std::variant<TeamUpdate::NoWorkspace, TeamUpdate::WorkspaceList, TeamRefreshFailure>;
WorkspacesOutcome fetch_team_workspaces(const std::optional<AccountCredentials>& personal);

// The hosts of one workspace of the saved registration.
std::variant<std::vector<TeamHost>, TeamRefreshFailure> fetch_team_hosts(const std::string& workspace);

}  // namespace qz_launcher::account_effects
