// Epoch, cursor and reliable-stream records.
#include <gtest/gtest.h>

#include <vector>

#include "proto/cursor.hpp"
#include "proto/desktop_epoch.hpp"
#include "proto/lossless.hpp"

namespace {

using namespace qz_proto;
using B = std::vector<std::uint8_t>;
using desktop_epoch::CaptureEpochPhase;
using desktop_epoch::EpochFrameError;
using desktop_epoch::EpochMediaFrame;
using desktop_epoch::HostCaptureEpoch;

TEST(HostCaptureEpoch, GoldenBytesAndRefusals) {
  auto pending = HostCaptureEpoch{7, CaptureEpochPhase::Pending, 0}.encode();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (B{0x5A, 0x45, 0x01, 0x00, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto ready = HostCaptureEpoch{7, CaptureEpochPhase::Ready, 0x0102}.encode();
  EXPECT_EQ(*ready, (B{0x5A, 0x45, 0x01, 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(HostCaptureEpoch::parse(*ready), (HostCaptureEpoch{7, CaptureEpochPhase::Ready, 0x0102}));

  EXPECT_FALSE((HostCaptureEpoch{7, CaptureEpochPhase::Ready, 0}.encode()));
  EXPECT_FALSE((HostCaptureEpoch{7, CaptureEpochPhase::Pending, 1}.encode()));
  EXPECT_FALSE((HostCaptureEpoch{0, CaptureEpochPhase::Pending, 0}.encode()));

  B longer = *ready;
  longer.push_back(0);
  EXPECT_FALSE(HostCaptureEpoch::parse(longer)) << "21 bytes";
  B floor0 = *ready;
  floor0[12] = floor0[13] = 0;
  EXPECT_FALSE(HostCaptureEpoch::parse(floor0)) << "ready with floor 0";
  B pending5 = *pending;
  pending5[12] = 5;
  EXPECT_FALSE(HostCaptureEpoch::parse(pending5)) << "pending with floor 5";
  B phase2 = *pending;
  phase2[3] = 2;
  EXPECT_FALSE(HostCaptureEpoch::parse(phase2));
  EXPECT_EQ(control::to_string(CaptureEpochPhase::Ready), "Ready");
}

TEST(EpochMediaFrame, GoldenBytesAndLimits) {
  B payload = {1, 0, 0};
  auto enc = EpochMediaFrame::encode(0x0A, payload);
  ASSERT_TRUE(std::holds_alternative<B>(enc));
  const B golden = {'Q', 'Z', 'E', 'M', 1, 0x0A, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(std::get<B>(enc), golden);
  auto dec = EpochMediaFrame::decode(golden);
  ASSERT_TRUE(std::holds_alternative<EpochMediaFrame>(dec));
  EXPECT_EQ(std::get<EpochMediaFrame>(dec).epoch, 0x0Au);
  EXPECT_EQ(std::get<EpochMediaFrame>(dec).payload.data(), golden.data() + 17);

  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::encode(1, B{1, 0})), EpochFrameError::Invalid);
  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::encode(0, B(9000000, 0))), EpochFrameError::Invalid)
      << "invalid is checked before too large";
  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::encode(1, B(8388609, 0))), EpochFrameError::TooLarge);
  EXPECT_TRUE(std::holds_alternative<B>(EpochMediaFrame::encode(1, B(8388608, 0))));

  B huge = golden;
  huge[13] = 0x01, huge[14] = 0x00, huge[15] = 0x80, huge[16] = 0x00;  // 8,388,609
  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::decode(huge)), EpochFrameError::TooLarge);
  B two = {'Q', 'Z', 'E', 'M', 1, 0x0A, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0};
  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::decode(two)), EpochFrameError::Invalid);
  B trailing = golden;
  trailing.push_back(0);
  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::decode(trailing)), EpochFrameError::Invalid);
  B zero_epoch = golden;
  zero_epoch[5] = 0;
  EXPECT_EQ(std::get<EpochFrameError>(EpochMediaFrame::decode(zero_epoch)), EpochFrameError::Invalid);
}

