// The questions desktop recovery asks while the host's desktop is gone: how much of the grace
// period is left, whether an error means the host's desktop is unavailable, and whether a failed
// reconnect is worth another try. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/quic/error.hpp"

namespace qz_client::recovery {

inline constexpr std::chrono::seconds kGrace{60};
// The close code with which a host ends a connection when it has no desktop to capture.
inline constexpr std::uint64_t kDesktopUnavailableCode = 77;

// What is left of the 60 s that began at `start`; none once it ran out (exactly 0 included).
std::optional<std::chrono::nanoseconds> recovery_grace_remaining(std::chrono::steady_clock::time_point start,
                                                                 std::chrono::steady_clock::time_point now);
// True when the chain, outermost first, holds the host's "desktop unavailable": the connection
// layer's own error, or the peer's application close with code 77 (also under a stream error).
bool host_desktop_unavailable_error(const qz_base::Error& error);
// True for "no reachable host candidate" alone: not with a changed identity, a refused
// handshake or an unavailable desktop in the same chain.
bool retryable_recovery_connect_error(const qz_base::Error& error);
// True when a support host refused the dial because it still serves the session being resumed
// (code 3, "support session already active"): it has not yet seen the old connection drop, and
// takes the resume once it has.
bool support_session_still_served(const qz_base::Error& error);

// ---- authenticated desktop recovery --------------------------------------------------------
//
// A Team host that hands its desktop over, or loses it, asks its admitted viewers to come back
// (close code 75). From the first such request the session has one 60 s window to reconnect, be
// authorized again with a fresh grant (and approved, where the host asks) and re-send its
// controls; every step of that way is bounded by what is left of the window.

// The close code with which a host asks its viewer to reconnect for desktop recovery.
inline constexpr std::uint64_t kDesktopRecoveryCode = 75;

// The window ran out, before or during a step.
class DesktopRecoveryExpired : public qz_base::ErrorType<DesktopRecoveryExpired> {
 public:
  DesktopRecoveryExpired() : ErrorType("authenticated desktop recovery expired") {}
  DesktopRecoveryExpired(std::string message, std::shared_ptr<const qz_base::Error> cause)
      : ErrorType(std::move(message), std::move(cause)) {}
};

class DesktopRecovery {
 public:
  // True when `enabled` and the peer closed with 75; the window starts at `now` unless it runs.
  bool observe_close(bool enabled, const qz_net::quic::ConnectionError& reason, qz_base::Instant now);
  // True when `enabled` and the chain holds the peer's close with 75 (also under a stream
  // error); starts the window as observe_close does.
  bool observe_error(bool enabled, const qz_base::Error& error, qz_base::Instant now);
  // The time left, when the window runs, has time left and the peer closed with 77.
  std::optional<std::chrono::nanoseconds> retry_close(const qz_net::quic::ConnectionError& reason,
                                                      qz_base::Instant now) const;
  // The time left, when the window runs, has time left and `error` means the host's desktop is
  // unavailable.
  std::optional<std::chrono::nanoseconds> retry_unavailable(const qz_base::Error& error, qz_base::Instant now) const;
  // None before the window started; the time left while it runs; DesktopRecoveryExpired after.
  std::optional<std::chrono::nanoseconds> remaining(qz_base::Instant now) const;
  // As remaining(), but a window that never started is an error of its own.
  std::chrono::nanoseconds require_remaining(qz_base::Instant now) const;
  std::optional<qz_base::Instant> deadline() const;
  bool started() const { return start_.has_value(); }
  // A decoded picture reached the window: the desktop is back and the window ends.
  void clear() { start_.reset(); }

 private:
  // Set once, never moved while it runs: a second request inside the window does not lengthen
  // it; only a delivered picture clears it.
  std::optional<qz_base::Instant> start_;
};

// Runs `step` (named `name` in the error) bounded by what is left of the window: unbounded when
// no recovery runs, refused at once when the window has run out, abandoned with
// "authenticated desktop recovery expired during {name}" when the window ends first.
template <class T>
boost::asio::awaitable<T> within_desktop_recovery(const DesktopRecovery& recovery, qz_base::Clock& clock,
                                                  std::string_view name, boost::asio::awaitable<T> step) {
  const auto left = recovery.remaining(clock.now());
  if (!left) co_return co_await std::move(step);
  const auto deadline = clock.now() + *left;
  std::shared_ptr<const qz_base::Error> expired;
  try {
    co_return co_await qz_base::timeout_at(clock, deadline, std::move(step));
  } catch (const qz_base::TimedOut& e) {
    // A limit of the step's own that ran out before the window is the step's failure.
    if (clock.now() < deadline) throw;
    expired = e.clone();
  }
  throw DesktopRecoveryExpired(fmt::format("authenticated desktop recovery expired during {}", name), expired);
}

}  // namespace qz_client::recovery
