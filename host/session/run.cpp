#include "host/worker/worker.hpp"
#include "host/session/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "net/stun.hpp"
#include "signal/transport.hpp"
#include "host/directory/login.hpp"
#include "host/managed/presence.hpp"
#include "host/managed/relay.hpp"
#include "host/managed/team_host.hpp"
#include "stream/account_store.hpp"
#include "host/capture/start.hpp"
#include "host/capture/x11.hpp"
#include "host/session/serve.hpp"
#include "stream/hostconf.hpp"
#include "host/session/guards.hpp"
#include "host/session/lock.hpp"
#include "host/session/usage.hpp"
#include "stream/settings.hpp"
#include "host/directory/registration.hpp"
#include "stream/configdir.hpp"
#include "stream/signal_client.hpp"
#include "host/directory/turn_renewal.hpp"
#include "host/persistent/run.hpp"
#include "host/files/shared_folder.hpp"
#include "host/support/admission.hpp"
#include "stream/support/broker.hpp"
#include "host/support/child.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"
#include "host/support/standalone.hpp"

namespace qz_host::linux {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string fec_text(qz_stream::linkpolicy::Fec f) {
  switch (f) {
    case qz_stream::linkpolicy::Fec::Adaptive: return "adaptive (5-50%)";
    case qz_stream::linkpolicy::Fec::Fixed: return "fixed at 5%";
    case qz_stream::linkpolicy::Fec::Off: return "off — a lost packet costs a frame";
  }
  return "adaptive (5-50%)";
}

std::string congestion_text(qz_stream::linkpolicy::Congestion c) {
  switch (c) {
    case qz_stream::linkpolicy::Congestion::Sensitive: return "sensitive — back off early";
    case qz_stream::linkpolicy::Congestion::Balanced: return "balanced";
    case qz_stream::linkpolicy::Congestion::Aggressive: return "aggressive — hold the rate";
  }
  return "balanced";
}

void flush_and_exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// What every viewer connection is closed with when the host is told to stop.
constexpr std::string_view kStopReason = "Linux host stopping";

// Closes the media endpoints, and with them every viewer connection (the one being served, those
// still in their handshake or waiting to be accepted), with the stop reason as soon as the host
// is told to stop, whether the endpoints exist yet or come later.
class StopCloser {
 public:
  void attach(const qz_net::reach::HostEndpoints& endpoints) {
    std::lock_guard lock(mutex_);
    endpoints_ = endpoints.clone();
    if (stopping_) endpoints_->close(0, kStopReason);
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (endpoints_) endpoints_->close(0, kStopReason);
  }
  // After a stop: the close frames have gone out and the connections have ended, or 300 ms have
  // passed, before the process goes on to end.
  asio::awaitable<void> drain() {
    std::optional<qz_net::reach::HostEndpoints> endpoints;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) endpoints = endpoints_;
    }
    if (!endpoints) co_return;
    try {
      auto idle = endpoints->wait_idle();
      co_await qz_base::timeout(qz_base::default_clock(), 300ms, std::move(idle));
    } catch (const qz_base::Error&) {
    }
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::optional<qz_net::reach::HostEndpoints> endpoints_;
};

// What the tasks of one run share: whether the host is stopping, whether a session hand-off was
// asked for, and whether the cursor is drawn into the picture. Tasks that may outlive the run
// (registration) hold it by shared pointer.
struct RunState {
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> handoff_requested{false};
  std::atomic<bool> bake_cursor{false};
};

// The last resort once the host is told to stop: 5 s later the process ends, on a plain thread
// of its own so that the exit comes even when the runtime is stuck.
void exit_later() {
  qz_base::Thread("qz-last-exit", [] {
    std::this_thread::sleep_for(5s);
    qz_stream::hostlock::withdraw_session_file();
    flush_and_exit(0);
  }).detach();
}

// SIGTERM/SIGINT: the flag, the capture lock, the waiters, and the viewers' connections closed
// with the stop reason; the process ends when run has returned, and 5 s later at the latest.
asio::awaitable<void> signal_watcher(std::shared_ptr<asio::signal_set> signals,
                                     std::shared_ptr<qz_base::WatchSender<bool>> shutdown,
                                     std::shared_ptr<StopCloser> closer, std::shared_ptr<RunState> state) {
  try {
    (void)co_await signals->async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }
  state->shutting_down.exchange(true);
  qz_stream::hostlock::release();
  qz_stream::hostlock::withdraw_session_file();
  shutdown->send(true);
  closer->stop();
  exit_later();
}

// SIGUSR1 (the session service): the desktop is to change hands. The waits wake, the session's
// viewers are closed with 75 so they may come back to the desktop's next host, and the process
// ends 5 s later at the latest. The capture lock stays: the desktop is still this process's
// until it has ended.
asio::awaitable<void> handoff_watcher(std::shared_ptr<asio::signal_set> signals,
                                      std::shared_ptr<qz_base::WatchSender<bool>> shutdown,
                                      std::shared_ptr<RunState> state) {
  try {
    (void)co_await signals->async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }
  state->handoff_requested.store(true);
  shutdown->send(true);
  exit_later();
}

}  // namespace

std::string session_file_text(std::uint16_t port, const std::string& fingerprint, std::uint32_t width,
                              std::uint32_t height, std::uint32_t fps, bool screen, std::uint32_t pid) {
  return fmt::format(
      "{{\n  \"port\": {},\n  \"fingerprint\": \"{}\",\n  \"width\": {},\n  \"height\": {},\n  \"fps\": {},\n  "
      "\"source\": \"{}\",\n  \"pid\": {}\n}}\n",
      port, fingerprint, width, height, fps, screen ? "screen" : "synthetic", pid);
}

// The built-in public STUN server; QUENZEL_STUN_SERVER replaces it.
std::optional<std::string> stun_server() { return qz_net::stun::server_setting(qz_net::stun::kDefaultServer); }

namespace {

capture::Backend backend_of(CaptureBackend b) {
  switch (b) {
    case CaptureBackend::X11: return capture::Backend::X11;
    case CaptureBackend::Portal: return capture::Backend::Portal;
    case CaptureBackend::Auto: break;
  }
  return capture::Backend::Auto;
}

// An index past the listed displays shows the primary one instead (a monitor may have been
// unplugged since the option was saved); an empty list leaves the index to the capture.
std::size_t clamp_display(const std::vector<capture::DisplayInfo>& displays, std::size_t index) {
  if (displays.empty() || index < displays.size()) return index;
  const auto it = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.primary; });
  const std::size_t primary = it == displays.end() ? 0 : static_cast<std::size_t>(it - displays.begin());
  err_line(fmt::format("display {} out of range ({} displays); showing display {}", index, displays.size(), primary));
  return primary;
}

// A viewer admitted in virtual-display mode, with the virtual monitor made for it.
struct VirtualViewer {
  PreparedViewer viewer;
  capture::Source source;
  SessionSettings settings;
};

