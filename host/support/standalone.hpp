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
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "stream/support/launch.hpp"
#include "host/support/prepare.hpp"
#include "host/support/window.hpp"
#include "net/quic/endpoint.hpp"
#include "net/reach.hpp"
#include "net/turn.hpp"

namespace qz_stream::support_runtime {

// How many connections may be under admission at once, in all and from one source (an IPv4
// address, an IPv6 /64). Each waits on a task of its own with its own time limits, beside the
// listener, so that connections that never prove anything cannot hold the proven viewer back.
// Past either bound a newer connection pushes out one that has not begun its proof (its first
// stream has not come) and that the window has not admitted (closed with 3 "support admission
// cancelled"): past its source's bound, that source's oldest; past the bound in all, the oldest
// of the source holding the most such, of those holding at least as many as the newcomer's own
// (a full source dialling again never pushes out the one unproven viewer of another), and only
// one that has had the authentication step's time to begin its proof (the viewer a moment after
// its handshake is not pushed out by a dial from anywhere). When no such source has one that may
// go, the source holding the most gives up its oldest if it holds at least two more than the
// newcomer's own; else the newcomer is refused. Sources are cheap (one /48 holds 65,536 /64s),
// so the bound per source alone would not keep a flood spread over many from pushing out the
// viewer mid-proof; and two sources each at their bound, renewing their proofs, do not shut it
// out.
inline constexpr std::size_t kAdmissionsAtOnce = 32;
inline constexpr std::size_t kAdmissionsPerSource = 16;  // half of all: no source fills them alone

// What the support host start needs beside the Part of the host's start-up it is given: the
// reflexive addresses the exchange offers, the local approval gate, and who hears of the window's
// end. Tests give their own places and clock.
struct HostStartOptions {
  std::vector<qz_net::stunsock::Reflexive> reflexive;
  // The local approval gate, asked for when the record requires approval (started then).
  std::function<std::shared_ptr<host_approval::Gate>()> approval_gate;
  // Called once the window has ended (after "stopped").
  std::function<void()> ended;
  qz_base::Clock* clock = &qz_base::default_clock();
};

// The host start-up's one way into the support preparation: outside support mode nothing; in a
// support child it takes the launch record ("support host already prepared" once taken),
// enrolls and opens the window with the broker, writes the marker, and keeps the prepared host
// for `start_host`. The standalone host has no standing relay of its own (each viewer's relay
// comes from the broker), so its relay configuration is none.
boost::asio::awaitable<std::optional<qz_net::turn::TurnConfig>> host_turn_config(PrepareOptions options = {});

// The prepared host `host_turn_config` keeps, taken once; none when there is none.
std::optional<PreparedHost> take_prepared_host();
void keep_prepared_host(PreparedHost prepared);

class StandaloneHost;

// The support host start: takes the prepared host (preparing it first when none is kept yet;
// "support host not prepared" when there is still none), makes the window for what remains of
// its validity ("support window expired during startup"), applies its approval rule, reports its
// connections to the broker, publishes it in the support child (or closes it at the broker:
// "support cancelled", "support cancelled before publication" when the launcher stopped the
// child meanwhile), emits "ready" and starts the heartbeat and the poll loop. The relay
// configuration and the media port are the start-up's; the exchange's paths read both from the
// endpoints themselves.
boost::asio::awaitable<std::shared_ptr<StandaloneHost>> start_host(const qz_net::Identity& identity,
                                                                   qz_net::reach::HostEndpoints endpoints,
                                                                   std::optional<qz_net::stunsock::TurnHandle> turn,
                                                                   std::optional<qz_net::turn::TurnConfig> relay,
                                                                   std::uint16_t port, HostStartOptions options = {});

class StandaloneHost : public std::enable_shared_from_this<StandaloneHost> {
 public:
  ~StandaloneHost();

  // The proof of admission on a handshaken connection's first stream against `window` (the
  // support child's current one): the media stream, or none when the connection was closed
  // (3 "support admission cancelled", "support authorization required"). Any number may run at
  // once; see kAdmissionsAtOnce. The connection is under admission from this call on, before the
  // task is first run.
  boost::asio::awaitable<std::optional<qz_net::quic::BiStream>> admit(qz_net::quic::Connection connection,
                                                                      std::shared_ptr<support_auth::HostWindow> window);
  const std::shared_ptr<support_auth::HostWindow>& window() const { return window_; }
  // Connections under admission now.
  std::size_t admitting() const;

 private:
  friend boost::asio::awaitable<std::shared_ptr<StandaloneHost>> start_host(
      const qz_net::Identity&, qz_net::reach::HostEndpoints, std::optional<qz_net::stunsock::TurnHandle>,
      std::optional<qz_net::turn::TurnConfig>, std::uint16_t, HostStartOptions);
  StandaloneHost() = default;
  std::uint64_t enter_admission(const qz_net::quic::Connection& connection);
  // Marks the connection as on its proof once its first stream has come; false when it was
  // pushed out meanwhile.
  bool begin_proof(std::uint64_t serial);
  void leave_admission(std::uint64_t serial);

  // A connection's place under admission, left when this goes.
  struct Admission {
    Admission() = default;
    Admission(Admission&&) noexcept = default;
    Admission& operator=(Admission&&) = delete;
    ~Admission();
    std::shared_ptr<StandaloneHost> host;
    std::uint64_t serial = 0;
  };
  boost::asio::awaitable<std::optional<qz_net::quic::BiStream>> prove(qz_net::quic::Connection connection,
                                                                      std::shared_ptr<support_auth::HostWindow> window,
                                                                      Admission leave);

  struct Admitting {
    std::uint64_t serial = 0;
    qz_net::quic::Connection connection;
    std::string source;
    bool on_proof = false;
    qz_base::Instant entered{};  // when it came under admission
  };
  // The connection under admission to push out for a newcomer, if a bound is passed (under the
  // lock); taken out of the list.
  std::optional<qz_net::quic::Connection> push_out_locked();

  std::shared_ptr<support_auth::HostWindow> window_;
  qz_base::Clock* clock_ = &qz_base::default_clock();
  mutable std::mutex admitting_mutex_;
  std::deque<Admitting> admitting_;  // oldest first
  std::uint64_t next_serial_ = 0;
};

}  // namespace qz_stream::support_runtime
