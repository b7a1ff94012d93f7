#include "client/audio/output.hpp"

#include <algorithm>
#include <charconv>

#include "base/error.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::audio_out {

using qz_audio::PacketKind;
namespace jitter = qz_audio::jitter;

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

PlaybackState PlaybackState::create() {
  try {
    PlaybackState s{{}, qz_audio::Decoder(), 0};
    s.pending.reserve(7680);
    return s;
  } catch (const qz_base::Error& e) {
    qz_base::fail("opus decoder: {}", e.what());
  }
}

bool PlaybackState::synchronize(std::uint64_t scope_generation) {
  if (scope_generation == decoder_generation) return true;
  pending.clear();
  try {
    decoder = qz_audio::Decoder();
  } catch (const qz_base::Error&) {
    return false;
  }
  decoder_generation = scope_generation;
  return true;
}

void OutputCallback::operator()(std::span<float> out) {
  const std::size_t n = out.size();
  auto silence_from = [&](std::size_t i) { std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0f); };
  if (stopped->load()) return silence_from(0);
  if (n > 0 && !started) {
    started = true;
    (*status)(std::nullopt);
  }
  scope.locked([&](AudioScope& sc) {
    if (!playback.synchronize(sc.generation) || !sc.admission_open) {
      playback.pending.clear();
      return silence_from(0);
    }
    if (!enabled->load()) {
      if (was_playing) {
        playback.pending.clear();
        sc.receiver.reset();
        ++sc.generation;
        was_playing = false;
      }
      return silence_from(0);
    }
    was_playing = true;
    std::size_t i = 0;
    while (i < n) {
      if (!playback.synchronize(sc.generation)) return silence_from(i);
      if (playback.pending.empty()) {
        auto popped = sc.receiver.pop();
        if (times) trace_pop(popped, sc.receiver.buffer().next());
        if (popped.generation != last_generation) {
          playback.pending.clear();
          last_generation = popped.generation;
          if (popped.kind == PacketKind::Opus) {
            try {
              playback.decoder = qz_audio::Decoder();
            } catch (const qz_base::Error&) {
              return silence_from(i);
            }
          }
        }
        std::size_t frames = 0;
        try {
          if (popped.kind == PacketKind::Pcm) {
            if (auto* p = std::get_if<jitter::Packet>(&popped.pop)) {
              auto r = qz_audio::decode_pcm_packet(p->payload, scratch);
              frames = r.ok ? r.frames : 0;
            } else if (std::holds_alternative<jitter::Lost>(popped.pop)) {
              std::fill(scratch.begin(), scratch.begin() + 480, std::int16_t{0});
              frames = 240;
            }
          } else {
            if (auto* p = std::get_if<jitter::Packet>(&popped.pop)) {
              frames = playback.decoder.decode(p->payload, scratch);
            } else if (std::holds_alternative<jitter::Lost>(popped.pop)) {
              frames = playback.decoder.conceal(scratch);
            }
          }
        } catch (const qz_base::Error&) {
          frames = 0;
        }
        if (frames == 0) return silence_from(i);
        playback.pending.insert(playback.pending.end(), scratch.begin(),
                                scratch.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2 * frames, scratch.size())));
      }
      const std::size_t k = std::min(n - i, playback.pending.size());
      for (std::size_t j = 0; j < k; ++j) out[i + j] = static_cast<float>(playback.pending[j]) / 32767.0f * gain;
      playback.pending.erase(playback.pending.begin(), playback.pending.begin() + static_cast<std::ptrdiff_t>(k));
      i += k;
    }
  });
}

// "P sequence popped-ns queued-frames" for a packet taken to play (queued: what the device held
// ahead of this call), "L sequence popped-ns" for one concealed, "U underruns ns" when the device
// ran dry since the last call.
void OutputCallback::trace_pop(const qz_audio::ReceiverPop& popped, std::optional<std::uint64_t> next) {
  const long long now = qz_audio::AudioTimes::now_ns();
  if (device) {
    const std::uint64_t u = device->underruns.load(std::memory_order_relaxed);
    if (u != underruns_seen) {
      underruns_seen = u;
      times->line('U', static_cast<long long>(u), now);
    }
  }
  if (!next || *next == 0) return;
  const auto seq = static_cast<long long>(*next - 1);
  if (std::holds_alternative<jitter::Packet>(popped.pop)) {
    times->line('P', seq, now, device ? device->queued.load(std::memory_order_relaxed) : 0);
  } else if (std::holds_alternative<jitter::Lost>(popped.pop)) {
    times->line('L', seq, now);
  }
}

std::unique_ptr<AudioPlayer> AudioPlayer::start_with(const OutputPreferences& prefs, std::uint64_t depth,
                                                     std::shared_ptr<std::atomic<bool>> enabled, StatusCallback status) {
  AudioScopeHandle scope(depth);
  scope.allow_legacy();
  auto shared_status = std::make_shared<StatusCallback>(std::move(status));
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto device = output_device(prefs);
  OutputCallback cb{PlaybackState::create(), std::vector<std::int16_t>(1920, 0), stopped, shared_status, scope, enabled};
  cb.gain = prefs.gain();
  cb.times = qz_audio::AudioTimes::from_env();
  std::unique_ptr<AudioPlayer> player(new AudioPlayer(scope, enabled));
  player->times_ = cb.times;
  auto callback = std::make_shared<OutputCallback>(std::move(cb));
  player->stream_ = qz_audio::alsa::Stream::build_output(
      device, 2, 48000, [callback](std::span<float> out) { (*callback)(out); },
      [stopped, shared_status](const std::string& error) {
        stopped->store(true);
        (*shared_status)(error);
      });
  if (callback->times) {
    callback->device = player->stream_->queue();
    callback->device->track.store(true);
  }
  player->stream_->play();
  return player;
}

std::unique_ptr<AudioPlayer> AudioPlayer::start_with_status(std::uint64_t depth,
                                                            std::shared_ptr<std::atomic<bool>> enabled,
                                                            StatusCallback status) {
  return start_with(OutputPreferences::load_saved(), depth, std::move(enabled), std::move(status));
}

void AudioPlayer::push(std::uint64_t sequence, PacketKind kind, std::span<const std::uint8_t> payload) {
  if (!enabled_->load()) return;
  // "A sequence arrived-ns kind" per packet that reached the player.
  if (times_) times_->line('A', static_cast<long long>(sequence), qz_audio::AudioTimes::now_ns(), static_cast<long long>(kind));
  scope_.push(sequence, kind, payload);
}

}  // namespace qz_stream::audio_out
