// Audio packets: the layout a viewer relies on, and every way a datagram can be refused.
#include "audio/jitter.hpp"
#include "audio/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(AudioPacket, LayoutOfBothKinds) {
  std::vector<std::uint8_t> out;
  // Each byte of the sequence is different, so the expected bytes show its order: the lowest, 8,
  // comes first at offset 4, and the payload starts at offset 12.
  qz_audio::encode_packet(0x0102030405060708ull, std::vector<std::uint8_t>{0xAA, 0xBB}, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x5A, 0x41, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xAA, 0xBB}));

  std::vector<std::int16_t> samples(480);
  // From -16000 to 16093, so the round trip below covers both signs without overflow.
  for (int i = 0; i < 480; ++i) samples[i] = static_cast<std::int16_t>(i * 67 - 16000);
  qz_audio::encode_pcm_packet(9, samples, out);
  ASSERT_EQ(out.size(), 972u);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[4], 9);
  // -16000 is 0xC180 in 16 bits, so the first payload byte is 0x80.
  EXPECT_EQ(out[12], static_cast<std::uint8_t>(static_cast<std::uint16_t>(-16000) & 0xFF));  // little-endian
  auto p = qz_audio::decode_packet(out);
  EXPECT_EQ(p.kind, qz_audio::PacketKind::Pcm);
  EXPECT_EQ(p.sequence, 9u);
  std::vector<std::int16_t> decoded(qz_audio::kPcmSamplesPerPacket);
  EXPECT_TRUE(qz_audio::decode_pcm_packet(p.payload, decoded).ok);
  EXPECT_EQ(decoded, samples);
  EXPECT_TRUE(qz_audio::is_audio_datagram(out));
}

// The largest payload, 4000 bytes, passes both ways. One byte more, an empty payload, or a PCM
// packet one sample short of 480 makes the writer throw instead of producing a packet the reader
// would refuse.
TEST(AudioPacket, OpusPayloadBoundsAreKeptByTheWriterAndTheReader) {
  std::vector<std::uint8_t> out;
  qz_audio::encode_packet(1, std::vector<std::uint8_t>(4000, 7), out);
  EXPECT_EQ(out.size(), 4012u);
  EXPECT_EQ(qz_audio::decode_packet(out).payload.size(), 4000u);
  EXPECT_THROW(qz_audio::encode_packet(1, std::vector<std::uint8_t>(4001, 7), out), qz_base::Error);
  EXPECT_THROW(qz_audio::encode_packet(1, {}, out), qz_base::Error);
  EXPECT_THROW(qz_audio::encode_pcm_packet(1, std::vector<std::int16_t>(479), out), qz_base::Error);
}

// A datagram with the right magic, sequence 1 and a filler payload. The kind bytes are separate
// arguments so that a case can make them disagree.
std::vector<std::uint8_t> header(std::uint8_t kind, std::uint8_t kind_again, std::size_t payload) {
  std::vector<std::uint8_t> d = {0x5A, 0x41, kind, kind_again, 1, 0, 0, 0, 0, 0, 0, 0};
  d.resize(12 + payload, 3);
  return d;
}

// Each datagram breaks a rule, and the whole message is compared, its numbers included.
TEST(AudioPacket, MalformedDatagramsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::uint8_t> datagram;
    std::string message;
  };
  std::vector<std::uint8_t> other_magic = header(0, 0, 5);
  // The magic is read low byte first, so a changed first byte shows up at the end of the number:
  // 0x415b.
  other_magic[0] = 0x5B;
  // A header without payload is 12 bytes; one byte less must be reported as too short, not as Opus
  // without payload.
  std::vector<std::uint8_t> eleven = header(0, 0, 0);
  eleven.pop_back();
  const Case cases[] = {
      {eleven, "audio packet of 11 bytes is shorter than 12"},
      {other_magic, "audio packet magic 0x415b (want 0x415a)"},
      {header(2, 2, 5), "audio packet kind 2 is unknown"},
      {header(1, 0, 960), "audio packet kind bytes differ (1 and 0)"},
      {header(1, 1, 959), "PCM audio payload of 959 bytes (want 960)"},
      {header(1, 1, 961), "PCM audio payload of 961 bytes (want 960)"},
      {header(0, 0, 0), "Opus audio packet without payload"},
      {header(0, 0, 4001), "Opus audio packet of 4013 bytes (at most 4012)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      qz_audio::decode_packet(c.datagram);
      // Reached only when the datagram was accepted. An exception of another type passes the catch
      // and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const qz_audio::BadAudioPacket& e) {
      EXPECT_EQ(e.chain(), c.message);
    }
  }
}

}  // namespace
