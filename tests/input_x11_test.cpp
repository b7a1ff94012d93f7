// The host's desktop input on a real X server: the XTEST injector and the input thread, watched
// by a recording client that holds the focus, as an application on the host's desktop would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "host/input/inject_thread.hpp"
#include "host/input/inject_x11.hpp"
#include "host/input/uinput.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace ix = qz_stream::inject_x11;
namespace hi = qz_stream::host_input;
namespace in = qz_proto::input;
using Px = std::pair<std::int16_t, std::int16_t>;
using R = qz_test::XEventRecord;

class InjectX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_.emplace("640x480x24");
    rec_.emplace();
  }
  ix::Injector make() { return ix::Injector::create(ix::Rect{0, 0, 640, 480}); }

  std::optional<qz_test::Xvfb> xvfb_;
  std::optional<qz_test::XRecorder> rec_;
};

in::InputMsg key(std::uint16_t usage, bool down) { return in::Key{usage, down, 0}; }

TEST_F(InjectX11, KeysTypeTheirSymbolsWithShiftAndNothingStaysDown) {
  auto inj = make();
  // "Hi1!" then Backspace and Enter.
  const std::vector<std::pair<std::uint16_t, bool>> keys = {
      {0xE1, true}, {0x0B, true}, {0x0B, false}, {0xE1, false}, {0x0C, true}, {0x0C, false}, {0x1E, true},
      {0x1E, false}, {0xE5, true}, {0x1E, true}, {0x1E, false}, {0xE5, false}, {0x2A, true}, {0x2A, false},
      {0x28, true}, {0x28, false}};
  for (auto [u, d] : keys) inj.handle(key(u, d));
  inj.sync();
  const std::vector<std::uint32_t> want = {0xFFE1, 'H', 'i', '1', 0xFFE2, '!', 0xFF08, 0xFF0D};
  EXPECT_EQ(rec_->typed(), want);
  EXPECT_TRUE(rec_->keys_down().empty());
  EXPECT_TRUE(inj.held_keys().empty());
}

