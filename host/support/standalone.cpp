#include "host/support/standalone.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/managed/admission.hpp"
#include "host/support/admission.hpp"
#include "host/support/child.hpp"
#include "host/support/conversation.hpp"
#include "stream/support/events.hpp"
#include "host/support/tasks.hpp"
#include "host/support/paths.hpp"

namespace qz_stream::support_runtime {

boost::asio::awaitable<std::shared_ptr<StandaloneHost>> StandaloneHost::publish(LaunchConfig config,
                                                                               StandaloneOptions options,
                                                                               std::function<void()> ended) {
  auto rt = co_await qz_base::current_runtime();
  PrepareOptions prepare;
  prepare.identity_dir = options.identity_dir;
  prepare.clock = options.clock;
  const bool require_approval = config.require_approval;
  PreparedHost prepared = co_await prepare_host(std::move(config), prepare);

  const support_auth::WindowBinding binding = window_binding(prepared, fresh_window_id());

  support_auth::WindowOptions window_options;
  window_options.clock = options.clock;
  window_options.runtime = rt;
  // The one key stretching of the registration, off the runtime's threads.
  auto make = [&] {
    return support_auth::HostWindow::create(binding, support_auth::crypto::text_bytes(prepared.config.password),
                                            options.host_fingerprint, window_options);
  };
  std::shared_ptr<support_auth::HostWindow> window = co_await qz_base::spawn_blocking(std::move(make));
  if (require_approval) {
    if (!options.gate) qz_base::fail("local approval unavailable");
    window->set_approval_gate(options.gate);
  }

  window->set_connection_observer(connection_reporter(rt, prepared.api, prepared.enrollment.public_id));

  std::shared_ptr<StandaloneHost> host(new StandaloneHost());
  host->window_ = window;
  host->clock_ = options.clock;
  SupportChild::process().publish_window(0, window);
  emit(EventReady{prepared.enrollment.public_id, prepared.expires_at});

  rt.spawn("qz-support-heartbeat", heartbeat(window, prepared.api, prepared.enrollment.public_id, options.clock))
      .detach();
  if (!options.endpoints) qz_base::fail("support host endpoints missing");
  NetworkPathsOptions paths{rt, *options.endpoints};
  paths.reflexive = std::move(options.reflexive);
  paths.standing_relay = std::move(options.standing_relay);
  paths.identity = std::move(options.identity);
  paths.api = prepared.api;
  paths.public_id = prepared.enrollment.public_id;
  paths.epoch = prepared.epoch;
  paths.window = window;
  paths.window_current = [](const support_auth::HostWindow& w) {
    const auto held = SupportChild::process().host_window();
    return held && held->first == 0 && held->second.get() == &w;
  };
  paths.clock = options.clock;
  WindowTaskContext context{window,
                            prepared.api,
                            prepared.enrollment.public_id,
                            prepared.epoch,
                            network_paths(std::move(paths)),
                            [] { return SupportChild::process().stopped(); },
                            options.clock};
  rt.spawn("qz-support-mailbox", poll_loop(std::move(context), std::move(ended))).detach();
  co_return host;
}

StandaloneHost::~StandaloneHost() = default;

std::uint64_t StandaloneHost::enter_admission(const qz_net::quic::Connection& connection) {
  std::optional<qz_net::quic::Connection> pushed_out;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(admitting_mutex_);
    serial = ++next_serial_;
    admitting_.push_back(Admitting{serial, connection});
    if (admitting_.size() > kAdmissionsAtOnce) {
      // The viewer the window admitted (waiting for the local user, or for its media stream)
      // is never the one to go.
      for (auto it = admitting_.begin(); it != admitting_.end(); ++it) {
        if (window_->admission_on(it->connection)) continue;
        pushed_out = it->connection;
        admitting_.erase(it);
        break;
      }
    }
  }
  if (pushed_out) pushed_out->close(3, "support admission cancelled");
  return serial;
}

void StandaloneHost::leave_admission(std::uint64_t serial) {
  std::lock_guard lock(admitting_mutex_);
  std::erase_if(admitting_, [serial](const Admitting& a) { return a.serial == serial; });
}

std::size_t StandaloneHost::admitting() const {
  std::lock_guard lock(admitting_mutex_);
  return admitting_.size();
}

boost::asio::awaitable<std::optional<qz_net::quic::BiStream>> StandaloneHost::admit(qz_net::quic::Connection connection) {
  struct Leave {
    StandaloneHost& host;
    std::uint64_t serial;
    ~Leave() { host.leave_admission(serial); }
  } leave{*this, enter_admission(connection)};
  qz_net::quic::BiStream first;
  try {
    auto accepting = connection.accept_bi();
    first = co_await qz_base::timeout(*clock_, support_auth::kAuthenticationStep, std::move(accepting));
  } catch (const std::exception&) {
    connection.close(3, "support admission cancelled");
    co_return std::nullopt;
  }
  try {
    co_return co_await support_auth::authenticate_host(std::move(first), connection, window_, *clock_);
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
