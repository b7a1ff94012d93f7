// The viewer's audio output and microphone capture against a PipeWire of the test's own (a
// private bus, WirePlumber, a null sink as default output), reached through ALSA's PipeWire
// plugin as the viewer reaches it: Opus and PCM packets with losses are pushed into the player
// and what reaches the sink is read back with pw-record.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_wait.hpp"
#include "audio/opus.hpp"
#include "client/audio/output.hpp"
#include "client/audio/mic.hpp"
#include "tests/harness/pipewire_env.hpp"

namespace {

using qz_audio::PacketKind;
using namespace qz_stream::audio_out;

#define SKIP_WITHOUT_PIPEWIRE()                                            \
  do {                                                                     \
    if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;  \
  } while (0)

std::vector<std::int16_t> tone(double hz, std::size_t frames, std::size_t start, double amplitude) {
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000.0));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

// Mean amplitude of the left channel over the loudest window, and the frequency power there.
struct Heard {
  double peak_mean = 0;
  double power_1k = 0;
  double power_2k = 0;
};

double power_at(const std::vector<std::int16_t>& s, std::size_t from, std::size_t frames, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = s[2 * (from + i)];
    re += v * std::cos(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0);
    im += v * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0);
  }
  return (re * re + im * im) / (static_cast<double>(frames) * frames);
}

// Pushes packets while the player takes them, keeping at most `ahead` buffered.
template <class Push>
void feed(AudioPlayer& player, std::size_t ahead, std::size_t count, Push push) {
  for (std::size_t n = 0; n < count; ++n) {
    auto buffered = [&] { return player.scope().locked([](AudioScope& s) { return s.receiver.buffer().size(); }); };
    qz_base::poll_bounded(
        fmt::format("the player to take packet {}", n), [&] { return buffered() < ahead; },
        [&] { return fmt::format("{} buffered", buffered()); });
    push(n);
  }
}

TEST(AudioPlaybackPipeWire, OpusAndPcmWithLossReachTheSinkAtTheChosenVolume) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv env;
  const auto out = env.dir() / "played.wav";
  qz_test::Child recorder = env.spawn({"pw-record", "--target", "qz-test-sink", "-P", "stream.capture.sink=true",
                                       "--rate", "48000", "--channels", "2", "--format", "s16", out.string()});
  std::mutex mutex;
  std::vector<Status> statuses;
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<AudioPlayer> player;
  ASSERT_NO_THROW(player = AudioPlayer::start_with(OutputPreferences{"", 50}, 3, enabled, [&](const Status& s) {
                    std::lock_guard lock(mutex);
                    statuses.push_back(s);
                  }));
  // 1.6 s of a 1 kHz tone in Opus, every tenth packet lost.
  qz_audio::Encoder enc(128000);
  std::vector<std::uint8_t> packet;
  feed(*player, 6, 80, [&](std::size_t n) {
    enc.encode(tone(1000, 960, n * 960, 16000), packet);
    if (n % 10 != 9) player->push(n, PacketKind::Opus, packet);
  });
  // Then 1.6 s of a 2 kHz tone in PCM (sequence numbers past the Opus ones), every tenth lost.
  feed(*player, 24, 320, [&](std::size_t n) {
    auto samples = tone(2000, 240, n * 240, 16000);
    std::vector<std::uint8_t> payload(960);
    std::memcpy(payload.data(), samples.data(), 960);
    if (n % 10 != 9) player->push(1000 + n, PacketKind::Pcm, payload);
  });
  feed(*player, 1, 1, [](std::size_t) {});  // until the buffer is played out
  player.reset();
  recorder.stop();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(statuses.empty());
    EXPECT_FALSE(statuses[0].has_value());  // running
    for (const auto& s : statuses) EXPECT_FALSE(s.has_value()) << *s;
  }
  auto recorded = qz_test::read_wav(out);
  ASSERT_TRUE(recorded) << "pw-record wrote no file";
  const std::size_t frames = recorded->size() / 2;
  ASSERT_GT(frames, 48000u) << "less than a second reached the sink";
  // Find both tones in 20 ms windows and check their level: 50 % of 16000 is a sine of
  // amplitude 8000, whose power at its frequency is (8000 / 2)^2. The windows are short enough to
  // fit between the lost packets (and any gap a busy machine adds), so the best one hears the
  // tone whole.
  double best1k = 0, best2k = 0;
  for (std::size_t at = 0; at + 960 <= frames; at += 240) {
    best1k = std::max(best1k, power_at(*recorded, at, 960, 1000));
    best2k = std::max(best2k, power_at(*recorded, at, 960, 2000));
  }
  const double full = 4000.0 * 4000.0;
  EXPECT_GT(best1k, 0.5 * full) << "the Opus tone did not come back at half volume";
  EXPECT_LT(best1k, 1.5 * full);
  EXPECT_GT(best2k, 0.5 * full) << "the PCM tone did not come back at half volume";
  EXPECT_LT(best2k, 1.5 * full);
}

