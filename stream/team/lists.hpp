// The Team directory's two lists, read strictly and accepted all-or-nothing: the workspaces the
// viewer may use (with its e-mail and Team memberships) and the hosts of one workspace. One bad
// entry fails the whole list; a caller gets a list whose every entry passed every check, or an
// error. The classifiers tell a caller whether a failed refresh is worth retrying or means the
// registration was revoked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "signal/login.hpp"

namespace qz_stream::team_directory {

inline constexpr std::size_t kListMaxBytes = 131072;
inline constexpr std::size_t kListMaxEntries = 1024;

enum class AccessKind { Member, Guest };
enum class PermissionResponse { Control, View };
enum class StatusResponse { Online, Offline, Busy, Full, UpdateRequired };

constexpr auto qz_json_describe(const AccessKind*) {
  using namespace qz_base::json;
  return enumeration<AccessKind>("AccessKind", entry(AccessKind::Member, "member"), entry(AccessKind::Guest, "guest"));
}
constexpr auto qz_json_describe(const PermissionResponse*) {
  using namespace qz_base::json;
  return enumeration<PermissionResponse>("PermissionResponse", entry(PermissionResponse::Control, "control"),
                                         entry(PermissionResponse::View, "view"));
}
constexpr auto qz_json_describe(const StatusResponse*) {
  using namespace qz_base::json;
  return enumeration<StatusResponse>("StatusResponse", entry(StatusResponse::Online, "online"),
                                     entry(StatusResponse::Offline, "offline"), entry(StatusResponse::Busy, "busy"),
                                     entry(StatusResponse::Full, "full"),
                                     entry(StatusResponse::UpdateRequired, "update_required"));
}

struct WorkspaceResponse {
  std::string id;
  std::string name;
  std::optional<AccessKind> access_kind;
  std::optional<std::int64_t> access_expires_at;
};
constexpr auto qz_json_describe(const WorkspaceResponse*) {
  using namespace qz_base::json;
  return record<WorkspaceResponse>("WorkspaceResponse", deny_unknown, field("id", &WorkspaceResponse::id),
                                   field("name", &WorkspaceResponse::name),
                                   field("access_kind", &WorkspaceResponse::access_kind),
                                   field("access_expires_at", &WorkspaceResponse::access_expires_at));
}

struct WorkspacesResponse {
  std::uint8_t version = 0;
  std::optional<std::string> email;
  std::vector<qz_signal::login::AccountTeam> teams;  // absent: none; null is refused
  std::vector<WorkspaceResponse> workspaces;
};
constexpr auto qz_json_describe(const WorkspacesResponse*) {
  using namespace qz_base::json;
  return record<WorkspacesResponse>("WorkspacesResponse", deny_unknown, field("version", &WorkspacesResponse::version),
                                    field("email", &WorkspacesResponse::email),
                                    field("teams", &WorkspacesResponse::teams).defaulted(),
                                    field("workspaces", &WorkspacesResponse::workspaces));
}

struct HostResponse {
  std::string id;
  std::string name;
  std::optional<std::string> public_id;
  PermissionResponse permission = PermissionResponse::View;
  bool clipboard = false;
  StatusResponse status = StatusResponse::Offline;
  std::optional<std::uint32_t> active_count;
  std::optional<std::uint32_t> max_clients;
  std::optional<bool> can_join;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> operating_system;
  std::optional<AccessKind> access_kind;
  std::optional<std::int64_t> access_expires_at;
};
constexpr auto qz_json_describe(const HostResponse*) {
  using namespace qz_base::json;
  return record<HostResponse>(
      "HostResponse", deny_unknown, field("id", &HostResponse::id), field("name", &HostResponse::name),
      field("public_id", &HostResponse::public_id), field("permission", &HostResponse::permission),
      field("clipboard", &HostResponse::clipboard), field("status", &HostResponse::status),
      field("active_count", &HostResponse::active_count), field("max_clients", &HostResponse::max_clients),
      field("can_join", &HostResponse::can_join), field("unavailable_reason", &HostResponse::unavailable_reason),
      field("operating_system", &HostResponse::operating_system), field("access_kind", &HostResponse::access_kind),
      field("access_expires_at", &HostResponse::access_expires_at));
}

struct HostsResponse {
  std::uint8_t version = 0;
  std::string workspace_id;
  std::vector<HostResponse> hosts;
};
constexpr auto qz_json_describe(const HostsResponse*) {
  using namespace qz_base::json;
  return record<HostsResponse>("HostsResponse", deny_unknown, field("version", &HostsResponse::version),
                               field("workspace_id", &HostsResponse::workspace_id),
                               field("hosts", &HostsResponse::hosts));
}

// The validated forms: the same records, handed out only once every check has passed.
using Workspace = WorkspaceResponse;
using Host = HostResponse;

struct WorkspaceList {
  std::vector<Workspace> workspaces;
  std::optional<std::string> email;
  std::vector<qz_signal::login::AccountTeam> teams;
};

// "invalid Team {label}" unless 1..max UTF-16 units without control characters.
void validate_name(std::string_view label, std::string_view value, std::size_t max_units);
bool valid_public_id(std::string_view value);
void validate_access_metadata(std::optional<AccessKind> kind, std::optional<std::int64_t> expires_at);
void validate_host_access_metadata(const HostResponse& host);
void validate_response_version(std::uint8_t version);

WorkspaceList accept_workspaces(WorkspacesResponse response);
std::vector<Host> accept_hosts(HostsResponse response, std::string_view workspace_id);

// A connection failure or time-out of the HTTP client, or a status of 429 or 5xx.
bool is_transient_directory_error(const qz_base::Error& error);
// The directory refused the viewer token itself (401).
bool is_rejected_viewer_credential(const qz_base::Error& error);

// Which directory and token a registration names, without keeping the token.
struct InventorySourceKey {
  std::string authority;
  std::array<std::uint8_t, 32> token_digest{};
  friend bool operator==(const InventorySourceKey&, const InventorySourceKey&) = default;
};

}  // namespace qz_stream::team_directory