// Asks the portal for a virtual monitor of the admitted viewer's own; none when the viewer is
// not served (its connection is closed with the reason).
asio::awaitable<std::optional<VirtualViewer>> give_virtual_monitor(std::optional<PreparedViewer> prepared,
                                                                   const HostRunOptions& o,
                                                                   const SessionSettings& base) {
  if (!prepared) co_return std::nullopt;
  if (prepared->connection.close_reason()) co_return std::nullopt;
  std::unique_ptr<capture::Capture> cap;
  try {
    auto start = [&o] {
      return capture::start_capture(backend_of(o.capture_backend), std::nullopt, o.fps, true, o.show_cursor);
    };
    cap = co_await qz_base::spawn_blocking(std::move(start));
  } catch (const qz_base::Error& e) {
    err_line(fmt::format("cannot create virtual monitor ({})", e.chain()));
    prepared->connection.close(1, "virtual monitor unavailable");
    co_return std::nullopt;
  }
  if (prepared->connection.close_reason()) {
    auto drop = [&cap] { cap.reset(); };
    co_await qz_base::spawn_blocking(std::move(drop));
    co_return std::nullopt;
  }
  const auto sizes = cap->sizes();
  SessionSettings settings = base;
  settings.width = sizes.width;
  settings.height = sizes.height;
  settings.logical_width = sizes.logical_width;
  settings.logical_height = sizes.logical_height;
  capture::DisplayInfo monitor;
  monitor.width = sizes.logical_width;
  monitor.height = sizes.logical_height;
  monitor.pixel_width = sizes.width;
  monitor.pixel_height = sizes.height;
  monitor.primary = true;
  settings.displays.displays = {monitor};
  settings.displays.index = 0;
  out_line(fmt::format("capturing virtual display 0: {}x{}", sizes.width, sizes.height));
  co_return VirtualViewer{std::move(*prepared), capture::Source(std::move(cap)), std::move(settings)};
}

// Admits the viewer, then gives it its virtual monitor.
asio::awaitable<std::optional<VirtualViewer>> prepare_virtual_viewer(qz_net::quic::Connection connection,
                                                                     const HostRunOptions& o,
                                                                     const SessionSettings& base) {
  auto prepared = co_await prepare_viewer(std::move(connection), base);
  auto giving = give_virtual_monitor(std::move(prepared), o, base);
  co_return co_await std::move(giving);
}

// After a viewer's session: the desktop is locked when the host was asked to.
void after_session(const HostRunOptions& o, bool served) {
  if (!o.lock_desktop || !served) return;
  try {
    qz_stream::lock_desktop::lock_now();
  } catch (const qz_base::Error& e) {
    err_line(fmt::format("lock-desktop: {}", e.what()));
  }
}

// Input lands on the display shown: its place on the root window, the captured size.
std::array<double, 4> input_rect(const SessionDisplays& displays, std::optional<std::size_t> index,
                                 std::uint32_t width, std::uint32_t height) {
  const auto r = capture::input_rect(displays.displays, index, width, height);
  return {r.x, r.y, r.width, r.height};
}

// Waits 10 s before the capture is tried again, closing every viewer that comes meanwhile with
// the code and reason. False when the host is to stop instead: it was told to, or the endpoints
// yield no more connections.
asio::awaitable<bool> wait_refusing(qz_base::RuntimeHandle rt, qz_net::reach::HostEndpoints& endpoints,
                                    qz_base::WatchReceiver<bool>& shutdown_rx, std::uint64_t code,
                                    std::string reason) {
  const auto deadline = qz_base::default_clock().now() + 10s;
  for (;;) {
    auto sleep = qz_base::sleep_until(qz_base::default_clock(), deadline);
    auto stop = shutdown_rx.wait_for([](bool v) { return v; });
    auto next = endpoints.accept();
    auto r = co_await (std::move(sleep) || std::move(stop) || std::move(next));
    if (r.index() == 0) co_return true;
    if (r.index() == 1) co_return false;
    auto& c = std::get<2>(r);
    if (!c) co_return false;
    rt.spawn("qz-refuse", refuse_viewer(std::move(*c), code, reason, false)).detach();
  }
}

// The monitors as the X server lists them now; none when it cannot be asked.
std::vector<capture::DisplayInfo> listed_displays() {
  try {
    return qz_stream::capture_x11::list_displays();
  } catch (const qz_base::Error&) {
    return {};
  }
}

// A capture that ended while no viewer was served (the X server went away, or restarted) is
// started anew, on the display last shown when it is still listed, else on display 0. Until it
// starts, the host retries every 10 s and tells each viewer the desktop is unavailable. None
// when the host is to stop instead.
asio::awaitable<std::unique_ptr<capture::Capture>> restart_capture(const HostRunOptions& o, SessionDisplays& displays,
                                                                   qz_base::RuntimeHandle rt,
                                                                   qz_net::reach::HostEndpoints& endpoints,
                                                                   qz_base::WatchReceiver<bool>& shutdown_rx) {
  // The paused captures of the other displays were on the same server: they are as dead.
  auto drop_parked = [parked = displays.parked] {
    std::map<std::optional<std::size_t>, std::unique_ptr<capture::Capture>> dropped;
    std::lock_guard lock(parked->mutex);
    dropped.swap(parked->captures);
  };
  co_await qz_base::spawn_blocking(std::move(drop_parked));
  for (;;) {
    auto list = [] { return listed_displays(); };
    displays.displays = co_await qz_base::spawn_blocking(std::move(list));
    const std::size_t index =
        displays.index && *displays.index < displays.displays.size() ? *displays.index : 0;
    std::string failure;
    try {
      auto start = [&o, index] {
        return capture::start_capture(backend_of(o.capture_backend), index, o.fps, false, o.show_cursor);
      };
      auto cap = co_await qz_base::spawn_blocking(std::move(start));
      displays.index = index;
      auto relist = [] { return listed_displays(); };
      displays.displays = co_await qz_base::spawn_blocking(std::move(relist));
      const auto sizes = cap->sizes();
      out_line(fmt::format("desktop capture restarted: {}x{}", sizes.width, sizes.height));
      co_return cap;
    } catch (const qz_base::Error& e) {
      failure = e.chain();
    }
    err_line(fmt::format("desktop capture unavailable ({}); retrying in 10s", failure));
    if (!co_await wait_refusing(rt, endpoints, shutdown_rx, 77, "Linux desktop unavailable")) co_return nullptr;
  }
}

// 1. The shutdown notifier and the SIGTERM/SIGINT watcher; the run keeps the receiving side.
qz_base::WatchReceiver<bool> start_signal_watcher(qz_base::RuntimeHandle rt, std::shared_ptr<StopCloser> closer,
                                                  std::shared_ptr<RunState> state,
                                                  std::shared_ptr<qz_base::WatchSender<bool>>* sender = nullptr) {
  auto [shutdown_tx, shutdown_rx] = qz_base::watch_channel<bool>(false);
  auto shutdown = std::make_shared<qz_base::WatchSender<bool>>(std::move(shutdown_tx));
  if (sender) *sender = shutdown;
  auto signals = std::make_shared<asio::signal_set>(rt.executor(), SIGTERM, SIGINT);
  rt.spawn("qz-signals", signal_watcher(signals, shutdown, closer, state)).detach();
  // 2. Only the session service is handed off; elsewhere SIGUSR1 keeps its ordinary meaning.
  if (SESSION_SERVICE) {
    auto handoff = std::make_shared<asio::signal_set>(rt.executor(), SIGUSR1);
    rt.spawn("qz-handoff", handoff_watcher(handoff, shutdown, state)).detach();
  }
  return std::move(shutdown_rx);
}

