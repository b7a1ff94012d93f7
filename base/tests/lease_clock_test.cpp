/*
 * Checks how two clock samples, held as whole seconds plus nanoseconds, are subtracted, ordered
 * and made from a boot reading. The arithmetic uses literal samples and the elapsed test a manual
 * clock, so their results are exact; the ordering test alone reads the default clock.
 */
#include "base/lease_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using qz_stream::lease_clock::ClockSample;
using qz_stream::lease_clock::LeaseClockError;
using qz_stream::lease_clock::Span;
using namespace std::chrono_literals;

TEST(LeaseClock, DifferencesBorrowAndRefuseBackwards) {
  struct Row {
    ClockSample later, earlier;
    bool ok;
    Span want;
  };
  // The first row has to borrow: 5 s 100 ns less 4 s 200 ns becomes 1,000,000,100 - 200 =
  // 999,999,900 ns with 0 s left.
  const Row rows[] = {
      {{5, 100}, {4, 200}, true, {0, 999'999'900}},
      {{7, 0}, {7, 0}, true, {0, 0}},
      {{9, 500}, {2, 100}, true, {7, 400}},
      {{4, 200}, {5, 100}, false, {}},
      {{5, 100}, {5, 200}, false, {}},  // only the nanoseconds are smaller
  };
  for (const auto& r : rows) {
    if (r.ok) {
      EXPECT_EQ(r.later.duration_since(r.earlier), r.want) << r.later.secs << "." << r.later.nanos;
    } else {
      try {
        (void)r.later.duration_since(r.earlier);
        ADD_FAILURE() << "no error for " << r.later.secs << "." << r.later.nanos;
      } catch (const LeaseClockError& e) {
        EXPECT_STREQ(e.what(), "continuous lease clock moved backwards");
      }
    }
  }
}

TEST(LeaseClock, ElapsedCountsTimeSuspended) {
  qz_base::ManualClock clock;
  const auto start = ClockSample::now(clock);
  clock.advance(2s);
  clock.suspend(10min);
  EXPECT_EQ(start.elapsed(clock).to_duration(), 10min + 2s);
}

TEST(LeaseClock, SystemReadingsAreOrdered) {
  const auto a = ClockSample::now();
  const auto b = ClockSample::now();
  // Equality is allowed, since two readings in a row can fall on the same tick.
  EXPECT_LE(a, b);
  EXPECT_LT(b.nanos, 1'000'000'000u);
  EXPECT_NO_THROW((void)a.elapsed());
}

TEST(LeaseClock, NegativeBootReadingIsRefused) {
  EXPECT_THROW((void)ClockSample::from(qz_base::BootInstant(-1ns)), LeaseClockError);
}

}  // namespace
