// What support connections leave behind in the private "support-identity" directory: the list
// of hosts this user reached by support ID (recent.json, which the viewer refreshes after each
// admission and the launcher shows and edits) and the bounded lifecycle log of JSON lines
// (support-lifecycle.log) that viewer and launcher append to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "stream/support/events.hpp"
#include "stream/support/records.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::string_view kRecentName = "recent.json";
// Held exclusively while the list is read, changed and replaced, so that the launcher's edit of
// a name or a removal is not lost to a viewer that rewrites the list at the same moment.
inline constexpr std::string_view kRecentLockName = "recent.json.lock";
inline constexpr std::string_view kLifecycleName = "support-lifecycle.log";
inline constexpr std::size_t kMaxRecent = 30;
inline constexpr std::size_t kMaxRecentBytes = 32768;
inline constexpr std::size_t kMaxLifecycleLine = 1024;
inline constexpr std::size_t kMaxLifecycleLog = 262144;

struct RecentConnection {
  std::string public_id;
  std::string name;
  std::uint64_t last_connected_at = 0;
  std::string authority;
  support_auth::Key32 installation_key{};
  support_auth::Key32 host_fingerprint{};
  // Written only when true (an absent key reads as visible).
  std::optional<bool> hidden;

  bool is_hidden() const { return hidden.value_or(false); }
};
constexpr auto qz_json_describe(const RecentConnection*) {
  using namespace qz_base::json;
  return record<RecentConnection>("RecentConnection", ignore_unknown,
                                  field("public_id", &RecentConnection::public_id),
                                  field("name", &RecentConnection::name),
                                  field("last_connected_at", &RecentConnection::last_connected_at),
                                  field("authority", &RecentConnection::authority),
                                  field("installation_key", &RecentConnection::installation_key),
                                  field("host_fingerprint", &RecentConnection::host_fingerprint),
                                  field("hidden", &RecentConnection::hidden));
}

// The list in `dir`; none when the file is missing. The private reader's checks (owner, mode,
// link, size) and the JSON reader's errors otherwise.
std::vector<RecentConnection> read_recent_in(const std::filesystem::path& dir);
std::vector<RecentConnection> read_recent();

// Adds or refreshes the entry of (authority, public ID): first in the list, the user's name kept
// when it is still a name, visible again, at most 30 entries. A list that cannot be read fails
// the call and stays as it was.
void record_recent_in(const std::filesystem::path& dir, std::string_view authority, std::string_view public_id,
                      const support_auth::Key32& installation_key, const support_auth::Key32& host_fingerprint,
                      std::uint64_t now_ms);
void record_recent(std::string_view authority, std::string_view public_id, const support_auth::Key32& installation_key,
                   const support_auth::Key32& host_fingerprint);

// The launcher's view of the list: the entries not hidden, in file order. A list that cannot be
// read shows as empty, so a damaged file never blocks the page.
std::vector<RecentConnection> recent_in(const std::filesystem::path& dir) noexcept;
std::vector<RecentConnection> recent() noexcept;

// Hides every entry of the ID (written in any form the support ID rule accepts) under the list's
// lock. Entries are never deleted, so the viewer keeps the pinned installation key; an ID that
// matches nothing changes nothing. The rule's error, or the reader's or writer's.
void remove_recent_in(const std::filesystem::path& dir, std::string_view public_id);
void remove_recent(std::string_view public_id);

// Names every entry of the ID, hidden ones too; a name the display-name rule leaves nothing of
// becomes the ID itself. "recent connection not found" when no entry has the ID.
void rename_recent_in(const std::filesystem::path& dir, std::string_view public_id, std::string_view name);
void rename_recent(std::string_view public_id, std::string_view name);

// Fails "support host identity changed; explicit identity review required" when an entry of the
// same authority text and ID (hidden ones too) pins another installation key.
void check_pinned_installation_in(const std::filesystem::path& dir, std::string_view authority,
                                  std::string_view public_id, const support_auth::Key32& installation_key);
void check_pinned_installation(std::string_view authority, std::string_view public_id,
                               const support_auth::Key32& installation_key);

// Appends `line` (1 to 1024 bytes ending in a newline) to the log in `dir`, emptying the log first
// when it would pass 256 KiB. Only a private regular file with one link is written, and only when
// no other writer holds it. Returns the reason it did not write, for tests; callers ignore it.
std::optional<std::string> append_lifecycle_line(const std::filesystem::path& dir, std::string_view line);
// The sink of the viewer's start-up phase records and of the launcher's own: never fails.
void viewer_lifecycle_audit(const LifecycleRecord& record) noexcept;

}  // namespace qz_stream::support_runtime
