// The local-actions channel between a running host and the launcher of the same user: the
// records both sides read and write, and the launcher's client of them. The host publishes
// `status-{pid}.json` in the private directory `local-actions` of its session directory; the
// launcher reads it only when it belongs to the live host, is fresh and is well formed, and
// drops a disconnect request bound to the status the user saw; the host answers in the
// `result` of a later status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "stream/managed/records.hpp"

namespace qz_stream::host_actions {

inline constexpr std::size_t kMaxTargets = 32;
inline constexpr std::size_t kStatusLimit = 16384;
inline constexpr std::size_t kRequestLimit = 2048;
inline constexpr std::uint64_t kRequestWindowMs = 5000;

struct ViewerAccess {
  std::optional<std::string> account_id;
  std::optional<bool> input;
  std::optional<bool> clipboard;
  std::optional<bool> files;

  // "account_id" is the user id of the viewer's lease (none without one).
  static ViewerAccess from_admission(const managed_session::ManagedLease* lease, std::optional<bool> input,
                                     std::optional<bool> clipboard, std::optional<bool> files);
  friend bool operator==(const ViewerAccess&, const ViewerAccess&) = default;
};

struct RuntimePolicy {
  std::optional<bool> local_approval_required;
  std::optional<bool> input_enabled;
  std::optional<bool> clipboard_enabled;
  std::optional<bool> audio_enabled;
};

struct StatusViewer {
  std::string target_id;
  std::optional<std::string> display_name;
  ViewerAccess access;
};

struct ActionResult {
  std::uint64_t disconnected = 0;
  bool target_gone = false;
};

struct Receipt {
  std::string request_id;
  std::uint64_t completed_ms = 0;
  ActionResult outcome;
};

struct ActionStatus {
  std::uint8_t version = 1;
  std::uint32_t pid = 0;
  std::string nonce;
  std::uint64_t updated_ms = 0;
  bool supports_viewer_list = true;
  std::optional<RuntimePolicy> runtime_policy;
  std::vector<StatusViewer> viewers;
  std::optional<Receipt> result;
};

struct ActionRequest {
  std::uint8_t version = 0;
  std::uint32_t pid = 0;
  std::string nonce;
  std::string request_id;
  std::uint64_t issued_ms = 0;
  std::string action;
  std::optional<std::string> target_id;
  std::vector<std::string> target_ids;
};

constexpr auto qz_json_describe(const ViewerAccess*) {
  using namespace qz_base::json;
  return record<ViewerAccess>("ViewerAccess", ignore_unknown,
                              field("account_id", &ViewerAccess::account_id).write_null(),
                              field("input", &ViewerAccess::input).write_null(),
                              field("clipboard", &ViewerAccess::clipboard).write_null(),
                              field("files", &ViewerAccess::files).write_null());
}
constexpr auto qz_json_describe(const RuntimePolicy*) {
  using namespace qz_base::json;
  return record<RuntimePolicy>("RuntimePolicy", ignore_unknown,
                               field("local_approval_required", &RuntimePolicy::local_approval_required).write_null(),
                               field("input_enabled", &RuntimePolicy::input_enabled).write_null(),
                               field("clipboard_enabled", &RuntimePolicy::clipboard_enabled).write_null(),
                               field("audio_enabled", &RuntimePolicy::audio_enabled).write_null());
}
constexpr auto qz_json_describe(const StatusViewer*) {
  using namespace qz_base::json;
  return record<StatusViewer>("Viewer", ignore_unknown, field("target_id", &StatusViewer::target_id),
                              field("display_name", &StatusViewer::display_name).write_null(),
                              field("access", &StatusViewer::access));
}
constexpr auto qz_json_describe(const ActionResult*) {
  using namespace qz_base::json;
  return record<ActionResult>("ActionResult", ignore_unknown, field("disconnected", &ActionResult::disconnected),
                              field("target_gone", &ActionResult::target_gone));
}
constexpr auto qz_json_describe(const Receipt*) {
  using namespace qz_base::json;
  return record<Receipt>("Receipt", ignore_unknown, field("request_id", &Receipt::request_id),
                         field("completed_ms", &Receipt::completed_ms), field("outcome", &Receipt::outcome));
}
constexpr auto qz_json_describe(const ActionStatus*) {
  using namespace qz_base::json;
  return record<ActionStatus>("Status", ignore_unknown, field("version", &ActionStatus::version),
                              field("pid", &ActionStatus::pid), field("nonce", &ActionStatus::nonce),
                              field("updated_ms", &ActionStatus::updated_ms),
                              field("supports_viewer_list", &ActionStatus::supports_viewer_list),
                              field("runtime_policy", &ActionStatus::runtime_policy),
                              field("viewers", &ActionStatus::viewers),
                              field("result", &ActionStatus::result).write_null());
}
constexpr auto qz_json_describe(const ActionRequest*) {
  using namespace qz_base::json;
  return record<ActionRequest>("Request", ignore_unknown, field("version", &ActionRequest::version),
                               field("pid", &ActionRequest::pid), field("nonce", &ActionRequest::nonce),
                               field("request_id", &ActionRequest::request_id),
                               field("issued_ms", &ActionRequest::issued_ms), field("action", &ActionRequest::action),
                               field("target_id", &ActionRequest::target_id).write_null(),
                               field("target_ids", &ActionRequest::target_ids).defaulted());
}

std::string status_name(std::uint32_t pid);
std::string request_name(std::uint32_t pid);
std::string processing_name(std::uint32_t pid);
// `request-{pid}.json` in `dir`.
std::filesystem::path request_path(const std::filesystem::path& dir, std::uint32_t pid);

// ---- the launcher's client ------------------------------------------------------------------

// What the user saw and later acts on.
struct Snapshot {
  std::uint32_t pid = 0;
  std::string nonce;
  bool supports_viewer_list = false;
  std::optional<RuntimePolicy> runtime_policy;
  std::vector<StatusViewer> viewers;
  std::uint64_t updated_ms = 0;  // when the host wrote the status (Unix milliseconds)
};

// A submitted request, to find its result by.
struct RequestTicket {
  std::uint32_t pid = 0;
  std::string nonce;
  std::string request_id;
};

// Where the client looks: the live host, its `local-actions` directory and the clock. The
// defaults are this user's; a test gives its own.
struct Channel {
  std::function<std::optional<std::int32_t>()> live_pid;
  std::function<std::filesystem::path()> dir;
  std::function<std::uint64_t()> now_ms;
  static Channel local();
};

// The live host's validated status: "no live host", "invalid host PID", the private read's
// errors, "host action channel is stale" (foreign, old, ahead, malformed).
ActionStatus live_status(const Channel& channel = Channel::local());
// Its snapshot, or none for any reason.
std::optional<Snapshot> read_latest(const Channel& channel = Channel::local());

// The common body of the requests: "host session changed", "this host does not support
// individual connection controls", "invalid connection snapshot", "selected viewer is no longer
// connected", then the request written atomically.
RequestTicket submit(const Snapshot& snapshot, const std::optional<std::string>& target, bool checked,
                     const Channel& channel = Channel::local());
RequestTicket request_kick_one(const Snapshot& snapshot, const std::string& target_id,
                               const Channel& channel = Channel::local());
RequestTicket request_kick_all_checked(const Snapshot& snapshot, const Channel& channel = Channel::local());
// A plain kick-all on the latest snapshot: "no fresh host action channel" without one.
void request_kick_all(const Channel& channel = Channel::local());

// The outcome of the ticket's request once the live status carries it (at most 5000 ms old);
// none until then; "host session changed" after a restart.
std::optional<ActionResult> read_result(const RequestTicket& ticket, const Channel& channel = Channel::local());

// The request as compact JSON (at most 2048 bytes: "local action file too large") through a
// private temporary renamed over `path`.
void write_private_atomic(const std::filesystem::path& dir, const std::filesystem::path& path,
                          const ActionRequest& request);

// An existing private directory of the host session directory; nothing is created.
std::filesystem::path existing_private_dir_named(std::string_view name);

}  // namespace qz_stream::host_actions
