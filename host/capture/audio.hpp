// Desktop audio capture: records the monitor of the default output device through PipeWire (the
// stream "qz-audio", node "qz-host-audio") on the thread "qz-audio-cap" and hands the sound on as
// interleaved 16-bit stereo at 48 kHz, one message a PipeWire buffer. A slow consumer loses
// whole blocks: the channel is offered to, never waited on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "host/capture/libpipewire.hpp"

namespace qz_stream::capture_audio_linux {

using Samples = std::vector<std::int16_t>;
using SampleSender = qz_base::Sender<Samples>;

// Mono doubled, stereo unchanged, more channels cut to their first two (an incomplete last
// frame is dropped).
Samples to_stereo(std::span<const std::int16_t> samples, std::uint32_t channels);

// A float sample as 16 bits: trunc(clamp(x * 32767, -32768, 32767)).
std::int16_t float_to_s16(float x);

class AudioCapture {
 public:
  // Starts the thread and waits at most 5 s until the stream negotiated its format or streams.
  // Errors: "spawn audio capture thread", the set-up texts of the thread ("pipewire mainloop",
  // "pipewire context", "connect to pipewire", "create pipewire audio stream", "serialize audio
  // format pod", "audio format pod", "connect pipewire audio stream"), "pipewire audio: {}",
  // "pipewire audio stream did not start within 5s".
  static AudioCapture start(SampleSender samples);

  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&& other) noexcept;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  // Stops the loop and joins the thread; harmless when repeated.
  void stop();

  struct Control;  // shared with the thread

 private:
  AudioCapture() = default;
  std::shared_ptr<Control> control_;
  qz_base::Thread thread_;
};

}  // namespace qz_stream::capture_audio_linux
