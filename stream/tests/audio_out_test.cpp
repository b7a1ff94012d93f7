/*
 * Checks the speaker test and the choice and listing of output devices, mostly without sound
 * hardware. The speaker test takes its clock, its way of opening an output and its device chooser
 * as arguments, so each case swaps in the parts it needs. The timeout and device error cases use a
 * fake output and a manual clock that the calling thread advances while the test runs on another
 * thread. The tone case opens a real ALSA stream and records the samples that pass through the
 * callback.
 */
#include "stream/audio_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_wait.hpp"
#include "base/error.hpp"

namespace {

using namespace std::chrono_literals;
namespace ao = qz_stream::audio_out;
namespace alsa = qz_audio::alsa;

// An output that never asks for data, or that reports one device error when it starts.
class FakeOutput final : public alsa::Output {
 public:
  FakeOutput(alsa::Stream::ErrorCallback error, std::optional<std::string> fail)
      : error_(std::move(error)), fail_(std::move(fail)) {}
  void play() override {
    // The error callback runs inside play itself, so the speaker test must cope with an error that
    // arrives before play has returned.
    if (fail_) error_(*fail_);
  }

 private:
  alsa::Stream::ErrorCallback error_;
  std::optional<std::string> fail_;
};

ao::OpenOutput fake(std::optional<std::string> fail = std::nullopt) {
  // The data callback is dropped unnamed, which is why the timeout message reports 0 completed
  // frames.
  return [fail](const alsa::Device&, std::uint32_t, std::uint32_t, alsa::Stream::OutputCallback,
                alsa::Stream::ErrorCallback error) -> std::unique_ptr<alsa::Output> {
    return std::make_unique<FakeOutput>(std::move(error), fail);
  };
}

alsa::Device any_device(const ao::OutputPreferences&) { return alsa::Device{"fake", true, false}; }

// Runs the test on its own thread and moves the manual clock on whenever it waits.
std::string run_on_manual_clock(const ao::OpenOutput& open) {
  qz_base::ManualClock clock;
  // The async policy is required: a deferred task would never report ready, and this thread has to
  // stay free to move the clock.
  auto done = std::async(std::launch::async, [&]() -> std::string {
    try {
      ao::test_output(ao::OutputPreferences{}, clock, open, any_device);
    } catch (const qz_base::Error& e) {
      return e.what();
    }
    return "finished";
  });
  qz_base::or_end_program([&] {
    qz_base::advance_until(clock, 10ms, "the output test to end",
                           [&] { return done.wait_for(0ms) == std::future_status::ready; });
  });
  return done.get();
}

TEST(SpeakerTest, AnOutputThatNeverAsksForDataTimesOutAfterThreeSeconds) {
  // 38400 frames are 0.8 seconds of sound at the 48000 Hz rate that the null device case checks.
  EXPECT_EQ(run_on_manual_clock(fake()),
            "Speaker test timed out: output callback completed 0 of 38400 frames. Check the selected device and try "
            "again.");
}

TEST(SpeakerTest, ADeviceErrorEndsTheTest) {
  EXPECT_EQ(run_on_manual_clock(fake("device unplugged")), "Speaker test output error: device unplugged");
}

TEST(SpeakerTest, TheChoiceOfDeviceFailsWithoutFallingBack) {
  ao::OutputPreferences prefs;
  prefs.device = "no such output anywhere";
  qz_base::ManualClock clock;
  bool opened = false;
  const ao::OpenOutput open = [&](const alsa::Device&, std::uint32_t, std::uint32_t, alsa::Stream::OutputCallback,
                                  alsa::Stream::ErrorCallback) -> std::unique_ptr<alsa::Output> {
    opened = true;
    return nullptr;
  };
  // The wanted name is not in the list although a default output is, so falling back to it would
  // be possible and must not happen.
  const std::vector<alsa::Device> list = {{"default", true, true}};
  try {
    ao::test_output(prefs, clock, open, [&](const ao::OutputPreferences& p) { return ao::choose_device(p.device, list); });
    FAIL() << "no error";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(),
                 "The selected audio output is unavailable. Refresh outputs and choose an available device or System "
                 "Default.");
  }
  // Choosing failed before anything was opened, so the null output returned above was never used.
  EXPECT_FALSE(opened);
}

// The tone on ALSA's null device, with the samples the device was given recorded on the way.
TEST(SpeakerTest, TheNullDevicePlaysTheWholeFadedTone) {
  struct Recorded {
    std::mutex mutex;
    std::vector<float> samples;  // the first channel
    bool stereo_equal = true;
  };
  auto recorded = std::make_shared<Recorded>();
  const ao::OpenOutput open = [recorded](const alsa::Device& device, std::uint32_t channels, std::uint32_t rate,
                                         alsa::Stream::OutputCallback data, alsa::Stream::ErrorCallback error) {
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);
    // The real callback fills the buffer first, and only then are the samples copied. They are
    // interleaved, so each step of two reads one left and right pair.
    auto wrapped = [recorded, data](std::span<float> out) {
      data(out);
      std::lock_guard lock(recorded->mutex);
      for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        recorded->samples.push_back(out[i]);
        recorded->stereo_equal = recorded->stereo_equal && out[i] == out[i + 1];
      }
    };
    return alsa::Stream::build_output(device, channels, rate, wrapped, std::move(error));
  };
  ao::OutputPreferences prefs;
  prefs.device = "null";
  prefs.volume = 50;
  try {
    ao::test_output(prefs, qz_base::default_clock(), open,
                    [](const ao::OutputPreferences&) { return alsa::Device{"null", true, false}; });
  } catch (const qz_base::Error& e) {
    // Some systems have no null device configured; an error that mentions it skips the test, and
    // other errors fail it.
    if (std::string(e.what()).find("null") != std::string::npos) GTEST_SKIP() << "no ALSA null device: " << e.what();
    FAIL() << e.what();
  }
  std::lock_guard lock(recorded->mutex);
  // The device may ask for more frames than the tone has. The extra ones must be silent, which the
  // last loop checks.
  ASSERT_GE(recorded->samples.size(), ao::kTestFrames);
  EXPECT_TRUE(recorded->stereo_equal);
  float peak = 0;
  for (std::size_t n = 0; n < ao::kTestFrames; ++n) peak = std::max(peak, std::fabs(recorded->samples[n]));
  EXPECT_NEAR(peak, 0.04f, 0.001f);  // 0.08 at half volume
  EXPECT_EQ(recorded->samples[0], 0.0f);
  // Inside the 1200-frame fade the level grows with the frame number.
  EXPECT_LT(std::fabs(recorded->samples[30]), 0.04f * 31.0f / 1200.0f + 1e-6f);
  for (std::size_t n = ao::kTestFrames; n < recorded->samples.size(); ++n) {
    ASSERT_EQ(recorded->samples[n], 0.0f) << n;
  }
}

TEST(OutputNames, SortedByteForByteWithDuplicatesAndOnlyOutputs) {
  const std::vector<alsa::Device> devices = {
      {"pulse", true, true}, {"Mic", false, true}, {"hw:1", true, false}, {"pulse", true, false}, {"Zed", true, false}};
  // Byte order puts capitals first, so "Zed" comes before "hw:1". "Mic" is dropped because its
  // first flag, the one for output, is false.
  EXPECT_EQ(ao::output_device_names(devices), (std::vector<std::string>{"Zed", "hw:1", "pulse", "pulse"}));
}

}  // namespace
