/*
 * Splits boot-clock readings into whole seconds and leftover nanoseconds, and subtracts two such
 * samples with a borrow, throwing LeaseClockError instead of returning a negative span.
 */
#include "base/lease_clock.hpp"

namespace qz_stream::lease_clock {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}

qz_base::Duration Span::to_duration() const {
  // The sum is in nanoseconds; the cast truncates toward zero if Duration is coarser.
  return std::chrono::duration_cast<qz_base::Duration>(std::chrono::seconds(secs) +
                                                       std::chrono::nanoseconds(nanos));
}

ClockSample ClockSample::from(qz_base::BootInstant instant) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  // Must precede the split: the unsigned casts below would turn negative parts into huge values.
  if (ns < 0) throw LeaseClockError("invalid continuous lease clock seconds");
  const std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos >= kNanosPerSecond) throw LeaseClockError("invalid continuous lease clock nanoseconds");
  return ClockSample{static_cast<std::uint64_t>(ns / kNanosPerSecond), static_cast<std::uint32_t>(nanos)};
}

ClockSample ClockSample::now(const qz_base::Clock& clock) { return from(clock.boot_now()); }

Span ClockSample::duration_since(const ClockSample& earlier) const {
  static constexpr const char* kBackwards = "continuous lease clock moved backwards";
  if (secs < earlier.secs) throw LeaseClockError(kBackwards);
  std::uint64_t s = secs - earlier.secs;
  std::int64_t n = nanos;
  // Borrows one second: 5 s 200 ns minus 3 s 900 ns gives 1 s 999,999,300 ns.
  if (n < earlier.nanos) {
    // With equal seconds there is nothing to borrow, and s would wrap around.
    if (s == 0) throw LeaseClockError(kBackwards);
    s -= 1;
    n += kNanosPerSecond;
  }
  return Span{s, static_cast<std::uint32_t>(n - earlier.nanos)};
}

// Throws if the fresh reading lies before this sample.
Span ClockSample::elapsed(const qz_base::Clock& clock) const { return now(clock).duration_since(*this); }

}  // namespace qz_stream::lease_clock
