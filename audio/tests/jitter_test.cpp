// The viewer's audio receive path: datagram checks, the jitter buffer, kind switches and the
// Opus and PCM decoders with loss.
#include "audio/jitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/opus.hpp"
#include "audio/opus_decode.hpp"

namespace {

using namespace qz_audio;

// Writes each header field only when the length reaches it, so that datagrams too short for a
// header can be built as well. Bytes 0 and 1 are the magic, 2 and 3 the kind given twice, and byte
// 4 the lowest byte of the sequence.
std::vector<std::uint8_t> datagram(std::size_t len, std::uint8_t kind, std::uint8_t kind2) {
  std::vector<std::uint8_t> d(len, 0);
  if (len >= 2) d[0] = 0x5A, d[1] = 0x41;
  if (len >= 3) d[2] = kind;
  if (len >= 4) d[3] = kind2;
  if (len >= 12) d[4] = 7;  // sequence 7
  return d;
}

// The lengths sit on both sides of each limit: a 12-byte header, PCM of exactly 12 + 960 = 972
// bytes, and Opus with 1 to 4000 payload bytes, so 13 to 4012 in all.
TEST(AudioParse, AcceptsOnlyWellFormedPackets) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::size_t payload;
  };
  const std::vector<Case> cases = {
      {"11 bytes", datagram(11, 0, 0), false, 0},
      {"kind 2", datagram(100, 2, 2), false, 0},
      {"kinds differ", datagram(100, 0, 1), false, 0},
      {"pcm 971", datagram(971, 1, 1), false, 0},
      {"pcm 973", datagram(973, 1, 1), false, 0},
      {"pcm 972", datagram(972, 1, 1), true, 960},
      {"opus empty", datagram(12, 0, 0), false, 0},
      {"opus 13", datagram(13, 0, 0), true, 1},
      {"opus 4012", datagram(4012, 0, 0), true, 4000},
      {"opus 4013", datagram(4013, 0, 0), false, 0},
      {"video shard magic", std::vector<std::uint8_t>{0x5A, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_packet(c.bytes);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    // A refused packet has no fields to compare, and one accepted by mistake was already reported
    // by the check above.
    if (p && c.ok) {
      EXPECT_EQ(p->payload.size(), c.payload) << c.name;
      EXPECT_EQ(p->sequence, 7u) << c.name;
    }
  }
}

// A payload of one byte that serves as the packet's name in the text pops() returns.
std::vector<std::uint8_t> bytes(std::uint8_t v) { return {v}; }

// The pops as letters: P<first byte>, L lost, B buffering, R rebuffering.
std::string pops(JitterBuffer& jb, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto p = jb.pop();
    if (auto* pk = std::get_if<jitter::Packet>(&p)) {
      out += "P" + std::to_string(pk->payload.at(0)) + " ";
    } else if (std::holds_alternative<jitter::Lost>(p)) {
      out += "L ";
    } else if (std::holds_alternative<jitter::Buffering>(p)) {
      out += "B ";
    } else {
      out += "R ";
    }
  }
  return out;
}

// With depth 3, two queued packets are not enough to start. The third starts the playing at the
// lowest sequence, 10, although 11 arrived first.
TEST(JitterBuffer, FillsThenPlaysInOrder) {
  JitterBuffer jb(3, 10);
  jb.push(11, bytes(11));
  jb.push(10, bytes(10));
  EXPECT_EQ(pops(jb, 1), "B ");
  jb.push(12, bytes(12));
  EXPECT_EQ(pops(jb, 3), "P10 P11 P12 ");
}

// Depth 1 lets packet 5 play at once, which makes 6 the next one due. Packet 4 is then too old and
// is dropped, the second 7 puts its payload in place of the first, and the missing 8 comes out as
// a loss.
TEST(JitterBuffer, ReordersAndDropsLatePackets) {
  JitterBuffer jb(1, 10);
  jb.push(5, bytes(5));
  EXPECT_EQ(pops(jb, 1), "P5 ");
  jb.push(7, bytes(7));
  jb.push(6, bytes(6));
  jb.push(4, bytes(4));  // late
  jb.push(7, bytes(70));  // duplicate replaces
  EXPECT_EQ(pops(jb, 3), "P6 P70 L ");
}

// Depth 3 keeps at most 8 * 3 = 24 packets, so the 25th push drops sequence 1 and playing starts
// at 2.
TEST(JitterBuffer, KeepsEightTimesDepthNewest) {
  JitterBuffer jb(3, 10);
  for (std::uint8_t s = 1; s <= 25; ++s) jb.push(s, bytes(s));
  EXPECT_EQ(jb.size(), 24u);
  EXPECT_EQ(pops(jb, 1), "P2 ");
}

TEST(JitterBuffer, ConcealsThenRebuffersAndResumesFromTheOldest) {
  JitterBuffer jb(3, 10);
  for (std::uint8_t s = 1; s <= 3; ++s) jb.push(s, bytes(s));
  EXPECT_EQ(pops(jb, 3), "P1 P2 P3 ");
  // The constructor's second argument bounds the run of losses: ten misses are reported as lost,
  // and the eleventh makes the buffer fill up again.
  EXPECT_EQ(pops(jb, 11), "L L L L L L L L L L R ");
  jb.push(2, bytes(2));  // older than next: still late while refilling
  jb.push(40, bytes(40));
  jb.push(41, bytes(41));
  // Packets 40 and 41 are two of the three that depth 3 asks for. Once 42 arrives, playing goes on
  // at 40, and the numbers missing before it are skipped rather than reported as lost.
  EXPECT_EQ(pops(jb, 1), "R ");
  jb.push(42, bytes(42));
  EXPECT_EQ(pops(jb, 4), "P40 P41 P42 L ");
}