// 4-5. What this run is against what the installation demands, and the Team-only options.
void check_roles(const HostRunOptions& o, bool support) {
  StartRoles roles;
  roles.support = support;
  roles.managed = o.managed;
  roles.authentication_required = qz_stream::support_runtime::host_authentication_required();
  roles.kick_on_owner_disconnect = o.kick_on_owner_disconnect;
  roles.require_local_approval = o.require_local_approval;
  check_start_roles(roles);
}

std::vector<std::uint16_t> local_ports(const qz_net::reach::HostEndpoints& endpoints) {
  std::vector<std::uint16_t> ports;
  for (const auto& a : endpoints.local_addrs()) ports.push_back(a.port());
  return ports;
}

// 7. Identity, kept in the private session directory. Without one it lasts for this run only,
// and the host says so: everyone who knew the host would have to learn it anew.
qz_net::Identity load_identity(const std::optional<std::filesystem::path>& dir) {
  // A Team host is known by the identity its enrollment registered, checked at start-up.
  if (const auto* managed = qz_stream::team_host::installed_runtime()) return managed->identity;
  if (dir) {
    qz_stream::hostlock::prepare_session_dir(*dir, err_line);
    return qz_net::Identity::load_or_create(*dir / "host-identity.pem");
  }
  const auto root = qz_stream::configdir::profile_root();
  if (const auto* unusable = root.error()) err_line(unusable->what());
  err_line("host identity is temporary: there is no host session directory, so the fingerprint changes at every start");
  return qz_net::Identity::generate();
}

// A shared desktop shows itself without asking only to this user's own viewers; the others wait
// for the local user's approval. Its folder is in the session directory prepared with the
// identity; a gate that cannot start ends the host here, before anything is captured or published.
std::shared_ptr<qz_stream::host_approval::Gate> start_gate(const HostRunOptions& o) {
  // A Team host asks its local user only when told to; its leases say who the viewers are.
  if (o.managed && !o.require_local_approval) return nullptr;
  if (!o.capture && !o.managed) return nullptr;
  return qz_base::with_context("start the local approval gate", [] { return qz_stream::host_approval::Gate::start(); });
}

// 10-12. Relay credentials (the support host's preparation; the Team controller's; or the hosted
// directory's with the stored host credential, whose failure leaves the host without a relay),
// the media endpoints, and the renewal of the credentials.
asio::awaitable<qz_net::reach::HostEndpoints::Bound> bind_endpoints(qz_base::RuntimeHandle rt,
                                                                    const HostRunOptions& o,
                                                                    const qz_net::Identity& identity,
                                                                    std::optional<qz_net::turn::TurnConfig>& turn_config) {
  const auto* managed = o.managed ? qz_stream::team_host::installed_runtime() : nullptr;
  if (qz_stream::support_runtime::host_enabled()) {
    // The support host is prepared here, once, with the broker; a failure ends the start-up.
    auto preparing = qz_stream::support_runtime::host_turn_config();
    turn_config = co_await std::move(preparing);
  } else if (managed) {
    // A Team host's relay comes from its controller, for its host token.
    turn_config = co_await qz_stream::managed_session::turn_config(managed->policy);
  } else {
    try {
      auto asking = qz_stream::signal_client::turn_config_for(o.signal);
      turn_config = co_await std::move(asking);
    } catch (const std::exception& e) {
      err_line(fmt::format("TURN credentials: {}; continuing without a relay", e.what()));
    }
  }
  auto bind = [&] { return qz_net::reach::HostEndpoints::bind(rt, o.port, identity, stun_server(), turn_config); };
  auto bound = co_await qz_base::spawn_blocking(std::move(bind));
  if (managed && turn_config && bound.turn) {
    if (auto renewal = qz_stream::managed_session::turn_renewal(managed->policy)) {
      bound.turn->renew_credentials_with(std::move(*renewal));
    }
  } else if (turn_config && bound.turn) {
    if (auto renewal = qz_stream::signal_client::turn_renewal(o.signal, qz_stream::account::Role::Host)) {
      bound.turn->renew_credentials_with(std::move(*renewal));
    }
  }
  co_return bound;
}

// 15. Session file, replaced whole (never written through a link planted at its name). The files
// of hosts that are gone (killed outright) are cleared first; this host's own goes with it, on
// every way it ends (SessionFileRemoval and the stop paths).
void write_session_file(const std::filesystem::path& dir, std::uint16_t port, const qz_net::Identity& identity,
                        const HostRunOptions& o) {
  const std::string name = qz_stream::hostlock::session_file_name(port);
  const std::string text = session_file_text(port, identity.fingerprint_hex(), o.width, o.height, o.fps, o.capture,
                                             static_cast<std::uint32_t>(::getpid()));
  (void)qz_stream::hostlock::live_session_files(dir);
  try {
    qz_stream::hostlock::publish_session_file(dir, name, text);
    out_line(fmt::format("session file: {}", (dir / name).string()));
  } catch (const qz_base::Error& e) {
    err_line(fmt::format("could not write {}: {}", (dir / name).string(), e.chain()));
  }
}

// 16. Banner. While capturing it shows the captured size, so it follows the first capture
// attempt; with the test picture or virtual monitors it comes at once. Printed once.
class Banner {
 public:
  Banner(const HostRunOptions& o, std::uint16_t port, std::string fingerprint, codec::Codec preferred)
      : o_(o), port_(port), fingerprint_(std::move(fingerprint)), preferred_(preferred) {}
  void print(std::uint32_t width, std::uint32_t height) {
    if (printed_) return;
    printed_ = true;
    out_line(fmt::format("qz-host listening on 0.0.0.0:{}  {}x{}@{} {}Mbps preferred={}/{}  source={}", port_, width,
                         height, o_.fps, o_.mbps, qz_codec_core::to_string(preferred_),
                         qz_codec_core::to_string(o_.chroma), o_.capture ? "screen" : "synthetic"));
    out_line(fmt::format("fingerprint: {}", fingerprint_));
    out_line("client command:");
    out_line(fmt::format("  qz-client --connect <this-ip>:{} --fp {}", port_, fingerprint_));
  }

 private:
  const HostRunOptions& o_;
  std::uint16_t port_;
  std::string fingerprint_;
  codec::Codec preferred_;
  bool printed_ = false;
};

// 18. Directory registration (the ordinary host): with a directory address and either its
// fingerprint or the hosted directory. The task retries on its own and ends with the process.
// 13. A Team host tells its controller where it is before it serves; a host that cannot do so
// within the start-up budget does not start. Presence lives as long as the returned task.
asio::awaitable<std::optional<qz_base::JoinHandle<void>>> start_managed_presence(
    const HostRunOptions& o, const qz_net::reach::HostEndpoints::Bound& bound, std::uint16_t port) {
  const auto* managed = o.managed ? qz_stream::team_host::installed_runtime() : nullptr;
  if (!managed) co_return std::nullopt;
  qz_stream::managed_session::PresenceInputs in;
  in.policy = managed->policy;
  in.fingerprint_hex = managed->identity.fingerprint_hex();
  in.port = port;
  for (const auto& r : bound.reflexive) in.sockets.push_back(qz_stream::signal_client::media_socket(r));
  if (bound.turn) in.relay = qz_stream::signal_client::relay_slot(*bound.turn);
  in.port_mapping = qz_stream::signal_client::upnp_enabled(qz_stream::account::Role::Host);
  try {
    std::optional<qz_base::JoinHandle<void>> task;
    if (SESSION_SERVICE) {
      task.emplace(co_await qz_stream::managed_session::start_linux_session_service_presence(std::move(in)));
    } else {
      task.emplace(co_await qz_stream::managed_session::start_presence(std::move(in)));
    }
    co_return task;
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("start managed Team presence", e);
  }
}

