/*
 * Writes and reads the audio datagram format byte by byte, so the result does not depend on the
 * machine's byte order. Both encoders check their input, then share put_header and append the
 * payload; decode_packet checks the header before it interprets the payload by kind.
 */
#include "audio/packet.hpp"

namespace qz_audio {

namespace {

// Clearing keeps the vector's capacity, so the callers' reserve still holds and a reused buffer
// need not allocate again. The magic goes out as 5A 41.
void put_header(PacketKind kind, std::uint64_t sequence, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(static_cast<std::uint8_t>(kAudioMagic & 0xFF));
  out.push_back(static_cast<std::uint8_t>(kAudioMagic >> 8));
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
}

}  // namespace

void encode_packet(std::uint64_t sequence, std::span<const std::uint8_t> opus, std::vector<std::uint8_t>& out) {
  // Checked before out is touched, so a refused payload leaves the caller's buffer as it was.
  if (opus.empty() || opus.size() > kMaxOpusPayload) {
    qz_base::fail("Opus audio payload of {} bytes (want 1 to {})", opus.size(), kMaxOpusPayload);
  }
  out.reserve(kAudioHeaderLen + opus.size());
  put_header(PacketKind::Opus, sequence, out);
  out.insert(out.end(), opus.begin(), opus.end());
}

void encode_pcm_packet(std::uint64_t sequence, std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out) {
  if (samples.size() != kPcmSamplesPerPacket) {
    qz_base::fail("PCM audio packet needs {} samples, got {}", kPcmSamplesPerPacket, samples.size());
  }
  out.reserve(kPcmPacketLen);
  put_header(PacketKind::Pcm, sequence, out);
  for (std::int16_t s : samples) {
    // The unsigned copy keeps the bit pattern: -2 becomes 0xFFFE and is sent as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

bool is_audio_datagram(std::span<const std::uint8_t> d) {
  return d.size() >= 2 && (d[0] | (d[1] << 8)) == kAudioMagic;
}

AudioPacket decode_packet(std::span<const std::uint8_t> d) {
  if (d.size() < kAudioHeaderLen) throw BadAudioPacket(fmt::format("audio packet of {} bytes is shorter than 12", d.size()));
  const unsigned magic = d[0] | (d[1] << 8);
  if (magic != kAudioMagic) throw BadAudioPacket(fmt::format("audio packet magic {:#06x} (want 0x415a)", magic));
  // Must come before the cast to PacketKind below, which would accept any byte.
  if (d[2] > 1) throw BadAudioPacket(fmt::format("audio packet kind {} is unknown", d[2]));
  if (d[3] != d[2]) throw BadAudioPacket(fmt::format("audio packet kind bytes differ ({} and {})", d[2], d[3]));
  AudioPacket p;
  p.kind = static_cast<PacketKind>(d[2]);
  // Each byte is widened to 64 bits before the shift; as an int it could not be shifted by up to
  // 56.
  for (int i = 0; i < 8; ++i) p.sequence |= std::uint64_t{d[4 + i]} << (8 * i);
  p.payload = d.subspan(kAudioHeaderLen);
  if (p.kind == PacketKind::Pcm) {
    if (p.payload.size() != kPcmSamplesPerPacket * 2) {
      throw BadAudioPacket(fmt::format("PCM audio payload of {} bytes (want 960)", p.payload.size()));
    }
  } else {
    if (p.payload.empty()) throw BadAudioPacket("Opus audio packet without payload");
    if (d.size() > kMaxOpusPacketLen) {
      throw BadAudioPacket(fmt::format("Opus audio packet of {} bytes (at most 4012)", d.size()));
    }
  }
  return p;
}

}  // namespace qz_audio
