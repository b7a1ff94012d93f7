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

bool arrivals_ended(const WaitOptions& options) { return options.arrivals_end && options.arrivals_end->get(); }

// The stop, or the end of arrivals: what ends a wait for the next connection.
boost::asio::awaitable<void> no_more_arrivals(qz_base::WatchReceiver<bool>& stop, WaitOptions& options) {
  if (!options.arrivals_end) {
    co_await stopped(stop);
    co_return;
  }
  (void)co_await (stopped(stop) || stopped(*options.arrivals_end));
}

// The steps below race the stop signal, and a race of awaitable operators ends with the first
// step that succeeds: one that fails is waited out until the session stops. So the raced steps
// report their failures as values.

// The handshake within 5 s: false when it failed or timed out.
boost::asio::awaitable<bool> handshake_within(qz_base::Clock& clock, qz_net::quic::Connection& c) {
  try {
    co_await qz_base::timeout(clock, 5s, c.handshake());
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

enum class AdmitOutcome { admitted, refused, timed_out, failed };

// The host's admission within its limit; `refused` when the admission itself turned the
// connection away (and closed it).
boost::asio::awaitable<AdmitOutcome> admit_within(const WaitOptions& options, qz_base::Clock& clock,
                                                  qz_net::quic::Connection& c, qz_net::quic::BiStream& first) {
  try {
    const bool admitted = co_await qz_base::timeout(clock, options.admission_limit, options.admission(c, first));
    co_return admitted ? AdmitOutcome::admitted : AdmitOutcome::refused;
  } catch (const qz_base::TimedOut&) {
    co_return AdmitOutcome::timed_out;
  } catch (const std::exception&) {
    co_return AdmitOutcome::failed;
  }
}

// What ended a turn's wait: the stop signal, a connection arriving (none: the endpoints closed),
// or one admitted beside the wait being ready to take.
struct Arrival {
  enum Which { stop, incoming_connection, beside };
  Which which = stop;
  std::optional<qz_net::quic::Connection> incoming;
};

boost::asio::awaitable<Arrival> next_arrival(qz_net::reach::HostEndpoints& endpoints, qz_base::WatchReceiver<bool>& stop,
                                             WaitOptions& options) {
  auto next = endpoints.accept();
  if (options.admitted_ready && options.take_admitted) {
    auto r = co_await (no_more_arrivals(stop, options) || std::move(next) || options.admitted_ready());
    if (r.index() == 1) co_return Arrival{Arrival::incoming_connection, std::move(std::get<1>(r))};
    co_return Arrival{r.index() == 0 ? Arrival::stop : Arrival::beside, std::nullopt};
  }
  auto r = co_await (no_more_arrivals(stop, options) || std::move(next));
  if (r.index() == 1) co_return Arrival{Arrival::incoming_connection, std::move(std::get<1>(r))};
  co_return Arrival{};
}

}  // namespace

boost::asio::awaitable<std::optional<Replacement>> wait_session_replacement_with_recovery(
    qz_net::reach::HostEndpoints endpoints, qz_base::WatchReceiver<bool> stop, WaitOptions options) {
  qz_base::Clock& clock = options.clock ? *options.clock : qz_base::default_clock();
  auto done = [&] { return stop.get() || arrivals_ended(options) || capture_failed(options.capture_failed); };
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
    auto shaking = handshake_within(clock, c);
    auto h = co_await (stopped(stop) || std::move(shaking));
    if (h.index() == 0) co_return std::nullopt;
    if (!std::get<1>(h)) {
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
      auto admitting = admit_within(options, clock, c, first);
      auto a = co_await (stopped(stop) || std::move(admitting));
      if (a.index() == 0) co_return std::nullopt;  // the guard closes it: admission cancelled
      const AdmitOutcome outcome = std::get<1>(a);
      if (outcome == AdmitOutcome::timed_out || outcome == AdmitOutcome::failed) {
        // Only a Team viewer's admission can run this long, and nobody at the host need have
        // been asked: the viewer is told that its authorization did not complete.
        guard.take().close(3, "managed authorization required");
        continue;
      }
      if (outcome == AdmitOutcome::refused) {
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
