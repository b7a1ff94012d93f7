// The refresh schedule of one directory source (the personal inventory or the company hosts):
// a change, a connected stream or a retry makes a refresh due; a refresh that was due and failed
// for a passing reason is tried again after 2, 5 and 10 seconds, then no more until a success,
// the next announcement or the next connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace qz_launcher {

inline constexpr std::array<std::chrono::seconds, 3> kRetryDelays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                  std::chrono::seconds(10)};

struct RefreshSource {
  bool live = false;       // its event stream is connected
  bool due = false;        // a refresh is wanted
  bool in_flight = false;  // a refresh runs
  bool retrying = false;   // the running refresh was started because it was due
  bool stopped = false;    // automatic retries are over
  std::optional<qz_base::Instant> retry_at;
  std::uint32_t retries = 0;

  // A refresh starts now.
  void start();
  // The refresh failed; `retryable`: the reason may pass by itself.
  void fail(bool retryable, qz_base::Instant now);
  // It succeeded, or what was shown was thrown away: nothing pending.
  void reset();
  // Something changed (an announcement, a connection): a refresh is due at once.
  void announce();
  // Whether the timer starts a refresh now.
  bool timer_fires(qz_base::Instant now) const;
  // Retries ran out (as opposed to a failure that is not retried at all).
  bool exhausted() const { return stopped && retries != 0; }
};

}  // namespace qz_launcher
