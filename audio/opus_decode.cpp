/*
 * Owns a libopus decoder handle and offers two ways to advance it: decode for a packet that
 * arrived, conceal for one that was lost. Both update the same decoder state, so they must be
 * called in playback order.
 */
#include "audio/opus_decode.hpp"

#include <opus.h>

#include <utility>

namespace qz_audio {

Decoder::Decoder() {
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(48000, 2, &error);
  if (error != OPUS_OK || decoder_ == nullptr) throw OpusError("create Opus decoder", error);
}

Decoder::~Decoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

Decoder::Decoder(Decoder&& other) noexcept : decoder_(std::exchange(other.decoder_, nullptr)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
  }
  return *this;
}

std::size_t Decoder::decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out) {
  if (decoder_ == nullptr) throw qz_base::Error("Opus decoder was moved away");
  // The size passed is room per channel, so 1,920 samples allow 960 frames; a packet holding more
  // makes libopus return an error, thrown below.
  const int n = opus_decode(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(out.size() / 2), 0);
  if (n < 0) throw OpusError("Opus decode", n);
  return static_cast<std::size_t>(n);
}

std::size_t Decoder::conceal(std::span<std::int16_t> out) {
  if (decoder_ == nullptr) throw qz_base::Error("Opus decoder was moved away");
  // A null packet asks libopus to synthesise the missing sound, and the size of out sets how much.
  const int n = opus_decode(decoder_, nullptr, 0, out.data(), static_cast<int>(out.size() / 2), 0);
  if (n < 0) throw OpusError("Opus conceal", n);
  return static_cast<std::size_t>(n);
}

}  // namespace qz_audio
