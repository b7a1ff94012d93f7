// The viewer's media endpoints and how it reaches a host over them.
//
// ViewerEndpoints holds the viewer's one or two bound media sockets (IPv4 first, then IPv6), each
// with a client-only QUIC endpoint and its STUN tracker, and the state that connection set-up
// shares across lookups, races and reconnections: rendezvous sessions, router port mappings, the
// relay-fallback and rediscovery hooks, and up to 4 recent winning paths.
//
//   auto eps = qz_net::reach::ViewerEndpoints::bind_port(runtime, std::nullopt, 0);
//   auto [winner, conn] = co_await eps->connect(candidates, fingerprint, 10s);     // one race
//   auto [winner, conn] = co_await eps->connect_with_retry(candidates, fp, 10s);   // + relay, rediscovery
//
// Every wait of a schedule (race deadline, the relay pause, the limits of hooks, the spacing of
// rediscoveries) runs on the endpoints' clock, so a test hands in a ManualClock. The QUIC layer's
// own idle time-out runs on real time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "net/portmap.hpp"
#include "net/quic/endpoint.hpp"
#include "net/rendezvous.hpp"
#include "net/stunsock.hpp"

namespace qz_net::reach {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;
using qz_net::Fingerprint;

// ---- error kinds: unit values at the bottom of a chain, found with qz_base::find ----------------

class HandshakeRejected : public qz_base::ErrorType<HandshakeRejected> {
 public:
  HandshakeRejected() : ErrorType("host cryptographic handshake rejected; reconnect explicitly") {}
};
class ConnectUnavailable : public qz_base::ErrorType<ConnectUnavailable> {
 public:
  ConnectUnavailable() : ErrorType("no reachable host candidate") {}
  // The last candidate's failure kept as the cause (the host's close, for desktop recovery).
  explicit ConnectUnavailable(const qz_base::Error& cause) : ErrorType("no reachable host candidate", cause) {}
};
class HostIdentityChanged : public qz_base::ErrorType<HostIdentityChanged> {
 public:
  HostIdentityChanged() : ErrorType("host identity changed during rediscovery; reconnect explicitly") {}
};
// The host answered and closed the attempt at application level right after the handshake (a
// code other than 75, 76 and 77): it refused this viewer, and another candidate or the relay
// would reach the same host with the same answer.
class HostRefused : public qz_base::ErrorType<HostRefused> {
 public:
  HostRefused() : ErrorType("closed by the host at once") {}
};

// The bare names ("HandshakeRejected", ...), or empty for an error of none of the kinds.
std::string kind_name(const qz_base::Error& error);

// A kind under a context message, as the race and the retry step throw them.
template <class Kind>
qz_base::Error with_kind(std::string context) {
  return qz_base::Error(std::move(context), Kind());
}

// The host's application close code for "desktop unavailable".
inline constexpr std::uint64_t kDesktopUnavailableCode = 77;
// The host's codes that ask the viewer to come back (desktop handed over, authorize again):
// answers, not refusals.
inline constexpr std::uint64_t kDesktopHandoffCode = 75;
inline constexpr std::uint64_t kRetryAuthorizationCode = 76;

// True for a rejected TLS handshake: a local error or a transport-level close by the peer whose
// transport code is a crypto error (0x100 to 0x1FF).
bool handshake_rejected(const quic::ConnectionError& error);

// Holds the connection of a successful attempt until the race takes it; dropped while holding it,
// closes it with code 0 and "candidate lost".
class RaceConnection {
 public:
  explicit RaceConnection(quic::Connection connection) : connection_(std::move(connection)) {}
  RaceConnection(RaceConnection&& other) noexcept : connection_(std::exchange(other.connection_, std::nullopt)) {}
  RaceConnection& operator=(RaceConnection&&) = delete;
  RaceConnection(const RaceConnection&) = delete;
  ~RaceConnection();
  quic::Connection take();