// One Opus packet lasts as long as four PCM packets, so Opus sequences are multiplied by 4 before
// the two kinds are compared. Opus 100 stands at 400: PCM 350 is older and changes nothing, while
// PCM 401 is newer and switches the kind.
TEST(AudioReceiver, SwitchesKindOnlyForNewerPackets) {
  AudioReceiver rx(1);
  rx.push(100, PacketKind::Opus, bytes(1));  // scaled 400
  rx.push(350, PacketKind::Pcm, bytes(2));   // a straggler
  EXPECT_EQ(rx.kind(), PacketKind::Opus);
  EXPECT_EQ(rx.generation(), 0u);
  rx.push(401, PacketKind::Pcm, bytes(3));
  EXPECT_EQ(rx.kind(), PacketKind::Pcm);
  EXPECT_EQ(rx.generation(), 1u);
  EXPECT_EQ(rx.buffer().size(), 1u);  // the Opus packet went with the switch
  // PCM waits for 4 x depth packets.
  auto p = rx.pop();
  EXPECT_TRUE(std::holds_alternative<jitter::Buffering>(p.pop));
  EXPECT_EQ(p.kind, PacketKind::Pcm);
  // Together with 401 these make the four packets needed at depth 1. Their payload bytes differ
  // from 3, so the check below proves that 401 plays first.
  for (std::uint64_t s = 402; s <= 404; ++s) rx.push(s, PacketKind::Pcm, bytes(static_cast<std::uint8_t>(s)));
  p = rx.pop();
  ASSERT_TRUE(std::holds_alternative<jitter::Packet>(p.pop));
  EXPECT_EQ(std::get<jitter::Packet>(p.pop).payload[0], 3);
  EXPECT_EQ(p.generation, 1u);
  // A reset returns to Opus and raises the generation just as a switch does, and the buffer has to
  // fill again.
  rx.reset();
  EXPECT_EQ(rx.kind(), PacketKind::Opus);
  EXPECT_EQ(rx.generation(), 2u);
  EXPECT_TRUE(std::holds_alternative<jitter::Buffering>(rx.pop().pop));
}

// The first packet switches the receiver from Opus to PCM, and four packets fill it at depth 1.
// Forty lost packets of 5 ms are 200 ms of concealment; the next miss asks for a refill.
TEST(AudioReceiver, PcmRefillsAfterFortyLosses) {
  AudioReceiver rx(1);
  for (std::uint64_t s = 1; s <= 4; ++s) rx.push(s, PacketKind::Pcm, bytes(1));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::holds_alternative<jitter::Packet>(rx.pop().pop));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(std::holds_alternative<jitter::Lost>(rx.pop().pop)) << i;
  EXPECT_TRUE(std::holds_alternative<jitter::Rebuffering>(rx.pop().pop));
}

TEST(PcmDecode, CopiesExactlyOnePacket) {
  std::vector<std::uint8_t> payload(960);
  for (std::size_t i = 0; i < 480; ++i) {
    // The values run from -9000 to 8723, so both signs are covered, and are laid down low byte
    // first.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i * 37 - 9000));
    payload[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    payload[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  // The 5 marks untouched samples: a packet holds 240 stereo frames, or 480 samples, so out[480]
  // must keep it.
  std::vector<std::int16_t> out(1920, 5);
  auto r = decode_pcm_packet(payload, out);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.frames, 240u);
  EXPECT_EQ(out[0], -9000);
  EXPECT_EQ(out[479], static_cast<std::int16_t>(479 * 37 - 9000));
  EXPECT_EQ(out[480], 5);
  // One sample too little room is refused before anything is written, and so is a payload one byte
  // short, below.
  std::vector<std::int16_t> small(479, 5);
  EXPECT_FALSE(decode_pcm_packet(payload, small).ok);
  EXPECT_EQ(small[0], 5);
  payload.pop_back();
  EXPECT_FALSE(decode_pcm_packet(payload, out).ok);
}

TEST(OpusDecode, RoundTripsAToneAndConcealsALoss) {
  Encoder enc(128000);
  Decoder dec;
  std::vector<std::int16_t> in(1920);
  std::vector<std::int16_t> out(1920);
  std::vector<std::uint8_t> packet;
  double energy = 0;
  for (int p = 0; p < 10; ++p) {
    for (std::size_t i = 0; i < 960; ++i) {
      // The time runs on across packets, so the sine has no jump at their borders.
      const double t = static_cast<double>(p * 960 + i) / 48000.0;
      const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
      in[2 * i] = in[2 * i + 1] = s;
    }
    enc.encode(in, packet);
    ASSERT_EQ(dec.decode(packet, out), 960u);
  }
  // `out` is overwritten in each round, so this measures the tenth packet only, when the codec has
  // settled.
  for (std::size_t i = 0; i < 960; ++i) energy += std::abs(out[2 * i]);
  EXPECT_GT(energy / 960, 4000.0);  // a 12000-peak sine averages about 7600
  // A lost packet right after sound conceals with sound, not silence.
  ASSERT_EQ(dec.conceal(out), 960u);
  double concealed = 0;
  for (std::size_t i = 0; i < 960; ++i) concealed += std::abs(out[2 * i]);
  // The bound is far below the tone's own average because concealed sound may be weaker; it only
  // has to rule out silence.
  EXPECT_GT(concealed / 960, 500.0);
  // Bytes that form no valid Opus packet must surface as an OpusError, not as a frame count.
  std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF};
  EXPECT_THROW(dec.decode(junk, out), OpusError);
}

}  // namespace
