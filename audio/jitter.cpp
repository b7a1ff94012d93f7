/*
 * Received payloads are filed by sequence in a JitterBuffer and come out one per pop, or as a
 * reason why none is ready. AudioReceiver owns the buffer and replaces it, raising generation_,
 * when the packet kind changes or on reset; its pop returns that number, so results from different
 * buffers can be told apart. PCM payloads then become samples in decode_pcm_packet.
 */
#include "audio/jitter.hpp"

#include <algorithm>
#include <limits>

namespace qz_audio {

std::optional<AudioPacket> parse_packet(std::span<const std::uint8_t> datagram) {
  // The packet module's reader says why a datagram is refused; the receive path only needs
  // whether, so the reason is dropped here.
  if (!is_audio_datagram(datagram) || datagram.size() < kAudioHeaderLen) return std::nullopt;
  try {
    return decode_packet(datagram);
  } catch (const BadAudioPacket&) {
    return std::nullopt;
  }
}

JitterBuffer::JitterBuffer(std::uint64_t depth, std::uint64_t max_misses)
    : depth_(std::max<std::uint64_t>(depth, 1)), max_misses_(max_misses) {}

void JitterBuffer::push(std::uint64_t sequence, std::span<const std::uint8_t> payload) {
  // While next_ is unset nothing counts as late, so packets arriving out of order before playback
  // starts are still sorted in.
  if (next_ && sequence < *next_) return;
  packets_.insert_or_assign(sequence, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  const std::uint64_t cap = depth_ > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max()
                                                                                    : depth_ * 8;
  while (packets_.size() > cap) packets_.erase(packets_.begin());
}

JitterPop JitterBuffer::pop() {
  // Resuming jumps to the oldest packet held, skipping the rest of the gap. Since depth_ is at
  // least 1, begin() is valid here.
  if (misses_ >= max_misses_) {
    if (packets_.size() < depth_) return jitter::Rebuffering{};
    misses_ = 0;
    next_ = packets_.begin()->first;
  } else if (!next_) {
    if (packets_.size() < depth_) return jitter::Buffering{};
    next_ = packets_.begin()->first;
  }
  const std::uint64_t s = *next_;
  if (s == std::numeric_limits<std::uint64_t>::max()) {
    next_.reset();
  } else {
    // The position advances even on a loss, so one pop accounts for one sequence number.
    next_ = s + 1;
  }
  auto it = packets_.find(s);
  if (it == packets_.end()) {
    ++misses_;
    return jitter::Lost{};
  }
  misses_ = 0;
  jitter::Packet p{std::move(it->second)};
  packets_.erase(it);
  return p;
}

namespace {
// Puts both kinds on one time scale counted in PCM packets: Opus sequence 10 becomes 40. From 2^62
// the product would overflow, so it saturates.
std::uint64_t scaled(std::uint64_t sequence, PacketKind kind) {
  if (kind == PacketKind::Pcm) return sequence;
  if (sequence >= (std::uint64_t{1} << 62)) return std::numeric_limits<std::uint64_t>::max();
  return sequence * 4;
}
}  // namespace

AudioReceiver::AudioReceiver(std::uint64_t depth)
    : base_depth_(std::max<std::uint64_t>(depth, 1)), buffer_(base_depth_, 10) {}

JitterBuffer AudioReceiver::buffer_for(PacketKind kind) const {
  if (kind == PacketKind::Opus) return JitterBuffer(base_depth_, 10);
  const std::uint64_t depth =
      base_depth_ > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : base_depth_ * 4;
  // Four times the depth and misses keeps the durations equal: 40 PCM packets of 5 ms last as long
  // as 10 Opus packets of 20 ms.
  return JitterBuffer(depth, 40);
}

void AudioReceiver::push(std::uint64_t sequence, PacketKind kind, std::span<const std::uint8_t> payload) {
  const std::uint64_t t = scaled(sequence, kind);
  if (kind != kind_) {
    if (newest_ && t <= *newest_) return;
    kind_ = kind;
    ++generation_;
    buffer_ = buffer_for(kind);
  }
  newest_ = newest_ ? std::max(*newest_, t) : t;
  buffer_.push(sequence, payload);
}

ReceiverPop AudioReceiver::pop() { return {generation_, kind_, buffer_.pop()}; }

void AudioReceiver::reset() {
  kind_ = PacketKind::Opus;
  ++generation_;
  // With newest_ cleared, the next packet of either kind is accepted whatever its sequence.
  newest_.reset();
  buffer_ = buffer_for(PacketKind::Opus);
}

PcmDecoded decode_pcm_packet(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
  if (payload.size() != kPcmSamplesPerPacket * 2 || out.size() < kPcmSamplesPerPacket) return {false, 240};
  for (std::size_t i = 0; i < kPcmSamplesPerPacket; ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
  }
  return {true, 240};
}

}  // namespace qz_audio