// The registration task; it ends its directory link itself once `shutdown_rx` says the host is
// stopping, and the run waits for that (end_registration) before the runtime shuts down.
std::optional<qz_base::JoinHandle<void>> start_registration(qz_base::RuntimeHandle rt, const HostRunOptions& o,
                                                            const qz_net::reach::HostEndpoints::Bound& bound,
                                                            const qz_net::Identity& identity, std::uint16_t port,
                                                            std::shared_ptr<RunState> state,
                                                            const qz_base::WatchReceiver<bool>& shutdown_rx) {
  const bool hosted = o.signal && qz_signal::transport::is_hosted(*o.signal);
  if (!o.signal || !(o.signal_fp || hosted) || o.managed) {
    if (o.signal || o.signal_fp) {
      err_line("a self-hosted --signal needs --signal-fp too (a wss:// directory does not); not registering");
    }
    return std::nullopt;
  }
  qz_stream::signal_client::MediaSockets sockets;
  for (const auto& r : bound.reflexive) sockets.push_back(qz_stream::signal_client::media_socket(r));
  std::shared_ptr<qz_stream::signal_client::RelaySlot> relay;
  if (bound.turn) relay = qz_stream::signal_client::relay_slot(*bound.turn);
  qz_signal::HostAnnounce announce;
  announce.name = o.name;
  announce.fingerprint = identity.fingerprint_hex();
  announce.media_port = port;
  announce.width = announce.logical_width = o.width;
  announce.height = announce.logical_height = o.height;
  announce.fps = o.fps;
  announce.source = o.capture ? "screen" : "synthetic";
  announce.local_addrs = qz_stream::signal_client::host_addresses(port, sockets);
  if (relay) {
    if (auto r = relay->current()) announce.relay_addrs.push_back(qz_stream::signal_client::socket_addr_text(*r));
  }
  announce.operating_system = "linux";
  // Once the host is stopping, its directory connection going down is no failure to report.
  qz_stream::signal_client::RegisterHooks register_hooks;
  register_hooks.err = [state](const std::string& line) {
    if (!state->shutting_down) err_line(line);
  };
  register_hooks.stop = shutdown_rx;
  return rt.spawn("qz-registration",
                  qz_stream::signal_client::keep_registered(*o.signal, o.signal_fp, std::move(sockets),
                                                            std::move(relay), std::move(announce),
                                                            std::move(register_hooks)));
}

// How long a stopping host waits for its registration to close the directory link: a close
// sent on a live link takes well under this; a registration still connecting is given up.
constexpr auto kRegistrationEnd = 1s;

// Once the host stops: the registration has closed its link (the close frame sent), or the time
// is up; the runtime's shutdown then ends whatever is left of it.
asio::awaitable<void> end_registration(std::optional<qz_base::JoinHandle<void>>& registration) {
  if (!registration) co_return;
  try {
    co_await qz_base::timeout(qz_base::default_clock(), kRegistrationEnd, registration->join());
  } catch (const std::exception&) {
    // Time up, or the task failed or was aborted: nothing to wait for any more.
  }
  registration.reset();
}

// The picture's sizes as the listener keeps them between sessions: the captured size and the
// captured area in the desktop's own coordinates.
struct PictureSizes {
  std::uint32_t width = 0, height = 0, logical_width = 0, logical_height = 0;

  static PictureSizes of(const capture::Capture& cap) {
    const auto s = cap.sizes();
    return {s.width, s.height, s.logical_width, s.logical_height};
  }
};

// What the source step leaves for the listener.
struct StartedSource {
  std::optional<capture::Source> source;  // none with virtual monitors, or when the host is to stop
  PictureSizes sizes;
  std::optional<std::array<double, 4>> input_display;
};

// 19. The desktop's capture, tried every 10 s until it starts while every viewer that comes is
// told why; none when the host is to stop first.
asio::awaitable<StartedSource> start_desktop_capture(const HostRunOptions& o, SessionDisplays& displays,
                                                     std::size_t display_index, Banner& banner,
                                                     qz_base::RuntimeHandle rt, qz_net::reach::HostEndpoints& endpoints,
                                                     qz_base::WatchReceiver<bool>& shutdown_rx,
                                                     const RunState& state) {
  StartedSource started;
  for (;;) {
    if (state.shutting_down) co_return started;
    std::string failure;
    try {
      auto start = [&] { return capture::start_capture(backend_of(o.capture_backend), display_index, o.fps, false,
                                                       o.show_cursor); };
      auto cap = co_await qz_base::spawn_blocking(std::move(start));
      if (!cap->can_park()) {
        // The portal shows the one screen the desktop's user chose; the X11 monitors a
        // compatibility server may list are not offered, since switching would capture them
        // through X11 behind the user's choice.
        displays.displays.clear();
      } else if (displays.displays.empty()) {
        try {
          displays.displays = qz_stream::capture_x11::list_displays();
        } catch (const qz_base::Error&) {
        }
      }
      started.sizes = PictureSizes::of(*cap);
      // The lock first, so that the line's claim holds when it is read.
      qz_stream::hostlock::hold();
      started.input_display = input_rect(displays, display_index, started.sizes.width, started.sizes.height);
      out_line(fmt::format("capturing display {}: {}x{} [session lock held]", display_index, started.sizes.width,
                           started.sizes.height));
      banner.print(started.sizes.width, started.sizes.height);
      started.source.emplace(std::unique_ptr<capture::Capture>(std::move(cap)));
      co_return started;
    } catch (const qz_base::Error& e) {
      failure = e.chain();
    }
    banner.print(o.width, o.height);
    err_line(fmt::format("cannot start capture ({}); retrying in 10s", failure));
    const std::string notice = fmt::format("호스트가 화면을 잡지 못하고 있습니다: {}", failure);
    if (!co_await wait_refusing(rt, endpoints, shutdown_rx, 1, notice)) co_return started;
  }
}

