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
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/window_shot.hpp"

namespace {

using R = qz_test::XEventRecord;

// XTEST on the viewer's X server.
class XDriver {
 public:
  explicit XDriver(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XDriver() { xcb_disconnect(c_); }
  void key(std::uint8_t code, bool down) { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, 0, 0); }
  void tap(std::uint8_t code) {
    key(code, true);
    key(code, false);
  }
  void move(std::int16_t x, std::int16_t y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
  void button(std::uint8_t b, bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, 0, 0); }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  // The window's top-left corner on the root.
  std::pair<std::int16_t, std::int16_t> origin(xcb_window_t w) {
    auto* r = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    std::pair<std::int16_t, std::int16_t> p{r->dst_x, r->dst_y};
    std::free(r);
    return p;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
    sync();
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// The viewer has a decoder for the host's pictures (a still desktop sends few, so "displayed"
// lines may not come; the input probe below tells when input flows).
bool wait_decoding(qz_test::HostProcess& client) { return client.line("O decoder: ").has_value(); }

class InputEndToEnd : public ::testing::Test {
 protected:
  static constexpr int kW = 640, kH = 480;

  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    a_.emplace("640x480x24");
    rec_.emplace(a_->display());
    b_.emplace("800x600x24");
    host_.emplace(std::vector<std::string>{"--capture", "--encoder", "sw", "--port", "0", "--fps", "30"},
                  std::map<std::string, std::string>{{"DISPLAY", a_->display()}});
    const auto listening = host_->line("O qz-host listening on ");
    const auto fp = host_->line("O fingerprint: ");
    ASSERT_TRUE(listening && fp) << host_->all();
    banner_ = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
    fp_ = *fp;
    drive_.emplace(b_->display());
  }

  // A viewer window on B with the picture shown and the focus given; input is flowing once a
  // probe key typed on B has reached A.
  bool viewer(const std::string& keymap = {}) {
    profile_.emplace("qz-input-profile");
    std::filesystem::create_directories(profile_->path() / "config");
    if (!keymap.empty()) std::ofstream(profile_->path() / "config" / "keymap") << keymap;
    client_.reset();
    auto& client = client_;
    client.emplace(std::vector<std::string>{"--connect", "127.0.0.1:" + std::to_string(banner_.port), "--fp", fp_,
                                            "--no-audio", "--window", std::to_string(kW) + "x" + std::to_string(kH)},
                   std::map<std::string, std::string>{{"DISPLAY", b_->display()},
                                                      {"QUENZEL_PROFILE_DIR", profile_->path().string()}},
                   QZ_CLIENT_BIN);
    if (!wait_decoding(*client)) {
      const std::string out = client->all();
      if (out.find("window system unavailable") != std::string::npos || out.find("could not start") != std::string::npos) {
        skip_ = "no Vulkan presentation here (install mesa-vulkan-drivers)";
        return false;
      }
      ADD_FAILURE() << "the viewer presented nothing\n" << out << host_->all();
      return false;
    }
    qz_test::shot::Connection x;
    std::optional<xcb_window_t> window;
    for (int i = 0; i < 200 && !window; ++i) {
      window = qz_test::shot::find_window(x, "Quenzel");
      if (!window) rec_->wait_for([](const auto&) { return false; }, std::chrono::milliseconds(50));
    }
    if (!window) {
      ADD_FAILURE() << "no viewer window\n" << client->all();
      return false;
    }
    window_ = *window;
    drive_->focus(window_);
    const auto [ox, oy] = drive_->origin(window_);
    drive_->move(static_cast<std::int16_t>(ox + 5), static_cast<std::int16_t>(oy + 5));
    // The first picture activates input; until then keys are dropped, so probe with Shift.
    const std::uint8_t shift = rec_->keycode_of(0xFFE1);
    rec_->clear();
    bool flowing = false;
    for (int i = 0; i < 100 && !flowing; ++i) {
      drive_->tap(shift);
      flowing = rec_->wait_for([](const auto& r) { return !r.empty(); }, std::chrono::milliseconds(200));
    }
    if (!flowing) {
      ADD_FAILURE() << "no input reached the host's desktop\n" << client->all() << host_->all();
      return false;
    }
    rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= rec_->count(R::KeyDown); });
    rec_->clear();
    return true;
  }

  std::uint8_t code(std::uint32_t sym) { return rec_->keycode_of(sym); }

  std::optional<qz_test::Xvfb> a_;
  std::optional<qz_test::XRecorder> rec_;
  std::optional<qz_test::Xvfb> b_;
  std::optional<qz_test::HostProcess> host_;
  std::optional<qz_test::HostProcess> client_;
  std::optional<XDriver> drive_;
  std::optional<qz_test::TempDir> profile_;
  qz_test::Banner banner_;
  std::string fp_;
  xcb_window_t window_ = 0;
  std::string skip_;
};

TEST_F(InputEndToEnd, TypingClickingAndScrollingReachTheHostExactly) {
  const bool up = viewer();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(up);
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
  drive_->move(static_cast<std::int16_t>(ox + kW / 2), static_cast<std::int16_t>(oy + kH / 2));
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
  ASSERT_TRUE(up);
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
  ASSERT_TRUE(up);
  auto& client = client_;
  drive_->tap(code(0xFFE5));  // Caps_Lock
  ASSERT_TRUE(rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= 1; })) << client->all();
  EXPECT_EQ(rec_->typed(), std::vector<std::uint32_t>{0xFFE3});
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0);
}

}  // namespace