 private:
  std::optional<quic::Connection> connection_;
};

// ---- hooks -------------------------------------------------------------------------------------

// (candidate texts, host fingerprint): what a rediscovery or a relay fallback yields.
struct Rediscovered {
  std::vector<std::string> candidates;
  Fingerprint fingerprint{};
};
// Each call starts a new lookup.
using RediscoveryCallback = std::shared_ptr<const std::function<boost::asio::awaitable<Rediscovered>()>>;
using RelayFallback = RediscoveryCallback;

struct RediscoveryPolicy {
  RediscoveryCallback callback;
  qz_base::Duration interval{};
};

inline constexpr auto kDirectoryRediscoveryInterval = std::chrono::seconds(17);
inline constexpr auto kTeamRediscoveryInterval = std::chrono::seconds(5);
inline constexpr auto kRelayFallbackLimit = std::chrono::seconds(15);
inline constexpr auto kRelayPause = std::chrono::milliseconds(400);
inline constexpr auto kRediscoveryLimit = std::chrono::seconds(27);
inline constexpr int kRediscoveryAttempts = 2;
inline constexpr std::size_t kCandidateLimit = 16;
inline constexpr std::size_t kRaceAddressLimit = 24;
inline constexpr std::size_t kRecentPaths = 4;
inline constexpr auto kRendezvousPoll = std::chrono::milliseconds(50);
inline constexpr auto kRendezvousLifetime = std::chrono::seconds(5);
inline constexpr std::uint8_t kRendezvousKind = 2;
inline constexpr std::size_t kRendezvousPeers = 4;

// How long to wait before the next rediscovery: the interval minus what has passed since `last`,
// never negative.
qz_base::Duration rediscovery_delay(qz_base::Duration interval, qz_base::Instant last, qz_base::Instant now);

// Runs one call of `callback` under `limit` on `clock`: its result, or nullopt when the limit
// passed first (the lookup is then dropped). Its failure is thrown.
boost::asio::awaitable<std::optional<Rediscovered>> run_rediscovery(qz_base::Clock& clock, qz_base::Duration limit,
                                                                   RediscoveryCallback callback);

// An asynchronous lock that may be held across waits.
class AsyncLock {
 public:
  AsyncLock();
  boost::asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  qz_base::Sender<int> tx_;
  qz_base::Receiver<int> rx_;
};

// ---- endpoints ---------------------------------------------------------------------------------

struct ViewerEndpoint {
  Endpoint local;
  quic::Endpoint endpoint;
  stunsock::Reflexive tracker;

  // Binds one socket with its QUIC endpoint (client only). With `defer_stun` the initial STUN
  // question is left to the refresher.
  static ViewerEndpoint bind_with_stun_mode(const qz_base::RuntimeHandle& runtime, const Endpoint& address,
                                            const std::optional<std::string>& stun_server, bool defer_stun,
                                            qz_base::Clock& clock);
  stunsock::Reflexive reflexive() const { return tracker; }
};

// A failure kept as a value: the exception itself (rethrown with its type) and its error chain.
struct Failure {
  std::exception_ptr exception;
  std::shared_ptr<const qz_base::Error> error;
  static Failure current();
  template <class E>
  static Failure of(E e) {
    auto ex = std::make_exception_ptr(e);
    return Failure{ex, e.clone()};
  }
  [[noreturn]] void rethrow() const { std::rethrow_exception(exception); }
};

// The outcome of the relay step: nothing to try, a connection, or a relay error.
struct RelayNone {};
using RelayOutcome = std::variant<RelayNone, std::pair<std::string, quic::Connection>, Failure>;

// "1.2.3.4:5" or "[::1]:5" (no host names); "invalid socket address syntax" otherwise.
Endpoint parse_socket_address(std::string_view text);

class ViewerEndpoints : public std::enable_shared_from_this<ViewerEndpoints> {
 public:
  // bind_port with port 0.
  static std::shared_ptr<ViewerEndpoints> bind(const qz_base::RuntimeHandle& runtime,
                                               std::optional<std::string> stun_server,
                                               qz_base::Clock& clock = qz_base::default_clock());
  // Binds 0.0.0.0:port and [::]:port; one of them failing is silent, both failing is
  // "could not bind a viewer UDP socket" with one indented line per socket.
  static std::shared_ptr<ViewerEndpoints> bind_port(const qz_base::RuntimeHandle& runtime,
                                                    std::optional<std::string> stun_server, std::uint16_t port,
                                                    qz_base::Clock& clock = qz_base::default_clock());
  // Endpoints over sockets bound elsewhere (a test's single-family viewer).
  static std::shared_ptr<ViewerEndpoints> from_endpoints(std::vector<ViewerEndpoint> endpoints, qz_base::Clock& clock);