// 19, session service. The assigned display's capture, prepared on its own thread since
// start-up; none when the desktop is handed off or the host stops first (a capture that came
// meanwhile is dropped). Its failure fails the run.
asio::awaitable<StartedSource> take_session_capture(capture::PendingSessionCapture pending, SessionDisplays& displays,
                                                    std::size_t& display_index, Banner& banner,
                                                    qz_base::WatchReceiver<bool>& shutdown_rx, const RunState& state) {
  StartedSource started;
  auto leaving = [&state] { return state.shutting_down.load() || state.handoff_requested.load(); };
  if (leaving()) co_return started;
  auto stop = shutdown_rx.wait_for([](bool v) { return v; });
  auto got = pending.result.recv();
  auto first = co_await (std::move(stop) || std::move(got));
  if (first.index() == 0 || leaving()) co_return started;
  auto& result = std::get<1>(first);
  if (!result) throw qz_base::Error("Linux session capture thread stopped", qz_base::Error("channel closed"));
  if (auto* failed = std::get_if<std::shared_ptr<const qz_base::Error>>(&*result)) {
    throw qz_base::Error((*failed)->message(), (*failed)->source_ptr());
  }
  auto prepared = std::move(std::get<capture::PreparedSessionCapture>(*result));
  displays.displays = std::move(prepared.displays);
  display_index = prepared.index;
  prepared.capture->set_paused(false);
  started.sizes = PictureSizes::of(*prepared.capture);
  qz_stream::hostlock::hold();
  started.input_display = input_rect(displays, display_index, started.sizes.width, started.sizes.height);
  out_line(fmt::format("capturing display {}: {}x{} [session lock held]", display_index, started.sizes.width,
                       started.sizes.height));
  banner.print(started.sizes.width, started.sizes.height);
  started.source.emplace(std::move(prepared.capture));
  co_return started;
}

// 22. The other displays, paused, for an immediate switch (X11 only: the portal shows only
// what the desktop's user chose).
void prestart_other_displays(const HostRunOptions& o, const SessionDisplays& displays,
                             const std::optional<capture::Source>& source) {
  if (!displays.prestart || o.virtual_displays || !source) return;
  const auto* cap = std::get_if<std::unique_ptr<capture::Capture>>(&*source);
  if (cap && (*cap)->can_park()) {
    prestart_displays(displays, o.fps);
  } else if (cap) {
    err_line("prestart-displays: portal capture requires a user-selected screen; additional captures are not "
             "preauthorized");
  }
}

// What every session of this run is given besides its picture.
SessionSettings session_settings(const HostRunOptions& o, const std::optional<std::array<double, 4>>& input_display,
                                 qz_base::RuntimeHandle rt, std::shared_ptr<qz_stream::host_approval::Gate> gate) {
  SessionSettings settings;
  static_cast<StreamSettings&>(settings) = o;
  settings.real_desktop = o.capture && !o.managed;
  settings.desktop_captured = o.capture;
  settings.kick_on_owner_disconnect = o.kick_on_owner_disconnect;
  settings.host_name = o.name;
  settings.log_keys = o.log_keys;
  settings.log_input = o.log_input;
  settings.bake_cursor = o.show_cursor;
  settings.input_display = input_display;
  settings.idle_kick_minutes = o.idle_kick_minutes;
  settings.file_root = o.shared_folder;
  if (const auto* managed = qz_stream::team_host::installed_runtime(); managed && o.managed) {
    settings.managed = gate ? managed->policy->with_gate(std::move(gate)) : managed->policy;
    settings.owners = qz_stream::owner_disconnect::OwnerDisconnect::make(o.kick_on_owner_disconnect);
    if (settings.managed->approval_gate) out_line("local approval: each Team viewer waits until it is approved on this desktop");
    return settings;
  }
  settings.gate = std::move(gate);
  if (settings.gate) {
    settings.room = WaitingRoom::make(rt, settings.gate);
    out_line("local approval: viewers other than this user's own wait until they are approved on this desktop");
  }
  return settings;
}

// The standalone support host's window beside the listener. The host ends with the window: a
// launcher that went away mid-session keeps the window (and so the host) until that session
// has ended.
struct SupportLife {
  std::shared_ptr<qz_stream::support_runtime::StandaloneHost> host;
  std::function<void()> stop_host;
  std::atomic<bool> window_ended{false};

  void ended() {
    window_ended.store(true);
    stop_host();
  }
};

