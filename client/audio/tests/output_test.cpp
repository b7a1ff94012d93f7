// The viewer's audio output: preferences, the device choice, and the output callback fed from
// the jitter buffer (without a device: the test calls the callback as the device thread would).
#include "client/audio/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio/opus.hpp"

namespace {

using namespace qz_stream::audio_out;
using qz_audio::PacketKind;
using qz_stream::settings::Conf;

// Only qz_base::Error is caught, so another exception type escapes and fails the running test. The
// "no error" result makes a refusal that did not happen show up in the comparison.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(AudioOutputPreferences, VolumeAndDeviceRules) {
  const std::string whole = "Audio volume must be a whole number from 0 to 100.";
  const std::string bad_name = "Audio output device name is invalid. Choose an output from the refreshed list.";
  // An empty error means the text must be accepted; volume and device are compared only then, so
  // their values in the refused rows carry no meaning.
  struct Case {
    std::string text;
    std::string error;
    std::uint8_t volume;
    std::string device;
  };
  // A missing or empty volume means 100, the later of two volume lines wins, and a name may have
  // 512 bytes but not 513. 150 fits in eight bits and gets the range message, while 256 does not
  // fit and gets the whole-number one. The literal with \x85 is split because a hex escape would
  // otherwise take the following b as another digit.
  const std::vector<Case> cases = {
      {"audio-volume = 100\n", "", 100, ""},
      {"audio-volume = 0\n", "", 0, ""},
      {"audio-volume =\n", "", 100, ""},
      {"", "", 100, ""},
      {"audio-volume = +42\n", "", 42, ""},
      {"audio-volume = 50\naudio-volume = 7\n", "", 7, ""},
      {"audio-volume = -1\n", whole, 0, ""},
      {"audio-volume = 3.5\n", whole, 0, ""},
      {"audio-volume = +\n", whole, 0, ""},
      {"audio-volume = 256\n", whole, 0, ""},
      {"audio-volume = 150\n", "Audio volume must be from 0 to 100.", 0, ""},
      {"audio-output-device = Speakers\n", "", 100, "Speakers"},
      {"audio-output-device = " + std::string(513, 'a') + "\n", bad_name, 0, ""},
      {"audio-output-device = a\tb\n", bad_name, 0, ""},
      {"audio-output-device = a\xc2\x85" "b\n", bad_name, 0, ""},
      {"audio-output-device = " + std::string(512, 'a') + "\n", "", 100, std::string(512, 'a')},
  };
  for (const auto& c : cases) {
    std::optional<OutputPreferences> p;
    EXPECT_EQ(error_of([&] { p = OutputPreferences::from_conf(Conf::parse(c.text)); }), c.error.empty() ? "no error" : c.error)
        << c.text;
    if (p && c.error.empty()) {
      EXPECT_EQ(p->volume, c.volume) << c.text;
      EXPECT_EQ(p->device, c.device) << c.text;
    }
  }
  // A name with a trailing blank cannot come from the file (values are trimmed) but can be set.
  EXPECT_EQ(error_of([] { OutputPreferences{"Speakers ", 100}.validate(); }), bad_name);
  // The leading bytes are all above 0x7f, so a check limited to ASCII blanks would let this name
  // through.
  EXPECT_EQ(error_of([] { OutputPreferences{"\xe3\x80\x80Speakers", 100}.validate(); }), bad_name);
  // Gain is the volume divided by 100. The extra parentheses are needed because the preprocessor
  // would split the macro argument at the comma inside the braces.
  EXPECT_FLOAT_EQ((OutputPreferences{"", 100}.gain()), 1.0f);
  EXPECT_FLOAT_EQ((OutputPreferences{"", 25}.gain()), 0.25f);
}

TEST(AudioOutputDevice, ChoosesByExactName) {
  using qz_audio::alsa::Device;
  // An entry needs the first flag set to be chosen: mic is refused although its name matches. B is
  // there twice with that flag, so the name is ambiguous, and a lower-case a does not match A.
  const std::vector<Device> devices = {{"mic", false, true}, {"A", true, false}, {"B", true, true}, {"B", true, false},
                                       {"Mic2", false, true}};
  EXPECT_EQ(choose_device("A", devices).name, "A");
  EXPECT_EQ(error_of([&] { choose_device("B", devices); }),
            "More than one audio output has the selected name. Choose System Default or give the devices distinct names.");
  EXPECT_EQ(error_of([&] { choose_device("mic", devices); }),
            "The selected audio output is unavailable. Refresh outputs and choose an available device or System Default.");
  EXPECT_EQ(error_of([&] { choose_device("a", devices); }),
            "The selected audio output is unavailable. Refresh outputs and choose an available device or System Default.");
}

// A callback as the player builds it, with the statuses it reports.
struct Harness {
  // The status callback in cb captures this and appends here, so a Harness must stay where it was
  // built. cb is declared last because members are initialised in declaration order and its
  // initialiser copies scope, enabled and stopped.
  std::vector<Status> statuses;
  AudioScopeHandle scope{3};
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  OutputCallback cb;

  explicit Harness(float gain = 1.0f)
      : cb{PlaybackState::create(), std::vector<std::int16_t>(1920, 0), stopped,
           std::make_shared<StatusCallback>([this](const Status& s) { statuses.push_back(s); }), scope, enabled} {
    cb.gain = gain;
    scope.allow_legacy();
  }
  std::vector<float> play(std::size_t samples) {
    // Filled with 9.0 first, so a sample the callback leaves unwritten cannot pass for silence.
    std::vector<float> out(samples, 9.0f);
    cb(out);
    return out;
  }
};

