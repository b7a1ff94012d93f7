#pragma once

// Periods that must run out across a suspend (leases, support windows, organisation grants,
// resume periods, enrollment deadlines) are measured on the boot clock, which keeps counting
// while the machine sleeps. A sample is meaningful only on this machine and within this boot: it
// is never written to a file or sent to a peer.
//
// Every program links this, so it sits in the runtime layer; its namespace is the shared
// library's.

#include <compare>
#include <cstdint>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace qz_stream::lease_clock {

class LeaseClockError : public qz_base::ErrorType<LeaseClockError> {
 public:
  using ErrorType::ErrorType;
};

// A length of time as whole seconds and nanoseconds below one second.
struct Span {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const Span&) const = default;
  qz_base::Duration to_duration() const;
};

struct ClockSample {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1,000,000,000

  auto operator<=>(const ClockSample&) const = default;

  // A reading of `clock`'s boot time (the machine's CLOCK_BOOTTIME for the system clock).
  static ClockSample now(const qz_base::Clock& clock = qz_base::default_clock());
  // From a boot-clock reading; refuses negative seconds.
  static ClockSample from(qz_base::BootInstant instant);

  // The time from `earlier` to this sample; refuses an `earlier` that lies after it.
  Span duration_since(const ClockSample& earlier) const;
  // The time from this sample to a fresh reading of `clock`.
  Span elapsed(const qz_base::Clock& clock = qz_base::default_clock()) const;
};

}  // namespace qz_stream::lease_clock