// The accept loop: one session at a time, the capture restarted between sessions when it died.
class Listener {
 public:
  Listener(const HostRunOptions& o, qz_base::RuntimeHandle rt, qz_net::reach::HostEndpoints& endpoints,
           qz_base::WatchReceiver<bool>& shutdown_rx, const RunState& state, SessionDisplays displays,
           StartedSource started, SessionSettings settings, std::shared_ptr<SupportLife> support = nullptr)
      : o_(o),
        rt_(std::move(rt)),
        endpoints_(endpoints),
        shutdown_rx_(shutdown_rx),
        state_(state),
        displays_(std::move(displays)),
        source_(std::move(started.source)),
        sizes_(started.sizes),
        settings_(std::move(settings)),
        support_(std::move(support)) {
    auto [tx, rx] = qz_base::watch_channel<bool>(false);
    never_tx_ = std::move(tx);
    never_rx_ = std::move(rx);
    if (support_) {
      auto [admitted_tx, admitted_rx] = qz_base::unbounded_channel<PreparedViewer>();
      support_tx_.emplace(std::move(admitted_tx));
      support_rx_.emplace(std::move(admitted_rx));
    }
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (state_.shutting_down) co_return;
      if (service_ && unavailable()) {
        // The session service serves one capture of one desktop: once it ended, or the desktop
        // is handed off, the next host of the desktop takes over from a fresh process.
        co_await qz_base::sleep_for(qz_base::default_clock(), 200ms);
        co_return;
      }
      if (prepared_ && unavailable()) {
        // A viewer handed over by a session that ended with its capture is told the desktop is
        // gone, as a new one would be, instead of being served on the dead capture.
        prepared_->connection.close(unavailable_code(), "Linux desktop unavailable");
        prepared_.reset();
      }
      if (prepared_) {
        co_await serve_handed_over();
        continue;
      }
      if (!co_await restart_dead_capture()) co_return;
      auto arriving = next_arrival();
      auto arrival = co_await std::move(arriving);
      if (arrival.which == Arrival::stop) co_return;
      if (arrival.support_admitted) {
        co_await serve_support(std::move(*arrival.support_admitted));
      } else if (arrival.approved) {
        co_await serve_approved(std::move(*arrival.approved));
      } else if (arrival.connection && support_) {
        admit_support_beside(std::move(*arrival.connection));
      } else if (arrival.connection && o_.virtual_displays) {
        auto preparing = prepare_virtual_viewer(std::move(*arrival.connection), o_, settings_);
        auto virtual_viewer = co_await std::move(preparing);
        co_await serve_virtual(std::move(virtual_viewer));
      } else if (arrival.connection) {
        co_await serve(std::move(*arrival.connection));
      }
    }
  }

 private:
  using Connection = qz_net::quic::Connection;

  bool capture_dead() const {
    if (!source_) return false;
    const auto* cap = std::get_if<std::unique_ptr<capture::Capture>>(&*source_);
    return cap && (*cap)->terminal_error();
  }
  // No viewer is served now: the capture ended, or the session service's desktop is being
  // handed off.
  bool unavailable() const { return capture_dead() || (service_ && state_.handoff_requested.load()); }
  // What a viewer refused for it is told: the session service's may come back (75).
  std::uint64_t unavailable_code() const { return service_ ? 75 : 77; }

  // The session's picture settings, as the last one left them.
  void fill_picture_settings() {
    settings_.width = sizes_.width;
    settings_.height = sizes_.height;
    settings_.logical_width = sizes_.logical_width;
    settings_.logical_height = sizes_.logical_height;
    settings_.displays = displays_;
  }

  // A capture that ended while no viewer was served is started anew before the next viewer.
  // False when the host is to stop instead.
  asio::awaitable<bool> restart_dead_capture() {
    if (!capture_dead()) co_return true;
    std::unique_ptr<capture::Capture> dead = std::move(std::get<std::unique_ptr<capture::Capture>>(*source_));
    source_.reset();
    auto drop = [&dead] { dead.reset(); };
    co_await qz_base::spawn_blocking(std::move(drop));
    auto restarted = co_await restart_capture(o_, displays_, rt_, endpoints_, shutdown_rx_);
    if (!restarted) co_return false;
    sizes_ = PictureSizes::of(*restarted);
    // The new server's screen may be of another size: input follows the picture.
    settings_.input_display = input_rect(displays_, displays_.index, sizes_.width, sizes_.height);
    source_.emplace(std::move(restarted));
    co_return true;
  }

  // What the listener waits for: a connection arriving, a viewer the local user approved while
  // it waited beside admission, a support viewer that proved itself beside admission, or the
  // host to stop.
  struct Arrival {
    enum Which { stop, served, passed } which = passed;
    std::optional<Connection> connection;                     // handshaken, to be admitted
    std::optional<qz_stream::replace::Replacement> approved;  // admitted, its tag still to read
    std::optional<PreparedViewer> support_admitted;           // admitted, its tag read
  };

  // Completes once an approved (or a proven support) viewer can be taken; never when this host
  // asks nobody.
  asio::awaitable<void> approved_ready() {
    if (settings_.room) {
      auto waiting = settings_.room->ready();
      co_await std::move(waiting);
    } else if (support_rx_) {
      auto waiting = support_rx_->readable();
      co_await std::move(waiting);
    } else {
      (void)co_await never_rx_.wait_for([](bool) { return false; });
    }
  }

  // The next connection or approved viewer to serve; `passed` when what came is not served (its
  // handshake failed, the desktop is unavailable, or the approved viewer left meanwhile).
  asio::awaitable<Arrival> next_arrival() {
    auto stop = shutdown_rx_.wait_for([](bool v) { return v; });
    auto next = endpoints_.accept();
    // The session service looks at its capture and hand-off every 250 ms while it waits.
    auto tick = [this]() -> asio::awaitable<void> {
      if (service_) {
        co_await qz_base::sleep_for(qz_base::default_clock(), 250ms);
      } else {
        (void)co_await never_rx_.wait_for([](bool) { return false; });
      }
    };
    auto r = co_await (std::move(stop) || std::move(next) || approved_ready() || tick());
    if (r.index() == 0) co_return Arrival{Arrival::stop};
    if (r.index() == 3) co_return Arrival{Arrival::passed};
    Arrival arrival{Arrival::served};
    if (r.index() == 2) {
      // Taken only now, so that a branch that lost the race took nothing.
      if (support_rx_) {
        arrival.support_admitted = take_support_admitted();
        if (!arrival.support_admitted) arrival.which = Arrival::passed;
        co_return arrival;
      }
      arrival.approved = settings_.room->take();
      if (!arrival.approved) arrival.which = Arrival::passed;
      co_return arrival;
    }
    auto& incoming = std::get<1>(r);
    if (!incoming) co_return Arrival{Arrival::stop};
    Connection connection = std::move(*incoming);
    try {
      co_await connection.handshake();
    } catch (const qz_base::Error& e) {
      err_line(fmt::format("handshake failed: {}", e.what()));
      co_return Arrival{Arrival::passed};
    }
    if (unavailable()) {
      connection.close(unavailable_code(), "Linux desktop unavailable");
      co_return Arrival{Arrival::passed};
    }
    const auto remote = connection.remote_address();
    out_line(fmt::format("client connected: {}:{}", remote.address().to_string(), remote.port()));
    arrival.connection.emplace(std::move(connection));
    co_return arrival;
  }

  // What a session leaves for the next: the source, the display shown and its size, a viewer
  // that came as it ended.
  void take_back(SessionOutcome& outcome) {
    source_.emplace(std::move(outcome.source));
    displays_.index = outcome.display;
    if (auto* cap = std::get_if<std::unique_ptr<capture::Capture>>(&*source_)) sizes_ = PictureSizes::of(**cap);
    // The next session's input starts on the display this one ended on.
    if (settings_.input_display) {
      settings_.input_display = input_rect(displays_, displays_.index, sizes_.width, sizes_.height);
    }
    prepared_ = std::move(outcome.prepared);
    // A viewer handed over is served at once: the desktop is still being shown, so it stays
    // unlocked.
    if (!prepared_) after_session(o_, outcome.served);
  }

  // The picture source between sessions: every session hands it back, so a listener without one
  // is a fault of the program.
  capture::Source take_source() {
    if (!source_) fatal_line("source present between sessions");
    capture::Source source = std::move(*source_);
    source_.reset();
    return source;
  }

  // A viewer the last session admitted after its encoder stopped: served next, first.
  asio::awaitable<void> serve_handed_over() {
    auto connection = prepared_->connection;
    fill_picture_settings();
    qz_stream::hostlock::session_started();
    SessionOutcome outcome = co_await serve_session(connection, take_source(), settings_, endpoints_.clone(),
                                                    SessionHooks{}, std::move(prepared_));
    prepared_.reset();
    take_back(outcome);
    if (!prepared_) out_line("waiting for next client");
    qz_stream::hostlock::session_ended();
  }

  asio::awaitable<void> serve(Connection connection) {
    fill_picture_settings();
    qz_stream::hostlock::session_started();
    SessionOutcome outcome =
        co_await serve_session(std::move(connection), take_source(), settings_, endpoints_.clone(), SessionHooks{});
    take_back(outcome);
    if (!prepared_) out_line("waiting for next client");
    qz_stream::hostlock::session_ended();
  }

  // A viewer approved beside admission: its tag, then a session of its own like a viewer
  // handed over (or a virtual monitor of its own).
  asio::awaitable<void> serve_approved(qz_stream::replace::Replacement viewer) {
    const auto remote = viewer.connection.remote_address();
    out_line(fmt::format("client connected: {}:{} (approved)", remote.address().to_string(), remote.port()));
    auto preparing = prepare_approved_viewer(std::move(viewer));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return;
    if (unavailable()) {
      prepared->connection.close(unavailable_code(), "Linux desktop unavailable");
      co_return;
    }
    if (o_.virtual_displays) {
      auto giving = give_virtual_monitor(std::move(prepared), o_, settings_);
      auto virtual_viewer = co_await std::move(giving);
      co_await serve_virtual(std::move(virtual_viewer));
      co_return;
    }
    prepared_ = std::move(prepared);
    co_await serve_handed_over();
  }

  // Each viewer gets a virtual monitor of its own, which goes with it.
  asio::awaitable<void> serve_virtual(std::optional<VirtualViewer> virtual_viewer) {
    if (!virtual_viewer) co_return;
    qz_stream::hostlock::session_started();
    SessionOutcome outcome = co_await serve_prepared(std::move(virtual_viewer->viewer),
                                                     std::move(virtual_viewer->source), virtual_viewer->settings,
                                                     endpoints_.clone(), SessionHooks{});
    // A viewer that came as the session's encoder stopped is served at once on the monitor the
    // session hands back, as on a shared desktop; a monitor that has gone meanwhile tells it so.
    while (outcome.prepared) {
      PreparedViewer next = std::move(*outcome.prepared);
      outcome.prepared.reset();
      const auto* monitor = std::get_if<std::unique_ptr<capture::Capture>>(&outcome.source);
      if (monitor && *monitor && (*monitor)->terminal_error()) {
        next.connection.close(unavailable_code(), "Linux desktop unavailable");
        break;
      }
      outcome = co_await serve_prepared(std::move(next), std::move(outcome.source), virtual_viewer->settings,
                                        endpoints_.clone(), SessionHooks{});
    }
    auto drop = [&outcome] { outcome.source = capture::SyntheticBgra(0, 0); };
    co_await qz_base::spawn_blocking(std::move(drop));
    after_session(o_, outcome.served);
    out_line("waiting for next client");
    qz_stream::hostlock::session_ended();
  }

  // A support connection: its proof of admission on its first stream, then the media stream's
  // tag, on a task of its own, so that connections that prove nothing (or nothing yet) never
  // hold back the one that does; the proven viewer comes back to the listener to be served.
  void admit_support_beside(Connection connection) {
    if (support_->window_ended.load()) {
      connection.close(3, "support session already active");
      return;
    }
    auto window = qz_stream::support_runtime::host_window();
    if (!window) {
      connection.close(3, "support window unavailable");
      return;
    }
    try {
      // Under admission from here, in the order the listener takes connections.
      auto admitting = support_->host->admit(connection, std::move(window));
      rt_.spawn("qz-support-admit", admit_support(std::move(admitting), connection, *support_tx_)).detach();
    } catch (const qz_base::Error&) {
      // The host is stopping.
      connection.close(3, "support admission cancelled");
    }
  }

  static asio::awaitable<void> admit_support(asio::awaitable<std::optional<qz_net::quic::BiStream>> admitting,
                                             Connection connection, qz_base::UnboundedSender<PreparedViewer> admitted) {
    auto media = co_await std::move(admitting);
    if (!media) co_return;
    std::array<std::uint8_t, 1> tag{};
    try {
      auto reading = media->second.read_exact(tag);
      co_await qz_base::timeout(qz_base::default_clock(), qz_stream::support_auth::kAuthenticationStep,
                                std::move(reading));
      if (tag[0] == kTagIndependentRecovery) qz_base::fail("missing media stream tag");
    } catch (const std::exception&) {
      connection.close(3, "support admission cancelled");
      co_return;
    }
    if (!admitted.send(PreparedViewer{connection, std::move(*media), tag[0]})) {
      connection.close(3, "support admission cancelled");
    }
  }

  // The oldest proven support viewer still connected; none when there is none.
  std::optional<PreparedViewer> take_support_admitted() {
    for (;;) {
      auto taken = support_rx_->try_recv();
      if (taken.status != qz_base::RecvStatus::Value) return std::nullopt;
      if (!taken.value->connection.close_reason()) return std::move(*taken.value);
    }
  }

  // The proven support viewer's session; viewers that come while it is served are closed by the
  // serving wait.
  asio::awaitable<void> serve_support(PreparedViewer prepared) {
    qz_stream::support_runtime::notify_host_connected();
    prepared_ = std::move(prepared);
    co_await serve_handed_over();
  }

  const HostRunOptions& o_;
  qz_base::RuntimeHandle rt_;
  qz_net::reach::HostEndpoints& endpoints_;
  qz_base::WatchReceiver<bool>& shutdown_rx_;
  const RunState& state_;
  SessionDisplays displays_;
  std::optional<capture::Source> source_;
  PictureSizes sizes_;
  SessionSettings settings_;
  std::optional<PreparedViewer> prepared_;
  // A watch that never changes: what a host without approvals waits on instead.
  qz_base::WatchSender<bool> never_tx_;
  qz_base::WatchReceiver<bool> never_rx_;
  std::shared_ptr<SupportLife> support_;
  // Support viewers proven beside admission, for the listener to serve.
  std::optional<qz_base::UnboundedSender<PreparedViewer>> support_tx_;
  std::optional<qz_base::Receiver<PreparedViewer>> support_rx_;
  const bool service_ = SESSION_SERVICE.load();
};

