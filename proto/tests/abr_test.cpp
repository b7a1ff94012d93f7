// The bandwidth estimator replaying traces of a send loop's inputs, and its edge cases.
#include "proto/abr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "proto/rfi.hpp"

namespace {

using qz_proto::abr::BandwidthEstimator;
using qz_proto::abr::EstimatorConfig;

EstimatorConfig balanced(double target) {
  EstimatorConfig c;
  c.min_bps = 0.1 * target;
  c.max_bps = 60e6;
  return c;
}

struct Event {
  enum Kind { Rtt, Sent, Timing, Recovery } kind;
  std::uint64_t at;
  std::uint32_t a = 0, b = 0, c = 0;
};

void replay(BandwidthEstimator& e, const std::vector<Event>& trace) {
  for (const Event& ev : trace) {
    switch (ev.kind) {
      case Event::Rtt: e.on_rtt_sample(ev.a, ev.at); break;
      case Event::Sent: e.on_frame_sent(ev.a, ev.at); break;
      case Event::Timing: e.on_frame_timing(ev.a, ev.b, ev.c); break;
      case Event::Recovery: e.back_off_for_loss(ev.at); break;
    }
  }
}

// A 60 fps send loop: per frame one RTT sample, then the frame's bytes.
std::vector<Event> frames(std::size_t n, std::uint32_t bytes, const std::function<std::uint32_t(std::uint64_t)>& rtt) {
  std::vector<Event> t;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t at = k * 16667;
    t.push_back({Event::Rtt, at, rtt(at)});
    t.push_back({Event::Sent, at, bytes});
  }
  return t;
}

TEST(BandwidthEstimator, ReplaysTraces) {
  struct Case {
    const char* name;
    std::vector<Event> trace;
    std::uint64_t backoffs;
    double estimate;  // expected within 0.1 %
  };
  std::vector<Case> cases;
  cases.push_back({"steady RTT never backs off", frames(360, 20000, [](auto) { return 20000u; }), 0, 12e6});
  cases.push_back({"RTT stuck at 80 ms backs off every hold period",
                   frames(360, 20000, [](std::uint64_t t) { return t < 1'000'000 ? 20000u : 80000u; }), 3,
                   12e6 * 0.85 * 0.85 * 0.85});
  cases.push_back({"recovery requests 1 s apart back off once per 2 s",
                   {{Event::Recovery, 0}, {Event::Recovery, 1'000'000}, {Event::Recovery, 2'000'000}}, 2,
                   12e6 * 0.85 * 0.85});
  {
    std::vector<Event> t;
    for (int i = 0; i < 4; ++i) t.push_back({Event::Timing, 0, 10000, 30000, 30000});
    cases.push_back({"large frames spreading out back off every second one", t, 2, 12e6 * 0.85 * 0.85});
  }
  {
    std::vector<Event> t;
    for (int i = 0; i < 3; ++i) {
      t.push_back({Event::Timing, 0, 10000, 30000, 30000});
      t.push_back({Event::Timing, 0, 10000, 10100, 30000});  // a clean large frame resets the run
    }
    cases.push_back({"a clean frame between congested ones resets the run", t, 0, 12e6 * std::pow(1.0008, 3)});
  }
  {
    std::vector<Event> t;
    for (int i = 0; i < 100; ++i) t.push_back({Event::Timing, 0, 5000, 5100, 4000});
    cases.push_back({"small frames grow no further than the ceiling", t, 0, 12e6});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator e(balanced(12e6), 12e6);
    replay(e, c.trace);
    EXPECT_EQ(e.backoffs(), c.backoffs);
    EXPECT_NEAR(e.estimate(), c.estimate, c.estimate * 1e-3);
    EXPECT_GE(e.estimate(), e.config().min_bps);
    EXPECT_LE(e.estimate(), e.config().max_bps);
  }
}

