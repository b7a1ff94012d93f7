// The viewer's receive side of the host's audio: recognising an audio datagram, reordering
// packets by sequence in a jitter buffer, following a switch between Opus and PCM, and turning
// PCM payloads into samples. No threads, no locks: the owner serialises access (the player keeps
// the receiver under its mutex).
//
// Samples: 48 kHz, 2 channels, signed 16-bit, interleaved left then right. An Opus packet holds
// 960 frames (20 ms), a PCM packet 240 frames (5 ms).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/packet.hpp"

namespace qz_audio {

// The datagram as an audio packet (the payload views the datagram), or nullopt for anything
// that is not a well-formed one; the caller drops those without a message.
std::optional<AudioPacket> parse_packet(std::span<const std::uint8_t> datagram);

namespace jitter {
struct Packet {
  std::vector<std::uint8_t> payload;
};
struct Lost {};
struct Buffering {};
struct Rebuffering {};
}  // namespace jitter
using JitterPop = std::variant<jitter::Packet, jitter::Lost, jitter::Buffering, jitter::Rebuffering>;

class JitterBuffer {
 public:
  // `depth` packets are buffered before playback starts or restarts (0 counts as 1); after
  // `max_misses` losses in a row the buffer refills. At most 8 x depth packets are kept.
  JitterBuffer(std::uint64_t depth, std::uint64_t max_misses);

  // Late packets (below the next to play) are dropped; a duplicate replaces the earlier copy;
  // past the capacity the oldest go.
  void push(std::uint64_t sequence, std::span<const std::uint8_t> payload);
  JitterPop pop();

  std::size_t size() const { return packets_.size(); }
  std::optional<std::uint64_t> next() const { return next_; }

 private:
  std::optional<std::uint64_t> next_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> packets_;
  std::uint64_t depth_;
  std::uint64_t misses_ = 0;
  std::uint64_t max_misses_;
};

struct ReceiverPop {
  std::uint64_t generation = 0;
  PacketKind kind = PacketKind::Opus;
  JitterPop pop;
};

// One playback scope's packets, over both kinds: a packet of the other kind that is newer than
// everything seen switches the buffer (and the generation, so the player starts a fresh
// decoder); an older one is a straggler and is dropped.
class AudioReceiver {
 public:
  explicit AudioReceiver(std::uint64_t depth);

  void push(std::uint64_t sequence, PacketKind kind, std::span<const std::uint8_t> payload);
  ReceiverPop pop();
  void reset();

  std::uint64_t generation() const { return generation_; }
  PacketKind kind() const { return kind_; }
  const JitterBuffer& buffer() const { return buffer_; }

 private:
  JitterBuffer buffer_for(PacketKind kind) const;

  std::optional<std::uint64_t> newest_;
  std::uint64_t base_depth_;
  JitterBuffer buffer_;
  std::uint64_t generation_ = 0;
  PacketKind kind_ = PacketKind::Opus;
};

struct PcmDecoded {
  bool ok = false;
  std::size_t frames = 240;
};

// Copies the 480 samples of a 960-byte PCM payload to the start of `out`; nothing is written
// (ok false) for another payload size or an output of fewer than 480 samples.
PcmDecoded decode_pcm_packet(std::span<const std::uint8_t> payload, std::span<std::int16_t> out);

}  // namespace qz_audio