// 23. The standalone support host's window, started once the source is ready: the host stops as
// a signal would once the window and its session are over.
asio::awaitable<std::shared_ptr<SupportLife>> start_support(const qz_net::Identity& identity,
                                                            const qz_net::reach::HostEndpoints::Bound& bound,
                                                            std::optional<qz_net::turn::TurnConfig> relay,
                                                            std::uint16_t port,
                                                            std::shared_ptr<qz_stream::host_approval::Gate>& gate,
                                                            std::shared_ptr<StopCloser> closer,
                                                            std::shared_ptr<RunState> state,
                                                            std::shared_ptr<qz_base::WatchSender<bool>> shutdown) {
  auto life = std::make_shared<SupportLife>();
  life->stop_host = [closer, state, shutdown] {
    if (state->shutting_down.exchange(true)) return;
    qz_stream::hostlock::release();
    qz_stream::hostlock::withdraw_session_file();
    shutdown->send(true);
    closer->stop();
    exit_later();
  };
  qz_stream::support_runtime::HostStartOptions options;
  options.reflexive = bound.reflexive;
  options.approval_gate = [&gate] {
    if (!gate) {
      gate = qz_base::with_context("start the local approval gate", [] { return qz_stream::host_approval::Gate::start(); });
    }
    return gate;
  };
  std::weak_ptr<SupportLife> weak = life;
  options.ended = [weak] {
    if (auto held = weak.lock()) held->ended();
  };
  auto starting = qz_stream::support_runtime::start_host(identity, bound.endpoints.clone(), bound.turn, std::move(relay),
                                                         port, std::move(options));
  life->host = co_await std::move(starting);
  co_return life;
}

