// fuzz-library: qz_audio
// Audio datagrams come from the network: any bytes must either be refused with BadAudioPacket
// or decode to a packet that re-encodes to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/jitter.hpp"
#include "audio/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  qz_audio::AudioPacket packet;
  try {
    packet = qz_audio::decode_packet(bytes);
  } catch (const qz_audio::BadAudioPacket&) {
    return 0;
  }
  std::vector<std::uint8_t> again;
  if (packet.kind == qz_audio::PacketKind::Pcm) {
    std::vector<std::int16_t> samples(qz_audio::kPcmSamplesPerPacket);
    if (!qz_audio::decode_pcm_packet(packet.payload, samples).ok) std::abort();
    qz_audio::encode_pcm_packet(packet.sequence, samples, again);
  } else {
    qz_audio::encode_packet(packet.sequence, packet.payload, again);
  }
  if (again != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();
  return 0;
}
