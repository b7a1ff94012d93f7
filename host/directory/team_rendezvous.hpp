// A managed Team host's rendezvous channel: one WebSocket to the Team controller at
// "/v2/host/rendezvous", over which the controller sends the `incoming` notices of Team viewers.
// For each notice the host opens TURN permissions for the viewer's IP and, for an admitted punch
// grant, arms a rendezvous on the media socket of the viewer's family. The host itself sends
// only pings and the closing handshake.
//
// The task connects while the host is ready for viewers (the readiness watch), serves the
// channel, and reconnects 5 s after any end, for as long as its Guard lives and the watch has a
// sender. Progress goes to standard error as milestone lines
// "managed rendezvous event={} code={} utc_ms={} elapsed_ms={}".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "signal/wss.hpp"
#include "host/directory/registration.hpp"

namespace qz_stream::team_rendezvous {

inline constexpr auto kConnectLimit = std::chrono::seconds(5);
inline constexpr auto kBackOff = std::chrono::seconds(5);
inline constexpr auto kPingPeriod = std::chrono::seconds(20);
inline constexpr auto kPingLimit = std::chrono::seconds(1);
inline constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
inline constexpr auto kCloseLimit = std::chrono::seconds(1);
inline constexpr std::size_t kMaxPermissionTasks = 16;

// Dropping it aborts the task.
class Guard {
 public:
  explicit Guard(qz_base::JoinHandle<void> task) : task_(std::move(task)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;
  ~Guard() { task_.abort(); }
  bool finished() const { return task_.is_finished(); }

 private:
  qz_base::JoinHandle<void> task_;
};

using Connect = std::function<boost::asio::awaitable<std::pair<qz_signal::wss::WssTx, qz_signal::wss::WssRx>>(
    std::string url, std::string credential)>;

struct Hooks {
  qz_base::Clock* clock = nullptr;              // default clock when null
  std::function<void(const std::string&)> err;  // standard error when empty
  Connect connect;                              // qz_signal::wss connect when empty
  std::function<unsigned()> rotation;           // random when empty
};

// "/v2/host/rendezvous" on the controller's scheme, host and port, https -> wss and http -> ws.
// "invalid Team controller scheme" for other schemes; "invalid Team rendezvous URL" for an
// address without a host.
std::string rendezvous_url(std::string_view controller);

// One milestone line, elapsed time measured from `attempt_start`.
void milestone(int event, int code, qz_base::Instant attempt_start, const Hooks& hooks = {});

// Spawns the task on `runtime` and returns its guard at once.
Guard start(const qz_base::RuntimeHandle& runtime, std::string controller, std::string host_credential,
            signal_client::MediaSockets sockets, std::shared_ptr<signal_client::RelaySlot> relay,
            qz_base::WatchReceiver<bool> ready, Hooks hooks = {});

}  // namespace qz_stream::team_rendezvous
