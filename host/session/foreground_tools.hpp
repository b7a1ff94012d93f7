// The per-viewer bridge between tag-11 streams and the host's session tools: at most two
// requests of a viewer at once (a third stream is reset), each request checked against the
// viewer's live Team owner control, answered with an error reply when it cannot be carried out.
//
// A Team viewer's lease and its view come from managed admission. Stand-in: the host's tool
// execution comes with the tools work. Without a lease the authority refuses every request; with one,
// the host tools' creation fails with "session tools are not available in this build", which is
// kept and answered to every host-tools request of that viewer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_host::linux::tools {

// A Team lease as the bridge reads it.
struct Lease {
  std::string permission;
  std::optional<bool> team_owner;
};

// The lease's live view: its remaining time, or an error once it has ended.
class LeaseView {
 public:
  virtual ~LeaseView() = default;
  virtual std::chrono::milliseconds remaining() const = 0;
};

using Authority = std::function<bool()>;

// Allowed only for a viewer with input, outside support mode, whose lease makes it a Team owner
// with control, while its connection is open and its lease view still answers.
Authority session_tools_authority(bool input, bool support_mode, std::optional<Lease> lease,
                                  std::shared_ptr<LeaseView> view, std::function<bool()> connection_open);

// The participants list of the session: (connection open?, role) in order.
struct Participants {
  std::mutex mutex;
  std::vector<std::pair<std::function<bool()>, std::string>> entries;
};

// One tools request frame: version byte 1, then a 4-byte big-endian length (1 to 262144) and a
// JSON object naming its "action" from the session-tools vocabulary. Returns the action.
boost::asio::awaitable<std::string> read_request(qz_net::quic::RecvStream& recv);
// The version byte and one reply frame, then the end of the stream.
boost::asio::awaitable<void> write_reply(qz_net::quic::SendStream& send, const std::string& json);
// {"result":"error","value":text}
std::string error_reply(std::string_view text);

class ForegroundTools : public std::enable_shared_from_this<ForegroundTools> {
 public:
  ForegroundTools(std::string session_key, Authority authority, std::shared_ptr<Participants> participants);
  // Serves one request on the stream in its own task; a third concurrent stream is reset and
  // stopped with code 0.
  void serve(const qz_base::RuntimeHandle& rt, qz_net::quic::BiStream stream);
  const std::string& session_key() const { return session_key_; }

 private:
  boost::asio::awaitable<void> run(qz_net::quic::BiStream stream);
  boost::asio::awaitable<std::string> handle(const std::string& action);

  std::string session_key_;
  Authority authority_;
  std::shared_ptr<Participants> participants_;
  std::atomic<int> permits_{2};
  std::mutex host_tools_mutex_;
  std::optional<std::string> host_tools_error_;
};

}  // namespace qz_host::linux::tools
