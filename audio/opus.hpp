// The Opus encoder of the host's desktop audio: 48 kHz, stereo, the "audio" application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

struct OpusEncoder;

namespace qz_audio {

// A failure reported by libopus; the message carries the library's own text.
class OpusError : public qz_base::ErrorType<OpusError> {
 public:
  OpusError(std::string what, int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Encoder {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr std::size_t kMaxPacket = 4000;

  // The encoder with its bit rate set (bits per second).
  explicit Encoder(std::uint32_t bitrate);
  ~Encoder();
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes interleaved stereo samples as one Opus frame (samples / 2 sample frames) into `out`,
  // which ends up exactly as long as the packet; returns that length.
  std::size_t encode(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out);

 private:
  OpusEncoder* encoder_ = nullptr;
};

}  // namespace qz_audio
