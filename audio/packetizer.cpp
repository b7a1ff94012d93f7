/*
 * Samples of any amount collect in pending_; push cuts off blocks of 1920, runs each through the
 * encoder and the packet writers into buffers the object reuses, and hands the sink views of them.
 * The next block overwrites those buffers, so a sink must be done with the views before it
 * returns. send_block works on one such block and chooses for each viewer between the four PCM
 * packets and the single Opus one; a viewer that fails at PCM is marked and gets Opus afterwards.
 */
#include "audio/packetizer.hpp"

#include <string>

#include "base/log.hpp"

namespace qz_audio {

AudioPacketizer::AudioPacketizer(std::uint32_t bitrate) : encoder_(bitrate) {
  pending_.reserve(2 * kBlockSamples);
  block_.reserve(kBlockSamples);
  opus_.reserve(Encoder::kMaxPacket);
  opus_packet_.reserve(kMaxOpusPacketLen);
  for (auto& p : pcm_packets_) p.reserve(kPcmPacketLen);
}

void AudioPacketizer::push(std::span<const std::int16_t> samples,
                           const std::function<void(const AudioBlockPackets&)>& sink) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t taken = 0;
  try {
    while (pending_.size() - taken >= kBlockSamples) {
      block_.assign(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                    pending_.begin() + static_cast<std::ptrdiff_t>(taken + kBlockSamples));
      // Counted before the encoding, so that the catch below also removes a block whose encoding
      // threw; otherwise the next push would meet the same samples again.
      taken += kBlockSamples;
      encoder_.encode(block_, opus_);
      encode_packet(counter_, opus_, opus_packet_);
      AudioBlockPackets packets;
      packets.block = counter_;
      packets.opus = opus_packet_;
      for (std::size_t i = 0; i < 4; ++i) {
        // Block 3 gets the PCM sequences 12 to 15, and quarter i starts at sample i * 480 of the
        // block.
        encode_pcm_packet(4 * counter_ + i,
                          std::span<const std::int16_t>(block_).subspan(i * kPcmSamplesPerPacket, kPcmSamplesPerPacket),
                          pcm_packets_[i]);
        packets.pcm[i] = pcm_packets_[i];
      }
      sink(packets);
      ++counter_;
    }
  } catch (...) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    throw;
  }
  // One erase after the loop moves the remainder once: of 5000 pending samples 3840 go and 1160
  // stay for the next push.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

namespace {

}  // namespace

bool send_block(const AudioBlockPackets& block, std::span<const std::shared_ptr<AudioViewer>> viewers) {
  bool any_open = false;
  for (const auto& viewer : viewers) {
    if (!viewer || viewer->connection_closed()) continue;
    // Set before any sending, so a viewer whose datagrams fail still counts as open.
    any_open = true;
    bool pcm = viewer->pcm_wanted() && !viewer->pcm_off();
    if (pcm) {
      std::optional<std::size_t> mtu = viewer->max_datagram_size();
      if (!mtu || *mtu < kPcmPacketLen) {
        viewer->set_pcm_off();
        qz_base::log::warn("audio: PCM path MTU too small; using Opus for this viewer");
        pcm = false;
      }
    }
    if (pcm) {
      for (std::span<const std::uint8_t> packet : block.pcm) {
        try {
          viewer->send_datagram(packet);
        } catch (const std::exception& e) {
          viewer->set_pcm_off();
          qz_base::log::warn("audio: PCM datagram failed ({}); using Opus for this viewer", e.what());
          // The rest of this block is given up for the viewer, its Opus packet included; Opus
          // starts with the next block.
          break;
        }
      }
      continue;
    }
    try {
      viewer->send_datagram(block.opus);
    } catch (const std::exception&) {
      // One lost Opus packet; the next block goes out as usual.
    }
  }
  return any_open;
}

}  // namespace qz_audio
