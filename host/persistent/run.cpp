#include "host/persistent/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/managed/presence.hpp"
#include "host/managed/relay.hpp"
#include "host/managed/team_host.hpp"
#include "host/persistent/accept.hpp"
#include "host/persistent/connection.hpp"
#include "host/session/approval.hpp"
#include "host/support/attended_server.hpp"
#include "host/support/protected.hpp"
#include "host/session/guards.hpp"
#include "host/worker/route.hpp"
#include "net/reach.hpp"
#include "net/stun.hpp"
#include "host/directory/registration.hpp"

namespace qz_host::linux_persistent {

namespace asio = boost::asio;
namespace ms = qz_stream::managed_session;
namespace psg = qz_stream::persistent_service_groups;

namespace {

// What start-up made and the host holds for its whole life, released in reverse order.
struct Started {
  std::shared_ptr<qz_stream::linux_session_ipc::Broker> broker;
  std::optional<qz_stream::team_host::ManagedHostRuntime> managed;
  ms::PolicyRef policy;  // with the local approval gate when one was asked for
  std::unique_ptr<qz_stream::stayawake::StayAwake> awake;
  std::optional<qz_net::reach::HostEndpoints::Bound> bound;
  std::uint16_t port = 0;
  std::shared_ptr<qz_stream::support_runtime::ProtectedAttendedRuntime> attended;
  std::optional<qz_stream::linux_service_attended::Server> attended_server;
  std::optional<psg::PersistentServiceGroups> groups;
  std::optional<qz_base::JoinHandle<void>> presence;
};

asio::awaitable<void> bind_endpoints(const qz_base::RuntimeHandle& rt, const PersistentHostSettings& settings,
                                     Started& s) {
  std::optional<qz_net::turn::TurnConfig> relay = co_await ms::turn_config(s.policy);
  const qz_net::Identity& identity = s.managed->identity;
  auto bind = [&] {
    return qz_net::reach::HostEndpoints::bind(rt, settings.port, identity,
                                              qz_net::stun::server_setting(qz_net::stun::kDefaultServer), relay);
  };
  s.bound.emplace(co_await qz_base::spawn_blocking(std::move(bind)));
  if (s.bound->turn) {
    if (auto renewal = ms::turn_renewal(s.policy)) s.bound->turn->renew_credentials_with(std::move(*renewal));
  }
  const auto addrs = s.bound->endpoints.local_addrs();
  if (addrs.empty()) throw qz_base::Error("persistent host has no bound endpoint");
  s.port = addrs.front().port();
}

// The attended windows the enrolled user opens from the launcher live in this host and borrow
// its identity, endpoints and relay; the control socket takes their requests. The socket's
// start checks that this process is the installed session service of the enrolled user, and
// its failure ends the start-up.
void start_attended(const qz_base::RuntimeHandle& rt, Started& s) {
  namespace sr = qz_stream::support_runtime;
  auto [events_tx, events_rx] = qz_base::unbounded_channel<sr::ProtectedAttendedEvent>();
  sr::AttendedHostParts parts;
  const auto& fingerprint = s.managed->identity.fingerprint();
  std::copy(fingerprint.begin(), fingerprint.end(), parts.host_fingerprint.begin());
  parts.endpoints = s.bound->endpoints;
  parts.reflexive = s.bound->reflexive;
  parts.standing_relay = s.bound->turn;
  parts.identity = s.managed->identity;
  sr::AttendedRuntimeOptions options;
  // A window that asks for approval uses the host's gate, or starts one of its own.
  options.approval_gate = [policy = s.policy]() -> std::shared_ptr<qz_stream::host_approval::Gate> {
    if (policy && policy->approval_gate) return policy->approval_gate;
    return qz_stream::host_approval::Gate::start();
  };
  s.attended = sr::ProtectedAttendedRuntime::create(std::move(parts), s.policy, std::move(events_tx),
                                                    static_cast<std::uint32_t>(::geteuid()), std::move(options));
  s.attended->set_desktop_guard_factory([broker = s.broker] { return broker->attended_desktop_guard(); });
  s.attended_server.emplace(
      qz_stream::linux_service_attended::Server::start(rt, s.attended, std::move(events_rx)));
}

asio::awaitable<void> start_up(const qz_base::RuntimeHandle& rt, const PersistentHostSettings& settings, Started& s) {
  s.broker = qz_stream::linux_session_ipc::Broker::from_environment();
  s.managed = qz_stream::team_host::load_optional_managed_runtime(true);
  if (!s.managed) throw qz_base::Error("this launch requires an enrolled managed host");
  s.managed->policy->verify_local_identity(s.managed->identity.fingerprint());
  s.policy = s.managed->policy;
  if (settings.stay_awake) {
    try {
      s.awake = qz_stream::stayawake::StayAwake::hold("Quenzel is hosting this screen");
    } catch (const qz_base::Error& e) {
      qz_base::log::warn(fmt::format("persistent Linux host could not hold system awake: {}", e.chain()));
    }
  }
  if (settings.require_local_approval) s.policy = s.policy->with_gate(qz_stream::host_approval::Gate::start());
  co_await bind_endpoints(rt, settings, s);
  start_attended(rt, s);
  s.groups.emplace(psg::PersistentServiceGroups::create(rt));

  ms::PresenceInputs in;
  in.policy = s.policy;
  in.fingerprint_hex = s.managed->identity.fingerprint_hex();
  in.port = s.port;
  for (const auto& r : s.bound->reflexive) in.sockets.push_back(qz_stream::signal_client::media_socket(r));
  if (s.bound->turn) in.relay = qz_stream::signal_client::relay_slot(*s.bound->turn);
  // The router is asked for a port only when both the host's own option and the machine's
  // port-mapping switch allow it.
  in.port_mapping = settings.upnp && qz_stream::signal_client::upnp_enabled(qz_stream::account::Role::Host);
  s.presence.emplace(co_await ms::start_single_client_service_presence(std::move(in)));
  qz_base::log::warn(fmt::format("persistent Linux host ready on UDP {}; X11 worker is broker-owned", s.port));
}

// True once SIGTERM arrived. The task holds the set: an abort of the task reaches the set's wait
// later, on the task's own strand, when the caller that made the set may have returned.
asio::awaitable<void> watch_sigterm(std::shared_ptr<asio::signal_set> signals, qz_base::WatchSender<bool> stop) {
  co_await signals->async_wait(asio::use_awaitable);
  stop.send(true);
}

asio::awaitable<void> watch_terminal(psg::PersistentServiceGroups groups, qz_base::WatchSender<std::uint8_t> out) {
  const auto category = co_await groups.terminal_failure();
  out.send(static_cast<std::uint8_t>(category));
}

// The root link ending leaves the host nobody to serve: it closes the endpoints, which shuts it
// down as when they close for any other reason.
asio::awaitable<void> watch_root_link(std::shared_ptr<qz_stream::linux_session_ipc::Broker> broker,
                                      std::function<void()> ended) {
  auto serial = broker->route_serial;
  for (;;) {
    {
      std::lock_guard lock(*broker->routes_mutex);
      if (broker->routes->closed) break;
    }
    if (!co_await serial.changed()) break;
  }
  ended();
}

std::shared_ptr<ConnectionServices> connection_services(const qz_base::RuntimeHandle& rt,
                                                        const PersistentHostSettings& settings, const Started& s) {
  auto services = std::make_shared<ConnectionServices>();
  services->runtime = rt;
  services->settings = settings;
  services->groups = *s.groups;
  services->capture_factory = broker_capture_factory(s.broker, settings.clipboard, rt);
  services->team = [policy = s.policy](qz_net::quic::BiStream first, qz_net::quic::Connection connection) {
    return ms::authenticate_host_with_mode(std::move(first), std::move(connection), policy, ms::TagMode::AlreadyRead);
  };
  services->attended = attended_support(s.attended);
  services->desktop_guard = [broker = s.broker] { return broker->attended_desktop_guard(); };
  return services;
}

asio::awaitable<void> run_async(qz_base::RuntimeHandle rt, PersistentHostSettings settings) {
  // Subscribed before start-up, so that a SIGTERM once the controller has the host's presence
  // (published during start-up, before the ready line) stops the host in order instead of killing
  // it: the set keeps a signal that comes before its wait.
  auto signals = std::make_shared<asio::signal_set>(co_await asio::this_coro::executor, SIGTERM);
  Started s;
  co_await start_up(rt, settings, s);

  auto [stop_tx, stop_rx] = qz_base::watch_channel<bool>(false);
  auto [terminal_tx, terminal_rx] = qz_base::watch_channel<std::uint8_t>(0);
  auto sigterm = rt.spawn("qz-sigterm", watch_sigterm(signals, std::move(stop_tx)));
  auto terminal = rt.spawn("qz-terminal", watch_terminal(*s.groups, std::move(terminal_tx)));
  auto root_ended = std::make_shared<std::atomic<bool>>(false);
  const qz_net::reach::HostEndpoints endpoints = s.bound->endpoints;
  auto root = rt.spawn("qz-root-link", watch_root_link(s.broker, [root_ended, endpoints] {
                         root_ended->store(true);
                         endpoints.close(0, kStoppingReason);
                       }));

  const auto services = connection_services(rt, settings, s);
  AcceptLoop loop;
  loop.runtime = rt;
  loop.accept = [endpoints]() -> asio::awaitable<std::optional<Incoming>> {
    auto next = co_await endpoints.accept_scoped();
    if (!next) co_return std::nullopt;
    co_return Incoming{std::move(next->connection), next->via_support_relay};
  };
  loop.stop = std::move(stop_rx);
  loop.terminal = std::move(terminal_rx);
  loop.serve = [services](qz_net::quic::Connection c, bool relay) {
    return serve_group_connection(std::move(c), relay, services);
  };
  loop.begin_shutdown = [groups = *s.groups] { groups.begin_shutdown(); };
  loop.close_endpoints = [endpoints](std::uint64_t code, std::string_view reason) { endpoints.close(code, reason); };
  loop.shutdown_groups = [groups = *s.groups] { return groups.shutdown(); };
  co_await run_group_validation(std::move(loop));
  sigterm.abort();
  terminal.abort();
  root.abort();
  if (root_ended->load()) throw qz_base::Error("persistent Linux root link ended");
}

}  // namespace

void run(PersistentHostSettings settings, bool group_mode) {
  if (!group_mode) throw qz_base::Error("the persistent Linux host serves capture groups only");
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-persistent", .workers = 4});
  rt.block_on(run_async(rt.handle(), std::move(settings)));
}

}  // namespace qz_host::linux_persistent
