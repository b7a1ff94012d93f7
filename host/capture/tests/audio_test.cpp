// Desktop audio conversion and the virtual microphone's buffer filling, without PipeWire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/capture/audio.hpp"
#include "host/capture/mic_source.hpp"

namespace {

namespace ca = qz_stream::capture_audio_linux;
namespace mic = qz_stream::mic_source_linux;
using namespace std::chrono_literals;

TEST(CaptureAudio, ChannelsBecomeStereo) {
  struct Case {
    std::vector<std::int16_t> in;
    std::uint32_t channels;
    std::vector<std::int16_t> out;
  };
  const Case cases[] = {
      {{1, -2, 3}, 1, {1, 1, -2, -2, 3, 3}},
      {{1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 6, {1, 2, 7, 8}},  // incomplete last frame dropped
      {{1, 2, 3}, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    EXPECT_EQ(ca::to_stereo(c.in, c.channels), c.out);
  }
}

TEST(CaptureAudio, FloatSamplesAreClampedAndTruncated) {
  struct Case {
    float in;
    std::int16_t out;
  };
  for (const Case& c : {Case{1.5f, 32767}, Case{-1.5f, -32768}, Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.0f, 0},
                        Case{-1.0f, -32767}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ca::float_to_s16(c.in), c.out);
  }
}

mic::Frame frame(std::int16_t base, qz_base::Instant at) {
  mic::Frame f;
  for (std::size_t i = 0; i < mic::kFrameSamples; ++i) f.samples[i] = static_cast<std::int16_t>(base + i);
  f.pushed_at = at;
  return f;
}

const qz_base::Instant t0 = qz_base::Instant(std::chrono::hours(1));

TEST(VirtualMicrophone, QueueKeepsTheFiveNewestFrames) {
  mic::PendingFrames q;
  for (int i = 1; i <= 6; ++i) q.push(frame(static_cast<std::int16_t>(i * 1000), t0));
  EXPECT_EQ(q.size(), 5u);
  auto first = q.take_fresh(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples[0], 2000);  // frame 1 was dropped
}

TEST(VirtualMicrophone, FillPlaysFreshFramesAndSilenceOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int16_t, std::chrono::milliseconds>> pushed;  // base, age at fill time
    std::size_t samples;
    bool stopped;
    std::vector<std::pair<std::size_t, std::int16_t>> expect;  // index, value
  };
  const Case cases[] = {
      {"empty queue is silence", {}, 960, false, {{0, 0}, {959, 0}}},
      {"a frame 150 ms old is never played", {{1000, 150ms}}, 480, false, {{0, 0}, {479, 0}}},
      {"stale frames before a fresh one are skipped", {{1000, 150ms}, {5000, 20ms}}, 480, false, {{0, 5000}, {479, 5479}}},
      {"two frames play back to back, then silence",
       {{1000, 10ms}, {3000, 0ms}},
       1200,
       false,
       {{0, 1000}, {479, 1479}, {480, 3000}, {959, 3479}, {960, 0}, {1199, 0}}},
      {"100 ms is still fresh", {{7000, 100ms}}, 2, false, {{0, 7000}, {1, 7001}}},
      {"stopped plays zeros", {{1000, 0ms}}, 480, true, {{0, 0}, {479, 0}}},
  };
  const qz_base::Instant now = t0 + 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mic::PendingFrames q;
    for (auto [base, age] : c.pushed) q.push(frame(base, now - age));
    mic::FillState state;
    std::vector<std::int16_t> out(c.samples, 77);
    mic::fill(state, q, out, now, c.stopped);
    for (auto [index, value] : c.expect) EXPECT_EQ(out[index], value) << "sample " << index;
  }
}

TEST(VirtualMicrophone, CurrentFrameGoesStaleBetweenBuffers) {
  mic::PendingFrames q;
  q.push(frame(1000, t0));
  mic::FillState state;
  std::vector<std::int16_t> out(100);
  mic::fill(state, q, out, t0, false);
  EXPECT_EQ(out[99], 1099);
  mic::fill(state, q, out, t0 + 101ms, false);  // the rest of that frame is too old now
  EXPECT_EQ(out[0], 0);
}

TEST(VirtualMicrophone, StartingWithTheStopFlagSetFailsAtOnce) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  try {
    mic::Source::start(stop);
    ADD_FAILURE() << "started";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "virtual microphone startup cancelled");
  }
}

}  // namespace
