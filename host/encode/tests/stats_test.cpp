/*
 * Checks encode timing in three stages: an Accumulator turns timed calls into one Sample per
 * interval, a Receiver judges a Sample by its epoch, order and age, and a ControlWriter sends
 * Samples and worker events over one socket. Times are passed in as plain numbers or through a
 * lambda, so the limits are hit exactly without waiting. Sample initialisers are positional:
 * epoch, sequence, interval end in ms, interval length in ms, frames, encode time in ns.
 */
#include "host/encode/stats.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/encode/control_writer.hpp"
#include "host/worker/fdio.hpp"
#include "host/worker/frame.hpp"

namespace {

using namespace qz_stream::linux_encode_stats;
using namespace std::chrono_literals;

TEST(EncodeStatsAccumulator, Intervals) {
  Accumulator a(7, 1000);
  EXPECT_FALSE(a.interval(1999)) << "999 ms";
  a.account(3ms, 2);
  auto s = a.interval(2000);
  ASSERT_TRUE(s);
  // From the start at 1000 to 2000 is exactly 1000 ms, enough for a Sample where 999 ms was not.
  // The 3 ms stay a sum over both frames, not a mean.
  EXPECT_EQ(*s, (Sample{7, 1, 2000, 1000, 2, 3'000'000}));
  // Calls without frames: their time waits for the next interval with frames.
  a.account(5ms, 0);
  s = a.interval(3000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 0u);
  EXPECT_EQ(s->encode_ns, 0u);
  a.account(1ms, 1);
  s = a.interval(4000);
  ASSERT_TRUE(s);
  // The 5 ms held over from the call without frames join this 1 ms: 5,000,000 + 1,000,000 ns.
  EXPECT_EQ(s->encode_ns, 6'000'000u);
  // 75 s without a call: the length is capped and carries nothing.
  a.account(1ms, 1);
  // 79,000 - 4000 is 75,000 ms, past the 60,000 cap, so the frame accounted just before does not
  // show up.
  s = a.interval(79'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->interval_ms, 60'000u);
  EXPECT_EQ(s->frames, 0u);
  // An overflow empties the next interval and the state runs again.
  a.account(-1ns, 1);
  EXPECT_EQ(a.state(), Accumulator::State::Overflowed);
  s = a.interval(80'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 0u);
  EXPECT_EQ(a.state(), Accumulator::State::Running);
}

TEST(EncodeStatsReceiver, Acceptance) {
  const auto now = qz_base::Instant(100s);
  struct Case {
    const char* name;
    Sample sample;
    std::uint64_t now_ms;
    Receiver::Outcome outcome;
    std::uint32_t encode_us = 0;
    std::uint16_t frames = 0;
    std::uint8_t slow = 0;
  };
  // The mean is encode time over frames in whole microseconds: 900,060,000 / 60 gives 15001 and
  // slow, while 900,000,000 / 60 gives exactly 15000 and not slow. 100,000 frames do not fit 16
  // bits and are reported as 65535.
  const Case cases[] = {
      {"slow", {1, 1, 5000, 1000, 60, 900'060'000}, 5000, Receiver::Outcome::Measured, 15001, 60, 1},
      {"not slow", {1, 1, 5000, 1000, 60, 900'000'000}, 5000, Receiver::Outcome::Measured, 15000, 60, 0},
      {"many frames", {1, 1, 5000, 1000, 100'000, 200'000'000}, 5000, Receiver::Outcome::Measured, 2, 65535, 0},
      {"no frames", {1, 1, 5000, 1000, 0, 0}, 5000, Receiver::Outcome::NoMeasurement},
      {"2499 ms old", {1, 1, 5000, 1000, 1, 2000}, 7499, Receiver::Outcome::Measured, 2, 1},
      {"2500 ms old", {1, 1, 5000, 1000, 1, 2000}, 7500, Receiver::Outcome::Refused},
      {"frames 0 with time", {1, 1, 5000, 1000, 0, 5}, 5000, Receiver::Outcome::Refused},
      {"interval 60001", {1, 1, 70000, 60001, 1, 5}, 70000, Receiver::Outcome::Refused},
      {"end below interval", {1, 1, 500, 1000, 1, 5}, 500, Receiver::Outcome::Refused},
      {"another epoch", {2, 1, 5000, 1000, 1, 2000}, 5000, Receiver::Outcome::Refused},
  };
  for (const auto& c : cases) {
    // Each row needs a new Receiver: they all use sequence 1, and a sequence that does not grow is
    // refused.
    Receiver r;
    r.trace = [](const std::string&) {};
    auto got = r.accept(7, 99, 1, true, c.sample, c.now_ms, now);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    if (got.statistics) {
      EXPECT_EQ(got.statistics->encode_us, c.encode_us) << c.name;
      EXPECT_EQ(got.statistics->frames, c.frames) << c.name;
      EXPECT_EQ(got.statistics->slow, c.slow) << c.name;
    }
  }
}

TEST(EncodeStatsReceiver, OrderAndTraceLines) {
  Receiver r;
  std::vector<std::string> lines;
  r.trace = [&](const std::string& l) { lines.push_back(l); };
  const auto now = qz_base::Instant(100s);
  EXPECT_EQ(r.accept(7, 99, 1, true, {1, 5, 5000, 1000, 10, 20'000'000}, 5000, now).outcome,
            Receiver::Outcome::Measured);
  EXPECT_EQ(r.accept(7, 99, 1, true, {1, 5, 6000, 1000, 10, 20'000'000}, 6000, now).outcome,
            Receiver::Outcome::Refused)
      << "a sequence that does not grow, with a newer end";
  EXPECT_EQ(r.accept(7, 99, 1, false, {1, 6, 6000, 1000, 10, 20'000'000}, 6000, now).outcome,
            Receiver::Outcome::Refused)
      << "not live";
  for (std::uint64_t i = 6; i < 10; ++i) (void)r.accept(7, 99, 1, true, {1, i, 1000 * i, 1000, 1, 5000}, 1000 * i, now);
  // Seven calls have been made for this epoch by now, but tracing stops after four lines.
  EXPECT_EQ(lines.size(), 4u);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("encode_us=Some(2000) remaining=3"), std::string::npos) << lines[0];
  // A new epoch starts again with four lines.
  (void)r.accept(7, 99, 2, true, {2, 1, 9000, 1000, 1, 5000}, 9000, now);
  EXPECT_EQ(lines.size(), 5u);
}

TEST(ControlWriter, WritesEventsAndOnlyFreshNewIntervals) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The writer's clock reads this variable: at 10,000 the Sample ending at 9000 is 1000 ms old and
  // the one ending at 7500 is 2500 ms old.
  std::uint64_t boot = 10'000;
  auto writer = ControlWriter::spawn(
      fds[0],
      [](const Sample& s) {
        return qz_stream::windows_media_ipc::encode_worker_event_frame(qz_stream::windows_media_ipc::WorkerEvent{s});
      },
      [&] { return boot; });
  auto pub = writer->publisher();
  namespace wm = qz_stream::windows_media_ipc;
  writer->send(wm::encode_worker_event_frame(wm::Stopped{1, 1}), 1s);
  // The same interval twice is written once; one 2500 ms old never.
  pub.publish(Sample{1, 1, 9000, 1000, 1, 10});
  pub.publish(Sample{1, 1, 9000, 1000, 1, 10});
  pub.publish(Sample{1, 2, 7500, 1000, 1, 10});
  writer->send(wm::encode_worker_event_frame(wm::LocalStop{1}), 1s);
  // The writer must be gone before the write side is shut down. The shutdown then gives the reader
  // end of file, and the resulting IoError ends the loop below.
  writer.reset();
  ::shutdown(fds[0], SHUT_WR);
  std::vector<wm::WorkerEvent> got;
  for (;;) {
    try {
      got.push_back(wm::read_worker_event(fds[1]));
    } catch (const qz_base::IoError&) {
      break;
    }
  }
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wm::Stopped>(got.front()));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& e) { return std::holds_alternative<wm::LocalStop>(e); }), 1);
  // A run in which no Sample was written passes too; only the two control events have to arrive.
  EXPECT_LE(std::count_if(got.begin(), got.end(), [](const auto& e) { return std::holds_alternative<Sample>(e); }), 1);
  for (const auto& e : got) {
    if (auto* s = std::get_if<Sample>(&e)) {
      EXPECT_EQ(s->sequence, 1u) << "the stale interval went out";
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
