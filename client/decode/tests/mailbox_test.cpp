// The newest-frame mailbox and the decode-format capability rules.
#include "client/decode/mailbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/decode/support.hpp"

namespace {

using qz_client::decoded_mailbox::channel;

// Counts live instances so a test sees when the mailbox frees a message.
struct Tracked {
  int value;
  std::shared_ptr<int> live;
  Tracked(int v, std::shared_ptr<int> l) : value(v), live(std::move(l)) { ++*live; }
  Tracked(Tracked&& o) noexcept : value(o.value), live(o.live) { ++*live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*live; }
};

TEST(DecodedMailbox, KeepsOnlyTheNewestAndFreesTheRest) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = channel<Tracked>();
  EXPECT_TRUE(rx.is_empty());
  auto none = rx.take_latest();
  EXPECT_FALSE(none.message);
  EXPECT_FALSE(none.closed);
  EXPECT_FALSE(tx.send(Tracked(1, live)));
  EXPECT_FALSE(tx.send(Tracked(2, live)));
  EXPECT_EQ(*live, 1);  // the first was freed
  EXPECT_FALSE(rx.is_empty());
  auto got = rx.take_latest();
  ASSERT_TRUE(got.message);
  EXPECT_EQ(got.message->value, 2);
  EXPECT_TRUE(rx.is_empty());
}

TEST(DecodedMailbox, ReportsClosedOnceEverySenderIsGoneWithThePendingMessage) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = channel<Tracked>();
  {
    auto second = std::make_unique<qz_client::decoded_mailbox::Sender<Tracked>>(tx);
    second->send(Tracked(5, live));
  }
  EXPECT_FALSE(rx.take_latest().closed);  // one sender is still alive
  tx.send(Tracked(6, live));
  {
    auto gone = std::move(tx);
  }
  auto got = rx.take_latest();
  EXPECT_TRUE(got.closed);
  ASSERT_TRUE(got.message);
  EXPECT_EQ(got.message->value, 6);
}

TEST(DecodedMailbox, SendAfterTheReceiverIsGoneHandsTheMessageBack) {
  auto live = std::make_shared<int>(0);
  auto pair = std::make_unique<std::pair<qz_client::decoded_mailbox::Sender<Tracked>,
                                         qz_client::decoded_mailbox::Receiver<Tracked>>>(channel<Tracked>());
  pair->first.send(Tracked(1, live));
  auto tx = std::move(pair->first);
  pair.reset();  // the receiver goes, and the pending message with it
  EXPECT_EQ(*live, 0);
  auto back = tx.send(Tracked(2, live));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, 2);
}

TEST(DecodedMailbox, WakesTheReceiverForAFirstMessageAndWhenTheLastSenderGoes) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = channel<Tracked>();
  int wakes = 0;
  rx.set_wake([&wakes] { ++wakes; });
  tx.send(Tracked(1, live));
  EXPECT_EQ(wakes, 1);
  tx.send(Tracked(2, live));  // replaces a message not taken yet: the receiver was woken already
  EXPECT_EQ(wakes, 1);
  rx.take_latest();
  tx.send(Tracked(3, live));
  EXPECT_EQ(wakes, 2);
  {
    auto copy = std::make_unique<qz_client::decoded_mailbox::Sender<Tracked>>(tx);
  }
  EXPECT_EQ(wakes, 2);  // another sender is still there
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(rx.take_latest().closed);
}

TEST(DecodedMailbox, ClearedWakeNoLongerRuns) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = channel<Tracked>();
  auto wakes = std::make_shared<int>(0);
  rx.set_wake([wakes] { ++*wakes; });
  rx.set_wake(nullptr);
  tx.send(Tracked(1, live));
  EXPECT_EQ(*wakes, 0);
  EXPECT_EQ(wakes.use_count(), 1) << "the mailbox still holds the old wake-up";
}

using qz_client::viewer_decode_support::append_linux_formats;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::SessionFormat;

TEST(DecodeFormats, FourTwoTwoRules) {
  const SessionFormat h264{Codec::H264, Chroma::Yuv420_8};
  const SessionFormat hevc{Codec::Hevc, Chroma::Yuv420_8};
  const SessionFormat k422{Codec::Hevc, Chroma::Yuv422_10};
  const SessionFormat hevc444{Codec::Hevc, Chroma::Yuv444_8};
  struct Case {
    const char* name;
    std::vector<SessionFormat> in;
    const char* pref;
    bool hevc_allowed, software, vaapi, renderer;
    std::vector<SessionFormat> out;
    std::uint8_t reason;
  };
  const std::vector<Case> cases = {
      {"hevc off", {h264, hevc, k422, hevc444}, "software", false, true, true, true, {h264}, 2},
      {"software, no 10-bit renderer", {h264}, "software", true, true, false, false, {h264, hevc}, 4},
      {"software", {h264}, "software", true, true, false, true, {h264, hevc, k422}, 5},
      {"software without ffmpeg", {h264}, "software", true, false, true, true, {h264}, 3},
      {"hardware, not verified", {h264, k422}, "hardware", true, true, false, true, {h264}, 1},
      {"hardware, verified", {h264}, "hardware", true, true, true, true, {h264, k422}, 6},
      {"auto, not verified", {h264, k422}, "auto", true, true, false, true, {h264, hevc}, 0},
      {"auto, verified, no 10-bit", {h264, hevc}, "auto", true, true, true, false, {h264, hevc}, 4},
      {"auto, verified", {k422, h264}, "auto", true, true, true, true, {h264, hevc, k422}, 6},
  };
  for (const auto& c : cases) {
    auto list = c.in;
    EXPECT_EQ(append_linux_formats(list, c.pref, c.hevc_allowed, c.software, c.vaapi, c.renderer), c.reason) << c.name;
    EXPECT_EQ(list, c.out) << c.name;
  }
}

TEST(DecodeFormats, ReasonTexts) {
  using qz_client::viewer_decode_support::reason_text;
  EXPECT_EQ(reason_text(2, true), "현재 H.265 (HEVC) 수신이 꺼져 있습니다");
  EXPECT_EQ(reason_text(std::nullopt, std::nullopt), "4:2:2 10-bit는 호스트·현재 참가자·디코더·표시 지원이 모두 필요합니다");
  EXPECT_EQ(reason_text(std::nullopt, false), "현재 그래픽 어댑터는 10-bit 정규화 텍스처 표시를 지원하지 않습니다");
  EXPECT_EQ(reason_text(6, false), reason_text(6, true));
}

}  // namespace