// A buffer kept full puts all of it in front of every new sample, and a period filled before the
// device has room for it waits a period more. Through the sound server the output's periods are
// 5 ms at most and it asks for sound only when at most three periods are still queued (four at
// most with the new one).
TEST(AudioPlaybackPipeWire, OutputQueuesAtMostFourShortPeriodsWithTheOneItFills) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv env;
  auto device = qz_audio::alsa::default_output();
  ASSERT_TRUE(device);
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    long most = 0;
    std::shared_ptr<qz_audio::alsa::Stream::Queue> queue;
  };
  auto seen = std::make_shared<Seen>();
  std::unique_ptr<qz_audio::alsa::Stream> stream;
  ASSERT_NO_THROW(stream = qz_audio::alsa::Stream::build_output(
                      *device, 2, 48000,
                      [seen](std::span<float> out) {
                        std::fill(out.begin(), out.end(), 0.25f);
                        std::lock_guard lock(seen->mutex);
                        seen->most = std::max(seen->most, seen->queue->ring.load());
                        ++seen->calls;
                        seen->changed.notify_all();
                      },
                      [](const std::string&) {}));
  seen->queue = stream->queue();
  seen->queue->track.store(true);
  const auto period = static_cast<long>(stream->period());
  ASSERT_GT(period, 0);
  EXPECT_LE(period, 240) << "periods longer than 5 ms";
  stream->play();
  {
    std::unique_lock lock(seen->mutex);
    // Real time must pass for the device to ask; the bound only keeps a stuck server from
    // hanging the test.
    ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->calls >= 60; }));
    EXPECT_LE(seen->most, 3 * period);
    EXPECT_GT(seen->most, 0);
  }
  // Whether the device ran dry depends on how busy the machine is (tests run side by side);
  // qz-bench-audio counts underruns where the machine is known.
  stream.reset();
}

TEST(AudioPlaybackPipeWire, DeviceErrors) {
  SKIP_WITHOUT_PIPEWIRE();
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto start = [&](OutputPreferences p) -> std::string {
    try {
      auto player = AudioPlayer::start_with(p, 3, enabled, [](const Status&) {});
      return "started";
    } catch (const qz_base::Error& e) {
      return e.what();
    }
  };
  {
    qz_test::PipeWireEnv env;
    EXPECT_EQ(start({"no such output", 100}),
              "The selected audio output is unavailable. Refresh outputs and choose an available device or System Default.");
    EXPECT_EQ(start({"", 101}), "Audio volume must be from 0 to 100.");
  }
  // No PipeWire at all: the default output cannot be opened.
  qz_test::TempDir empty("qz-no-pw");
  ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  ::setenv("PIPEWIRE_RUNTIME_DIR", empty.path().c_str(), 1);
  EXPECT_EQ(start({"", 100}), "No system default audio output is available.");
}

TEST(MicCapturePipeWire, RecordsTheInputAsMonoFrames) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv env;
  // The capture reads the sink's monitor (the ALSA PipeWire plugin's target), where a 1 kHz
  // tone is playing.
  qz_test::write_wav(env.dir() / "tone.wav", tone(1000, 48000 * 4, 0, 12000), 2);
  qz_test::Child player = env.spawn({"pw-play", "--target", "qz-test-sink", (env.dir() / "tone.wav").string()});
  ::setenv("PIPEWIRE_NODE", "qz-test-sink", 1);
  auto [tx, rx] = qz_base::bounded_channel<qz_stream::mic::Frame>(64);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<qz_stream::mic::Capture> capture;
  try {
    capture = qz_stream::mic::Capture::start(tx, stop);
  } catch (const qz_base::Error& e) {
    FAIL() << e.what();
  }
  // Frames arrive in order; somewhere among the first two seconds the tone is heard.
  std::uint64_t expected = 0;
  bool heard = false;
  for (int i = 0; i < 200 && !heard; ++i) {
    auto f = rx.recv_blocking();
    ASSERT_TRUE(f);
    EXPECT_GE(f->sequence, expected);
    expected = f->sequence + 1;
    double re = 0, im = 0;
    for (std::size_t k = 0; k < 480; ++k) {
      re += f->samples[k] * std::cos(2 * std::numbers::pi * 1000 * static_cast<double>(k) / 48000.0);
      im += f->samples[k] * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(k) / 48000.0);
    }
    if ((re * re + im * im) / (480.0 * 480.0) > 1000.0 * 1000.0) heard = true;
  }
  EXPECT_TRUE(heard) << "the tone never reached the microphone frames";
  capture.reset();  // returns once the capture thread has ended
  ::unsetenv("PIPEWIRE_NODE");
  // The stream went with the thread: the frame channel closes once drained.
  tx = qz_base::Sender<qz_stream::mic::Frame>();
  while (rx.recv_blocking()) {
  }
}

}  // namespace
