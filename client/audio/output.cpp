#include "client/audio/output.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace qz_stream::audio_out {

using qz_audio::PacketKind;
namespace jitter = qz_audio::jitter;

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
