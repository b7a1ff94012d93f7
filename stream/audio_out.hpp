// The viewer's local audio output as the viewer and the launcher both choose it: the saved
// preferences (`audio-output-device`, `audio-volume` of `config`), the device they name, the
// list of outputs for the launcher's chooser, and the launcher's speaker test, which plays on
// exactly the device the viewer would use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/alsa_io.hpp"
#include "base/clock.hpp"
#include "stream/settings.hpp"

namespace qz_stream::audio_out {

struct OutputPreferences {
  std::string device;          // empty: the system default output
  std::uint8_t volume = 100;   // percent

  // The viewer's `config` from the profile directory (a missing file reads as empty).
  static OutputPreferences load_saved();
  // `audio-output-device` and `audio-volume`, validated. Throws qz_base::Error with the texts
  // the user sees.
  static OutputPreferences from_conf(const qz_stream::settings::Conf& conf);
  void validate() const;
  float gain() const { return static_cast<float>(std::min<std::uint8_t>(volume, 100)) / 100.0f; }
};

// The device to open for the preferences; throws qz_base::Error with the user's texts.
qz_audio::alsa::Device output_device(const OutputPreferences& prefs);
// The same choice over a given device list (what output_device uses after listing).
qz_audio::alsa::Device choose_device(const std::string& name, const std::vector<qz_audio::alsa::Device>& devices);

// The names of the outputs of the default audio host, sorted byte by byte, duplicates kept.
// Throws qz_base::Error with the audio layer's message.
std::vector<std::string> output_device_names();
// The same over a given device list.
std::vector<std::string> output_device_names(const std::vector<qz_audio::alsa::Device>& devices);

// The speaker test tone: 800 ms of 440 Hz stereo at 48 kHz with 25 ms linear fades.
inline constexpr std::uint32_t kTestRate = 48000;
inline constexpr std::uint64_t kTestFrames = kTestRate * 800 / 1000;

// What the speaker test opens its output with, so that a test can hand in an output of its own.
using OpenOutput = std::function<std::unique_ptr<qz_audio::alsa::Output>(
    const qz_audio::alsa::Device&, std::uint32_t channels, std::uint32_t rate, qz_audio::alsa::Stream::OutputCallback,
    qz_audio::alsa::Stream::ErrorCallback)>;
OpenOutput alsa_output();

// Plays the test tone on the output the preferences choose (never another one) and waits until
// the output has taken the whole tone, 3 seconds at most on `clock`. Throws qz_base::Error with
// the text the user sees.
void test_output(const OutputPreferences& prefs);
void test_output(const OutputPreferences& prefs, qz_base::Clock& clock, const OpenOutput& open,
                 const std::function<qz_audio::alsa::Device(const OutputPreferences&)>& choose = output_device);

}  // namespace qz_stream::audio_out
