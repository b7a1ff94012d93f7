// The local-actions directory: a serving host lets the launcher of the same user see who is
// connected and disconnect viewers, through files only. The host publishes
// `status-{pid}.json` in the private directory `local-actions`; the launcher drops
// `request-{pid}.json` ("kick_one", "kick_selected", "kick_all"); the host renames it to
// `.processing-{pid}.json`, checks it (version, pid, this server's nonce, a fresh and unreplayed
// request id, the targets) and answers in the "result" of its next status. Anything that is not
// such a request (a link, a loose or large file, a stale, replayed or foreign request) is
// deleted without effect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "stream/managed/records.hpp"
#include "host/session/peer.hpp"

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
                               field("target_id", &ActionRequest::target_id),
                               field("target_ids", &ActionRequest::target_ids).defaulted());
}

// The request ids accepted in the last five seconds, oldest first.
struct RequestMemory {
  std::set<std::string> ids;
  std::deque<std::pair<std::string, std::uint64_t>> order;
};
// The checks of a request, in their order; an accepted one is remembered.
bool accept_request(RequestMemory& memory, const ActionRequest& request, std::uint32_t pid, std::string_view nonce,
                    std::uint64_t now_ms);

// One viewer of the session as the provider lists it; `key` tells connections apart.
struct ListedViewer {
  std::shared_ptr<session_peer::Peer> peer;
  std::uint64_t key = 0;
  std::optional<std::string> display_name;
  ViewerAccess access;
};
using ViewerProvider = std::function<std::vector<ListedViewer>()>;

struct ServerOptions {
  std::filesystem::path dir;        // empty: `local-actions` in the host session directory
  qz_base::Clock* clock = nullptr;  // the Unix time of stamps and request checks
  std::function<void()> on_pass;    // called after each pass (tests wait on it)
};

class Server {
 public:
  static std::unique_ptr<Server> start_with_access_and_policy(ViewerProvider provider,
                                                              std::optional<RuntimePolicy> policy,
                                                              ServerOptions options = {});
  // Stops the thread, then removes the status file while it is still this server's.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& nonce() const { return nonce_; }
  std::uint32_t pid() const { return pid_; }

 private:
  Server() = default;
  void run();

  struct Target {
    std::string target_id;
    std::uint64_t key = 0;
    std::shared_ptr<session_peer::Peer> peer;
    std::optional<std::string> display_name;
    ViewerAccess access;
  };
  void refresh(std::vector<Target>& targets);
  std::uint64_t unix_ms() const;

  std::filesystem::path dir_;
  std::string nonce_;
  std::uint32_t pid_ = 0;
  std::uint64_t generation_ = 0;
  ViewerProvider provider_;
  std::optional<RuntimePolicy> policy_;
  qz_base::Clock* clock_ = nullptr;
  std::function<void()> on_pass_;
  std::atomic<bool> stop_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::optional<qz_base::Thread> thread_;
};

}  // namespace qz_stream::host_actions
