// The local approval gate: a viewer that is not the host user's own waits until the person at
// the host's desktop accepts it. The gate publishes the waiting requests in the private
// directory `approval-actions` of the host session directory (`status-{pid}.json`); the
// launcher drops its decision there (`request-{pid}.json`), and the watcher thread
// `qz-host-approval` checks it and answers the waiting requests. Those two files are the whole
// interface between host and launcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "host/session/peer.hpp"
#include "stream/host_approval.hpp"

namespace qz_stream::host_approval {

// The decision ids the watcher accepted in the last five seconds, oldest first.
struct ReplayMemory {
  std::set<std::string> ids;
  std::deque<std::pair<std::string, std::uint64_t>> order;
};

// Whether a decision may be applied now; an accepted one is remembered so that a replay of it
// within five seconds is ignored, and at most 128 are remembered at once.
bool accept_decision(ReplayMemory& memory, const Decision& decision, std::uint32_t pid, std::string_view nonce,
                     std::uint64_t now_ms);

// The far end of the viewer that waits: a request ends when its connection closes.
using Peer = session_peer::Peer;

struct GateOptions {
  // The exchange directory; empty: `approval-actions` in the host session directory.
  std::filesystem::path dir;
  qz_base::Clock* clock = nullptr;  // request time limits, the refresh and the Unix time; the machine's when null
  std::function<void()> on_pass;    // called after each watcher pass (tests wait on it)
};

class Gate {
 public:
  // The directory, a fresh nonce, the first (empty) status file and the watcher thread; every
  // older gate of this process stops answering at once.
  static std::shared_ptr<Gate> start(GateOptions options = {});
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // True when the local user accepts, false when they refuse (or the gate ends first); errors
  // for an invalid request, a full queue, a closed viewer, 60 s without an answer, or the
  // viewer leaving while it waits.
  boost::asio::awaitable<bool> request(std::shared_ptr<Peer> peer, std::string user_id, std::string permission,
                                       bool clipboard);

  const std::string& nonce() const { return nonce_; }
  std::uint32_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path status_path() const;
  std::size_t pending_count() const;

  struct State;

 private:
  Gate() = default;
  bool pass(qz_base::Instant& last_write, ReplayMemory& memory);
  void write_status();
  void drain_pending();
  void watch(qz_base::Instant started);

  std::filesystem::path dir_;
  std::uint32_t pid_ = 0;
  std::string nonce_;
  std::uint64_t generation_ = 0;
  qz_base::Clock* clock_ = nullptr;
  std::function<void()> on_pass_;
  std::shared_ptr<State> state_;
  std::atomic<bool> stop_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::optional<qz_base::Thread> watcher_;
};

}  // namespace qz_stream::host_approval
