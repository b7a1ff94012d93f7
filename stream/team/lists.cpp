/*
 * Fetches the viewer's workspaces and the hosts of one workspace, and accepts each list whole or
 * not at all. The two fetching coroutines build a URL, decode through get_json and pass the result
 * to accept_workspaces or accept_hosts, which run the field checks and only then move the entries
 * out. The error predicates sort a failed fetch by the transport error or HTTP status in its
 * chain, so callers need not compare messages.
 */
#include "stream/team/lists.hpp"

#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/sha.h>

#include "base/utf8.hpp"
#include "stream/team/directory.hpp"
#include "signal/http.hpp"

namespace qz_stream::team_directory {

namespace {

template <class T>
void reject_duplicates(const std::vector<T>& items, std::string_view message) {
  // The set holds views into the items' own ids, so items must stay in place during the scan; the
  // callers move their list out only afterwards. For ids a, b, a the third insert fails.
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items) {
    if (!seen.insert(item.id).second) qz_base::fail("{}", message);
  }
}

bool usable_email(std::string_view email) {
  return !email.empty() && email.size() <= 254 && qz_base::utf8::is_valid(email) && !qz_base::utf8::has_control(email);
}

}  // namespace

// The limit counts UTF-16 units, not bytes or characters: an emoji outside the basic plane takes
// two, so 32 of them fill a limit of 64, while "é" takes one unit despite its two UTF-8 bytes.
void validate_name(std::string_view label, std::string_view value, std::size_t max_units) {
  const auto units = qz_base::utf8::utf16_length(value);
  if (!units || *units == 0 || *units > max_units || qz_base::utf8::has_control(value)) {
    qz_base::fail("invalid Team {}", label);
  }
}

// The id is checked as text, so leading zeros count: "000000000012" passes and "12" does not.
bool valid_public_id(std::string_view value) {
  if (value.size() != 12) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void validate_access_metadata(std::optional<AccessKind> kind, std::optional<std::int64_t> expires_at) {
  if (!kind) {
    if (expires_at) qz_base::fail("Team directory returned inconsistent access metadata");
    return;
  }
  if (*kind == AccessKind::Member) {
    if (expires_at) qz_base::fail("Team directory returned inconsistent access metadata");
    return;
  }
  // Reached only for a kind other than Member, which must carry a positive expiry. A missing kind
  // and Member must carry none.
  if (!expires_at || *expires_at <= 0) qz_base::fail("Team guest access requires a valid expiry");
}

void validate_host_access_metadata(const HostResponse& host) {
  validate_access_metadata(host.access_kind, host.access_expires_at);
  // A guest entry must come with Control permission and without the clipboard; any other
  // combination refuses the whole list.
  if (host.access_kind == AccessKind::Guest && (host.permission != PermissionResponse::Control || host.clipboard)) {
    qz_base::fail("Team guest host returned invalid permission metadata");
  }
}

void validate_response_version(std::uint8_t version) {
  if (version != 1) qz_base::fail("unsupported Team directory response version");
}

WorkspaceList accept_workspaces(WorkspacesResponse response) {
  validate_response_version(response.version);
  if (response.workspaces.size() > kListMaxEntries) qz_base::fail("Team directory returned too many workspaces");
  WorkspaceList out;
  // An unusable email is left out instead of failing the answer, so the workspaces remain
  // available without it.
  if (response.email && usable_email(*response.email)) out.email = std::move(response.email);
  for (const auto& w : response.workspaces) {
    validate_id(w.id, "workspace id");
    validate_name("workspace name", w.name, 64);
    validate_access_metadata(w.access_kind, w.access_expires_at);
  }
  reject_duplicates(response.workspaces, "Team directory returned duplicate workspace IDs");
  out.workspaces = std::move(response.workspaces);
  out.teams = std::move(response.teams);
  return out;
}

std::vector<Host> accept_hosts(HostsResponse response, std::string_view workspace_id) {
  validate_response_version(response.version);
  // The answer must name the workspace that was asked for, or its hosts would be listed under the
  // wrong one.
  if (response.workspace_id != workspace_id) qz_base::fail("Team directory returned a different workspace");
  if (response.hosts.size() > kListMaxEntries) qz_base::fail("Team directory returned too many hosts");
  for (const auto& h : response.hosts) {
    validate_id(h.id, "host id");
    validate_name("host name", h.name, 128);
    if (h.public_id && !valid_public_id(*h.public_id)) qz_base::fail("invalid Team host public ID");
    validate_host_access_metadata(h);
  }
  reject_duplicates(response.hosts, "Team directory returned duplicate host IDs");
  return std::move(response.hosts);
}

// Tells failures that may pass from lasting ones: a time-out, a 429 or a 503 gives true, a 404
// gives false, and so does an error with neither a status nor a matching transport cause.
bool is_transient_directory_error(const qz_base::Error& error) {
  if (retryable_target_transport(error)) return true;
  const auto status = directory_status(error);
  return status && (*status == 429 || (*status >= 500 && *status <= 599));
}

// An error without a status compares unequal to 401, so a lost connection is not taken for a
// rejected token.
bool is_rejected_viewer_credential(const qz_base::Error& error) { return directory_status(error) == 401; }

boost::asio::awaitable<WorkspaceList> TeamDirectory::workspaces_with_identity() const {
  auto parsed = boost::urls::parse_absolute_uri(credentials_.authority);
  if (!parsed) throw qz_base::Error(parsed.error().message());
  boost::urls::url url(*parsed);
  // The reference starts with "/", so resolving it keeps the scheme and host of the authority and
  // replaces its path and query.
  if (auto resolved = url.resolve(boost::urls::parse_relative_ref("/v2/viewer/workspaces?include_identity=2").value());
      !resolved) {
    throw qz_base::Error(resolved.error().message());
  }
  WorkspacesResponse answer = co_await get_json<WorkspacesResponse>(std::string(url.buffer()), kListMaxBytes);
  co_return accept_workspaces(std::move(answer));
}

boost::asio::awaitable<std::vector<Host>> TeamDirectory::hosts(std::string workspace_id) const {
  validate_id(workspace_id, "workspace id");
  auto parsed = boost::urls::parse_absolute_uri(credentials_.authority);
  if (!parsed) qz_base::fail("invalid Team directory authority");
  boost::urls::url url(*parsed);
  auto segments = url.segments();
  for (std::string_view s : {std::string_view("v2"), std::string_view("viewer"), std::string_view("workspaces"),
                             std::string_view(workspace_id), std::string_view("hosts")}) {
    segments.push_back(s);
  }
  HostsResponse answer = co_await get_json<HostsResponse>(std::string(url.buffer()), kListMaxBytes);
  co_return accept_hosts(std::move(answer), workspace_id);
}

InventorySourceKey TeamDirectory::inventory_source() const {
  InventorySourceKey key;
  key.authority = credentials_.authority;
  // The key holds a digest, so two registrations can be compared without keeping another copy of
  // the token. SHA256 writes 32 bytes, and token_digest must have room for them.
  SHA256(reinterpret_cast<const unsigned char*>(credentials_.viewer_token.data()), credentials_.viewer_token.size(),
         key.token_digest.data());
  return key;
}

}  // namespace qz_stream::team_directory
