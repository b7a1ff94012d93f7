/*
 * Binds the viewer's UDP sockets and races host addresses over them to get one QUIC connection.
 * connect turns address texts into one spawned attempt per distinct address; the attempts report
 * through a channel, and the loop stops at a win, a final answer from the host, the deadline, or
 * when nothing is left to wait for. connect_with_retry wraps that race in further steps and
 * chooses the next one by the error kind found in the last failure. Rendezvous sessions and recent
 * paths are shared between races and feed them extra addresses. Plain mutexes guard state that is
 * touched briefly, while AsyncLock guards what must stay held across a co_await.
 */
#include "client/connect/reach.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "net/hostport.hpp"
#include "net/stun.hpp"

// g++ 12 at -O2 takes these coroutines' frames for ones made by the global operator new and warns
// that Asio's frame allocator frees them (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_net::reach {

namespace asio = boost::asio;

// The tests run in order and the first match names the error, so a ConnectUnavailable that carries
// HostDesktopUnavailable as its cause comes out as "ConnectUnavailable".
std::string kind_name(const qz_base::Error& error) {
  if (qz_base::has<HandshakeRejected>(error)) return "HandshakeRejected";
  if (qz_base::has<ConnectUnavailable>(error)) return "ConnectUnavailable";
  if (qz_base::has<HostIdentityChanged>(error)) return "HostIdentityChanged";
  if (qz_base::has<HostDesktopUnavailable>(error)) return "HostDesktopUnavailable";
  if (qz_base::has<HostRefused>(error)) return "HostRefused";
  return {};
}

// The kind is tested as well as the code because an application close may carry any number: 0x12A
// from a transport close counts as a rejection, the same number from an application close does
// not.
bool handshake_rejected(const quic::ConnectionError& error) {
  const bool kind = error.kind() == quic::CloseKind::LocalError || error.kind() == quic::CloseKind::TransportClosed;
  return kind && error.code() >= 0x100 && error.code() <= 0x1FF;
}

