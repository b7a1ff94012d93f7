/*
 * Wraps a libopus encoder handle in a move-only owner and turns the library's error codes into
 * OpusError. The constructor yields a fully configured encoder or throws.
 */
#include "audio/opus.hpp"

#include <opus.h>

#include <utility>

namespace qz_audio {

OpusError::OpusError(std::string what, int code)
    : ErrorType(fmt::format("{}: {}", what, opus_strerror(code))), code_(code) {}

Encoder::Encoder(std::uint32_t bitrate) {
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(static_cast<opus_int32>(kSampleRate), kChannels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || encoder_ == nullptr) throw OpusError("create Opus encoder", error);
  if (int rc = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))); rc != OPUS_OK) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    throw OpusError("set Opus bit rate", rc);
  }
}

Encoder::~Encoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

// The source is left null, so its destructor frees nothing and its encode throws.
Encoder::Encoder(Encoder&& other) noexcept : encoder_(std::exchange(other.encoder_, nullptr)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
  }
  return *this;
}

std::size_t Encoder::encode(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out) {
  if (encoder_ == nullptr) throw qz_base::Error("Opus encoder was moved away");
  // Gives libopus the full 4000 bytes to write into; the vector is trimmed to the packet
  // afterwards.
  out.resize(kMaxPacket, 0);
  // libopus counts frames per channel: 1,920 interleaved samples are 960 frames.
  const int frames = static_cast<int>(samples.size() / kChannels);
  const opus_int32 n = opus_encode(encoder_, samples.data(), frames, out.data(), static_cast<opus_int32>(kMaxPacket));
  if (n < 0) {
    out.clear();
    throw OpusError("Opus encode", n);
  }
  out.resize(static_cast<std::size_t>(n));
  return out.size();
}

}  // namespace qz_audio
