// Coming back to the same support host after a drop, without the broker and without the
// password: the session of the password proof, the key pair and the route that worked are kept,
// and for 30 s after the close (on the boot clock, so a machine asleep for a minute finds the
// window gone) the viewer may dial that route again and prove the same session on the new
// connection.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/lease_clock.hpp"
#include "client/connect/reach.hpp"
#include "stream/support/viewer.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::uint64_t kResumeWindowSecs = 30;
inline constexpr qz_base::Duration kResumeBudget = std::chrono::seconds(5);

struct ViewerResumeState {
  std::mutex mutex;
  std::optional<lease_clock::ClockSample> disconnected_at;
  qz_net::quic::Connection connection;
  bool resuming = false;
};

struct ViewerResume {
  support_auth::ViewerSession session;
  std::vector<std::string> candidates;
  std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints;
  std::shared_ptr<ViewerResumeState> state;
  support_auth::crypto::SigningKey key;
};

// The write-once place of the record: "support connection already initialized" on a second.
class ResumeCell {
 public:
  void store(std::shared_ptr<const ViewerResume> resume);
  std::shared_ptr<const ViewerResume> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ViewerResume> resume_;
};

// A record, no resume running, the connection closed, and under 30 whole seconds since the close
// was first noticed (noticed here when the watcher has not yet). A clock that cannot be read
// answers false.
bool viewer_resume_available(const ResumeCell& cell, const qz_base::Clock& clock);

// Notes the close of `connection` in `state` unless the state is gone or holds another
// connection by then. A task of the calling coroutine's executor.
boost::asio::awaitable<void> watch_viewer_disconnect(std::weak_ptr<ViewerResumeState> state,
                                                     qz_net::quic::Connection connection, const qz_base::Clock* clock);

// The stored route dialed again (5 s), the stored session proven on the new connection; no
// broker and no trace. "support reconnect in progress" while another runs.
boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> resume_viewer(const ViewerResume& resume,
                                                                                       qz_base::Clock& clock);

}  // namespace qz_stream::support_runtime
