// The approval channel between a host that holds viewers for local approval and the launcher of
// the same user: the records both read and write, and the launcher's side. The host's gate
// publishes the waiting requests as `status-{pid}.json` in the private directory
// `approval-actions`; the launcher decides chosen requests of the snapshot the user saw, and
// only while the same host run still shows them unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qz_stream::host_approval {

inline constexpr std::size_t kMaxPending = 8;
inline constexpr std::size_t kStatusMaxBytes = 4096;
inline constexpr std::size_t kDecisionMaxBytes = 2048;
inline constexpr std::uint64_t kRequestLifeMs = 60'000;
inline constexpr std::uint64_t kDecisionWindowMs = 5'000;
inline constexpr std::size_t kReplayLimit = 128;

// One waiting request as the status file lists it.
struct PendingEntry {
  std::string id;
  std::string user_id;
  std::string permission;
  bool clipboard = false;
  std::uint64_t expires_at_ms = 0;
};

// `status-{pid}.json`: written by the host, read by the launcher.
struct Status {
  std::uint8_t version = 1;
  std::uint32_t pid = 0;
  std::string nonce;
  std::uint64_t updated_ms = 0;
  std::vector<PendingEntry> pending;
};

// `request-{pid}.json`: the launcher's decision on requests of one status snapshot.
struct Decision {
  std::uint8_t version = 1;
  std::uint32_t pid = 0;
  std::string nonce;
  std::string request_id;
  std::uint64_t issued_ms = 0;
  bool approve = false;
  std::vector<std::string> ids;
};

QZ_JSON_RECORD_DENY_UNKNOWN(PendingEntry, id, user_id, permission, clipboard, expires_at_ms)
QZ_JSON_RECORD_DENY_UNKNOWN(Status, version, pid, nonce, updated_ms, pending)
QZ_JSON_RECORD_DENY_UNKNOWN(Decision, version, pid, nonce, request_id, issued_ms, approve, ids)

// 32 hexadecimal digits of either case.
bool valid_id(std::string_view text);
// 1 to 128 bytes of UTF-8 without characters below U+0020 or from U+007F to U+009F.
bool valid_user_id(std::string_view text);

std::string status_name(std::uint32_t pid);
std::string request_name(std::uint32_t pid);
std::string processing_name(std::uint32_t pid);
std::filesystem::path request_path(const std::filesystem::path& dir, std::uint32_t pid);

// The snapshot may be shown and acted on at `now_ms` for host `pid`: this run's, fresh (not
// ahead, at most 3000 ms old), at most 8 requests with valid distinct ids, valid user ids and a
// permission of "control" or "view".
bool valid_at(const Status& snapshot, std::uint32_t pid, std::uint64_t now_ms);

// Where the launcher looks: the live host, its `approval-actions` directory and the clock.
struct Channel {
  std::function<std::optional<std::int32_t>()> live_pid;
  std::function<std::filesystem::path()> dir;
  std::function<std::uint64_t()> now_ms;
  static Channel local();
};

// The live host's waiting requests: "no live host", "invalid host PID", the private read's
// errors, "approval channel is stale".
Status read_pending(const Channel& channel = Channel::local());

// Decides `ids` of the displayed snapshot: "approval snapshot is stale", "select one or more
// distinct requests from the displayed snapshot", "approval host changed", "selected request
// expired or changed; refresh before deciding"; then the decision written atomically.
void decide_selected(const Status& displayed, const std::vector<std::string>& ids, bool approve,
                     const Channel& channel = Channel::local());
void decide_all(const Status& displayed, bool approve, const Channel& channel = Channel::local());

}  // namespace qz_stream::host_approval
