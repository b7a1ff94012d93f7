// The packetizer's blocks and sequence numbers, the Opus round trip of a tone, and the sending of
// a block to viewers that want PCM, cannot carry it, fail, or have gone.
#include "audio/jitter.hpp"
#include "audio/packetizer.hpp"

#include <opus.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

// What one block's packets decoded to, copied out so that a test can look at it after push has
// returned.
struct Seen {
  std::uint64_t block;
  std::uint64_t opus_seq;
  std::vector<std::uint64_t> pcm_seqs;
  std::vector<std::int16_t> pcm_samples;
  std::vector<std::uint8_t> opus_payload;
};

// Pushes the samples and reads each resulting packet back with the receiving side's functions. The
// result has one entry per completed block and is empty when the samples did not complete one.
std::vector<Seen> push(qz_audio::AudioPacketizer& p, const std::vector<std::int16_t>& samples) {
  std::vector<Seen> seen;
  p.push(samples, [&](const qz_audio::AudioBlockPackets& b) {
    Seen s;
    s.block = b.block;
    auto opus = qz_audio::decode_packet(b.opus);
    EXPECT_EQ(opus.kind, qz_audio::PacketKind::Opus);
    s.opus_seq = opus.sequence;
    s.opus_payload.assign(opus.payload.begin(), opus.payload.end());
    for (auto pcm : b.pcm) {
      auto packet = qz_audio::decode_packet(pcm);
      EXPECT_EQ(packet.kind, qz_audio::PacketKind::Pcm);
      s.pcm_seqs.push_back(packet.sequence);
      std::vector<std::int16_t> samples(qz_audio::kPcmSamplesPerPacket);
      EXPECT_TRUE(qz_audio::decode_pcm_packet(packet.payload, samples).ok);
      // Joined in packet order, so the result equals the pushed samples only if the quarters are
      // cut and numbered in order.
      s.pcm_samples.insert(s.pcm_samples.end(), samples.begin(), samples.end());
    }
    seen.push_back(std::move(s));
  });
  return seen;
}

// Counts up by one from `start` and wraps at 30000 to stay within 16 bits. Calls whose starts
// follow on from each other give one continuous signal, so a lost or repeated sample shows up.
std::vector<std::int16_t> ramp(std::size_t n, int start) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((start + static_cast<int>(i)) % 30000);
  return v;
}

