// The Opus decoder of the viewer's playback: 48 kHz, stereo. A fresh one is made whenever the
// stream of packets restarts, so concealment never blends unrelated sound.
#pragma once

#include <cstdint>
#include <span>

#include "audio/opus.hpp"

struct OpusDecoder;

namespace qz_audio {

class Decoder {
 public:
  // Throws OpusError with the library's text.
  Decoder();
  ~Decoder();
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Frames per channel decoded into `out` (frame size = out.size() / 2, in-band FEC off).
  std::size_t decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);
  // Packet-loss concealment into `out`; 960 frames for a 1,920-sample buffer.
  std::size_t conceal(std::span<std::int16_t> out);

 private:
  OpusDecoder* decoder_ = nullptr;
};

}  // namespace qz_audio
