// The host's audio packetizer: 48 kHz stereo samples cut into 20 ms blocks, each block turned
// into one Opus packet (sequence = block number) and four 5 ms PCM packets (4N to 4N + 3), and
// the sending of each block to the session's viewers, PCM to those that asked for it and whose
// path carries 972-byte datagrams, Opus to the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/opus.hpp"
#include "audio/packet.hpp"

namespace qz_audio {

// The five packets of one block; the views are valid during the sink call only.
struct AudioBlockPackets {
  std::uint64_t block = 0;
  std::span<const std::uint8_t> opus;
  std::array<std::span<const std::uint8_t>, 4> pcm;
};

class AudioPacketizer {
 public:
  static constexpr std::size_t kBlockSamples = 1920;  // 960 stereo sample frames = 20 ms

  // Throws the encoder's error. The host's audio loop passes 96000.
  explicit AudioPacketizer(std::uint32_t bitrate);

  // Appends the samples and hands every complete block to `sink`. An encoding failure is thrown
  // at once: that block's samples are gone and the block counter does not advance.
  void push(std::span<const std::int16_t> samples, const std::function<void(const AudioBlockPackets&)>& sink);

  std::uint64_t blocks() const noexcept { return counter_; }
  std::size_t pending() const noexcept { return pending_.size(); }

 private:
  Encoder encoder_;
  std::vector<std::int16_t> pending_;
  std::vector<std::int16_t> block_;
  std::vector<std::uint8_t> opus_;
  std::vector<std::uint8_t> opus_packet_;
  std::array<std::vector<std::uint8_t>, 4> pcm_packets_;
  std::uint64_t counter_ = 0;
};

// One viewer as the audio sending sees it. The host's viewer entry adapts to this; the flags are
// read and set under the viewer's feedback lock, never held while sending.
class AudioViewer {
 public:
  virtual ~AudioViewer() = default;
  virtual bool connection_closed() const = 0;
  // The viewer asked for PCM audio, and whether the host has given PCM up for it.
  virtual bool pcm_wanted() const = 0;
  virtual bool pcm_off() const = 0;
  virtual void set_pcm_off() = 0;
  // The connection's current largest datagram; none when datagrams are not available.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  // Sends one datagram; throws on failure.
  virtual void send_datagram(std::span<const std::uint8_t> datagram) = 0;
};

// Sends one block to each open viewer of `viewers` (a copy of the session's list taken under its
// lock). Returns false when none of them is open any more: the caller's audio loop then ends.
bool send_block(const AudioBlockPackets& block, std::span<const std::shared_ptr<AudioViewer>> viewers);

}  // namespace qz_audio
