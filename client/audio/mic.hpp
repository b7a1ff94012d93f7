// Microphone capture for the host: the default input device recorded on a thread of its own
// ("qz-mic-capture") and turned into a steady stream of 10 ms mono frames at 48 kHz.
//
// The input callback mixes every device frame down to one channel and resamples it linearly to
// 48 kHz; each completed frame goes into a bounded channel without waiting, so the audio thread
// never waits for the network side (a full channel drops the frame, and the sequence numbers
// show the gap). Setting the shared stop flag ends the capture; it is never cleared.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/alsa_io.hpp"
#include "base/channel.hpp"
#include "base/thread.hpp"

namespace qz_stream::mic {

inline constexpr std::size_t kFrameSamples = 480;

struct Frame {
  std::array<std::int16_t, kFrameSamples> samples{};
  std::uint64_t sequence = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Linear interpolation from the device rate to 48 kHz into fixed 480-sample frames.
class Resampler {
 public:
  Resampler(std::uint32_t input_rate, qz_base::Sender<Frame> frames)
      : input_rate_(input_rate), frames_(std::move(frames)) {}
  void push(float x);

 private:
  std::optional<float> previous_;
  std::uint64_t input_index_ = 0;
  double position_ = 0.0;
  std::array<std::int16_t, kFrameSamples> frame_{};
  std::size_t filled_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint32_t input_rate_;
  qz_base::Sender<Frame> frames_;
};

// Whole device frames of `channels` samples, each averaged into one sample and pushed.
void mix_into(const qz_audio::alsa::InputData& data, std::uint32_t channels, Resampler& resampler);

// Throws "unsupported microphone input format" outside 1..32 channels or 8,000..192,000 Hz.
void check_input_format(const qz_audio::alsa::StreamConfig& config);

class Capture {
 public:
  // Opens the default input and starts it; blocks up to 3 seconds for the start-up report.
  // Throws qz_base::Error: "microphone capture cancelled", "start microphone capture worker",
  // "microphone capture startup timed out", or "microphone capture unavailable: " and the
  // capture's error chain.
  static std::unique_ptr<Capture> start(qz_base::Sender<Frame> frames, StopFlag stop);
  // Sets the stop flag and waits for the capture thread.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  Capture(StopFlag stop, qz_base::Thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
  StopFlag stop_;
  qz_base::Thread thread_;
};

// Sets the stop flag when it goes.
class StopOnDrop {
 public:
  explicit StopOnDrop(StopFlag stop) : stop_(std::move(stop)) {}
  ~StopOnDrop() {
    if (stop_) stop_->store(true);
  }
  StopOnDrop(StopOnDrop&&) noexcept = default;
  StopOnDrop(const StopOnDrop&) = delete;

 private:
  StopFlag stop_;
};

}  // namespace qz_stream::mic
