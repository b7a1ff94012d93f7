// The standalone support host: the window a launcher asks for through its launch record,
// prepared with the broker, published under its 12-digit ID, kept alive and answered by the
// window tasks, and the admission of the one viewer that proved its password. The process's
// support child (its launch record and launcher watcher) holds the window and the stop request.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "stream/support/launch.hpp"
#include "host/support/prepare.hpp"
#include "host/support/window.hpp"
#include "net/quic/endpoint.hpp"
#include "net/reach.hpp"

namespace qz_stream::support_runtime {

// How many connections may be under admission at once. Each waits on a task of its own with its
// own time limits, beside the listener, so that connections that never prove anything cannot
// hold the proven viewer back; past this many, a newer connection pushes out the oldest one
// that holds no admission of the window (closed with 3 "support admission cancelled").
inline constexpr std::size_t kAdmissionsAtOnce = 32;

struct StandaloneOptions {
  support_auth::Key32 host_fingerprint{};
  // The media endpoints with their sockets and standing relay, for the exchange's paths.
  std::optional<qz_net::reach::HostEndpoints> endpoints;
  std::vector<qz_net::stunsock::Reflexive> reflexive;
  std::optional<qz_net::stunsock::TurnHandle> standing_relay;
  std::optional<qz_net::Identity> identity;  // the dedicated relay's endpoints present it
  std::shared_ptr<host_approval::Gate> gate;           // asked when the record requires approval
  // Where the installation key and the marker are kept (tests); the session directory's by default.
  std::optional<std::filesystem::path> identity_dir;
  qz_base::Clock* clock = &qz_base::default_clock();
};

class StandaloneHost : public std::enable_shared_from_this<StandaloneHost> {
 public:
  // Enrolls, opens the window, writes the marker, makes the window from the record's password,
  // publishes it in the support child, emits "ready" and starts the heartbeat and the poll loop.
  // `ended` is called once the window has ended (after "stopped").
  static boost::asio::awaitable<std::shared_ptr<StandaloneHost>> publish(LaunchConfig config,
                                                                         StandaloneOptions options,
                                                                         std::function<void()> ended);
  ~StandaloneHost();

  // The proof of admission on a handshaken connection's first stream: the media stream, or
  // none when the connection was closed (3 "support admission cancelled"). Any number may run
  // at once; see kAdmissionsAtOnce.
  boost::asio::awaitable<std::optional<qz_net::quic::BiStream>> admit(qz_net::quic::Connection connection);
  const std::shared_ptr<support_auth::HostWindow>& window() const { return window_; }
  // Connections under admission now.
  std::size_t admitting() const;

 private:
  StandaloneHost() = default;
  std::uint64_t enter_admission(const qz_net::quic::Connection& connection);
  void leave_admission(std::uint64_t serial);

  struct Admitting {
    std::uint64_t serial = 0;
    qz_net::quic::Connection connection;
  };

  std::shared_ptr<support_auth::HostWindow> window_;
  qz_base::Clock* clock_ = &qz_base::default_clock();
  mutable std::mutex admitting_mutex_;
  std::deque<Admitting> admitting_;  // oldest first
  std::uint64_t next_serial_ = 0;
};

}  // namespace qz_stream::support_runtime
