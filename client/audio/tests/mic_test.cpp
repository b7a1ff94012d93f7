// Microphone capture: mixing, resampling to 48 kHz, frame numbering with a full channel, and
// the start-up refusals that need no device.
#include "client/audio/mic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace qz_stream::mic;

std::vector<Frame> drain(qz_base::Receiver<Frame>& rx) {
  std::vector<Frame> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != qz_base::RecvStatus::Value) return out;
    out.push_back(*r.value);
  }
}

TEST(MicResampler, StereoAt48kAveragesChannels) {
  auto [tx, rx] = qz_base::bounded_channel<Frame>(8);
  Resampler r(48000, tx);
  std::vector<std::int16_t> in;
  for (int i = 0; i < 481; ++i) {
    in.push_back(static_cast<std::int16_t>(i * 20));
    in.push_back(static_cast<std::int16_t>(-i * 10));
  }
  mix_into(std::span<const std::int16_t>(in), 2, r);
  auto frames = drain(rx);
  ASSERT_EQ(frames.size(), 1u);  // the first sample is emitted when the second arrives
  EXPECT_EQ(frames[0].sequence, 0u);
  for (int i = 0; i < 480; ++i) {
    const double avg = (i * 20.0 / 32768.0 - i * 10.0 / 32768.0) / 2.0;
    ASSERT_EQ(frames[0].samples[i], static_cast<std::int16_t>(avg * 32767.0)) << i;
  }
}

TEST(MicResampler, Mono44kInterpolatesAtItsStep) {
  auto [tx, rx] = qz_base::bounded_channel<Frame>(8);
  Resampler r(44100, tx);
  std::vector<float> in(600);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 1000.0f;
  mix_into(std::span<const float>(in), 1, r);
  auto frames = drain(rx);
  ASSERT_EQ(frames.size(), 1u);
  for (int k = 0; k < 480; ++k) {
    const double want = (k * 0.91875) / 1000.0 * 32767.0;  // a ramp interpolates to itself
    ASSERT_NEAR(frames[0].samples[k], want, 1.0) << k;
  }
}

TEST(MicResampler, FullChannelDropsFramesButCountsThem) {
  auto [tx, rx] = qz_base::bounded_channel<Frame>(1);
  Resampler r(48000, tx);
  std::vector<float> in(480 * 3 + 1, 0.25f);
  mix_into(std::span<const float>(in), 1, r);
  auto first = drain(rx);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sequence, 0u);  // frames 1 and 2 found the channel full
  std::vector<float> more(480, 0.25f);
  mix_into(std::span<const float>(more), 1, r);
  auto next = drain(rx);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].sequence, 3u);
}

TEST(MicResampler, ClampsAndConvertsEveryDeviceFormat) {
  struct Case {
    const char* name;
    qz_audio::alsa::InputData data;
    std::int16_t want;
  };
  static const std::vector<float> loud(482, 1.5f);
  static const std::vector<float> low(482, -1.0f);
  static const std::vector<std::uint16_t> u16(482, 0);  // (0 - 32768) / 32768 = -1
  static const std::vector<std::int16_t> s16(482, 16384);
  const std::vector<Case> cases = {
      {"float 1.5", std::span<const float>(loud), 32767},
      {"float -1", std::span<const float>(low), -32767},
      {"u16 0", std::span<const std::uint16_t>(u16), -32767},
      {"s16 half", std::span<const std::int16_t>(s16), 16383},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = qz_base::bounded_channel<Frame>(4);
    Resampler r(48000, tx);
    mix_into(c.data, 1, r);
    auto frames = drain(rx);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].samples[0], c.want) << c.name;
    EXPECT_EQ(frames[0].samples[479], c.want) << c.name;
  }
}

TEST(MicCapture, RefusesFormatsAndAStopThatIsAlreadySet) {
  struct Case {
    std::uint32_t channels, rate;
    bool ok;
  };
  for (const Case c : {Case{0, 48000, false}, Case{33, 48000, false}, Case{1, 7999, false}, Case{2, 192001, false},
                       Case{32, 8000, true}, Case{1, 192000, true}}) {
    bool ok = true;
    try {
      check_input_format({c.channels, c.rate, qz_audio::alsa::SampleFormat::I16});
    } catch (const qz_base::Error& e) {
      ok = false;
      EXPECT_STREQ(e.what(), "unsupported microphone input format");
    }
    EXPECT_EQ(ok, c.ok) << c.channels << " " << c.rate;
  }
  auto [tx, rx] = qz_base::bounded_channel<Frame>(4);
  auto stop = std::make_shared<std::atomic<bool>>(true);
  try {
    Capture::start(tx, stop);
    ADD_FAILURE() << "started although stopped";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "microphone capture cancelled");
  }
  {
    StopOnDrop guard(std::make_shared<std::atomic<bool>>(false));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  { StopOnDrop guard(flag); }
  EXPECT_TRUE(flag->load());
}

}  // namespace