// Frames of 40,000 bytes keep the send rate above 0.75 x min (so RTT is judged) without a
// large-frame hold.
void start_busy(BandwidthEstimator& e) {
  e.on_frame_sent(40000, 0);
  e.on_rtt_sample(20000, 0);  // the minimum; the send rate is still 0, so it is clean
  e.on_frame_sent(40000, 250'000);
  e.on_frame_sent(40000, 500'000);  // closes the first rate window at 1.92 Mbit/s
}

TEST(BandwidthEstimator, CongestionMustPersist400ms) {
  for (auto [gap, backs] : {std::pair<std::uint64_t, std::uint64_t>{399'999, 0}, {400'000, 1}}) {
    BandwidthEstimator e(balanced(12e6), 12e6);
    start_busy(e);
    e.on_rtt_sample(90000, 500'001);
    e.on_frame_sent(40000, 500'001 + gap - 10);
    e.on_rtt_sample(90000, 500'001 + gap);
    EXPECT_EQ(e.backoffs(), backs) << gap;
  }
}

TEST(BandwidthEstimator, HoldEscalationAndCleanSampleEndsHold) {
  BandwidthEstimator e(balanced(12e6), 12e6);
  start_busy(e);
  auto at = [&](std::uint64_t t, std::uint32_t rtt) {
    e.on_frame_sent(40000, t);
    e.on_rtt_sample(rtt, t);
  };
  at(500'000, 90000);
  at(900'000, 90000);
  ASSERT_EQ(e.backoffs(), 1u);
  at(901'000, 112000);  // within the hold, not above 1.25 x 90 ms
  EXPECT_EQ(e.backoffs(), 1u);
  at(902'000, 113000);  // above 112.5 ms
  EXPECT_EQ(e.backoffs(), 2u);
  at(903'000, 21000);  // clean: the hold ends at once
  at(904'000, 90000);
  at(1'104'000, 90000);
  EXPECT_EQ(e.backoffs(), 2u) << "congestion restarts its 400 ms";
  at(1'304'000, 90000);
  EXPECT_EQ(e.backoffs(), 3u) << "without a hold, a persistent run backs off";
  EXPECT_LE(e.ceiling(), e.estimate());
}

TEST(BandwidthEstimator, IdleRttSamplesAreIgnored) {
  BandwidthEstimator e(balanced(12e6), 12e6);
  start_busy(e);
  e.on_rtt_sample(90000, 600'000);
  ASSERT_TRUE(e.congested_since());
  e.on_rtt_sample(90000, 500'000 + 250'001);
  EXPECT_FALSE(e.congested_since()) << "more than 250 ms after the last frame";
}

TEST(BandwidthEstimator, TimingEdges) {
  BandwidthEstimator e(balanced(12e6), 12e6);
  e.on_frame_timing(199, 100000, 100000);
  EXPECT_EQ(e.ceiling(), 12e6) << "a send span under 200 us changes nothing, not even the decay";
  EXPECT_EQ(e.estimate(), 12e6);
  // A receive span of 0 on a large frame would be an infinite delivery rate.
  e.on_frame_timing(5000, 0, 100000);
  EXPECT_TRUE(std::isfinite(e.ceiling()));
  EXPECT_LT(e.ceiling(), 60e6);
  for (int i = 0; i < 50; ++i) e.on_frame_timing(5000, 5100, 4000);
  EXPECT_LT(e.estimate(), 12.1e6) << "small frames stay below the ceiling";
}

TEST(BandwidthEstimator, ConfigurationBounds) {
  EstimatorConfig bad = balanced(12e6);
  bad.min_bps = 70e6;
  EXPECT_THROW(BandwidthEstimator(bad, 12e6), qz_base::Error);
  BandwidthEstimator high(balanced(12e6), 1e9);
  EXPECT_EQ(high.estimate(), 60e6) << "the start value is clamped";
  BandwidthEstimator floor(balanced(12e6), 12e6);
  for (std::uint64_t t = 0; t < 200; ++t) floor.back_off_for_loss(t * 2'000'000);
  EXPECT_EQ(floor.estimate(), 1.2e6);
}

TEST(BandwidthEstimator, CeilingComesBackAfter20sOfCleanRtt) {
  BandwidthEstimator e(balanced(12e6), 12e6);
  e.back_off_for_loss(0);
  EXPECT_NEAR(e.ceiling(), 10.2e6, 1);
  EXPECT_NEAR(e.saved_ceiling(), 12e6, 1);
  std::uint64_t t = 0;
  e.on_frame_sent(1000, t);
  e.on_rtt_sample(20000, t);
  for (int i = 0; i < 10; ++i) e.on_frame_timing(5000, 5000, 1000);  // decays the saved ceiling
  while (t < 20'000'000) {
    t += 100'000;
    e.on_frame_sent(1000, t);
    e.on_rtt_sample(20000, t);
  }
  EXPECT_NEAR(e.ceiling(), 12e6 * std::pow(0.99995, 10), 1);
  EXPECT_EQ(e.saved_ceiling(), 0);
}

// Reference-frame recovery decisions.
using namespace qz_proto::rfi;

TEST(HostFrameTracker, Decisions) {
  HostFrameTracker fresh(16);
  EXPECT_EQ(fresh.decide(), RecoveryDecision(RecoverNone{}));
  fresh.on_loss(5);
  EXPECT_EQ(fresh.decide(), RecoveryDecision(Idr{}));
  EXPECT_EQ(fresh.idrs(), 1u);

  struct Case {
    std::uint64_t acked, lost;
    RecoveryDecision expected;
  };
  const Case cases[] = {{10, 12, Recover{12, 20}}, {4, 12, Idr{}}, {12, 12, Idr{}}, {13, 12, Idr{}}};
  for (const Case& c : cases) {
    HostFrameTracker t(16);
    t.on_sent(20);
    t.on_ack(c.acked);
    t.on_loss(c.lost);
    EXPECT_EQ(t.decide(), c.expected) << c.acked << "/" << c.lost;
    EXPECT_EQ(t.decide(), RecoveryDecision(RecoverNone{})) << "repair in flight";
  }
}

TEST(HostFrameTracker, RepairLifecycle) {
  HostFrameTracker t(16);
  t.on_sent(20);
  t.on_ack(10);
  t.on_loss(12);
  ASSERT_EQ(t.decide(), RecoveryDecision(Recover{12, 20}));
  EXPECT_EQ(t.recovery_from(), 21u);
  t.on_loss(18);
  EXPECT_EQ(t.recovery_from(), 21u) << "covered by the repair";
  t.on_ack(21);
  EXPECT_FALSE(t.pending_loss());
  EXPECT_EQ(t.repaired_through(), 21u);
  t.on_loss(21);
  EXPECT_FALSE(t.pending_loss()) << "stale";
  t.on_loss(22);
  EXPECT_EQ(t.pending_loss(), 22u);

  HostFrameTracker hit(16);
  hit.on_sent(20);
  hit.on_ack(10);
  hit.on_loss(12);
  hit.decide();
  hit.on_loss(25);
  EXPECT_FALSE(hit.recovery_from()) << "the repair itself was hit";
  EXPECT_FALSE(std::holds_alternative<RecoverNone>(hit.decide()));
}

TEST(LtrSlots, RoundRobinAndBestAcked) {
  LtrSlots s(4);
  std::vector<std::size_t> used;
  for (std::uint64_t f = 1; f <= 5; ++f) used.push_back(s.mark(f));
  EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2, 3, 0}));
  LtrSlots t(4);
  t.mark(5);
  t.mark(7);
  t.mark(7);
  EXPECT_EQ(t.best_acked(8), 2u) << "slot 1, the lower index of the two 7s";
  EXPECT_EQ(t.best_acked(4), std::nullopt);
  EXPECT_EQ(t.best_acked(std::nullopt), std::nullopt);
}

}  // namespace