asio::awaitable<void> serve_host(HostRunOptions o, std::shared_ptr<StopCloser> closer,
                                 std::shared_ptr<RunState> state) {
  auto rt = co_await qz_base::current_runtime();
  std::shared_ptr<qz_base::WatchSender<bool>> shutdown_tx;
  auto shutdown_rx = start_signal_watcher(rt, closer, state, &shutdown_tx);
  // 3. Cursor and codec.
  state->bake_cursor = o.show_cursor;
  const auto preferred = preferred_codec(o);
  // 4. The Team host's runtime: the role dispatch's, or this computer's enrollment.
  if (!o.managed) {
    if (auto runtime = qz_stream::team_host::load_optional_managed_runtime(false)) {
      qz_stream::team_host::install_runtime(std::move(*runtime));
      o.managed = true;
    }
  }
  const bool support = qz_stream::support_runtime::host_enabled();
  check_roles(o, support);
  const auto dir = qz_stream::hostlock::session_dir();
  const qz_net::Identity identity = load_identity(dir);
  // 8. A Team host is the identity its enrollment registered, and is published by its
  // controller only.
  if (o.managed) {
    qz_stream::team_host::installed_runtime()->policy->verify_local_identity(identity.fingerprint());
    out_line("managed Team policy enabled; legacy directory publication is disabled");
  }
  auto gate = start_gate(o);
  // 9. The session service starts capturing its assigned display at once, beside the rest of
  // start-up: X11 may take a while to answer.
  const bool service = SESSION_SERVICE.load();
  std::optional<capture::PendingSessionCapture> pending;
  if (service) {
    pending.emplace(capture::start_session_capture(o.display, o.fps));
    // It ends on its own once X11 has answered; a run that fails meanwhile does not wait for it.
    pending->thread.detach();
  }
  std::optional<qz_net::turn::TurnConfig> relay;
  auto binding = bind_endpoints(rt, o, identity, relay);
  auto bound = co_await std::move(binding);
  auto& endpoints = bound.endpoints;
  closer->attach(endpoints);
  // 13, 23. Presence and the support window name the first media address's port.
  const char* no_port = o.managed ? "managed host has no bound media endpoint"
                        : support ? "support host has no media endpoint"
                                  : "the media endpoints have no local address";
  const std::uint16_t port = first_media_port(local_ports(endpoints), no_port);
  auto presence = co_await start_managed_presence(o, bound, port);
  // Handshakes complete inside the endpoints, side by side: a failed one is reported from there.
  endpoints.on_handshake_failure([state](const qz_net::quic::ConnectionError& e) {
    if (!state->shutting_down) err_line(fmt::format("handshake failed: {}", e.what()));
  });
  // 14. Relayed address.
  if (bound.turn && bound.turn->current()) {
    const auto relayed = *bound.turn->current();
    out_line(fmt::format("TURN relayed address: {}:{}", relayed.address().to_string(), relayed.port()));
  }
  // However the run ends from here on (a failed start-up included), its session file goes.
  struct SessionFileRemoval {
    ~SessionFileRemoval() { qz_stream::hostlock::withdraw_session_file(); }
  } session_file_removal;
  if (dir) write_session_file(*dir, port, identity, o);
  Banner banner(o, port, identity.fingerprint_hex(), preferred);
  const bool real_capture = o.capture && !o.virtual_displays;
  if (!real_capture) banner.print(o.width, o.height);

  // 17. Displays.
  SessionDisplays displays;
  displays.show_cursor = o.show_cursor;
  displays.prestart = PRESTART_DISPLAYS;
  std::size_t display_index = o.display;
  if (real_capture && !service) {
    auto listed = capture::enumerate_displays(o.display);
    displays.displays = std::move(listed.first);
    display_index = clamp_display(displays.displays, listed.second);
  }
  auto registration = start_registration(rt, o, bound, identity, port, state, shutdown_rx);

  // 19. Source.
  StartedSource started;
  started.sizes = PictureSizes{o.width, o.height, o.width, o.height};
  if (service) {
    started = co_await take_session_capture(std::move(*pending), displays, display_index, banner, shutdown_rx, *state);
    if (!started.source) {
      co_await end_registration(registration);
      co_return;
    }
  } else if (o.virtual_displays) {
    // Each viewer gets a virtual monitor of its own when it comes.
    qz_stream::hostlock::hold();
  } else if (o.capture) {
    started = co_await start_desktop_capture(o, displays, display_index, banner, rt, endpoints, shutdown_rx, *state);
    if (!started.source) {
      co_await end_registration(registration);
      co_return;
    }
  } else {
    started.source.emplace(capture::SyntheticBgra(o.width, o.height));
  }

  // 20. Stay awake, for as long as the host serves.
  const auto awake = qz_stream::stayawake::hold_while_hosting(o.stay_awake, o.capture);
  // 21. Link policy line.
  out_line(fmt::format("link: forward error correction {}, congestion {}{}", fec_text(o.fec), congestion_text(o.congestion),
                       o.idr_only ? "; recovery is keyframe-only" : ""));
  displays.index = display_index;
  prestart_other_displays(o, displays, started.source);

  // 23. The support window, once everything it offers a viewer is ready.
  std::shared_ptr<SupportLife> support_life;
  if (support) {
    auto starting = start_support(identity, bound, std::move(relay), port, gate, closer, state, shutdown_tx);
    support_life = co_await std::move(starting);
  }
  auto settings = session_settings(o, started.input_display, rt, std::move(gate));
  if (service) settings.handoff = [state] { return state->handoff_requested.load(); };
  if (support_life) {
    // The support viewer proved itself; nobody else joins its session, and nobody waits for
    // the local user beside it.
    settings.support_role = true;
    settings.real_desktop = false;
    settings.room.reset();
  }
  Listener listener(o, rt, endpoints, shutdown_rx, *state, std::move(displays), std::move(started),
                    std::move(settings), std::move(support_life));
  co_await listener.run();
  if (presence) presence->abort();
  // The run is over however the listener ended: the registration is told so, and ends its link.
  shutdown_tx->send(true);
  co_await end_registration(registration);
  if (state->handoff_requested) {
    // The viewers' close frames go out before the process ends (300 ms at most).
    try {
      co_await qz_base::timeout(qz_base::default_clock(), 300ms, endpoints.wait_idle());
    } catch (const qz_base::Error&) {
    }
  }
}

}  // namespace

asio::awaitable<void> run(HostRunOptions o) {
  auto closer = std::make_shared<StopCloser>();
  co_await serve_host(std::move(o), closer, std::make_shared<RunState>());
  co_await closer->drain();
}

int main(Args args, std::optional<qz_stream::team_host::ManagedHostRuntime> managed_runtime) {
  const std::string name = default_host_name();
  const bool support = qz_stream::support_runtime::host_enabled();
  const bool managed = managed_runtime.has_value();
  if (managed_runtime) qz_stream::team_host::install_runtime(std::move(*managed_runtime));
  if (support) {
    // A support child serves what its launcher asks and nothing the saved settings say.
    for (const std::string& a : args) {
      if (a != "--capture" && a != "--no-clipboard") qz_base::fail("invalid support host option");
    }
  } else if (args.empty()) {
    args = qz_stream::hostconf::as_args();
    if (args.empty()) {
      err_line(kNothingToDo);
      flush_and_exit(2);
    }
  }
  ParsedOptions parsed = parse_options(args, name, err_line);
  parsed.options.managed = managed;
  // The viewer of a support window learns the port from the sealed descriptor: any free one will do.
  if (support) parsed.options.port = 0;
  check_session_service(parsed.options);
  // The shared folder is chosen once: every session of this process serves the same one.
  parsed.options.shared_folder = qz_stream::file_transfer_host::open_configured(
      parsed.options.file_root, parsed.options.capture && !parsed.options.virtual_displays,
      !SESSION_SERVICE.load() && !support);
  if (parsed.logout && !managed) {
    qz_stream::account::forget_token_for(qz_stream::account::Role::Host);
    out_line("이 기기의 로그인을 지웠습니다.");
    return 0;
  }
  if (parsed.login && !managed) {
    if (!parsed.options.signal) qz_base::fail("--login 에는 --signal wss://directory.quenzel.net 이 필요합니다");
    auto runtime = qz_base::Runtime::multi_thread({.name = "qz-host"});
    runtime.block_on(qz_stream::account::login(*parsed.options.signal,
                                               qz_stream::account::default_device_name(parsed.options.name),
                                               qz_signal::login::CredentialKind::Host));
    (void)runtime.shutdown(std::chrono::milliseconds(500));
    return 0;
  }
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-host"});
  runtime.block_on(run(std::move(parsed.options)));
  // Tasks still running (watchers, accept pumps, the connections of a session being served)
  // end with the process.
  (void)runtime.shutdown(std::chrono::milliseconds(500));
  return 0;
}

}  // namespace qz_host::linux
