// The injector's arithmetic and the one-owner arbiter, without an X server: key codes, pointer
// mapping, wheel remainders, and what an owner's records and its end put on the desktop.
#include <gtest/gtest.h>

#include "host/input/inject_x11.hpp"
#include "host/input/ownership.hpp"

namespace {

namespace ix = qz_stream::inject_x11;
namespace hi = qz_stream::host_input;
namespace in = qz_proto::input;
using Px = std::pair<std::int16_t, std::int16_t>;

TEST(InjectKeys, UsagesMapToTheKernelKeyPlusEight) {
  struct Case {
    std::uint16_t usage;
    int code;  // -1: unmapped
  } cases[] = {
      {0x04, 38},  {0x1E, 10},  {0x28, 36},  {0x29, 9},   {0x31, 51},  {0x32, 51},  {0x39, 66},  {0x44, 95},
      {0x46, 107}, {0x48, 127}, {0x64, 94},  {0x65, 135}, {0x68, 191}, {0x6F, 198}, {0x7F, 121}, {0x80, 123},
      {0x81, 122}, {0x87, 97},  {0x89, 132}, {0x90, 130}, {0x91, 131}, {0xE0, 37},  {0xE1, 50},  {0xE2, 64},
      {0xE3, 133}, {0xE4, 105}, {0xE5, 62},  {0xE6, 108}, {0xE7, 134}, {0x00, -1},  {0x03, -1},  {0x66, -1},
      {0x67, -1},  {0x70, -1},  {0x7E, -1},  {0x82, -1},  {0x88, -1},  {0x8C, -1},  {0x92, -1},  {0xDF, -1},
      {0xE8, -1},  {0xFFFF, -1},
  };
  for (const auto& c : cases) {
    auto code = ix::x_keycode(c.usage);
    if (c.code < 0) {
      EXPECT_FALSE(code) << std::hex << c.usage;
    } else {
      ASSERT_TRUE(code) << std::hex << c.usage;
      EXPECT_EQ(*code, c.code) << std::hex << c.usage;
    }
  }
  // Every usage of the letter and digit rows has a distinct key.
  std::set<std::uint8_t> seen;
  for (std::uint16_t u = 0x04; u <= 0x27; ++u) seen.insert(*ix::x_keycode(u));
  EXPECT_EQ(seen.size(), 0x24u);
}

TEST(InjectPointer, NormalisedPositionsLandInTheTargetRectangle) {
  const ix::Rect second{1920, 0, 1920, 1080};
  EXPECT_EQ(ix::to_root(second, 65535, 65535), Px(3840, 1080));
  EXPECT_EQ(ix::to_root(second, 0, 0), Px(1920, 0));
  EXPECT_EQ(ix::to_root(ix::Rect{0, 0, 1920, 1080}, 32768, 32768), Px(960, 540));
  // Far right of a huge area clamps to what XTEST carries.
  EXPECT_EQ(ix::to_root(ix::Rect{30000, -40000, 10000, 100}, 65535, 0).first, 32767);
  EXPECT_EQ(ix::to_root(ix::Rect{30000, -40000, 10000, 100}, 65535, 0).second, -32768);
  EXPECT_EQ(ix::x_button(0), 1);
  EXPECT_EQ(ix::x_button(1), 3);
  EXPECT_EQ(ix::x_button(2), 2);
  EXPECT_EQ(ix::x_button(3), 8);
  EXPECT_EQ(ix::x_button(4), 9);
  EXPECT_FALSE(ix::x_button(5));
}

TEST(InjectWheel, SmallDeltasAddUpToWholeNotches) {
  struct Case {
    std::vector<std::int32_t> deltas;
    std::vector<int> notches;
    std::int32_t left;
  } cases[] = {
      {{40, 40, 40}, {0, 0, 1}, 0},
      {{-250}, {-2}, -10},
      {{120}, {1}, 0},
      {{119, -119}, {0, 0}, 0},
      {{100, -300}, {0, -1}, -80},
      {{360}, {3}, 0},
  };
  for (const auto& c : cases) {
    ix::WheelRemainder w;
    std::vector<int> got;
    for (auto d : c.deltas) got.push_back(w.take(d));
    EXPECT_EQ(got, c.notches);
    EXPECT_EQ(w.left(), c.left);
  }
}

std::vector<in::InputMsg> apply(hi::InputOwnership& o, hi::InputCommand c) {
  std::vector<in::InputMsg> out;
  o.apply_into(std::move(c), out);
  return out;
}

TEST(SingleOwner, AnOwnersEndReleasesWhatItHeld) {
  hi::InputOwnership o;
  EXPECT_EQ(apply(o, hi::Input{1, in::Key{0xE1, true, 5}}).size(), 1u);
  EXPECT_EQ(apply(o, hi::Input{1, in::MouseButton{0, true, 100, 200, 6}}).size(), 1u);
  EXPECT_EQ(apply(o, hi::Input{1, in::MouseMoveAbs{300, 400, 7}}).size(), 1u);
  // Cursor-mode records are not desktop input; a second stream is merged.
  EXPECT_TRUE(apply(o, hi::Input{1, in::CursorMode{true, 1, 2}}).empty());
  EXPECT_EQ(apply(o, hi::Input{2, in::Key{0x04, true, 8}}).size(), 1u);
  EXPECT_TRUE(o.key_held(0xE1));
  EXPECT_TRUE(o.button_held(0));
  EXPECT_TRUE(o.key_held(0x04));
  // A release of something never pressed is not passed on.
  EXPECT_TRUE(apply(o, hi::Input{1, in::Key{0x05, false, 9}}).empty());
  EXPECT_EQ(o.last_pointer(), std::make_pair(std::uint16_t{300}, std::uint16_t{400}));

  // The second owner's end releases its key; the first one's releases Shift and the button at
  // the latest pointer position.
  EXPECT_EQ(apply(o, hi::OwnerClosed{2}), (std::vector<in::InputMsg>{in::Key{0x04, false, 0}}));
  auto out = apply(o, hi::OwnerClosed{1});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<in::Key>(out[0]), (in::Key{0xE1, false, 0}));
  EXPECT_EQ(std::get<in::MouseButton>(out[1]), (in::MouseButton{0, false, 300, 400, 0}));
  EXPECT_FALSE(o.key_held(0xE1));
  // The desktop is free again for the next stream.
  EXPECT_EQ(apply(o, hi::Input{3, in::Key{0x04, true, 10}}).size(), 1u);
}

TEST(SingleOwner, TheCommandQueueEndsWhenEverySenderHasGone) {
  auto [tx, rx] = hi::command_channel();
  std::optional<hi::InputCommand> cmd;
  {
    auto owner = hi::InputOwner::create(tx);
    EXPECT_TRUE(owner.send(in::NextInputSource{1}));
    auto moved = std::move(owner);  // one close, from the moved-to owner
  }
  tx = hi::CommandSender();
  using S = hi::CommandReceiver::Status;
  ASSERT_EQ(rx.recv_for(std::chrono::milliseconds(0), cmd), S::Command);
  EXPECT_TRUE(std::holds_alternative<hi::Input>(*cmd));
  ASSERT_EQ(rx.recv_for(std::chrono::milliseconds(0), cmd), S::Command);
  EXPECT_TRUE(std::holds_alternative<hi::OwnerClosed>(*cmd));
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0), cmd), S::Closed);

  // A receiver that went refuses further commands.
  auto [tx2, rx2] = hi::command_channel();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(hi::OwnerClosed{1}));
}

}  // namespace