// Builds 480 samples counting up from base, low byte first: base 1000 gives 1000 to 1479, and the
// first sample, 0x03e8, is stored as e8 03. The rising values show which packet and position a
// played sample came from.
std::vector<std::uint8_t> pcm_payload(std::int16_t base) {
  std::vector<std::uint8_t> p(960);
  for (int i = 0; i < 480; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(base + i));
    p[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    p[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return p;
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float f) { return f == 0.0f; });
}

TEST(AudioOutputCallback, SilenceAndRunningStatusOnceWithNothingReceived) {
  Harness h;
  EXPECT_TRUE(all_zero(h.play(960)));
  EXPECT_TRUE(all_zero(h.play(960)));
  ASSERT_EQ(h.statuses.size(), 1u);
  EXPECT_FALSE(h.statuses[0].has_value());
  OutputState state;
  state.observe(h.statuses[0]);
  EXPECT_TRUE(state.started);
  EXPECT_FALSE(state.error);
}

TEST(AudioOutputCallback, PcmWithLossPlaysTheSamplesAndSilenceForTheGap) {
  Harness h(0.5f);
  // PCM needs 4 x 3 packets before it starts; packet 3 is lost.
  for (std::uint64_t s = 1; s <= 13; ++s) {
    if (s != 3) h.scope.push(s, PacketKind::Pcm, pcm_payload(static_cast<std::int16_t>(s * 1000)));
  }
  // Numbers run to 13 so that twelve packets arrive in spite of the loss. Three packets' worth of
  // samples then covers packets 1 and 2 and the gap.
  auto out = h.play(480 * 3);
  EXPECT_FLOAT_EQ(out[0], 1000.0f / 32767.0f * 0.5f);
  EXPECT_FLOAT_EQ(out[479], 1479.0f / 32767.0f * 0.5f);
  EXPECT_FLOAT_EQ(out[480], 2000.0f / 32767.0f * 0.5f);
  for (std::size_t i = 960; i < 1440; ++i) ASSERT_EQ(out[i], 0.0f) << i;  // the lost packet
  out = h.play(480);
  EXPECT_FLOAT_EQ(out[0], 4000.0f / 32767.0f * 0.5f);
}

TEST(AudioOutputCallback, OpusPeriodSpansTwoPacketsAndKeepsTheRest) {
  Harness h;
  qz_audio::Encoder enc(128000);
  // Interleaved stereo: 960 frames of two equal samples. The phase counts on from (s - 1) * 960,
  // so the sine runs unbroken across packets.
  std::vector<std::int16_t> tone(1920);
  std::vector<std::uint8_t> packet;
  for (std::uint64_t s = 1; s <= 4; ++s) {
    for (std::size_t i = 0; i < 960; ++i) {
      tone[2 * i] = tone[2 * i + 1] =
          static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 500 * static_cast<double>((s - 1) * 960 + i) / 48000.0));
    }
    enc.encode(tone, packet);
    h.scope.push(s, PacketKind::Opus, packet);
  }
  h.play(2048);  // 1,024 frames: two packets decoded
  // Two packets hold 2 x 1,920 = 3,840 samples and 2,048 were played, which leaves 1,792.
  EXPECT_EQ(h.cb.playback.pending.size(), 1792u);
  EXPECT_LE(h.cb.playback.pending.capacity(), 7680u);
  auto out = h.play(1792);  // played first, without decoding another packet
  EXPECT_TRUE(h.cb.playback.pending.empty());
  EXPECT_FALSE(all_zero(out));
}

TEST(AudioOutputCallback, SwitchingOffSilencesAndEmptiesTheReceiver) {
  Harness h;
  // The samples run from 100 to 579, none of them zero, so an all-zero result cannot come from
  // packet data.
  for (std::uint64_t s = 1; s <= 20; ++s) h.scope.push(s, PacketKind::Pcm, pcm_payload(100));
  EXPECT_FALSE(all_zero(h.play(480)));
  h.enabled->store(false);
  EXPECT_TRUE(all_zero(h.play(480)));
  // One packet of the twenty was played, so an empty buffer shows that the rest were thrown away,
  // not kept for later.
  EXPECT_EQ(h.scope.locked([](AudioScope& s) { return s.receiver.buffer().size(); }), 0u);
  // On again: a new fill starts.
  h.enabled->store(true);
  EXPECT_TRUE(all_zero(h.play(480)));
  for (std::uint64_t s = 30; s <= 41; ++s) h.scope.push(s, PacketKind::Pcm, pcm_payload(100));
  EXPECT_FALSE(all_zero(h.play(480)));
}

TEST(AudioOutputCallback, AfterADeviceErrorEveryCallIsSilent) {
  Harness h;
  for (std::uint64_t s = 1; s <= 20; ++s) h.scope.push(s, PacketKind::Pcm, pcm_payload(100));
  h.stopped->store(true);
  // Enough packets are waiting to start playback, so the silence comes from the stopped flag.
  EXPECT_TRUE(all_zero(h.play(480)));
  EXPECT_TRUE(all_zero(h.play(480)));
}

TEST(AudioOutputCallback, ClosedAdmissionDropsPackets) {
  Harness h;
  h.scope.set_admission(false);
  for (std::uint64_t s = 1; s <= 20; ++s) h.scope.push(s, PacketKind::Pcm, pcm_payload(100));
  EXPECT_TRUE(all_zero(h.play(480)));
  EXPECT_EQ(h.scope.locked([](AudioScope& s) { return s.receiver.buffer().size(); }), 0u);
}

}  // namespace
