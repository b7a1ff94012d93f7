// Keyboard, mouse and wheel from the viewer window to the host's desktop, end to end: qz-host
// shares X server A, where a recording client of the tests holds the focus; qz-client's window is
// on X server B, driven with XTEST as a person at the viewer would.
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/parse.hpp"
#include "tests/harness/input_pair.hpp"
#include "tests/harness/xclip.hpp"

namespace {

using R = qz_test::XEventRecord;
using qz_test::XDriver;

class InputEndToEnd : public ::testing::Test, protected qz_test::InputPair {
 protected:
  void SetUp() override {
    if (auto why = start()) GTEST_SKIP() << *why;
  }
};

TEST_F(InputEndToEnd, TypingClickingAndScrollingReachTheHostExactly) {
  const bool up = viewer();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(up) << failure_;
  auto& client = client_;

  // "Hello, world 123", then Backspace and Enter. Each event waits until the one before it has
  // reached A: the viewer's window system takes a release and a press of one key within the
  // same instant for auto-repeat, which a person's typing never is.
  std::size_t events = 0;
  auto step = [&](std::uint8_t k, bool down) {
    drive_->key(k, down);
    ++events;
    return rec_->wait_for([&](const auto& r) { return r.size() >= events; });
  };
  const std::uint8_t shift = code(0xFFE1);
  std::vector<std::uint32_t> want = {0xFFE1, 'H'};
  ASSERT_TRUE(step(shift, true) && step(code('h'), true) && step(code('h'), false) && step(shift, false));
  for (char ch : std::string("ello, world 123")) {
    const std::uint32_t sym = ch == ' ' ? 0x20 : ch == ',' ? 0x2C : static_cast<std::uint32_t>(ch);
    ASSERT_TRUE(step(code(sym), true) && step(code(sym), false)) << ch;
    want.push_back(sym);
  }
  for (std::uint32_t sym : {0xFF08u, 0xFF0Du}) {
    ASSERT_TRUE(step(code(sym), true) && step(code(sym), false));
    want.push_back(sym);
  }
  const bool all_up = rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= want.size(); });
  if (!all_up) {
    std::string got;
    for (const auto& r : rec_->drain()) got += fmt::format("{}:{:#x} ", int(r.kind), r.keysym);
    FAIL() << "recorded " << got << "\n" << client->all() << host_->all();
  }
  EXPECT_EQ(rec_->typed(), want);
  EXPECT_TRUE(rec_->keys_down().empty());

  // A click at the centre of the video lands at the centre of A.
  rec_->clear();
  const auto [ox, oy] = drive_->origin(window_);
  drive_->move(static_cast<std::int16_t>(ox + kW / 2), static_cast<std::int16_t>(oy + kBar + kH / 2));
  drive_->button(1, true);
  drive_->button(1, false);
  ASSERT_TRUE(rec_->wait_for([&](const auto&) { return rec_->count(R::ButtonUp) >= 1; })) << client->all();
  const auto& clicks = rec_->drain();
  ASSERT_EQ(clicks[0].kind, R::ButtonDown);
  EXPECT_EQ(clicks[0].detail, 1);
  EXPECT_NEAR(clicks[0].x, kW / 2, 2);
  EXPECT_NEAR(clicks[0].y, kH / 2, 2);

  // One wheel notch is one press and release of button 4.
  rec_->clear();
  drive_->button(4, true);
  drive_->button(4, false);
  drive_->tap(shift);  // a marker after the wheel
  ASSERT_TRUE(rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= 1; })) << client->all();
  std::vector<std::pair<R::Kind, std::uint8_t>> wheel;
  for (const auto& r : rec_->drain()) {
    if (r.kind == R::ButtonDown || r.kind == R::ButtonUp) wheel.emplace_back(r.kind, r.detail);
  }
  EXPECT_EQ(wheel, (std::vector<std::pair<R::Kind, std::uint8_t>>{{R::ButtonDown, 4}, {R::ButtonUp, 4}}));

  // The viewer goes with Shift held: nothing stays down on A.
  rec_->clear();
  drive_->key(shift, true);
  ASSERT_TRUE(rec_->wait_for([&](const auto&) { return rec_->count(R::KeyDown) >= 1; }));
  EXPECT_FALSE(rec_->keys_down().empty());
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0) << client->all();
  drive_->key(shift, false);
  ASSERT_TRUE(rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= 1; })) << host_->all();
  EXPECT_TRUE(rec_->keys_down().empty());
}

TEST_F(InputEndToEnd, TheDisconnectHotKeyEndsTheViewerAndNeverReachesTheHost) {
  const bool up = viewer();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(up) << failure_;
  auto& client = client_;
  const std::uint8_t ctrl = code(0xFFE3), alt = code(0xFFE9), d = code('d');
  drive_->key(ctrl, true);
  drive_->key(alt, true);
  drive_->key(d, true);
  drive_->key(d, false);
  drive_->key(alt, false);
  drive_->key(ctrl, false);
  EXPECT_EQ(client->wait(), 0) << client->all();
  EXPECT_NE(client->all().find("disconnect hot key"), std::string::npos) << client->all();
  // Whatever reached A before the viewer left, D did not, and nothing is left down.
  rec_->wait_for([&](const auto&) { return rec_->keys_down().empty(); });
  for (const auto& r : rec_->drain()) EXPECT_NE(r.detail, d) << "D reached the host";
  EXPECT_TRUE(rec_->keys_down().empty());
}

TEST_F(InputEndToEnd, AKeyMapEntryMakesCapsLockAControlOnTheHost) {
  const bool up = viewer("[client]\ncapslock = ctrlleft\n");
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(up) << failure_;
  auto& client = client_;
  drive_->tap(code(0xFFE5));  // Caps_Lock
  ASSERT_TRUE(rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= 1; })) << client->all();
  EXPECT_EQ(rec_->typed(), std::vector<std::uint32_t>{0xFFE3});
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0);
}

using qz_test::Xclip;

TEST_F(InputEndToEnd, ClipboardTextCrossesBothWaysAndOversizedCopiesAreRefusedWhole) {
  if (auto why = Xclip::missing()) GTEST_SKIP() << *why;
  const bool up = viewer();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(up) << failure_;
  qz_test::TempDir dir("qz-clip");
  auto file = [&](const std::string& name, const std::string& text) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  const std::string from_host = "from host \xE2\x9C\x93";
  auto a_owner = Xclip::offer(a_->display(), file("a.txt", from_host));
  EXPECT_TRUE(Xclip::wait_for(b_->display(), dir, from_host)) << client_->all() << host_->all();
  const std::string from_viewer = "from viewer \xE2\x9C\x93";
  auto b_owner = Xclip::offer(b_->display(), file("b.txt", from_viewer));
  EXPECT_TRUE(Xclip::wait_for(a_->display(), dir, from_viewer)) << client_->all() << host_->all();

  // 1 MiB crosses; one byte more is refused with its line and the viewer keeps what it had.
  const std::string mib(1'048'576, 'x');
  auto big = Xclip::offer(a_->display(), file("big.txt", mib));
  EXPECT_TRUE(Xclip::wait_for(b_->display(), dir, mib)) << host_->all();
  auto bigger = Xclip::offer(a_->display(), file("bigger.txt", mib + "y"));
  EXPECT_TRUE(host_->line("E clipboard: not sharing a local copy over the 1048576-byte limit").has_value());
  EXPECT_TRUE(Xclip::read(b_->display(), dir) == mib) << "the viewer's clipboard changed";
  client_->signal(SIGTERM);
  EXPECT_EQ(client_->wait(), 0);
}

}  // namespace
