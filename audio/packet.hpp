// Audio packets: one QUIC datagram each, little-endian.
//
//   offset 0  u16 magic 0x415A ("ZA")
//          2  u8  kind (0 Opus, 1 PCM)
//          3  u8  kind again
//          4  u64 sequence
//         12  payload: one Opus packet of 1 to 4000 bytes, or 480 signed 16-bit samples of
//             interleaved stereo (5 ms at 48 kHz, left first)
//
// A receiver tells audio datagrams from video shards by the first two bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace qz_audio {

inline constexpr std::uint16_t kAudioMagic = 0x415A;
inline constexpr std::size_t kAudioHeaderLen = 12;
inline constexpr std::size_t kPcmSamplesPerPacket = 480;
inline constexpr std::size_t kPcmPacketLen = kAudioHeaderLen + kPcmSamplesPerPacket * 2;  // 972
inline constexpr std::size_t kMaxOpusPayload = 4000;
inline constexpr std::size_t kMaxOpusPacketLen = kAudioHeaderLen + kMaxOpusPayload;  // 4012

enum class PacketKind : std::uint8_t { Opus = 0, Pcm = 1 };

// A datagram that is not a well-formed audio packet; the message says what is wrong with it.
class BadAudioPacket : public qz_base::ErrorType<BadAudioPacket> {
 public:
  using ErrorType::ErrorType;
};

// Clears `out` and writes an Opus packet. Throws for a payload outside 1 to 4000 bytes.
void encode_packet(std::uint64_t sequence, std::span<const std::uint8_t> opus, std::vector<std::uint8_t>& out);
// Clears `out` and writes a PCM packet of 972 bytes. Throws unless there are exactly 480 samples.
void encode_pcm_packet(std::uint64_t sequence, std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out);

struct AudioPacket {
  PacketKind kind = PacketKind::Opus;
  std::uint64_t sequence = 0;
  std::span<const std::uint8_t> payload;  // points into the datagram
};

// True when the datagram begins with the audio magic.
bool is_audio_datagram(std::span<const std::uint8_t> datagram);

// Reads one packet; throws BadAudioPacket for a short datagram, another magic, an unknown or
// repeated-wrong kind, a PCM payload other than 960 bytes, an empty Opus payload or an Opus packet
// of 4013 bytes or more.
AudioPacket decode_packet(std::span<const std::uint8_t> datagram);


}  // namespace qz_audio