std::uint64_t whole_ms(qz_base::Duration d) {
  // A negative count would wrap to a huge number in the unsigned result, so it gives 0. A positive
  // 1999 microseconds gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// After take() the optional is empty and nothing is closed here. This is how wins that arrive too
// late for the race get shut down.
RaceConnection::~RaceConnection() {
  if (connection_) connection_->close(0, "candidate lost");
}

quic::Connection RaceConnection::take() {
  if (!connection_) qz_base::fail("race connection already taken");
  // The exchange empties the holder, so its destructor leaves the connection open and a second
  // take fails instead of handing out the same connection twice.
  return *std::exchange(connection_, std::nullopt);
}

// With a 17 s interval and the last lookup 5 s ago the result is 12 s; at 17 s or more it is zero.
qz_base::Duration rediscovery_delay(qz_base::Duration interval, qz_base::Instant last, qz_base::Instant now) {
  const auto elapsed = now - last;
  if (elapsed >= interval) return qz_base::Duration::zero();
  return interval - std::chrono::duration_cast<qz_base::Duration>(elapsed);
}

asio::awaitable<std::optional<Rediscovered>> run_rediscovery(qz_base::Clock& clock, qz_base::Duration limit,
                                                            RediscoveryCallback callback) {
  // The callback must point to a function, as it is dereferenced unchecked.
  auto op = (*callback)();
  try {
    auto limited = qz_base::timeout(clock, limit, std::move(op));
    co_return co_await std::move(limited);
  } catch (const qz_base::TimedOut&) {
    co_return std::nullopt;
  }
}

// The lock is a channel with room for one item: an item inside means held, an empty channel means
// free.
AsyncLock::AsyncLock() {
  auto [tx, rx] = qz_base::bounded_channel<int>(1);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

// Sending waits while another holder's item fills the channel. The matching unlock() must follow,
// which LockGuard does at the end of a scope.
asio::awaitable<void> AsyncLock::lock() {
  auto sending = tx_.send(0);
  if (!co_await std::move(sending)) qz_base::fail("lock closed");
}

// Never waits, so code that is not a coroutine can use it; false means somebody holds the lock.
bool AsyncLock::try_lock() { return tx_.try_send(0).sent(); }

// Takes the item out whoever put it there. The lock knows no owner, so only the holder may call
// this; otherwise it would free another's lock.
void AsyncLock::unlock() { (void)rx_.try_recv(); }

namespace {

// Releases an AsyncLock when the frame that holds it ends, by return, failure or cancellation.
struct LockGuard {
  // The guard does not take the lock; build it only after lock() has completed.
  AsyncLock* lock;
  ~LockGuard() {
    if (lock) lock->unlock();
  }
};

std::string address_text(const Endpoint& e) { return stun::to_text(e); }

}  // namespace

// Call it inside a catch handler, where there is a current exception to capture. The pointer keeps
// the exact type for rethrow(), the error serves kind tests and messages.
Failure Failure::current() {
  auto ex = std::current_exception();
  return Failure{ex, qz_base::to_error(ex)};
}

Endpoint parse_socket_address(std::string_view text) {
  // A candidate names no interface, so a zone is refused along with every other malformed text.
  std::optional<Endpoint> ep;
  if (text.find('%') == std::string_view::npos) ep = qz_net::hostport::endpoint(text);
  // Callers rely on a throw here: the race records it as a failure of that one candidate and goes
  // on.
  if (!ep) throw qz_base::Error("invalid socket address syntax");
  return *ep;
}

// ---- binding -----------------------------------------------------------------------------------

ViewerEndpoint ViewerEndpoint::bind_with_stun_mode(const qz_base::RuntimeHandle& runtime, const Endpoint& address,
                                                   const std::optional<std::string>& stun_server, bool defer_stun,
                                                   qz_base::Clock& clock) {
  qz_net::ensure_crypto_provider();
  stunsock::Bound bound = stunsock::bind_with_turn_to_mode(runtime, address, stun_server, std::nullopt,
                                                           defer_stun, clock);
  // The local address is read back from the bound socket, not copied from the request, since a
  // request for port 0 does not name the port in use.
  ViewerEndpoint out{bound.socket->local_endpoint(), {}, bound.reflexive};
  // QUIC runs over the same socket that STUN uses, so the reflexive address the tracker reports
  // belongs to the socket the media uses.
  out.endpoint = quic::Endpoint::open(stunsock::StunSocket::for_endpoint(bound.socket));
  return out;
}

namespace {
bool punchable_v4(const IpAddress& ip) {
  if (!ip.is_v4()) return false;
  const auto b = ip.to_v4().to_bytes();
  if (b[0] == 192 && b[1] == 0) return false;
  if (b[0] == 192 && b[1] == 88 && b[2] == 99) return false;
  return stunsock::is_public_ip(ip);
}
}  // namespace

std::shared_ptr<ViewerEndpoints> ViewerEndpoints::bind(const qz_base::RuntimeHandle& runtime,
                                                       std::optional<std::string> stun_server,
                                                       qz_base::Clock& clock) {
  return bind_port(runtime, std::move(stun_server), 0, clock);
}

std::shared_ptr<ViewerEndpoints> ViewerEndpoints::bind_port(const qz_base::RuntimeHandle& runtime,
                                                            std::optional<std::string> stun_server,
                                                            std::uint16_t port, qz_base::Clock& clock) {
  // IPv4 is bound first because its STUN result decides how IPv6 is bound. A failure on either
  // family is only collected, and its text is used when both fail.
  std::vector<ViewerEndpoint> endpoints;
  endpoints.reserve(2);
  std::vector<std::string> failures;
  const Endpoint v4(asio::ip::address_v4::any(), port);
  try {
    endpoints.push_back(ViewerEndpoint::bind_with_stun_mode(runtime, v4, stun_server, false, clock));
  } catch (const std::exception& e) {
    failures.push_back(fmt::format("{}: {}", address_text(v4), qz_base::to_error(std::current_exception())->chain()));
  }
  const Endpoint v6(asio::ip::address_v6::any(), port);
  bool defer = false;
  // If IPv4 failed to bind, the list is empty and IPv6 asks its STUN question at once. Otherwise
  // the front element is the IPv4 endpoint.
  if (stun_server && !endpoints.empty()) {
    if (auto pub = endpoints.front().tracker.current()) {
      // Once IPv4 has a usable public address and port, the IPv6 socket need not hold up the bind
      // with its own initial question.
      defer = pub->address().is_v4() && pub->port() != 0 && punchable_v4(pub->address());
    }
  }
  try {
    endpoints.push_back(ViewerEndpoint::bind_with_stun_mode(runtime, v6, stun_server, defer, clock));
  } catch (const std::exception& e) {
    failures.push_back(fmt::format("{}: {}", address_text(v6), qz_base::to_error(std::current_exception())->chain()));
  }
  if (endpoints.empty()) {
    std::string message = "could not bind a viewer UDP socket";
    for (const auto& f : failures) message += "\n  " + f;
    throw qz_base::Error(message);
  }
  return std::make_shared<ViewerEndpoints>(std::move(endpoints), clock);
}

std::shared_ptr<ViewerEndpoints> ViewerEndpoints::from_endpoints(std::vector<ViewerEndpoint> endpoints,
                                                                 qz_base::Clock& clock) {
  if (endpoints.empty()) qz_base::fail("could not bind a viewer UDP socket");
  return std::make_shared<ViewerEndpoints>(std::move(endpoints), clock);
}

// Starting the time stamp at construction makes the first rediscovery wait out its interval too.
// The clock is kept as a pointer and must outlive this object.
ViewerEndpoints::ViewerEndpoints(std::vector<ViewerEndpoint> endpoints, qz_base::Clock& clock)
    : last_rediscovery(clock.now()), endpoints_(std::move(endpoints)), clock_(&clock) {}

// ---- hooks -------------------------------------------------------------------------------------

void ViewerEndpoints::set_rediscovery(RediscoveryCallback callback) {
  set_rediscovery_policy(std::move(callback), kDirectoryRediscoveryInterval.count());
}

void ViewerEndpoints::set_team_rediscovery(RediscoveryCallback callback) {
  set_rediscovery_policy(std::move(callback), kTeamRediscoveryInterval.count());
}

void ViewerEndpoints::set_rediscovery_policy(RediscoveryCallback callback, std::uint64_t interval_secs) {
  {
    std::lock_guard lock(policy_mutex_);
    // A retry already under way works on its own copy of the policy, so a change here takes effect
    // from the next connect_with_retry.
    policy_ = RediscoveryPolicy{std::move(callback), std::chrono::seconds(interval_secs)};
  }
  // A rediscovery in progress keeps its own time; otherwise the interval counts from now.
  if (last_rediscovery_lock_.try_lock()) {
    last_rediscovery = clock_->now();
    last_rediscovery_lock_.unlock();
  }
}

void ViewerEndpoints::set_relay_fallback(RelayFallback fallback) {
  std::lock_guard lock(relay_mutex_);
  relay_ = std::move(fallback);
}

bool ViewerEndpoints::can_rediscover() const {
  std::lock_guard lock(policy_mutex_);
  return policy_.has_value();
}

std::optional<RediscoveryPolicy> ViewerEndpoints::rediscovery_policy() const {
  std::lock_guard lock(policy_mutex_);
  return policy_;
}

RelayFallback ViewerEndpoints::relay_fallback() const {
  std::lock_guard lock(relay_mutex_);
  return relay_;
}

// ---- rendezvous --------------------------------------------------------------------------------

void ViewerEndpoints::arm_rendezvous(const std::string& token, const std::vector<IpAddress>& host_ips) {
  std::lock_guard lock(rendezvous_mutex_);
  // Expired sessions go first, so repeated arming does not pile them up.
  std::erase_if(sessions_, [](const auto& s) { return s->expired(); });
  for (const auto& ep : endpoints_) {
    const bool v4 = ep.local.address().is_v4();
    std::vector<IpAddress> ips;
    for (const auto& ip : host_ips) {
      IpAddress plain = ip;
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) plain = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      if (plain.is_v4() == v4) ips.push_back(plain);
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first. It also makes
    // the cut to the peer limit independent of the caller's order.
    std::sort(ips.begin(), ips.end());
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    if (ips.size() > kRendezvousPeers) ips.resize(kRendezvousPeers);
    if (ips.empty()) continue;
    // The media socket answers rendezvous probes only where it carries a registry.
    auto carrier = std::dynamic_pointer_cast<rendezvous::Carrier>(ep.tracker.socket());
    if (!carrier) qz_base::fail("the media socket on {} carries no rendezvous registry", address_text(ep.local));
    auto session = rendezvous::start(carrier, token, kRendezvousKind, ips, {}, kRendezvousLifetime, true);
    sessions_.push_back(std::make_unique<rendezvous::RendezvousSession>(std::move(session)));
  }
}

std::size_t ViewerEndpoints::rendezvous_count() const {
  std::lock_guard lock(rendezvous_mutex_);
  return sessions_.size();
}

std::pair<std::vector<Endpoint>, bool> ViewerEndpoints::rendezvous_snapshot() {
  std::lock_guard lock(rendezvous_mutex_);
  // Pruning before reading matters to the race: the returned flag keeps it polling, so an expired
  // session must not count.
  std::erase_if(sessions_, [](const auto& s) { return s->expired(); });
  std::vector<Endpoint> out;
  for (const auto& s : sessions_) {
    for (const auto& c : s->candidates()) out.push_back(c);
  }
  return {std::move(out), !sessions_.empty()};
}

// ---- port mappings -----------------------------------------------------------------------------

void ViewerEndpoints::set_portmap_environment(std::shared_ptr<portmap::Environment> env) { portmap_env_ = std::move(env); }

bool ViewerEndpoints::mappings_started() const { return mappings_started_.load(); }

asio::awaitable<std::vector<Endpoint>> ViewerEndpoints::mapped_candidates_with_budget(qz_base::Duration budget) {
  // The lock stays held through the wait below. A second caller queues here, and its own budget
  // starts only once it gets in.
  co_await portmap_lock_.lock();
  LockGuard guard{&portmap_lock_};
  // A filled list marks the mappings as started; later calls reuse them.
  if (mappings_.empty()) {
    auto ex = co_await asio::this_coro::executor;
    qz_base::RuntimeHandle runtime(qz_base::detail::runtime_of(ex).shared_from_this());
    auto env = portmap_env_ ? portmap_env_ : portmap::system_environment();
    for (const auto& ep : endpoints_) mappings_.push_back(portmap::PortMapping::start(runtime, ep.local, env));
    // Atomic because mappings_started() reads it without taking portmap_lock_.
    mappings_started_ = true;
  }
  bool held = false;
  // One held address is enough to skip the wait, even if the other socket's mapping has none yet.
  for (const auto& m : mappings_) held = held || m.current().has_value();
  if (!held) {
    auto waiting = portmap::PortMapping::wait_any(mappings_, budget, *clock_);
    co_await std::move(waiting);
  }
  std::vector<Endpoint> out;
  for (const auto& m : mappings_) {
    if (auto e = m.current()) out.push_back(*e);
  }
  co_return out;
}

// ---- recent paths ------------------------------------------------------------------------------

std::vector<ViewerEndpoints::RecentPath> ViewerEndpoints::recent_paths() const {
  std::lock_guard lock(recent_mutex_);
  return recent_;
}

void ViewerEndpoints::add_recent_path(const Fingerprint& fingerprint, const Endpoint& remote) {
  std::lock_guard lock(recent_mutex_);
  // Removing an equal entry first moves it to the newest place: with A, B, C, D stored, adding B
  // gives A, C, D, B, and adding E then drops A. The limit is shared by all fingerprints.
  std::erase_if(recent_, [&](const RecentPath& p) { return p.fingerprint == fingerprint && p.remote == remote; });
  if (recent_.size() >= kRecentPaths) recent_.erase(recent_.begin());
  recent_.push_back({fingerprint, remote});
}

void ViewerEndpoints::forget_recent_paths(const Fingerprint& fingerprint) {
  std::lock_guard lock(recent_mutex_);
  std::erase_if(recent_, [&](const RecentPath& p) { return p.fingerprint == fingerprint; });
}

// ---- the race ----------------------------------------------------------------------------------

namespace {

struct AttemptWin {
  std::string candidate;
  Endpoint local;
  std::shared_ptr<RaceConnection> connection;
};
struct AttemptStopped {};
// One attempt's end: a win, an error, or stopped from outside.
using AttemptResult = std::variant<AttemptWin, Failure, AttemptStopped>;

// The host closes a viewer it cannot serve right after the handshake (an application close
// cannot ride on the handshake itself), so a completed handshake only counts once this window
// has passed without the host's close. It scales with the path's round trip.
qz_base::Duration settle_window(const quic::Connection& c) {
  auto w = c.rtt() * 3;
  return std::clamp<qz_base::Duration>(w, std::chrono::milliseconds(50), std::chrono::milliseconds(300));
}

// Runs detached and may outlive the race, so its parameters are taken by value. It sends one
// result however it ends, which the race's running count depends on.
asio::awaitable<void> attempt(std::string candidate, Endpoint address, ViewerEndpoint endpoint,
                              std::shared_ptr<const quic::ClientConfig> config,
                              qz_base::UnboundedSender<AttemptResult> results) {
  AttemptResult result = AttemptStopped{};
  try {
    auto connecting = endpoint.endpoint.connect_with(config, address, quic::kServerName);
    quic::Connection conn = co_await std::move(connecting);
    // The holder exists before the wait, so an attempt stopped during the window closes its
    // connection on the way out.
    auto holder = std::make_shared<RaceConnection>(conn);
    {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, settle_window(conn));
      auto closing = conn.closed();
      auto settling = timer.async_wait(asio::use_awaitable);
      // Whichever ends first, the close or the timer, cancels the other. The outcome is ignored
      // because close_reason() below tells whether the host closed.
      auto first = co_await (std::move(closing) || std::move(settling));
      (void)first;
    }
    // Thrown so that a close within the window is sorted by the same handlers as a failed connect.
    if (auto reason = conn.close_reason()) throw *reason;
    result = AttemptWin{candidate, endpoint.local, std::move(holder)};
  } catch (const quic::ConnectionError& e) {
    const std::string message = fmt::format("{}: {}", candidate, e.message());
    if (e.kind() == quic::CloseKind::ApplicationClosed && e.code() == kDesktopUnavailableCode) {
      // The close stays the cause: its reason is what the host said of its desktop.
      result = Failure::of(qz_base::Error(candidate, HostDesktopUnavailable(e)));
    } else if (e.kind() == quic::CloseKind::ApplicationClosed && e.code() != kDesktopHandoffCode &&
               e.code() != kRetryAuthorizationCode) {
      result = Failure::of(with_kind<HostRefused>(message));
    } else if (handshake_rejected(e)) {
      result = Failure::of(with_kind<HandshakeRejected>(message));
    } else {
      result = Failure::of(qz_base::Error(message));
    }
  } catch (const boost::system::system_error& e) {
    // Being cancelled says nothing about the candidate, so it is kept apart from failures and adds
    // no line to the error text.
    if (e.code() == asio::error::operation_aborted) {
      result = AttemptStopped{};
    } else {
      result = Failure::current();
    }
  } catch (...) {
    result = Failure::current();
  }
  (void)results.send(std::move(result));
}

struct Running {
  // Shared with the completion handlers, so the signals live until the last attempt has ended,
  // even if the race is gone. Each signal sits on the heap because slots point into it and the
  // vector moves its elements as it grows.
  std::shared_ptr<std::vector<std::unique_ptr<asio::cancellation_signal>>> signals =
      std::make_shared<std::vector<std::unique_ptr<asio::cancellation_signal>>>();
  std::size_t count = 0;
  // Stops every attempt still running (a race dropped by its caller ends here too).
  void stop_all() {
    for (auto& s : *signals) s->emit(asio::cancellation_type::terminal);
  }
  ~Running() { stop_all(); }
};

}  // namespace

// Needs an object owned by a shared_ptr, and self keeps it alive across waits. The coroutine
// starts only when awaited and `candidates` is a reference, so the caller must keep the list alive
// until then.
asio::awaitable<std::pair<std::string, quic::Connection>> ViewerEndpoints::connect(
    const std::vector<std::string>& candidates, Fingerprint fingerprint, qz_base::Duration limit,
    std::vector<Endpoint> not_recent) {
  auto self = shared_from_this();
  auto config = qz_net::client_config(fingerprint, qz_net::transport_config());
  const qz_base::Instant start = clock_->now();
  const qz_base::Instant deadline = start + limit;
  std::vector<std::string> failures;
  std::set<Endpoint> tried;
  std::vector<std::string> pending;
  bool handshake_flag = false;

  std::size_t take = candidates.size();
  // Of 20 candidates the first 16 are raced, and the error text reports 4 as skipped.
  if (take > kCandidateLimit) {
    failures.push_back(fmt::format("{} candidates skipped (candidate limit is 16)", take - kCandidateLimit));
    take = kCandidateLimit;
  }
  pending.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take));
  // Recent paths come on top of the candidate limit, so the first round may hold up to 20 texts.
  for (const auto& p : recent_paths()) {
    if (p.fingerprint != fingerprint) continue;
    if (std::find(not_recent.begin(), not_recent.end(), p.remote) != not_recent.end()) continue;
    pending.push_back(address_text(p.remote));
  }

  // Named apart, not bound: lambdas below use them, and clang 14 cannot capture a structured
  // binding.
  auto attempt_channel = qz_base::unbounded_channel<AttemptResult>();
  auto tx = std::move(attempt_channel.first);
  auto rx = std::move(attempt_channel.second);
  Running running;
  auto ex = co_await asio::this_coro::executor;

  // Draining until the count is zero lets the stopped attempts finish before connect returns. A
  // win that arrives here is dropped, and its holder closes the connection.
  auto finish_running = [&]() -> asio::awaitable<void> {
    running.stop_all();
    while (running.count > 0) {
      auto got = co_await rx.recv();
      if (!got) break;
      --running.count;
    }
  };

  std::optional<AttemptWin> winner;
  std::optional<Failure> fatal;
  bool timed_out = false;

  for (;;) {
    // Taken again on each pass, because addresses can be proved while the race is running.
    auto [proved, active] = rendezvous_snapshot();
    for (const auto& addr : proved) {
      if (tried.count(addr)) continue;
      // Room for 24 addresses in all: after 16 candidates and 4 recent paths, 4 proved addresses
      // still fit.
      if (pending.size() + tried.size() > kRaceAddressLimit - 1) continue;
      pending.push_back(address_text(addr));
    }
    for (auto& text : std::exchange(pending, {})) {
      Endpoint addr;
      try {
        addr = parse_socket_address(text);
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("{}: {}", text, qz_base::to_error(std::current_exception())->message()));
        continue;
      }
      // Comparing parsed addresses, not texts, catches duplicates between candidates, recent paths
      // and proved addresses. The address counts as tried even if no endpoint fits, so that
      // failure is listed once.
      if (!tried.insert(addr).second) continue;
      const ViewerEndpoint* ep = nullptr;
      for (const auto& e : endpoints_) {
        if (e.local.address().is_v4() == addr.address().is_v4()) {
          ep = &e;
          break;
        }
      }
      if (!ep) {
        failures.push_back(fmt::format("{}: no local endpoint for its IP family", text));
        continue;
      }
      running.signals->push_back(std::make_unique<asio::cancellation_signal>());
      ++running.count;
      asio::co_spawn(ex, attempt(text, addr, *ep, config, tx),
                     asio::bind_cancellation_slot(running.signals->back()->slot(),
                                                  [signals = running.signals](std::exception_ptr) {}));
    }
    // With a live rendezvous the race goes on even when no attempt is running, as a new address
    // may still be proved.
    if (running.count == 0 && !active) break;

    const qz_base::Instant wake = active ? std::min(deadline, clock_->now() + kRendezvousPoll) : deadline;
    std::optional<AttemptResult> got;
    bool deadline_passed = false;
    // No attempt can report now, so this only sleeps until the next poll or the deadline.
    if (running.count == 0) {
      co_await clock_->sleep_until(wake);
      deadline_passed = clock_->now() >= deadline;
    } else {
      try {
        auto receiving = qz_base::timeout_at(*clock_, wake, rx.recv());
        auto value = co_await std::move(receiving);
        if (value) got = std::move(*value);
      } catch (const qz_base::TimedOut&) {
        // Running out at a poll time short of the deadline is no failure; the loop then just takes
        // a new snapshot.
        deadline_passed = clock_->now() >= deadline;
      }
    }
    if (deadline_passed && !got) {
      timed_out = true;
      break;
    }
    if (!got) continue;
    --running.count;
    if (auto* win = std::get_if<AttemptWin>(&*got)) {
      winner = std::move(*win);
      break;
    }
    if (auto* err = std::get_if<Failure>(&*got)) {
      // These are the host's own answers, and other candidates lead to the same host, so the race
      // ends.
      if (qz_base::has<HostDesktopUnavailable>(*err->error) || qz_base::has<HostRefused>(*err->error)) {
        fatal = *err;
        break;
      }
      // A rejected handshake does not stop the others, since another candidate may still win. The
      // flag only decides the error if none does.
      if (qz_base::has<HandshakeRejected>(*err->error)) handshake_flag = true;
      failures.push_back(err->error->message());
    }
  }

  // If the loop ended in none of these ways, the count was already zero and there is nothing to
  // stop.
  if (winner || fatal || timed_out) co_await finish_running();
  tx = {};
  if (fatal) fatal->rethrow();
  if (winner) {
    // Taken out before the holder dies, which would otherwise close the winning connection.
    quic::Connection conn = winner->connection->take();
    add_recent_path(fingerprint, conn.remote_address());
    qz_base::log::info(fmt::format("viewer {} -> {} connected in {} ms", address_text(winner->local), winner->candidate,
                              whole_ms(clock_->now() - start)));
    co_return std::pair{winner->candidate, conn};
  }
  auto join = [](const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
    return out;
  };
  // Comes before both kinds of unreachable error, even after a time-out, so that
  // connect_with_retry stops instead of trying the relay.
  if (handshake_flag) throw with_kind<HandshakeRejected>(join(failures, "\n"));
  const auto elapsed = whole_ms(clock_->now() - start);
  if (!timed_out) {
    throw with_kind<ConnectUnavailable>(fmt::format("no candidate reachable after {} ms\n  {}", elapsed,
                                                    failures.empty() ? "none tried" : join(failures, "\n  ")));
  }
  std::vector<std::string> tried_texts;
  for (const auto& t : tried) tried_texts.push_back(address_text(t));
  std::sort(tried_texts.begin(), tried_texts.end());
  throw with_kind<ConnectUnavailable>(fmt::format("no candidate reachable within {} ms (elapsed {} ms); tried [{}]{}",
                                                  whole_ms(limit), elapsed, join(tried_texts, ", "),
                                                  failures.empty() ? "" : "; " + join(failures, "; ")));
}

