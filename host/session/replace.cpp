#include "host/session/replace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/directory/punch.hpp"

namespace qz_stream::replace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

bool capture_failed(const CaptureFailed& flag) { return flag && flag->load(); }

bool recovery_active(const RecoveryCheck& check, const CaptureFailed& flag) {
  return capture_failed(flag) || (check && check());
}

std::uint64_t admission_cancel_code(const RecoveryCheck& check, const CaptureFailed& flag) {
  return recovery_active(check, flag) ? 75 : 0;
}

std::optional<Replacement> return_replacement_or_close(std::optional<Replacement> replacement,
                                                       const RecoveryCheck& check, const CaptureFailed& flag) {
  if (!replacement) return std::nullopt;
  if (recovery_active(check, flag)) {
    replacement->connection.close(75, "desktop recovery requested");
    return std::nullopt;
  }
  return replacement;
}

namespace {

// A connection under admission: closed with "admission cancelled" unless it was handed on.
struct AdmissionCloseOnDrop {
  std::optional<qz_net::quic::Connection> held;
  const WaitOptions* options;
  ~AdmissionCloseOnDrop() {
    if (held) held->close(admission_cancel_code(options->recovery, options->capture_failed), "admission cancelled");
  }
  qz_net::quic::Connection take() {
    auto c = std::move(*held);
    held.reset();
    return c;
  }
};

boost::asio::awaitable<void> stopped(qz_base::WatchReceiver<bool>& stop) {
  (void)co_await stop.wait_for([](bool v) { return v; });
}

// What ended a turn's wait: the stop signal, a connection arriving (none: the endpoints closed),
// or one admitted beside the wait being ready to take.
struct Arrival {
  enum Which { stop, incoming_connection, beside };
  Which which = stop;
  std::optional<qz_net::quic::Connection> incoming;
};

boost::asio::awaitable<Arrival> next_arrival(qz_net::reach::HostEndpoints& endpoints, qz_base::WatchReceiver<bool>& stop,
                                             const WaitOptions& options) {
  auto next = endpoints.accept();
  if (options.admitted_ready && options.take_admitted) {
    auto r = co_await (stopped(stop) || std::move(next) || options.admitted_ready());
    if (r.index() == 1) co_return Arrival{Arrival::incoming_connection, std::move(std::get<1>(r))};
    co_return Arrival{r.index() == 0 ? Arrival::stop : Arrival::beside, std::nullopt};
  }
  auto r = co_await (stopped(stop) || std::move(next));
  if (r.index() == 1) co_return Arrival{Arrival::incoming_connection, std::move(std::get<1>(r))};
  co_return Arrival{};
}

}  // namespace

boost::asio::awaitable<std::optional<Replacement>> wait_session_replacement_with_recovery(
    qz_net::reach::HostEndpoints endpoints, qz_base::WatchReceiver<bool> stop, WaitOptions options) {
  qz_base::Clock& clock = options.clock ? *options.clock : qz_base::default_clock();
  auto done = [&] { return stop.get() || capture_failed(options.capture_failed); };
  while (!done()) {
    auto arriving = next_arrival(endpoints, stop, options);
    auto r = co_await std::move(arriving);
    if (r.which == Arrival::stop) co_return std::nullopt;
    if (r.which == Arrival::beside) {
      // Admitted already: taken only now, so that a branch that lost the race took nothing.
      auto admitted = options.take_admitted();
      if (!admitted) continue;
      AdmissionCloseOnDrop guard{admitted->connection, &options};
      if (capture_failed(options.capture_failed)) co_return std::nullopt;
      guard.held.reset();
      const double rtt_ms = std::chrono::duration<double, std::milli>(admitted->connection.rtt()).count();
      qz_base::log::info(fmt::format("replacement client at {} (rtt {:.1f}ms)",
                                     qz_stream::signal_client::socket_addr_text(admitted->connection.remote_address()),
                                     rtt_ms));
      co_return std::move(admitted);
    }
    if (!r.incoming) co_return std::nullopt;
    AdmissionCloseOnDrop guard{std::move(*r.incoming), &options};
    auto& c = *guard.held;
    // The handshake within 5 s; a failed one is dropped.
    try {
      auto shaking = qz_base::timeout(clock, 5s, c.handshake());
      auto h = co_await (stopped(stop) || std::move(shaking));
      if (h.index() == 0) co_return std::nullopt;
    } catch (const std::exception&) {
      guard.held.reset();
      continue;
    }
    if (options.support_role) {
      guard.take().close(3, "support session already active");
      continue;
    }
    if (capture_failed(options.capture_failed)) co_return std::nullopt;
    qz_net::quic::BiStream first;
    try {
      first = co_await qz_base::timeout(clock, 2s, c.accept_bi());
    } catch (const qz_base::TimedOut&) {
      if (!capture_failed(options.capture_failed)) guard.take().close(0, "no streams");
      continue;
    } catch (const std::exception&) {
      guard.held.reset();
      continue;
    }
    if (capture_failed(options.capture_failed)) co_return std::nullopt;
    if (options.admission) {
      bool admitted = false;
      try {
        auto admitting = qz_base::timeout(clock, options.admission_limit, options.admission(c, first));
        auto a = co_await (stopped(stop) || std::move(admitting));
        if (a.index() == 0) co_return std::nullopt;  // the guard closes it: admission cancelled
        admitted = std::get<1>(a);
      } catch (const qz_base::TimedOut&) {
        guard.take().close(3, "local approval timed out");
        continue;
      }
      if (!admitted) {
        guard.held.reset();  // the admission closed it
        continue;
      }
      if (capture_failed(options.capture_failed)) co_return std::nullopt;
    }
    const double rtt_ms = std::chrono::duration<double, std::milli>(c.rtt()).count();
    qz_base::log::info(fmt::format("replacement client at {} (rtt {:.1f}ms)",
                                   qz_stream::signal_client::socket_addr_text(c.remote_address()), rtt_ms));
    co_return Replacement{guard.take(), std::move(first)};
  }
  co_return std::nullopt;
}

}  // namespace qz_stream::replace