TEST(CursorMsg, GoldenBytesOfEveryKind) {
  struct Case {
    cursor::CursorMsg msg;
    B golden;
  };
  const std::vector<Case> cases = {
      {cursor::Shape{0x11, 1, 1, 0, 0, {1, 2, 3, 4}},
       {0x5A, 0x4B, 0, 1, 0, 0, 0, 20, 0x11, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {cursor::KnownShape{0x0102}, {0x5A, 0x4B, 0, 2, 0, 0, 0, 8, 0x02, 0x01, 0, 0, 0, 0, 0, 0}},
      {cursor::Hidden{}, {0x5A, 0x4B, 0, 3, 0, 0, 0, 0}},
      {cursor::Kind4{true, 0x0102, 3}, {0x5A, 0x4B, 0, 4, 0, 0, 0, 5, 1, 0x02, 0x01, 3, 0}},
      {cursor::Kind5{3, 4, 5, 2000}, {0x5A, 0x4B, 0, 5, 0, 0, 0, 5, 3, 4, 5, 0xD0, 0x07}},
      {cursor::Mode{2}, {0x5A, 0x4B, 0, 6, 0, 0, 0, 1, 2}},
  };
  B out = {0xFF};
  for (const Case& c : cases) {
    cursor::encode(c.msg, out);
    EXPECT_EQ(out, c.golden) << "kind " << c.msg.index() + 1;
    EXPECT_EQ(cursor::decode(out), c.msg) << "kind " << c.msg.index() + 1;
    B more = out;
    more.push_back(0x99);
    EXPECT_EQ(cursor::decode(more), c.msg) << "bytes after the body are ignored";
  }
}

B shape_msg(std::uint16_t w, std::uint16_t h) {
  B out;
  cursor::encode(cursor::Shape{1, w, h, 0, 0, B(std::size_t{w} * h * 4, 0x80)}, out);
  return out;
}

TEST(CursorMsg, DecoderLimits) {
  EXPECT_TRUE(cursor::decode(shape_msg(256, 256)));
  EXPECT_FALSE(cursor::decode(shape_msg(257, 256)));
  EXPECT_TRUE(cursor::decode(shape_msg(512, 128)));
  B zero_w = shape_msg(1, 1);
  zero_w[16] = 0;
  EXPECT_FALSE(cursor::decode(zero_w));
  B known_le = {0x5A, 0x4B, 0, 2, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(cursor::decode(known_le)) << "body length written little-endian";
  B truncated = {0x5A, 0x4B, 0, 2, 0, 0, 0, 8, 1, 0};
  EXPECT_FALSE(cursor::decode(truncated));
  EXPECT_FALSE(cursor::decode(B{0x5A, 0x4B, 0, 5, 0, 0, 0, 5, 3, 4, 5, 0xD1, 0x07})) << "2001";
  EXPECT_FALSE(cursor::decode(B{0x5A, 0x4B, 0, 5, 0, 0, 0, 5, 4, 4, 5, 0, 0})) << "first byte 4";
  EXPECT_FALSE(cursor::decode(B{0x5A, 0x4B, 0, 6, 0, 0, 0, 1, 4})) << "mode 4";
  EXPECT_FALSE(cursor::decode(B{0x5A, 0x4B, 0, 7, 0, 0, 0, 0})) << "kind 7";
  EXPECT_FALSE(cursor::decode(B{0x5A, 0x4B, 1, 3, 0, 0, 0, 0})) << "version 1";
}

TEST(CursorMsg, SipHashVectorsAndShapeIds) {
  // Reference vectors with keys 00..0f over the empty message and over 00..0e.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  EXPECT_EQ(cursor::siphash13(k0, k1, {}), 0xABAC0158050FC4DCULL);
  // Hashing the 16-byte prefix by hand equals shape_id over no pixels.
  B prefix = {2, 0, 3, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cursor::shape_id(2, 3, 1, 2, {}), cursor::siphash13(0, 0, prefix));
  B px(2 * 3 * 4, 7);
  EXPECT_NE(cursor::shape_id(2, 3, 1, 2, px), cursor::shape_id(2, 3, 0, 2, px)) << "hot spot is part of the id";
  EXPECT_NE(cursor::shape_id(2, 3, 1, 2, px), cursor::shape_id(3, 2, 1, 2, px));
}

TEST(LosslessHeader, GoldenBytesAndLimit) {
  lossless::Header h{0x0102030405060708ULL, 0x0A0B0C0D, 0x01};
  auto enc = h.encode();
  ASSERT_TRUE(enc);
  EXPECT_EQ(B(enc->begin(), enc->end()), (B{1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(lossless::Header::decode(*enc), h);
  EXPECT_TRUE((lossless::Header{1, 268'435'456, 1}.encode()));
  EXPECT_FALSE((lossless::Header{1, 268'435'457, 1}.encode()));
}

}  // namespace
