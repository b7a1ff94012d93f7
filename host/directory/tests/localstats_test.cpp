/*
 * Tests the load sampler against a scripted system and a hand-driven clock, so that rates, bounds
 * and the minimum interval have exact expected figures. FakeLoad reads a FakeState shared with the
 * test, and a change made there shows in the next real reading. Fixture builds the sampler on that
 * state, and the counters it starts with are the baseline for the first rates. The last test reads
 * the real machine and can check ranges only.
 */
#include "host/directory/localstats.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using qz_stream::localstats::InterfaceCounters;
using qz_stream::localstats::LoadReading;
using qz_stream::localstats::Sampler;

// What the system reports; the test changes it between readings. `refreshes` counts the reads.
struct FakeState {
  double cpu = 0;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::vector<InterfaceCounters> interfaces;
  int refreshes = 0;
};

class FakeLoad final : public qz_stream::localstats::SystemLoad {
 public:
  explicit FakeLoad(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // Counts reads of CPU and memory; interfaces() leaves the counter alone.
  void refresh_cpu_memory() override { ++s_->refreshes; }
  double cpu_usage() const override { return s_->cpu; }
  std::uint64_t total_memory() const override { return s_->total; }
  std::uint64_t available_memory() const override { return s_->available; }
  std::vector<InterfaceCounters> interfaces() override { return s_->interfaces; }

 private:
  // Shared because the sampler owns this object while the test goes on changing the figures.
  std::shared_ptr<FakeState> s_;
};

// The sampler is declared last, so it is destroyed before the clock it was given. Memory starts at
// 750 of 1000 in use, or 75 percent.
struct Fixture {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  qz_base::ManualClock clock;
  std::unique_ptr<Sampler> sampler;
  explicit Fixture(std::size_t history = 2) {
    state->total = 1000;
    state->available = 250;
    state->interfaces = {{"lo", 0, 0}, {"eth0", 5'000, 1'000}};
    sampler = std::make_unique<Sampler>(history, std::make_unique<FakeLoad>(state), clock);
  }
};

// The limit is inclusive: 900 ms after construction a reading is taken, while 500 ms after that
// one the old result is repeated.
TEST(LocalStats, ReadingsAreRateLimitedTo900Milliseconds) {
  Fixture f;
  EXPECT_EQ(f.sampler->sample(), LoadReading{}) << "nothing measured yet";
  f.clock.advance(900ms);
  f.state->cpu = 42;
  const LoadReading first = f.sampler->sample();
  EXPECT_FLOAT_EQ(first.cpu, 42);
  const int refreshes = f.state->refreshes;
  f.clock.advance(500ms);
  f.state->cpu = 7;
  // CPU and counters both change, so an equal result can only be the stored one.
  f.state->interfaces[1].rx_bytes += 1'000'000;
  EXPECT_EQ(f.sampler->sample(), first) << "a second call 500 ms later repeats the reading";
  EXPECT_EQ(f.state->refreshes, refreshes) << "and reads nothing";
}

// Received: (4,000,000 + 6,000,000) / 10 s = 1,000,000; sent: 500,000 / 10 s = 50,000. Loopback
// counts like any other interface.
TEST(LocalStats, RatesAreBytesPerSecondOverAllInterfaces) {
  Fixture f;
  f.clock.advance(10s);
  f.state->interfaces[0].rx_bytes += 4'000'000;   // lo
  f.state->interfaces[1].rx_bytes += 6'000'000;   // eth0
  f.state->interfaces[1].tx_bytes += 500'000;
  const LoadReading r = f.sampler->sample();
  EXPECT_DOUBLE_EQ(r.rx_bps, 1'000'000);
  EXPECT_DOUBLE_EQ(r.tx_bps, 50'000);
  EXPECT_FLOAT_EQ(r.memory, 75);
}

TEST(LocalStats, InterfacesThatComeGoOrRestartCountNothingForThatRound) {
  Fixture f;
  f.clock.advance(1s);
  // eth0 was re-created (counters restarted) and wg0 appeared with history of its own.
  f.state->interfaces = {{"lo", 100, 100}, {"eth0", 10, 10}, {"wg0", 9'999'999, 9'999'999}};
  // Only lo counts here, from 0 to 100 in one second. eth0 fell from 5,000 to 10 and wg0 has no
  // earlier figure to compare with.
  LoadReading r = f.sampler->sample();
  EXPECT_DOUBLE_EQ(r.rx_bps, 100);
  EXPECT_DOUBLE_EQ(r.tx_bps, 100);
  f.clock.advance(1s);
  f.state->interfaces = {{"wg0", 10'000'099, 10'000'009}};  // lo and eth0 gone
  // wg0 now has a baseline: 10,000,099 - 9,999,999 = 100 received and 10,000,009 - 9,999,999 = 10
  // sent.
  r = f.sampler->sample();
  EXPECT_DOUBLE_EQ(r.rx_bps, 100);
  EXPECT_DOUBLE_EQ(r.tx_bps, 10);
}

// The third case guards the unsigned subtraction: 1000 - 2000 would wrap to a huge number, where 0
// percent is expected.
TEST(LocalStats, OutOfRangeFiguresAreBounded) {
  struct Case {
    double cpu;
    std::uint64_t total, available;
    float want_cpu, want_memory;
  };
  const Case cases[] = {
      {100.4, 1000, 0, 100, 100},
      {-3, 0, 0, 0, 0},         // no memory total: 0, not a division by zero
      {50, 1000, 2000, 50, 0},  // more available than total
  };
  for (const auto& c : cases) {
    Fixture f;
    f.clock.advance(1s);
    f.state->cpu = c.cpu;
    f.state->total = c.total;
    f.state->available = c.available;
    const LoadReading r = f.sampler->sample();
    EXPECT_FLOAT_EQ(r.cpu, c.want_cpu) << c.cpu;
    EXPECT_FLOAT_EQ(r.memory, c.want_memory) << c.total << " " << c.available;
  }
}

TEST(LocalStats, HistoryKeepsTheNewestReadings) {
  Fixture f(2);
  for (int i = 1; i <= 3; ++i) {
    f.clock.advance(1s);
    f.state->cpu = i;
    (void)f.sampler->sample();
  }
  // Of the readings 1, 2 and 3 the oldest is gone, and the rest stay in order, oldest first.
  ASSERT_EQ(f.sampler->history().size(), 2u);
  EXPECT_FLOAT_EQ(f.sampler->history()[0].cpu, 2);
  EXPECT_FLOAT_EQ(f.sampler->history()[1].cpu, 3);
}

// The manual clock jumps a second while hardly any real time passes, so no exact figure can be
// expected.
TEST(LocalStats, TheProcSamplerReadsThisMachine) {
  qz_base::ManualClock clock;
  Sampler s(2, qz_stream::localstats::proc_system_load(), clock);
  clock.advance(1s);
  const LoadReading r = s.sample();
  EXPECT_GE(r.cpu, 0);
  EXPECT_LE(r.cpu, 100);
  EXPECT_GT(r.memory, 0) << "a running machine uses some memory";
  EXPECT_LE(r.memory, 100);
  EXPECT_GE(r.rx_bps, 0);
}

}  // namespace
