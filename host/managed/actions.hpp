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
#include "stream/host_actions.hpp"
#include "stream/managed/records.hpp"
#include "host/session/peer.hpp"

namespace qz_stream::host_actions {

// The request ids accepted in the last five seconds, oldest first.
struct RequestMemory {
  std::set<std::string> ids;
  std::deque<std::pair<std::string, std::uint64_t>> order;
};
// The checks of a request, in their order; an accepted one is remembered.
bool accept_request(RequestMemory& memory, const ActionRequest& request, std::uint32_t pid, std::string_view nonce,
                    std::uint64_t now_ms);

// One viewer of the session as the provider lists it. `key` names its connection, the same for as
// long as the connection lives (never the address of a record that a later viewer's may reuse): a
// target keeps its id exactly as long as the viewer's connection.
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
