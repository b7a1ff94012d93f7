// The rows of the launcher's computer list, merged from the saved connections, the hosts a
// self-hosted directory announces, the hosts registered to the signed-in account and the hosts
// of a Team workspace. They are rebuilt whenever the list is drawn and keep nothing themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/remote/remote_view.hpp"
#include "launcher/settings/dial.hpp"
#include "launcher/settings/connections.hpp"
#include "launcher/shell/results.hpp"
#include "signal/login.hpp"

namespace qz_stream::launcher {

enum class OperatingSystem : std::uint8_t { Unknown, MacOs, Linux, Windows };
// Exactly "macos", "linux" or "windows"; anything else is unknown.
OperatingSystem operating_system(const std::optional<std::string>& text);

using Status = qz_launcher::remote_view::ConnectionStatus;

struct Row {
  std::string id;      // "saved:…", "announced:…", "hosted:…", "registered:…", "team:{}:{}"
  std::string name;
  std::string detail;  // host name, address or host id; for a saved address, its connection's key
  std::string address;
  std::string last_used;  // empty when never used
  std::optional<Dial> dial;
  Status status;
  std::optional<std::int64_t> access_expiry;  // Team guest access, Unix milliseconds
  bool online = false;  // known to be connectable now
  bool hosted = false;  // from a directory, the account or a Team workspace (not the saved list)
  OperatingSystem os = OperatingSystem::Unknown;
  // The name the directory resolves for this computer (a saved or announced host), whether or
  // not it can be dialled now; empty for an address or a company host.
  std::string directory_host;
  bool operator==(const Row&) const = default;
};

// Saved connections first (file order), then the announced hosts no saved connection names.
// `english` chooses the wording of the last-used texts.
std::vector<Row> rows(const std::vector<connections::Connection>& saved,
                      const std::vector<qz_launcher::viewer_launch::DirectoryHost>& announced, bool english = true);
// The same for the hosted directory: rows of a saved host name are dialled by name only.
std::vector<Row> hosted_rows(const std::vector<connections::Connection>& saved,
                             const std::vector<qz_launcher::viewer_launch::DirectoryHost>& announced,
                             bool english = true);
// The hosts registered to the signed-in account, then the saved direct addresses.
std::vector<Row> registered_rows(const std::vector<connections::Connection>& saved,
                                 const std::vector<qz_signal::login::RegisteredHost>& registered, bool english = true);
// One row per Team host in directory order; guest access is judged at `now_ms`.
std::vector<Row> team_rows(const std::string& workspace,
                           const std::vector<qz_launcher::account_effects::TeamHost>& hosts, std::int64_t now_ms);
// The same at the wall clock's Unix milliseconds (saturating; 0 before 1970).
std::vector<Row> team_rows(const std::string& workspace,
                           const std::vector<qz_launcher::account_effects::TeamHost>& hosts);

}  // namespace qz_stream::launcher