// ---- relay fallback and rediscovery ------------------------------------------------------------

namespace {

// Kinds that end connect_with_retry at once when the relay step or a lookup yields them; other
// errors there are logged and the next step follows.
bool fatal_kind(const qz_base::Error& e) {
  return qz_base::has<HostIdentityChanged>(e) || qz_base::has<HandshakeRejected>(e) ||
         qz_base::has<HostDesktopUnavailable>(e) || qz_base::has<HostRefused>(e);
}

// Runs an awaitable and gives its failure back as a value.
template <class T>
asio::awaitable<std::variant<T, Failure>> captured(asio::awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on, so stopping the caller ends the whole retry and is not taken for
    // one failed step.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Failure::current();
  } catch (...) {
    co_return Failure::current();
  }
}

}  // namespace

// Failures come back as values; only cancellation is thrown through captured. With a 10 s limit
// the step takes up to about 25.4 s: 15 for the lookup, 0.4 for the pause and 10 for the race.
asio::awaitable<RelayOutcome> ViewerEndpoints::try_relay(Fingerprint fingerprint, qz_base::Duration limit) {
  auto self = shared_from_this();
  auto fallback = relay_fallback();
  if (!fallback) co_return RelayNone{};
  auto running = captured(run_rediscovery(*clock_, kRelayFallbackLimit, fallback));
  auto outcome = co_await std::move(running);
  if (auto* err = std::get_if<Failure>(&outcome)) co_return *err;
  auto& target = std::get<std::optional<Rediscovered>>(outcome);
  if (!target) co_return Failure::of(qz_base::Error("relay discovery timed out"));
  // Checked before the list is looked at, so a changed identity is reported even when no
  // candidates came with it.
  if (!qz_net::fingerprint_equal(target->fingerprint, fingerprint)) co_return Failure::of(HostIdentityChanged());
  if (target->candidates.empty()) {
    qz_base::log::warn("relay unavailable: host has no authorized relay allocation");
    co_return RelayNone{};
  }
  co_await clock_->sleep_until(clock_->now() + kRelayPause);
  qz_base::log::info("direct path unavailable; trying authorized relay candidates");
  auto racing = captured(connect(target->candidates, fingerprint, limit));
  auto raced = co_await std::move(racing);
  if (auto* err = std::get_if<Failure>(&raced)) co_return *err;
  auto won = std::get<std::pair<std::string, quic::Connection>>(std::move(raced));
  // connect also races recent paths and proved addresses, so the winner may be a direct path.
  // Looking up its text among the relay candidates tells which message is true.
  const bool relayed = std::find(target->candidates.begin(), target->candidates.end(), won.first) !=
                       target->candidates.end();
  qz_base::log::info((relayed ? "connection established through relay fallback at "
                         : "direct path recovered during relay fallback at ") +
                won.first);
  co_return won;
}

