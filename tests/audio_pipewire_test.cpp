// Desktop audio and the virtual microphone against a PipeWire of the test's own (with
// WirePlumber on a private bus and a null sink as default output): a tone played into the sink
// comes back through the capture and Opus; frames pushed into the virtual microphone are read
// back with pw-record.
#include <opus.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/packetizer.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "host/capture/audio.hpp"
#include "host/capture/mic_source.hpp"
#include "tests/harness/pipewire_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace ca = qz_stream::capture_audio_linux;
namespace mic = qz_stream::mic_source_linux;

#define SKIP_WITHOUT_PIPEWIRE()                                          \
  do {                                                                   \
    if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why; \
  } while (0)

// The next message of `rx`, waiting at most `d`.
template <class T>
std::optional<T> recv_for(const qz_base::Receiver<T>& rx, std::chrono::nanoseconds d) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          auto got = co_await qz_base::timeout(qz_base::default_clock(), d, rx.recv());
          if (got) out = std::move(*got);
        } catch (const qz_base::TimedOut&) {
        }
      },
      boost::asio::detached);
  io.run();
  return out;
}

std::vector<std::int16_t> tone(double hz, double seconds, int channels, double amplitude) {
  const std::size_t frames = static_cast<std::size_t>(48000 * seconds);
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// Power of the signal (one channel of `channels`) at `hz`.
double power_at(const std::vector<std::int16_t>& s, int channels, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i * channels < s.size(); ++i) {
    const double v = s[i * channels];
    re += v * std::cos(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0);
    im += v * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0);
  }
  return re * re + im * im;
}

bool has_tone(const std::vector<std::int16_t>& s, int channels, double hz) {
  if (s.size() < static_cast<std::size_t>(4800 * channels)) return false;
  return power_at(s, channels, hz) > 50 * power_at(s, channels, hz * 3.1) && power_at(s, channels, hz) > 1e12;
}

TEST(DesktopAudioPipeWire, PlayedToneComesBackThroughCaptureAndOpus) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv env;
  auto [tx, rx] = qz_base::bounded_channel<ca::Samples>(16);
  ca::AudioCapture capture = ca::AudioCapture::start(tx);

  // A long tone: on a loaded machine the player may start late; the test ends once it hears it.
  qz_test::write_wav(env.dir() / "tone.wav", tone(1000, 10.0, 2, 12000), 2);
  qz_test::Child player = env.spawn({"pw-play", (env.dir() / "tone.wav").string()});

  // Everything captured goes through the packetizer; the Opus packets are decoded again.
  qz_audio::AudioPacketizer packetizer(96000);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<std::int16_t> window;  // the latest 0.2 s of decoded sound
  bool heard = false;
  // The capture asks for short graph cycles, so a block's last frames are not held back a whole
  // block: sound arrives at most 256 frames at a time.
  std::size_t largest = 0;
  for (int messages = 0; messages < 1000 && !heard; ++messages) {
    auto samples = recv_for(rx, 5s);
    ASSERT_TRUE(samples) << "desktop audio stopped arriving";
    largest = std::max(largest, samples->size() / 2);
    packetizer.push(*samples, [&](const qz_audio::AudioBlockPackets& b) {
      auto packet = qz_audio::decode_packet(b.opus);
      std::vector<std::int16_t> pcm(960 * 2);
      int n = opus_decode(decoder, packet.payload.data(), static_cast<opus_int32>(packet.payload.size()), pcm.data(), 960, 0);
      ASSERT_EQ(n, 960);
      window.insert(window.end(), pcm.begin(), pcm.end());
      if (window.size() > 9600 * 2) window.erase(window.begin(), window.end() - 9600 * 2);
      if (window.size() == 9600 * 2 && has_tone(window, 2, 1000)) heard = true;
    });
  }
  opus_decoder_destroy(decoder);
  EXPECT_TRUE(heard) << "the 1 kHz tone never came back";
  EXPECT_LE(largest, 256u) << "the capture receives sound in cycles longer than it asked for";
  capture.stop();
  capture.stop();  // harmless
}

TEST(DesktopAudioPipeWire, NoDaemonFailsToConnect) {
  qz_test::TempDir empty("qz-no-pw");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  ::unsetenv("PIPEWIRE_REMOTE");
  auto [tx, rx] = qz_base::bounded_channel<ca::Samples>(16);
  try {
    ca::AudioCapture::start(tx);
    ADD_FAILURE() << "started without a daemon";
  } catch (const qz_base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("connect to pipewire")) << e.what();
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

TEST(VirtualMicrophonePipeWire, PushedFramesAreReadBackWithPwRecord) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv env;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  mic::Source source = mic::Source::start(stop);
  ASSERT_TRUE(source.alive());

  const auto out = env.dir() / "mic.wav";
  qz_test::Child recorder = env.spawn({"pw-record", "--target", "quenzel.remote_microphone", "--rate", "48000",
                                       "--channels", "1", "--format", "s16", out.string()});
  // 1.5 s of a 1 kHz tone in 10 ms frames, each pushed once the graph has taken what was queued.
  const auto sound = tone(1000, 1.5, 1, 10000);
  for (std::size_t at = 0; at + mic::kFrameSamples <= sound.size(); at += mic::kFrameSamples) {
    ASSERT_TRUE(source.queue().wait_until_at_most(1, 5s)) << "the graph stopped reading the microphone";
    ASSERT_TRUE(source.push(std::span<const std::int16_t>(sound).subspan(at, mic::kFrameSamples)));
  }
  ASSERT_TRUE(source.queue().wait_until_at_most(0, 5s));
  recorder.stop();
  auto recorded = qz_test::read_wav(out);
  ASSERT_TRUE(recorded) << "pw-record wrote no file";
  EXPECT_TRUE(has_tone(*recorded, 1, 1000)) << recorded->size() << " samples recorded without the tone";

  // Once stopped the node plays silence; dropping it ends the thread.
  stop->store(true);
}

TEST(VirtualMicrophonePipeWire, PushAnswersFalseOnceTheDaemonIsGone) {
  SKIP_WITHOUT_PIPEWIRE();
  auto env = std::make_unique<qz_test::PipeWireEnv>();
  mic::Source source = mic::Source::start(std::make_shared<std::atomic<bool>>(false));
  const std::vector<std::int16_t> frame(mic::kFrameSamples, 5);
  EXPECT_TRUE(source.push(frame));
  env.reset();  // the daemon goes away: the stream errors and its loop ends
  ASSERT_TRUE(source.wait_until_ended(5s));
  EXPECT_FALSE(source.push(frame));
}

}  // namespace
