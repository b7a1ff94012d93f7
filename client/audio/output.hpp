// Plays the host's sound on the viewer's computer.
//
// The session starts one AudioPlayer per session and pushes every accepted audio packet into
// it; the output device's thread calls the player's output callback whenever it needs samples,
// and the callback pulls packets from the jitter buffer, decodes them and writes 32-bit float
// stereo with the user's volume applied. Switching audio off empties the receiver once and
// plays silence; switching it on starts a new fill with a fresh decoder. A device error stops
// sound for good for that player and is reported through the status callback.
//
// The output callback allocates nothing in the steady state: decoding goes into a fixed
// 1,920-sample scratch, and the pending samples are refilled only when empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/alsa_io.hpp"
#include "audio/jitter.hpp"
#include "audio/opus_decode.hpp"
#include "audio/times.hpp"
#include "stream/audio_out.hpp"
#include "stream/settings.hpp"

namespace qz_stream::audio_out {

// Nullopt: the device is running; a text: the device's error.
using Status = std::optional<std::string>;
using StatusCallback = std::function<void(const Status&)>;

struct OutputState {
  std::optional<std::string> error;
  bool started = false;
  void observe(const Status& status) {
    if (status) {
      error = *status;
    } else {
      started = true;
    }
  }
};

struct AudioScope {
  explicit AudioScope(std::uint64_t depth) : receiver(depth) {}
  qz_audio::AudioReceiver receiver;
  bool admission_open = false;  // packets without a capture epoch
  std::uint64_t generation = 0;
};

class AudioScopeHandle {
 public:
  explicit AudioScopeHandle(std::uint64_t depth) : shared_(std::make_shared<Shared>(depth)) {}
  void set_admission(bool open) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->scope.admission_open == open) return;
    shared_->scope.admission_open = open;
    shared_->scope.receiver.reset();
    ++shared_->scope.generation;
  }
  void allow_legacy() { set_admission(true); }
  void push(std::uint64_t sequence, qz_audio::PacketKind kind, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->scope.admission_open) shared_->scope.receiver.push(sequence, kind, payload);
  }
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->scope);
  }

 private:
  struct Shared {
    explicit Shared(std::uint64_t depth) : scope(depth) {}
    std::mutex mutex;
    AudioScope scope;
  };
  std::shared_ptr<Shared> shared_;
};

struct PlaybackState {
  // Throws qz_base::Error "opus decoder: {}".
  static PlaybackState create();
  // Matches the decoder and pending samples to the scope generation; false when a fresh
  // decoder could not be made (the next call tries again).
  bool synchronize(std::uint64_t scope_generation);

  std::vector<std::int16_t> pending;
  qz_audio::Decoder decoder;
  std::uint64_t decoder_generation = 0;
};

// The output callback's state; what the output stream calls.
struct OutputCallback {
  PlaybackState playback;
  std::vector<std::int16_t> scratch = std::vector<std::int16_t>(1920, 0);
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<StatusCallback> status;
  AudioScopeHandle scope;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::uint64_t last_generation = 0;
  float gain = 1.0f;
  bool started = false;
  bool was_playing = true;
  // The stage trace (none unless asked for) and what the device holds ahead of each call.
  std::shared_ptr<qz_audio::AudioTimes> times;
  std::shared_ptr<qz_audio::alsa::Stream::Queue> device;
  std::uint64_t underruns_seen = 0;

  void operator()(std::span<float> out);
  void trace_pop(const qz_audio::ReceiverPop& popped, std::optional<std::uint64_t> next);
};

class AudioPlayer {
 public:
  // Loads the saved preferences, opens the chosen output (2 channels, 48 kHz, float) and starts
  // it. `status` may be called from the device's thread. Throws qz_base::Error.
  static std::unique_ptr<AudioPlayer> start_with_status(std::uint64_t depth, std::shared_ptr<std::atomic<bool>> enabled,
                                                        StatusCallback status);
  // The same with given preferences (what start_with_status does after loading them).
  static std::unique_ptr<AudioPlayer> start_with(const OutputPreferences& prefs, std::uint64_t depth,
                                                 std::shared_ptr<std::atomic<bool>> enabled, StatusCallback status);

  // Accepted only while audio is enabled and the admission is open.
  void push(std::uint64_t sequence, qz_audio::PacketKind kind, std::span<const std::uint8_t> payload);
  AudioScopeHandle& scope() { return scope_; }

 private:
  AudioPlayer(AudioScopeHandle scope, std::shared_ptr<std::atomic<bool>> enabled)
      : scope_(std::move(scope)), enabled_(std::move(enabled)) {}
  AudioScopeHandle scope_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<qz_audio::AudioTimes> times_;
  std::unique_ptr<qz_audio::alsa::Stream> stream_;  // last: it stops before the rest goes
};

}  // namespace qz_stream::audio_out
