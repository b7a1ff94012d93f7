#include "client/session/control.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qz_stream::client_control;
using qz_proto::control::ControlMsg;
using qz_proto::control::FrameAck;
using qz_proto::control::KeyframeRequest;

std::string error_of(auto&& body) {
  try {
    body();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ClientControl, FramesCarryABigEndianLength) {
  std::vector<ControlMsg> key = {KeyframeRequest{}};
  EXPECT_EQ(encode_chunk(key), (ControlFrame{0x00, 0x06, 0x5A, 0x43, 0x01, 0x01, 0x04, 0x00}));
}

TEST(ClientControl, SplitsIntoRunsOf255) {
  std::vector<ControlMsg> items(256, FrameAck{1});
  auto frames = encode_frames(items);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][5], 255);
  EXPECT_EQ(frames[1][5], 1);
  auto back = qz_proto::control::decode_batch(std::span(frames[0]).subspan(2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 255u);
  EXPECT_EQ((frames[0][0] << 8 | frames[0][1]), static_cast<int>(frames[0].size() - 2));
}

TEST(ClientControl, Refusals) {
  std::vector<ControlMsg> none;
  EXPECT_EQ(error_of([&] { encode_frames(none); }), "empty control batch");
  std::vector<ControlMsg> many(2041, FrameAck{1});
  EXPECT_EQ(error_of([&] { encode_frames(many); }), "control batch has too many messages: 2041 (maximum 2040)");
  std::vector<ControlMsg> most(2040, FrameAck{1});
  EXPECT_EQ(encode_frames(most).size(), 8u);
}

}  // namespace