asio::awaitable<std::pair<std::string, quic::Connection>> ViewerEndpoints::connect_with_retry(
    const std::vector<std::string>& candidates, Fingerprint fingerprint, qz_base::Duration limit) {
  auto self = shared_from_this();
  auto direct = captured(connect(candidates, fingerprint, limit));
  auto first = co_await std::move(direct);
  if (auto* won = std::get_if<std::pair<std::string, quic::Connection>>(&first)) co_return std::move(*won);
  // Kept beyond this step, because it is the error thrown if no rediscovery policy is set.
  const Failure direct_error = std::get<Failure>(first);
  if (qz_base::has<HandshakeRejected>(*direct_error.error) || qz_base::has<HostDesktopUnavailable>(*direct_error.error) ||
      qz_base::has<HostRefused>(*direct_error.error)) {
    direct_error.rethrow();
  }

  // Rejection, refusal and a missing desktop never get this far: the relay leads to the same host.
  auto relaying = try_relay(fingerprint, limit);
  RelayOutcome relay = co_await std::move(relaying);
  if (auto* won = std::get_if<std::pair<std::string, quic::Connection>>(&relay)) co_return std::move(*won);
  if (auto* err = std::get_if<Failure>(&relay)) {
    if (fatal_kind(*err->error)) err->rethrow();
    qz_base::log::warn("relay fallback unavailable: " + err->error->chain());
  }

  auto policy = rediscovery_policy();
  if (!policy) direct_error.rethrow();
  qz_base::log::warn("direct path unavailable; rediscovering: " + direct_error.error->chain());

  for (int n = 1; n <= kRediscoveryAttempts; ++n) {
    std::variant<std::optional<Rediscovered>, Failure> found;
    {
      // Held through both the wait and the lookup, so retries running side by side on these
      // endpoints space their lookups. The scope ends before the race, which therefore does not
      // block them.
      co_await last_rediscovery_lock_.lock();
      LockGuard guard{&last_rediscovery_lock_};
      const auto wait = rediscovery_delay(policy->interval, last_rediscovery, clock_->now());
      if (wait > qz_base::Duration::zero()) co_await clock_->sleep_until(clock_->now() + wait);
      auto running = captured(run_rediscovery(*clock_, kRediscoveryLimit, policy->callback));
      found = co_await std::move(running);
      // Stamped after the lookup, whether it succeeded, failed or timed out, so the next one waits
      // a full interval from its end.
      last_rediscovery = clock_->now();
    }
    if (auto* err = std::get_if<Failure>(&found)) {
      if (fatal_kind(*err->error)) err->rethrow();
      qz_base::log::warn("directory rediscovery failed: " + err->error->chain());
      // A failed or timed-out lookup uses up one of the two attempts.
      continue;
    }
    auto& outcome = std::get<std::optional<Rediscovered>>(found);
    if (!outcome) {
      qz_base::log::warn("directory rediscovery timed out");
      continue;
    }
    if (!qz_net::fingerprint_equal(outcome->fingerprint, fingerprint)) throw HostIdentityChanged();
    // Done before the race because connect would otherwise add the old paths for this host to the
    // fresh candidates.
    forget_recent_paths(fingerprint);
    auto racing = captured(connect(outcome->candidates, fingerprint, limit));
    auto raced = co_await std::move(racing);
    if (auto* won = std::get_if<std::pair<std::string, quic::Connection>>(&raced)) co_return std::move(*won);
    const Failure err = std::get<Failure>(raced);
    // The same final kinds as after the direct race; any other failure leads to the next attempt,
    // if one is left.
    if (qz_base::has<HandshakeRejected>(*err.error) || qz_base::has<HostDesktopUnavailable>(*err.error) ||
        qz_base::has<HostRefused>(*err.error)) {
      err.rethrow();
    }
    qz_base::log::warn(fmt::format("direct rediscovery attempt {} failed: {}", n, err.error->chain()));
  }
  // Reached when each attempt ended in a failed lookup, a time-out or a lost race; the single
  // causes are found only in the log.
  throw with_kind<ConnectUnavailable>(
      "direct connection unavailable after bounded rediscovery; check UDP reachability, router mapping, and "
      "signaling/UDP egress IP");
}

}  // namespace qz_net::reach

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