namespace qz_stream::replay_lifecycle {

using namespace boost::asio::experimental::awaitable_operators;

ScopeInner::~ScopeInner() {
  if (controller) controller->scope_released(id);
}

bool ReplayScope::is_acked(std::uint64_t frame) const {
  const auto a = inner_->controller->acked();
  return a && *a >= frame;
}

ReplayLease ReplayScope::lease(std::uint64_t bytes) const {
  inner_->controller->lease_taken(inner_->id, bytes);
  return ReplayLease(inner_, bytes);
}

ReplayLease::~ReplayLease() {
  if (scope_) scope_->controller->lease_released(scope_->id, bytes_);
}

boost::asio::awaitable<void> ReplayLease::wait_acked() const {
  auto rx = scope_->controller->acked_rx_;
  const std::uint64_t target = scope_->target;
  (void)co_await rx.wait_for([target](const std::optional<std::uint64_t>& a) { return a && *a >= target; });
}

boost::asio::awaitable<StopReason> ReplayLease::wait_for_stop_before_send(qz_base::Clock& clock) const {
  if (ReplayScope(scope_).is_acked(scope_->target)) co_return StopReason::acknowledged;
  if (clock.now() >= scope_->deadline) co_return StopReason::expired;
  auto r = co_await (wait_acked() || qz_base::sleep_until(clock, scope_->deadline));
  co_return r.index() == 0 ? StopReason::acknowledged : StopReason::expired;
}

ReplayController::ReplayController() {
  auto [tx, rx] = qz_base::watch_channel<std::optional<std::uint64_t>>(std::nullopt);
  acked_tx_ = std::move(tx);
  acked_rx_ = std::move(rx);
}

std::shared_ptr<ReplayController> ReplayController::make() {
  return std::shared_ptr<ReplayController>(new ReplayController());
}

void ReplayController::record_ack(std::uint64_t frame) {
  std::optional<std::uint64_t> now;
  {
    std::lock_guard lock(mutex_);
    if (acked_ && *acked_ >= frame) return;
    acked_ = frame;
    now = acked_;
  }
  (void)acked_tx_.send(now);
}

std::optional<std::uint64_t> ReplayController::acked() const {
  std::lock_guard lock(mutex_);
  return acked_;
}

ReplayScope ReplayController::open_scope(std::uint64_t target, qz_base::Instant deadline) {
  auto inner = std::make_shared<ScopeInner>();
  {
    std::lock_guard lock(mutex_);
    inner->id = ++next_scope_;
    scopes_[inner->id] = Entry{};
  }
  inner->controller = shared_from_this();
  inner->target = target;
  inner->deadline = deadline;
  return ReplayScope(std::move(inner));
}

void ReplayController::lease_taken(std::uint64_t scope, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  ++leases_;
  bytes_ += bytes;
  ++scopes_[scope].leases;
}

void ReplayController::lease_released(std::uint64_t scope, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  --leases_;
  bytes_ -= bytes;
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return;
  if (--it->second.leases == 0 && !it->second.alive) scopes_.erase(it);
}

void ReplayController::scope_released(std::uint64_t scope) {
  std::lock_guard lock(mutex_);
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return;
  it->second.alive = false;
  if (it->second.leases == 0) scopes_.erase(it);
}

std::size_t ReplayController::live_leases() const {
  std::lock_guard lock(mutex_);
  return leases_;
}

std::uint64_t ReplayController::live_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ReplayController::scope_entries() const {
  std::lock_guard lock(mutex_);
  return scopes_.size();
}

}  // namespace qz_stream::replay_lifecycle
