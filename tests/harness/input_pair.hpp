// Two X servers for the input tests and benchmark: qz-host shares A, where a recording client
// holds the focus; qz-client's window is on B, driven with XTEST as a person at the viewer would.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/wait_expired.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/window_shot.hpp"

namespace qz_test {

using R = XEventRecord;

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
// lines may not come; the input probe below tells when input flows). False when it did not come
// within the wait's bound too, so that the caller still says what both programs printed.
inline bool wait_decoding(HostProcess& client) {
  try {
    return client.line("O decoder: ").has_value();
  } catch (const qz_base::WaitExpired&) {
    return false;
  }
}

class InputPair {
 public:
  static constexpr int kW = 640, kH = 480;
  // The viewer's own title bar above the picture, in logical pixels.
  static constexpr int kBar = 52;

  // Why the pair cannot run here, or none once the host is up. A is `screen` as Xvfb takes it;
  // `desktop` runs on A (DISPLAY names it) before the recording client covers the screen and
  // before the host lists its monitors: what it paints stays visible under the recorder, which
  // draws nothing of its own.
  std::optional<std::string> start(const std::string& screen = "640x480x24",
                                   const std::function<void()>& desktop = {}) {
    if (auto why = start_displays(screen, desktop)) return why;
    host_.emplace(std::vector<std::string>{"--capture", "--encoder", "sw", "--port", "0", "--fps", "30"},
                  std::map<std::string, std::string>{{"DISPLAY", a_->display()}});
    const auto listening = host_->line("O qz-host listening on ");
    const auto fp = host_->line("O fingerprint: ");
    if (!listening || !fp) throw std::runtime_error("qz-host did not start\n" + host_->all());
    banner_ = parse_banner("qz-host listening on " + *listening, *fp);
    fp_ = *fp;
    return std::nullopt;
  }

  // The two X servers, the recorder on A and the driver of B, for a host that the caller starts
  // on A itself.
  std::optional<std::string> start_displays(const std::string& screen = "640x480x24",
                                            const std::function<void()>& desktop = {}) {
    if (auto why = Xvfb::missing()) return why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    a_.emplace(screen);
    if (desktop) desktop();
    rec_.emplace(a_->display());
    b_.emplace("800x600x24");
    drive_.emplace(b_->display());
    return std::nullopt;
  }

  // A viewer window on B (`size` logical pixels; when empty kW x kH of picture below the title
  // bar) with the picture shown and
  // the focus given; input is flowing once a probe key typed on B has reached A.
  bool viewer(const std::string& keymap = {}, std::string size = {}) {
    if (size.empty()) size = std::to_string(kW) + "x" + std::to_string(kH + kBar);
    profile_.emplace("qz-input-profile");
    std::filesystem::create_directories(profile_->path() / "config");
    if (!keymap.empty()) std::ofstream(profile_->path() / "config" / "keymap") << keymap;
    client_.reset();
    auto& client = client_;
    client.emplace(std::vector<std::string>{"--connect", "127.0.0.1:" + std::to_string(banner_.port), "--fp", fp_,
                                            "--no-audio", "--no-overlay", "--window", size},
                   std::map<std::string, std::string>{{"DISPLAY", b_->display()},
                                                      {"QUENZEL_PROFILE_DIR", profile_->path().string()}},
                   QZ_CLIENT_BIN);
    return attach(*client, [this] { return host_->all(); });
  }

  // Waits for `client`'s window on B to show a picture, gives it the focus and probes until a
  // key typed on B reaches A. `host_log` tells what the host said when it did not.
  bool attach(HostProcess& client, const std::function<std::string()>& host_log) {
    if (!wait_decoding(client)) {
      const std::string out = client.all();
      if (out.find("window system unavailable") != std::string::npos || out.find("could not start") != std::string::npos) {
        skip_ = "no Vulkan presentation here (install mesa-vulkan-drivers)";
        return false;
      }
      failure_ = "the viewer presented nothing\n" + out + host_log();
      return false;
    }
    shot::Connection x;
    std::optional<xcb_window_t> window;
    for (int i = 0; i < 200 && !window; ++i) {
      window = shot::find_window(x, "Quenzel");
      if (!window) rec_->wait_for([](const auto&) { return false; }, std::chrono::milliseconds(50));
    }
    if (!window) {
      failure_ = "no viewer window\n" + client.all();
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
      failure_ = "no input reached the host's desktop\n" + client.all() + host_log();
      return false;
    }
    // Taps sent before the first one arrived may still be on their way, and would land in the
    // caller's records as typing. Input keeps its order from B to A: once a last key, Shift_R,
    // has come up on A, every probe before it has come too.
    const std::uint8_t marker = rec_->keycode_of(0xFFE2);
    drive_->tap(marker);
    const bool marked = rec_->wait_for([&](const auto& r) {
      return std::any_of(r.begin(), r.end(), [&](const auto& e) { return e.kind == R::KeyUp && e.detail == marker; });
    });
    if (!marked) {
      failure_ = "the probe's last key (Shift_R) did not come up on the host's desktop\n" + client.all() + host_log();
      return false;
    }
    rec_->wait_for([&](const auto&) { return rec_->count(R::KeyUp) >= rec_->count(R::KeyDown); });
    rec_->clear();
    return true;
  }

  std::uint8_t code(std::uint32_t sym) { return rec_->keycode_of(sym); }

  std::optional<Xvfb> a_;
  std::optional<XRecorder> rec_;
  std::optional<Xvfb> b_;
  std::optional<HostProcess> host_;
  std::optional<HostProcess> client_;
  std::optional<XDriver> drive_;
  std::optional<TempDir> profile_;
  Banner banner_;
  std::string fp_;
  xcb_window_t window_ = 0;
  std::string skip_;
  std::string failure_;
};


}  // namespace qz_test