TEST_F(InjectX11, PointerRecordsLandWhereTheViewerPointedAndRelativeModeKeepsThePointer) {
  auto inj = make();
  inj.handle(in::MouseMoveAbs{32768, 32768, 0});
  inj.sync();
  EXPECT_EQ(rec_->pointer(), Px(320, 240));

  struct Case {
    in::InputMsg msg;
    std::vector<R::Kind> kinds;
    std::uint8_t button;
    std::pair<std::int16_t, std::int16_t> at;
  } cases[] = {
      {in::MouseButton{0, true, 0, 0, 0}, {R::ButtonDown}, 1, {0, 0}},
      {in::MouseButton{0, false, 65535, 65535, 0}, {R::ButtonUp}, 1, {640, 480}},
      {in::MouseButton{1, true, 16384, 16384, 0}, {R::ButtonDown}, 3, {160, 120}},
      {in::MouseButton{3, true, 16384, 16384, 0}, {R::ButtonDown}, 8, {160, 120}},
      {in::MouseButton{5, true, 100, 100, 0}, {}, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    rec_->clear();
    inj.handle(c.msg);
    inj.handle(in::NextInputSource{0});  // flushes, and gives the test a key to tell apart
    inj.sync();
    std::vector<R::Kind> kinds;
    for (const auto& r : rec_->drain()) {
      if (r.kind == R::ButtonDown || r.kind == R::ButtonUp) {
        kinds.push_back(r.kind);
        EXPECT_EQ(r.detail, c.button);
        // The right and bottom edges are one past the last pixel; X clamps to it.
        EXPECT_EQ(r.x, std::min<std::int16_t>(c.at.first, 639));
        EXPECT_EQ(r.y, std::min<std::int16_t>(c.at.second, 479));
      }
    }
    EXPECT_EQ(kinds, c.kinds);
  }
  for (std::uint8_t b : {1, 3}) inj.handle(in::MouseButton{b, false, 0, 0, 0});

  // Relative motion moves by the amount and keeps a button from moving the pointer.
  inj.handle(in::MouseMoveAbs{32768, 32768, 0});
  inj.handle(in::MouseMoveRel{10, -20, 0});
  inj.handle(in::MouseButton{0, true, 0, 0, 0});
  inj.handle(in::MouseButton{0, false, 0, 0, 0});
  inj.sync();
  EXPECT_TRUE(inj.relative_mode());
  EXPECT_EQ(rec_->pointer(), Px(330, 220));
  inj.handle(in::MouseMoveAbs{0, 0, 0});
  inj.handle(in::MouseButton{0, true, 65535, 0, 0});
  inj.sync();
  EXPECT_FALSE(inj.relative_mode());
  EXPECT_EQ(rec_->pointer().first, 639);
  inj.handle(in::MouseButton{0, false, 65535, 0, 0});
}

TEST_F(InjectX11, WheelNotchesArePressAndReleaseOfTheWheelButtons) {
  auto inj = make();
  struct Case {
    std::vector<in::MouseWheel> wheel;
    std::vector<std::uint8_t> buttons;  // pressed, in order
  } cases[] = {
      {{{0, 120, 0}}, {4}},
      {{{0, 40, 0}, {0, 40, 0}, {0, 40, 0}}, {4}},
      {{{0, -250, 0}}, {5, 5}},
      {{{0, 10, 0}}, {}},  // -10 left from before, +10: nothing
      {{{120, 0, 0}, {-240, 0, 0}}, {6, 7, 7}},
  };
  for (const auto& c : cases) {
    rec_->clear();
    for (const auto& w : c.wheel) inj.handle(w);
    inj.sync();
    std::vector<std::uint8_t> down;
    int ups = 0;
    for (const auto& r : rec_->drain()) {
      if (r.kind == R::ButtonDown) down.push_back(r.detail);
      if (r.kind == R::ButtonUp) ++ups;
    }
    EXPECT_EQ(down, c.buttons);
    EXPECT_EQ(ups, static_cast<int>(c.buttons.size()));
  }
  EXPECT_EQ(inj.wheel_left_vertical(), 0);
}

TEST_F(InjectX11, EndingAnInjectorReleasesItsKeysUnlessItsStateWasAbandoned) {
  const std::uint8_t shift = *ix::x_keycode(0xE1), a = *ix::x_keycode(0x04);
  {
    auto inj = make();
    inj.handle(key(0xE1, true));
    inj.handle(key(0x04, true));
    // A release of a key never pressed is still sent (and harmless).
    inj.handle(key(0x05, false));
    inj.sync();
    EXPECT_EQ(rec_->keys_down(), (std::set<std::uint8_t>{shift, a}));
  }
  rec_->sync();
  EXPECT_TRUE(rec_->keys_down().empty());
  {
    auto inj = make();
    inj.handle(key(0xE1, true));
    inj.abandon_held_state();
    EXPECT_TRUE(inj.held_keys().empty());
  }
  rec_->sync();
  EXPECT_EQ(rec_->keys_down(), std::set<std::uint8_t>{shift});
  // The next input thread starts by letting go of every modifier.
  make().clear_system_modifiers();
  rec_->sync();
  EXPECT_TRUE(rec_->keys_down().empty());
}

TEST_F(InjectX11, UnmappedUsagesSendNothingAndTracesNeverNameATextKey) {
  std::vector<std::string> lines;
  std::mutex m;
  qz_base::log::ScopedSink sink([&](bool, const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  auto inj = ix::Injector::with_options(true, true, ix::Rect{0, 0, 640, 480});
  inj.handle(key(0x66, true));
  inj.handle(key(0x04, true));
  inj.handle(key(0x04, false));
  inj.handle(key(0x29, true));
  inj.handle(key(0x29, false));
  inj.handle(in::MouseButton{0, true, 0, 0, 0});
  inj.handle(in::MouseButton{0, false, 0, 0, 0});
  inj.sync();
  const std::vector<std::string> want = {
      "[inject] unmapped HID usage 0x66", "[inject] (text key) down",       "[inject] (text key) up",
      "[inject] hid 0x29 -> keycode 9 down", "[inject] hid 0x29 -> keycode 9 up", "[inject] button 0 down at 0,0",
      "[inject] button 0 up at 0,0"};
  EXPECT_EQ(lines, want);
  std::vector<std::uint32_t> typed = rec_->typed();
  EXPECT_EQ(typed, (std::vector<std::uint32_t>{'a', 0xFF1B}));
}

// Waits until the recorder has seen `n` presses of the key that NextInputSource sends (a marker
// that every command before it has been injected); false after 10 s.
bool until_markers(qz_test::XRecorder& rec, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    std::size_t seen = 0;
    for (const auto& r : rec.drain()) seen += r.kind == R::KeyDown && r.detail == 130;
    if (seen >= n) return true;
  }
  return false;
}

// Key and button records of the recording, markers left out.
std::vector<std::pair<R::Kind, std::uint8_t>> presses(qz_test::XRecorder& rec) {
  std::vector<std::pair<R::Kind, std::uint8_t>> out;
  for (const auto& r : rec.drain()) {
    if (r.detail != 130) out.push_back({r.kind, r.detail});
  }
  return out;
}

TEST_F(InjectX11, TheInputThreadInjectsTheOwnersRecordsAndLetsGoWhenTheStreamEnds) {
  std::vector<std::string> lines;
  std::mutex m;
  qz_base::log::ScopedSink sink([&](bool, const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  auto [tx, rx] = hi::command_channel();
  qz_host::linux::InjectSettings settings;
  settings.display = ix::Rect{0, 0, 640, 480};
  auto devices = std::make_shared<qz_stream::uinput::RecordingFactory>();
  settings.devices = devices;
  auto thread = qz_host::linux::start_inject_thread(std::move(rx), settings);
  {
    auto owner = hi::InputOwner::create(tx);
    auto other = hi::InputOwner::create(tx);
    owner.send(key(0xE1, true));
    owner.send(key(0x04, true));
    owner.send(key(0x04, false));
    other.send(key(0x05, true));
    owner.send(in::Pen{});
    other.send(in::GamepadReport{});
    // Both viewers leave with keys held.
  }
  tx = hi::CommandSender();
  thread.join();
  EXPECT_EQ(rec_->typed(), (std::vector<std::uint32_t>{0xFFE1, 'A', 'B'}));
  EXPECT_TRUE(rec_->keys_down().empty());
  EXPECT_EQ(devices->names(), (std::vector<std::string>{"Quenzel Virtual Pen", "Quenzel Gamepad 0"}))
      << "the pen and the pad records reach the virtual devices";
  const std::vector<std::string> want = {"input enabled: injecting into 640x480 display",
                                         "pen: virtual stylus active (uinput)", "gamepad: slot 0 is live (uinput)",
                                         "gamepad: slot 0 removed"};
  EXPECT_EQ(lines, want);
}

TEST_F(InjectX11, TwoViewersHoldingShiftAndAButtonLeaveNothingStuck) {
  auto [tx, rx] = hi::command_channel();
  qz_host::linux::InjectSettings settings;
  settings.display = ix::Rect{0, 0, 640, 480};
  settings.devices = std::make_shared<qz_stream::uinput::RecordingFactory>();
  auto thread = qz_host::linux::start_inject_thread(std::move(rx), settings);
  auto a = hi::InputOwner::create(tx);
  auto b = std::make_optional(hi::InputOwner::create(tx));
  const std::uint8_t shift = rec_->keycode_of(0xFFE1);
  using P = std::pair<R::Kind, std::uint8_t>;

  a.send(key(0xE1, true));
  b->send(key(0xE1, true));
  a.send(key(0xE1, false));
  a.send(in::NextInputSource{0});
  ASSERT_TRUE(until_markers(*rec_, 1));
  EXPECT_EQ(presses(*rec_), (std::vector<P>{{R::KeyDown, shift}})) << "A's release injects nothing";
  EXPECT_TRUE(rec_->keys_down().count(shift));
  rec_->clear();
  b->send(key(0xE1, false));
  b->send(in::NextInputSource{0});
  ASSERT_TRUE(until_markers(*rec_, 1));
  EXPECT_EQ(presses(*rec_), (std::vector<P>{{R::KeyUp, shift}})) << "B's release releases";

  // B leaves with the left button held; A moved the pointer meanwhile.
  rec_->clear();
  b->send(in::MouseButton{0, true, 0, 0, 0});
  a.send(in::MouseMoveAbs{32768, 16384, 0});
  b.reset();
  a.send(in::NextInputSource{0});
  ASSERT_TRUE(until_markers(*rec_, 1));
  std::vector<qz_test::XEventRecord> buttons;
  for (const auto& r : rec_->drain()) {
    if (r.kind == R::ButtonDown || r.kind == R::ButtonUp) buttons.push_back(r);
  }
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[1].kind, R::ButtonUp);
  EXPECT_EQ(Px(buttons[1].x, buttons[1].y), Px(320, 120)) << "released at the last pointer position";
  EXPECT_TRUE(rec_->keys_down().empty());
  tx = hi::CommandSender();
}

TEST_F(InjectX11, WithoutUinputThePenAndPadsSayItOnceAndTypingGoesOn) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable here";
  std::vector<std::string> errors;
  std::mutex m;
  qz_base::log::ScopedSink sink([&](bool error, const std::string& l) {
    std::lock_guard lock(m);
    if (error) errors.push_back(l);
  });
  auto [tx, rx] = hi::command_channel();
  qz_host::linux::InjectSettings settings;
  settings.display = ix::Rect{0, 0, 640, 480};
  auto thread = qz_host::linux::start_inject_thread(std::move(rx), settings);
  {
    auto owner = hi::InputOwner::create(tx);
    for (int i = 0; i < 3; ++i) {
      owner.send(in::Pen{});
      owner.send(in::GamepadReport{});
    }
    owner.send(key(0x04, true));
    owner.send(key(0x04, false));
  }
  tx = hi::CommandSender();
  thread.join();
  EXPECT_EQ(rec_->typed(), std::vector<std::uint32_t>{'a'});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("pen: cannot open a virtual stylus (", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("gamepad: cannot create a virtual pad (", 0), 0u) << errors[1];
}

TEST(InjectNoDisplay, TheInputThreadSaysInputIsDisabledAndOwnersFindItGone) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::setenv("DISPLAY", ":999", 1);
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink([&](bool, const std::string& l) { lines.push_back(l); });
  auto [tx, rx] = hi::command_channel();
  qz_host::linux::run_inject(std::move(rx), qz_host::linux::InjectSettings{});
  if (saved) {
    ::setenv("DISPLAY", keep.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("input disabled: connect to X server ($DISPLAY): ", 0), 0u) << lines[0];
  auto owner = hi::InputOwner::create(tx);
  EXPECT_FALSE(owner.send(key(0x04, true)));
}

}  // namespace