TEST(AudioPacketizer, BlocksOfTwentyMillisecondsWithBothSequenceSpaces) {
  qz_audio::AudioPacketizer p(96000);
  // One sample short of a block: nothing comes out, and the 1919 samples wait for the single one
  // pushed next.
  EXPECT_TRUE(push(p, ramp(1919, 0)).empty());
  auto first = push(p, ramp(1, 1919));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].opus_seq, 0u);
  EXPECT_EQ(first[0].pcm_seqs, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(first[0].pcm_samples, ramp(1920, 0));  // the quarters in the order of their samples

  // 5000 samples make two blocks of 1920 and leave 1160 pending. The numbering goes on from the
  // first push, so block 1 carries PCM 4 to 7.
  auto more = push(p, ramp(5000, 1920));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].opus_seq, 1u);
  EXPECT_EQ(more[0].pcm_seqs, (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(more[1].opus_seq, 2u);
  // The second block of this push starts after 1920 samples of the first push and 1920 of its own,
  // at value 3840.
  EXPECT_EQ(more[1].pcm_samples, ramp(1920, 1920 + 1920));
  EXPECT_EQ(p.pending(), 1160u);
  EXPECT_EQ(p.blocks(), 3u);
}

TEST(AudioPacketizer, ToneSurvivesOpus) {
  // A 1 kHz tone through the packetizer and back through a libopus decoder keeps its frequency:
  // the decoded signal correlates with the tone (after the codec's delay has passed).
  qz_audio::AudioPacketizer p(96000);
  // 48000 values are 24000 stereo frames; at 960 frames a block that gives exactly 25 blocks with
  // nothing left over.
  std::vector<std::int16_t> tone(48000 * 2 / 2);  // 0.5 s stereo
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
    tone[2 * i] = tone[2 * i + 1] = v;
  }
  auto blocks = push(p, tone);
  ASSERT_EQ(blocks.size(), 25u);
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<std::int16_t> decoded;
  for (const auto& b : blocks) {
    std::vector<std::int16_t> out(960 * 2);
    // libopus counts the frame size per channel, so 960 goes with a buffer of 1920 values. One
    // decoder takes all the packets in order because it carries state from one to the next.
    int n = opus_decode(dec, b.opus_payload.data(), static_cast<opus_int32>(b.opus_payload.size()), out.data(), 960, 0);
    ASSERT_EQ(n, 960);
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  opus_decoder_destroy(dec);
  // Energy at 1 kHz against energy at 3.1 kHz over the last 0.25 s (left channel).
  auto power_at = [&](double hz) {
    double re = 0, im = 0;
    // `i` counts stereo frames: of 48000 decoded values these are frames 12000 to 23999, which
    // leaves out the codec's start.
    for (std::size_t i = decoded.size() / 4; i < decoded.size() / 2; ++i) {
      re += decoded[2 * i] * std::cos(2 * std::numbers::pi * hz * i / 48000.0);
      im += decoded[2 * i] * std::sin(2 * std::numbers::pi * hz * i / 48000.0);
    }
    return re * re + im * im;
  };
  // 0.25 s holds 250 whole periods of 1000 Hz and 775 of 3100 Hz, so a clean 1 kHz tone adds
  // almost nothing at the second frequency.
  EXPECT_GT(power_at(1000), 100 * power_at(3100));
}

// A viewer with scripted answers that records what it was sent.
class FakeViewer final : public qz_audio::AudioViewer {
 public:
  bool closed = false, wants_pcm = false, off = false;
  std::optional<std::size_t> mtu = 1200;
  int fail_send_number = 0;  // 1-based send that fails; 0: none
  int sends = 0;
  std::vector<std::string> got;  // "opus:<seq>" / "pcm:<seq>"

  bool connection_closed() const override { return closed; }
  bool pcm_wanted() const override { return wants_pcm; }
  bool pcm_off() const override { return off; }
  void set_pcm_off() override { off = true; }
  std::optional<std::size_t> max_datagram_size() const override { return mtu; }
  void send_datagram(std::span<const std::uint8_t> d) override {
    // Counted before the failure, so `sends` is the number of attempts while `got` lists only what
    // went through. The count starts at 1 here, so a fail_send_number of 0 never matches.
    ++sends;
    if (sends == fail_send_number) throw qz_base::Error("blocked");
    auto p = qz_audio::decode_packet(d);
    got.push_back(std::string(p.kind == qz_audio::PacketKind::Pcm ? "pcm:" : "opus:") + std::to_string(p.sequence));
  }
};

TEST(AudioSend, EachViewerGetsTheFormItsPathCarries) {
  struct Case {
    const char* name;
    bool wants_pcm;
    std::optional<std::size_t> mtu;
    int fail_send_number;
    std::vector<std::string> expected;  // over two blocks
    std::string message;                // expected once on standard error
  };
  // 972 bytes is the smallest limit that still carries PCM; at 971 the first block already goes
  // out as Opus. When the second PCM datagram fails, packets 2 and 3 of that block are skipped and
  // Opus begins with block 1. A failed Opus datagram costs only itself and logs nothing.
  const Case cases[] = {
      {"Opus viewer", false, 1200, 0, {"opus:0", "opus:1"}, ""},
      {"PCM viewer", true, 972, 0, {"pcm:0", "pcm:1", "pcm:2", "pcm:3", "pcm:4", "pcm:5", "pcm:6", "pcm:7"}, ""},
      {"PCM over 971", true, 971, 0, {"opus:0", "opus:1"}, "audio: PCM path MTU too small; using Opus for this viewer\n"},
      {"PCM without datagrams", true, std::nullopt, 0, {"opus:0", "opus:1"},
       "audio: PCM path MTU too small; using Opus for this viewer\n"},
      {"second PCM datagram fails", true, 1200, 2, {"pcm:0", "opus:1"},
       "audio: PCM datagram failed (blocked); using Opus for this viewer\n"},
      {"failed Opus datagram is only lost", false, 1200, 1, {"opus:1"}, ""},
  };
  qz_audio::AudioPacketizer p(96000);
  std::vector<qz_audio::AudioBlockPackets> unused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_shared<FakeViewer>();
    v->wants_pcm = c.wants_pcm;
    v->mtu = c.mtu;
    v->fail_send_number = c.fail_send_number;
    std::vector<std::shared_ptr<qz_audio::AudioViewer>> viewers = {v};
    // A new packetizer for each case, so that the expected sequence numbers start at 0.
    qz_audio::AudioPacketizer packetizer(96000);
    testing::internal::CaptureStderr();
    // Two blocks, to show that giving up PCM lasts: the second block must go out as Opus without a
    // second warning, since the captured text is compared as a whole. send_block returns true even
    // in the cases where a datagram fails.
    packetizer.push(ramp(3840, 0), [&](const qz_audio::AudioBlockPackets& b) {
      EXPECT_TRUE(qz_audio::send_block(b, viewers));
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(v->got, c.expected);
  }
}

TEST(AudioSend, NoOpenViewerSendsNothingAndSaysSo) {
  auto gone = std::make_shared<FakeViewer>();
  gone->closed = true;
  std::vector<std::shared_ptr<qz_audio::AudioViewer>> viewers = {gone};
  qz_audio::AudioPacketizer p(96000);
  // Starts as true, so that false at the end proves the sink ran and send_block returned it.
  bool any = true;
  p.push(ramp(1920, 0), [&](const qz_audio::AudioBlockPackets& b) { any = qz_audio::send_block(b, viewers); });
  EXPECT_FALSE(any);
  // Not even an attempt was made, yet the packetizer counts the block: its numbering does not
  // depend on who receives.
  EXPECT_EQ(gone->sends, 0);
  EXPECT_EQ(p.blocks(), 1u);
}

}  // namespace
