// An Xvfb of a test's own, on a free display number that the server picks and reports through
// -displayfd (the read returns once the server accepts connections), started at the size the
// test needs: the screen is never resized.
//
// Also the drawing a test needs on it: a pattern put on the root window, RandR monitors (which
// live as long as the connection that defined them) and pointer moves.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/process.hpp"

namespace qz_test {

class Xvfb {
 public:
  // Why an Xvfb cannot be started here, or none.
  static std::optional<std::string> missing() {
    if (!find_program("Xvfb")) return "Xvfb is not installed (package xvfb)";
    return std::nullopt;
  }

  // `screen` as Xvfb takes it ("640x480x24"); `extra` are further arguments ("-extension",
  // "DAMAGE"). `display` (":5") takes that number instead of a free one: a server started again
  // where an ended one was. Sets DISPLAY of this process to the new server.
  explicit Xvfb(const std::string& screen, const std::vector<std::string>& extra = {},
                const std::optional<std::string>& display = std::nullopt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"Xvfb"};
    if (display) argv.push_back(*display);
    argv.insert(argv.end(), {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = Child::spawn(argv, {}, {{fds[1], 3}}, log_.path() / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (see its log)");
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  const std::string& display() const { return display_; }
  pid_t pid() const { return child_.pid(); }
  // Ends this server now (the tests of a lost connection).
  void stop() { child_.stop(); }

 private:
  TempDir log_{"qz-xvfb"};
  Child child_;
  std::string display_;
};

// Keeps an X display number from other servers while none of ours runs on it: the server's
// abstract socket name ("@/tmp/.X11-unix/X<n>") bound and never listened on. A server that picks
// the lowest free number (-displayfd) passes over a number whose socket it cannot bind, and a
// client (a host retrying its capture) is refused at once instead of waiting on a server that
// is not there.
class DisplayHold {
 public:
  // Holds `number`; empty when another process has it.
  static std::optional<DisplayHold> take(int number) {
    DisplayHold hold;
    hold.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hold.fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(hold.fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return std::nullopt;
    hold.number_ = number;
    return hold;
  }

  // Holds a free number well above the ones -displayfd servers of parallel tests take, so that
  // a server of this test can be ended and started again on the same number.
  static DisplayHold any_high() {
    const int start = 400 + static_cast<int>(::getpid() % 200);
    for (int i = 0; i < 400; ++i) {
      const int n = start + i;
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      if (auto hold = take(n)) return std::move(*hold);
    }
    throw std::runtime_error("no free X display number from " + std::to_string(start));
  }

  DisplayHold(DisplayHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)), number_(other.number_) {}
  DisplayHold& operator=(DisplayHold&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      number_ = other.number_;
    }
    return *this;
  }
  ~DisplayHold() { release(); }

  std::string display() const { return ":" + std::to_string(number_); }
  // The held socket, for a stand-in server of the test's own to listen on: the number is that
  // server's from now on.
  int take_socket() { return std::exchange(fd_, -1); }
  // Lets a server of ours take the number (start it right after).
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  DisplayHold() = default;
  int fd_ = -1;
  int number_ = -1;
};

// A client connection for drawing on the test server.
class XClient {
 public:
  XClient() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("test client cannot connect to X");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ~XClient() { xcb_disconnect(c_); }

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  std::uint16_t width() const { return screen_->width_in_pixels; }
  std::uint16_t height() const { return screen_->height_in_pixels; }
  std::uint8_t depth() const { return screen_->root_depth; }

  // Puts BGRx pixels (4 bytes a pixel) of w x h at (x, y) on the root window, in strips that fit
  // one request, and waits until the server has done it.
  void put(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, const std::vector<std::uint8_t>& bgrx) {
    const std::uint32_t max_bytes = xcb_get_maximum_request_length(c_) * 4u - 64u;
    const std::uint32_t row_bytes = w * 4u;
    std::uint16_t rows_per = static_cast<std::uint16_t>(std::max<std::uint32_t>(1, max_bytes / row_bytes));
    for (std::uint16_t row = 0; row < h; row = static_cast<std::uint16_t>(row + rows_per)) {
      std::uint16_t n = static_cast<std::uint16_t>(std::min<std::uint32_t>(rows_per, h - row));
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, w, n, x, static_cast<std::int16_t>(y + row), 0,
                    screen_->root_depth, n * row_bytes, bgrx.data() + static_cast<std::size_t>(row) * row_bytes);
    }
    sync();
  }

  // Fills the whole screen with pattern(x, y) -> 0x00RRGGBB and returns the BGRx bytes put.
  std::vector<std::uint8_t> paint(const std::function<std::uint32_t(int, int)>& pattern) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width()) * height() * 4);
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        std::uint32_t v = pattern(x, y);
        std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width() + x) * 4];
        p[0] = v & 0xFF;
        p[1] = (v >> 8) & 0xFF;
        p[2] = (v >> 16) & 0xFF;
        p[3] = 0;
      }
    }
    put(0, 0, width(), height(), bytes);
    return bytes;
  }

  // Adds a RandR monitor; it lasts while this client is connected.
  void add_monitor(const std::string& name, bool primary, std::int16_t x, std::int16_t y, std::uint16_t w,
                   std::uint16_t h) {
    std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                       nullptr);
    if (atom == nullptr) throw std::runtime_error("intern atom");
    // The request is sent by hand: the binding's own SetMonitor miscounts the request length
    // here and the connection is closed.
    struct {
      std::uint8_t major = 0, minor = XCB_RANDR_SET_MONITOR;
      std::uint16_t length = 0;
      xcb_window_t window = 0;
      xcb_randr_monitor_info_t info;
    } request;
    std::memset(&request.info, 0, sizeof request.info);
    request.window = screen_->root;
    xcb_randr_monitor_info_t& info = request.info;
    info.name = atom->atom;
    info.primary = primary ? 1 : 0;
    info.x = x;
    info.y = y;
    info.width = w;
    info.height = h;
    info.width_in_millimeters = w / 4u;
    info.height_in_millimeters = h / 4u;
    std::free(atom);
    xcb_protocol_request_t proto = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    struct iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_void_cookie_t cookie = {xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &proto)};
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    if (error == nullptr && xcb_connection_has_error(c_) != 0) throw std::runtime_error("RandR SetMonitor closed the connection");
    if (error != nullptr) {
      std::free(error);
      throw std::runtime_error("RandR SetMonitor refused");
    }
  }

  std::uint32_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                    nullptr);
    std::uint32_t a = r != nullptr ? r->atom : 0;
    std::free(r);
    return a;
  }

  void warp(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

  // A round trip: everything sent before has been processed by the server.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Stands in for a compositing manager: a window of this client owns the screen's selection.
  void own_compositor_selection() {
    const xcb_window_t owner = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner, screen_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c_, owner, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    sync();
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace qz_test
