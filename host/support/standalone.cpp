#include "host/support/standalone.hpp"

#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/managed/admission.hpp"
#include "host/session/peer.hpp"
#include "host/support/admission.hpp"
#include "host/support/child.hpp"
#include "host/support/conversation.hpp"
#include "stream/support/events.hpp"
#include "host/support/tasks.hpp"
#include "host/support/paths.hpp"

namespace qz_stream::support_runtime {

namespace {

// The prepared host between the relay step of the start-up and the support host start.
std::mutex g_prepared_mutex;
std::optional<PreparedHost> g_prepared;

}  // namespace

std::optional<PreparedHost> take_prepared_host() {
  std::lock_guard lock(g_prepared_mutex);
  std::optional<PreparedHost> out = std::move(g_prepared);
  g_prepared.reset();
  return out;
}

void keep_prepared_host(PreparedHost prepared) {
  std::lock_guard lock(g_prepared_mutex);
  g_prepared = std::move(prepared);
}

boost::asio::awaitable<std::optional<qz_net::turn::TurnConfig>> host_turn_config(PrepareOptions options) {
  if (!host_enabled()) co_return std::nullopt;
  LaunchConfig config = SupportChild::process().take_host_config();
  // The standalone flavour: no attended generation, no Team policy, and the marker on success.
  options.write_marker = true;
  options.policy = nullptr;
  options.generation = 0;
  PreparedHost prepared = co_await prepare_host(std::move(config), options);
  keep_prepared_host(std::move(prepared));
  co_return std::nullopt;
}

boost::asio::awaitable<std::shared_ptr<StandaloneHost>> start_host(const qz_net::Identity& identity,
                                                                   qz_net::reach::HostEndpoints endpoints,
                                                                   std::optional<qz_net::stunsock::TurnHandle> turn,
                                                                   std::optional<qz_net::turn::TurnConfig> relay,
                                                                   std::uint16_t port, HostStartOptions options) {
  // Each viewer's relay is the broker's; the port is the endpoints' own.
  (void)relay;
  (void)port;
  auto rt = co_await qz_base::current_runtime();
  std::optional<PreparedHost> taken = take_prepared_host();
  if (!taken) {
    PrepareOptions prepare;
    prepare.clock = options.clock;
    auto preparing = host_turn_config(prepare);
    (void)co_await std::move(preparing);
    taken = take_prepared_host();
  }
  if (!taken) qz_base::fail("support host not prepared");
  PreparedHost prepared = std::move(*taken);
  qz_base::Clock& clock = *options.clock;
  const qz_base::Duration lifetime = startup_lifetime(prepared, clock);
  if (lifetime == qz_base::Duration::zero()) qz_base::fail("support window expired during startup");

  const support_auth::WindowBinding binding = window_binding(prepared, fresh_window_id());
  support_auth::WindowOptions window_options;
  window_options.clock = &clock;
  window_options.runtime = rt;
  const support_auth::Key32 fingerprint = identity.fingerprint();
  // The one key stretching of the registration, off the runtime's threads.
  auto make = [&] {
    return support_auth::HostWindow::create(binding, support_auth::crypto::text_bytes(prepared.config.password),
                                            fingerprint, window_options);
  };
  std::shared_ptr<support_auth::HostWindow> window = co_await qz_base::spawn_blocking(std::move(make));
  window->limit_lifetime(lifetime);
  if (prepared.config.require_approval) {
    auto gate = options.approval_gate ? options.approval_gate() : nullptr;
    if (!gate) qz_base::fail("local approval unavailable");
    window->set_approval_gate(std::move(gate));
  }
  window->set_connection_observer(connection_reporter(rt, prepared.api, prepared.enrollment.public_id));

  // The launcher may have stopped the child while the window was being made.
  SupportChild& child = SupportChild::process();
  if (child.stopped()) {
    window->stop();
    co_await close_at_broker(prepared);
    qz_base::fail("support cancelled");
  }
  if (!child.publish_window(0, window)) {
    window->stop();
    co_await close_at_broker(prepared);
    qz_base::fail("support cancelled before publication");
  }
  std::shared_ptr<StandaloneHost> host(new StandaloneHost());
  host->window_ = window;
  host->clock_ = &clock;
  emit(EventReady{prepared.enrollment.public_id, prepared.expires_at});

  rt.spawn("qz-support-heartbeat", heartbeat(window, prepared.api, prepared.enrollment.public_id, &clock)).detach();
  NetworkPathsOptions paths{rt, std::move(endpoints)};
  paths.reflexive = std::move(options.reflexive);
  paths.standing_relay = std::move(turn);
  paths.identity = identity;
  paths.api = prepared.api;
  paths.public_id = prepared.enrollment.public_id;
  paths.epoch = prepared.epoch;
  paths.window = window;
  paths.window_current = [](const support_auth::HostWindow& w) {
    const auto held = SupportChild::process().host_window();
    return held && held->first == 0 && held->second.get() == &w;
  };
  paths.clock = &clock;
  WindowTaskContext context{window,
                            prepared.api,
                            prepared.enrollment.public_id,
                            prepared.epoch,
                            network_paths(std::move(paths)),
                            [] { return SupportChild::process().stopped(); },
                            &clock};
  rt.spawn("qz-support-mailbox", poll_loop(std::move(context), std::move(options.ended))).detach();
  co_return host;
}

StandaloneHost::~StandaloneHost() = default;

std::optional<qz_net::quic::Connection> StandaloneHost::push_out_locked() {
  // Only a connection that has not begun its proof may give way to a newcomer that has proven
  // nothing, as a rule: one whose first stream has come is pushed out only from a source holding
  // far more than the newcomer's (below). The viewer the window admitted never goes.
  auto admitted = [this](const Admitting& a) { return window_->admission_on(a.connection); };
  auto may_go = [&](const Admitting& a) { return !a.on_proof && !admitted(a); };
  const Admitting& newcomer = admitting_.back();
  // A connection is given the authentication step's time to begin its proof: until then, one
  // that has just come (the viewer a moment after its handshake) is not pushed out past the
  // bound in all, whatever source the newcomer dials from.
  const qz_base::Instant now = clock_->now();
  auto time_used = [&](const Admitting& a) { return now - a.entered >= support_auth::kAuthenticationStep; };
  std::map<std::string, std::size_t> per_source, idle_per_source;
  for (const auto& a : admitting_) {
    ++per_source[a.source];
    if (a.serial != newcomer.serial && may_go(a) && time_used(a)) ++idle_per_source[a.source];
  }
  enum class Pick { own_idle, idle_past_time, from_proofs, newcomer };
  std::optional<std::string> from;
  Pick pick = Pick::own_idle;
  if (per_source[newcomer.source] > kAdmissionsPerSource) {
    from = newcomer.source;
  } else if (admitting_.size() > kAdmissionsAtOnce) {
    // Of the others that may go and have had their time, the source holding the most; of
    // equals, the one whose connection came first. Only a source holding at least as many as the
    // newcomer's own gives one up here: a source at its bound that dials again must not push out
    // the one connection of another.
    pick = Pick::idle_past_time;
    const std::size_t own = per_source[newcomer.source];
    std::size_t most = 0;
    for (const auto& a : admitting_) {
      if (per_source[a.source] < own) continue;
      const auto held = idle_per_source.find(a.source);
      if (held != idle_per_source.end() && held->second > most) {
        most = held->second;
        from = a.source;
      }
    }
    // Every other one is on its proof or has just come. A few sources that fill the bound with
    // proofs they renew would shut every newcomer out, the viewer too: the source holding the
    // most gives up its oldest when it holds at least two more than the newcomer's own (which
    // then holds no more than it). A flood spread one connection a source pushes out nobody: the
    // newcomer is refused.
    if (!from) {
      std::size_t fullest = 0;
      for (const auto& a : admitting_) {
        if (a.serial == newcomer.serial || admitted(a) || per_source[a.source] <= fullest) continue;
        fullest = per_source[a.source];
        from = a.source;
      }
      pick = from && fullest >= per_source[newcomer.source] + 2 ? Pick::from_proofs : Pick::newcomer;
    }
  }
  if (!from && pick != Pick::newcomer) return std::nullopt;
  auto goes = [&](const Admitting& a) {
    switch (pick) {
      case Pick::own_idle:
        return a.source == *from && may_go(a);
      case Pick::idle_past_time:
        return a.source == *from && a.serial != newcomer.serial && may_go(a) && time_used(a);
      case Pick::from_proofs:
        return a.source == *from && a.serial != newcomer.serial && !admitted(a);
      case Pick::newcomer:
        break;
    }
    return a.serial == newcomer.serial;
  };
  // The oldest of that source that may go; the newcomer itself when it is the only one.
  for (auto it = admitting_.begin(); it != admitting_.end(); ++it) {
    if (!goes(*it)) continue;
    auto out = it->connection;
    admitting_.erase(it);
    return out;
  }
  return std::nullopt;
}

std::uint64_t StandaloneHost::enter_admission(const qz_net::quic::Connection& connection) {
  std::optional<qz_net::quic::Connection> pushed_out;
  std::uint64_t serial = 0;
  std::string source = session_peer::refusal_source(connection.remote_address().address());
  {
    std::lock_guard lock(admitting_mutex_);
    serial = ++next_serial_;
    admitting_.push_back(Admitting{serial, connection, std::move(source), false, clock_->now()});
    pushed_out = push_out_locked();
  }
  if (pushed_out) pushed_out->close(3, "support admission cancelled");
  return serial;
}

bool StandaloneHost::begin_proof(std::uint64_t serial) {
  std::lock_guard lock(admitting_mutex_);
  for (auto& a : admitting_) {
    if (a.serial != serial) continue;
    a.on_proof = true;
    return true;
  }
  return false;  // pushed out meanwhile
}

void StandaloneHost::leave_admission(std::uint64_t serial) {
  std::lock_guard lock(admitting_mutex_);
  std::erase_if(admitting_, [serial](const Admitting& a) { return a.serial == serial; });
}

std::size_t StandaloneHost::admitting() const {
  std::lock_guard lock(admitting_mutex_);
  return admitting_.size();
}

StandaloneHost::Admission::~Admission() {
  if (host) host->leave_admission(serial);
}

boost::asio::awaitable<std::optional<qz_net::quic::BiStream>> StandaloneHost::admit(
    qz_net::quic::Connection connection, std::shared_ptr<support_auth::HostWindow> window) {
  // Entered now, not when the returned task first runs: which connection is the oldest, and so
  // gives way to a newcomer, is the order the listener took them in, whichever of their tasks a
  // busy runtime happens to run first. Left when the task ends, or is dropped unrun.
  Admission entered;
  entered.serial = enter_admission(connection);
  entered.host = shared_from_this();
  return prove(std::move(connection), std::move(window), std::move(entered));
}

boost::asio::awaitable<std::optional<qz_net::quic::BiStream>> StandaloneHost::prove(
    qz_net::quic::Connection connection, std::shared_ptr<support_auth::HostWindow> window, Admission leave) {
  qz_net::quic::BiStream first;
  try {
    auto accepting = connection.accept_bi();
    first = co_await qz_base::timeout(*clock_, support_auth::kAuthenticationStep, std::move(accepting));
  } catch (const std::exception&) {
    connection.close(3, "support admission cancelled");
    co_return std::nullopt;
  }
  if (!begin_proof(leave.serial)) {
    connection.close(3, "support admission cancelled");
    co_return std::nullopt;
  }
  if (qz_base::log::trace_on("QZ_TRACE_SUPPORT_ADMISSION")) {
    const auto remote = connection.remote_address();
    qz_base::log::info("support proof begun: {}:{}", remote.address().to_string(), remote.port());
  }
  try {
    co_return co_await support_auth::authenticate_host(std::move(first), connection, std::move(window), *clock_);
  } catch (const qz_base::Error& e) {
    // authenticate_host has closed the connection with its reason; the close here is for a
    // refusal that left it open. Said once per address and minute, as a Team host says its own.
    static managed_session::GrantRefusals said;
    if (said.say_refusal(connection.remote_address().address().to_string())) {
      qz_base::log::warn(fmt::format("support authorization rejected: {}", e.chain()));
    }
    connection.close(3, "support authorization required");
    co_return std::nullopt;
  } catch (const std::exception&) {
    connection.close(3, "support authorization required");
    co_return std::nullopt;
  }
}

}  // namespace qz_stream::support_runtime
