#include "stream/audio_out.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::audio_out {

namespace {

constexpr const char* kVolumeWhole = "Audio volume must be a whole number from 0 to 100.";
constexpr const char* kVolumeRange = "Audio volume must be from 0 to 100.";
constexpr const char* kBadName = "Audio output device name is invalid. Choose an output from the refreshed list.";

std::uint8_t parse_volume(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 100;
  std::string_view v = *value;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw qz_base::Error(kVolumeWhole);
  }
  unsigned n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n > 255) throw qz_base::Error(kVolumeWhole);
  return static_cast<std::uint8_t>(n);
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Whether the text starts or ends with white space (Unicode White_Space; the control characters
// among them are refused separately).
bool untrimmed(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
      "\u3000", "\u0085"};
  for (auto sp : kSpaces) {
    if (s.starts_with(sp) || s.ends_with(sp)) return true;
  }
  return false;
}

}  // namespace

OutputPreferences OutputPreferences::from_conf(const qz_stream::settings::Conf& conf) {
  OutputPreferences p;
  p.device = conf.get("audio-output-device").value_or("");
  p.volume = parse_volume(conf.get("audio-volume"));
  p.validate();
  return p;
}

OutputPreferences OutputPreferences::load_saved() {
  return from_conf(qz_stream::settings::Conf::try_load(qz_stream::configdir::file_or_relative("config")));
}

void OutputPreferences::validate() const {
  if (volume > 100) throw qz_base::Error(kVolumeRange);
  if (device.size() > 512 || untrimmed(device) || has_control_character(device)) {
    throw qz_base::Error(kBadName);
  }
}

qz_audio::alsa::Device choose_device(const std::string& name, const std::vector<qz_audio::alsa::Device>& devices) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].output || devices[i].name != name) continue;
    if (found) {
      throw qz_base::Error(
          "More than one audio output has the selected name. Choose System Default or give the devices distinct names.");
    }
    found = i;
  }
  if (!found) {
    throw qz_base::Error(
        "The selected audio output is unavailable. Refresh outputs and choose an available device or System Default.");
  }
  if (*found >= devices.size()) throw qz_base::Error("The selected audio output disappeared.");
  return devices[*found];
}

qz_audio::alsa::Device output_device(const OutputPreferences& prefs) {
  prefs.validate();
  if (prefs.device.empty()) {
    auto d = qz_audio::alsa::default_output();
    if (!d) throw qz_base::Error("No system default audio output is available.");
    return *d;
  }
  return choose_device(prefs.device, qz_audio::alsa::devices());
}

}  // namespace qz_stream::audio_out

namespace qz_stream::audio_out {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFadeFrames = std::max<std::uint64_t>(1, kTestRate / 40);

// What the callbacks share with the waiting thread.
struct TestShared {
  std::atomic<std::uint64_t> produced{0};
  std::mutex error_mutex;
  std::optional<std::string> error;
};

// Fills buffers with the faded tone, then silence.
struct ToneCallback {
  std::shared_ptr<TestShared> shared;
  float level = 1.0f;
  std::uint64_t n = 0;
  std::uint32_t channels = 2;

  void operator()(std::span<float> out) {
    const std::size_t frames = out.size() / channels;
    for (std::size_t f = 0; f < frames; ++f, ++n) {
      float sample = 0.0f;
      if (n < kTestFrames) {
        const std::uint64_t edge = std::min(n, kTestFrames - 1 - n);
        const float fade = std::min(1.0f, static_cast<float>(edge) / static_cast<float>(kFadeFrames));
        const float phase = static_cast<float>(n) * 440.0f * 2.0f * static_cast<float>(M_PI) /
                            static_cast<float>(kTestRate);
        sample = std::sin(phase) * 0.08f * level * fade;
      }
      for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = sample;
    }
    shared->produced.store(std::min(n, kTestFrames), std::memory_order_release);
  }
};

std::optional<std::string> stored_error(TestShared& shared) {
  std::lock_guard lock(shared.error_mutex);
  return shared.error;
}

}  // namespace

std::vector<std::string> output_device_names(const std::vector<qz_audio::alsa::Device>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) {
    if (d.output) names.push_back(d.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> output_device_names() { return output_device_names(qz_audio::alsa::devices()); }

OpenOutput alsa_output() {
  return [](const qz_audio::alsa::Device& device, std::uint32_t channels, std::uint32_t rate,
            qz_audio::alsa::Stream::OutputCallback data,
            qz_audio::alsa::Stream::ErrorCallback error) -> std::unique_ptr<qz_audio::alsa::Output> {
    return qz_audio::alsa::Stream::build_output(device, channels, rate, std::move(data), std::move(error));
  };
}

void test_output(const OutputPreferences& prefs, qz_base::Clock& clock, const OpenOutput& open,
                 const std::function<qz_audio::alsa::Device(const OutputPreferences&)>& choose) {
  const auto device = choose(prefs);
  auto shared = std::make_shared<TestShared>();
  ToneCallback tone{shared, std::clamp(prefs.gain(), 0.0f, 1.0f)};
  auto output = open(
      device, 2, kTestRate, tone,
      [shared](const std::string& text) {
        std::lock_guard lock(shared->error_mutex);
        shared->error = text;
      });
  output->play();
  const auto start = clock.now();
  for (;;) {
    if (auto error = stored_error(*shared)) {
      output.reset();
      throw qz_base::Error(fmt::format("Speaker test output error: {}", *error));
    }
    const auto produced = shared->produced.load(std::memory_order_acquire);
    if (produced >= kTestFrames) {
      // A little more, so that the end of the tone is heard before the stream stops.
      clock.block_until(clock.now() + 50ms);
      output.reset();
      if (auto error = stored_error(*shared)) {
        throw qz_base::Error(fmt::format("Speaker test output error: {}", *error));
      }
      return;
    }
    if (clock.now() - start >= 3s) {
      output.reset();
      throw qz_base::Error(fmt::format(
          "Speaker test timed out: output callback completed {} of {} frames. Check the selected device and try again.",
          produced, kTestFrames));
    }
    clock.block_until(clock.now() + 10ms);
  }
}

void test_output(const OutputPreferences& prefs) { test_output(prefs, qz_base::default_clock(), alsa_output()); }

}  // namespace qz_stream::audio_out