  ViewerEndpoints(std::vector<ViewerEndpoint> endpoints, qz_base::Clock& clock);
  ViewerEndpoints(const ViewerEndpoints&) = delete;
  ViewerEndpoints& operator=(const ViewerEndpoints&) = delete;

  const std::vector<ViewerEndpoint>& endpoints() const { return endpoints_; }
  qz_base::Clock& clock() const { return *clock_; }
  std::atomic<std::uint64_t>& family_counter() { return family_counter_; }

  // The race: every candidate at once, the first completed handshake with the right certificate
  // wins. On success prints "viewer {} -> {} connected in {} ms". A recent path to one of
  // `not_recent` is left out: a promotion off the relay must not win on the relay it leaves.
  boost::asio::awaitable<std::pair<std::string, quic::Connection>> connect(const std::vector<std::string>& candidates,
                                                                            Fingerprint fingerprint,
                                                                            qz_base::Duration limit,
                                                                            std::vector<Endpoint> not_recent = {});
  // The race, then the relay fallback, then at most two rediscoveries.
  boost::asio::awaitable<std::pair<std::string, quic::Connection>> connect_with_retry(
      const std::vector<std::string>& candidates, Fingerprint fingerprint, qz_base::Duration limit);
  boost::asio::awaitable<RelayOutcome> try_relay(Fingerprint fingerprint, qz_base::Duration limit);

  void set_rediscovery(RediscoveryCallback callback);
  void set_team_rediscovery(RediscoveryCallback callback);
  void set_rediscovery_policy(RediscoveryCallback callback, std::uint64_t interval_secs);
  void set_relay_fallback(RelayFallback fallback);
  bool can_rediscover() const;
  std::optional<RediscoveryPolicy> rediscovery_policy() const;
  RelayFallback relay_fallback() const;

  // Arms a rendezvous per endpoint for the punch token and the host's IPs of its family (the four
  // numerically lowest distinct ones). A refusal is returned at once; earlier sessions stay.
  void arm_rendezvous(const std::string& token, const std::vector<IpAddress>& host_ips);
  std::size_t rendezvous_count() const;

  // Starts the router mappings once (one per socket), waits up to `budget` for any to hold an
  // address unless one already does, and returns the external addresses held now.
  boost::asio::awaitable<std::vector<Endpoint>> mapped_candidates_with_budget(qz_base::Duration budget);
  // Whether router mappings were started (for tests of the switch).
  bool mappings_started() const;
  // The port-mapping worker's environment (the tests' namespaced router); default the system's.
  void set_portmap_environment(std::shared_ptr<portmap::Environment> env);

  struct RecentPath {
    Fingerprint fingerprint{};
    Endpoint remote;
  };
  std::vector<RecentPath> recent_paths() const;
  void add_recent_path(const Fingerprint& fingerprint, const Endpoint& remote);
  void forget_recent_paths(const Fingerprint& fingerprint);

  AsyncLock& last_rediscovery_lock() { return last_rediscovery_lock_; }
  // Read and written only while last_rediscovery_lock is held.
  qz_base::Instant last_rediscovery;

 private:
  std::vector<ViewerEndpoint> endpoints_;
  qz_base::Clock* clock_;
  std::atomic<std::uint64_t> family_counter_{0};

  mutable std::mutex policy_mutex_;
  std::optional<RediscoveryPolicy> policy_;
  mutable std::mutex relay_mutex_;
  RelayFallback relay_;
  AsyncLock last_rediscovery_lock_;

  mutable std::mutex rendezvous_mutex_;
  std::vector<std::unique_ptr<rendezvous::RendezvousSession>> sessions_;

  AsyncLock portmap_lock_;
  std::vector<portmap::PortMapping> mappings_;  // guarded by portmap_lock_
  std::atomic<bool> mappings_started_{false};
  std::shared_ptr<portmap::Environment> portmap_env_;

  mutable std::mutex recent_mutex_;
  std::vector<RecentPath> recent_;

  // Prunes expired sessions and returns the addresses proved by the live ones, and whether any
  // live session is left.
  std::pair<std::vector<Endpoint>, bool> rendezvous_snapshot();
  friend struct RaceRun;
};

// Whole milliseconds of a duration, rounded down.
std::uint64_t whole_ms(qz_base::Duration d);

}  // namespace qz_net::reach
