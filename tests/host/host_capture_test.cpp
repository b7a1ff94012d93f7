// qz-host sharing what it captures, as a program: two monitors of a test X server, each painted
// with its own pattern, a loopback viewer that decodes the primary one, asks for the other and
// decodes that; the virtual-monitor refusals; and the usage that --help prints.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_wait.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "tests/harness/test_pattern.hpp"
#include "tests/harness/x_request_tap.hpp"
#include "tests/harness/x_socket.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/first_picture.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/pictures.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

namespace asio = boost::asio;
namespace control = qz_proto::control;
using qz_test::HostProcess;

constexpr int kW = 640, kH = 360;

template <class T>
T on_runtime(asio::awaitable<T> body) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  T out = rt.block_on(std::move(body));
  rt.shutdown(std::chrono::seconds(5));
  return out;
}

std::optional<qz_test::Banner> banner_of(HostProcess& host) {
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  if (!listening || !fp) return std::nullopt;
  return qz_test::parse_banner("qz-host listening on " + *listening, *fp);
}

// BGRx of one monitor's pattern: the bands, or the bands mirrored.
std::vector<std::uint8_t> pattern(bool mirrored) {
  const auto bands = qz_test::bands_bgrx(kW, kH);
  return mirrored ? qz_test::mirrored(bands, kW, kH) : bands;
}

struct SwitchView {
  control::HostGeometry geometry;
  double first_to_left = 1e9, first_to_right = 1e9;  // the first picture against both patterns
  double after_to_right = 1e9;                      // the picture after the switch
  std::uint32_t after_w = 0, after_h = 0;
  std::chrono::steady_clock::duration switch_time{};
  bool switched = false;
};

// Decodes the first picture, asks for display choice 2 and decodes until a picture close to
// the second monitor's pattern arrives (or 600 pictures went by).
asio::awaitable<SwitchView> watch_switch(qz_test::Banner banner, std::vector<std::uint8_t> left,
                                         std::vector<std::uint8_t> right) {
  SwitchView view;
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await qz_test::open_control(v);
  const auto record = co_await qz_test::read_host_record(crecv);
  view.geometry = control::HostGeometry::parse(std::span(record).first(control::HostGeometry::kHeadLen)).value();
  (void)control::HostGeometry::fill_sizes(view.geometry, std::span(record).subspan(control::HostGeometry::kHeadLen));

  qz_test::PictureReader reader;
  std::optional<std::chrono::steady_clock::time_point> asked;
  for (int pictures = 0; pictures < 600; ++pictures) {
    const qz_codec_core::DecodedFrame picture = co_await reader.next(v.connection);
    if (!asked) {
      view.first_to_left = qz_test::luma_error(picture, left, kW, kH);
      view.first_to_right = qz_test::luma_error(picture, right, kW, kH);
      const std::vector<std::uint8_t> choose = qz_test::control_batch({control::DisplayChoice{2}});
      co_await csend.write_all(choose);
      asked = std::chrono::steady_clock::now();
      continue;
    }
    if (picture.width != static_cast<std::uint32_t>(kW) || picture.height != static_cast<std::uint32_t>(kH)) continue;
    const double e = qz_test::luma_error(picture, right, kW, kH);
    if (e < 4.0) {
      view.after_to_right = e;
      view.after_w = picture.width;
      view.after_h = picture.height;
      view.switch_time = std::chrono::steady_clock::now() - *asked;
      view.switched = true;
      v.connection.close(0, "done");
      v.endpoint.close(0, "done");
      co_return view;
    }
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return view;
}

TEST(HostCapture, ViewerSwitchesToTheSecondMonitorAndSeesItsPattern) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("1280x360x24");
  qz_test::XClient screen;  // on DISPLAY, which the server set
  const auto left = pattern(false), right = pattern(true);
  screen.put(0, 0, kW, kH, left);
  screen.put(kW, 0, kW, kH, right);
  screen.add_monitor("QZ-A", true, 0, 0, kW, kH);
  screen.add_monitor("QZ-B", false, kW, 0, kW, kH);

  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--fps", "30"}, {{"DISPLAY", x.display()}});
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  EXPECT_TRUE(host.line("O display 0: id ")) << host.all();
  EXPECT_TRUE(host.line("O display 1: id ")) << host.all();
  // The listening line shows the captured monitor's size, not the configured default.
  EXPECT_TRUE(host.all().find("listening on 0.0.0.0:" + std::to_string(banner->port) + "  640x360@30") !=
              std::string::npos)
      << host.all();

  SwitchView view;
  try {
    view = on_runtime(watch_switch(*banner, left, right));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << host.all();
  }
  // Every display, then each monitor, primary first (the server lists its screen's own monitor
  // after the two).
  EXPECT_EQ(view.geometry.display_count, view.geometry.display_sizes.size());
  EXPECT_EQ(view.geometry.display_index, 1u);
  const std::vector<std::array<std::uint16_t, 4>> choices = {{0, 0, 1280, 360}, {0, 0, 640, 360}, {640, 0, 640, 360}};
  ASSERT_GE(view.geometry.display_sizes.size(), 3u);
  EXPECT_EQ(std::vector(view.geometry.display_sizes.begin(), view.geometry.display_sizes.begin() + 3), choices);
  EXPECT_EQ(view.geometry.width_px, static_cast<std::uint32_t>(kW));
  std::cout << "first picture: luma error " << view.first_to_left << " against the primary monitor, "
            << view.first_to_right << " against the other\n";
  EXPECT_LT(view.first_to_left, 4.0);
  EXPECT_GT(view.first_to_right, 20.0) << "the two patterns cannot be told apart";
  ASSERT_TRUE(view.switched) << "no picture of the second monitor arrived\n" << host.all();
  std::cout << "switched in " << std::chrono::duration<double, std::milli>(view.switch_time).count()
            << " ms; luma error " << view.after_to_right << "\n";
  EXPECT_TRUE(host.line("O display 1 is live")) << host.all();

  // The next viewer, the real one, starts on the display the last session ended on and reads
  // the list from the geometry record (it counts choices from 1). Its run time bounds the wait
  // for its first picture, which needs the host to open that display's capture and encoder
  // afresh: two seconds were not always enough beside a full parallel test run.
  EXPECT_TRUE(host.line("O waiting for next client")) << host.all();
  HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(banner->port), "--fp",
                      qz_base::to_hex(banner->fingerprint), "--seconds", "10", "--no-audio"},
                     {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, QZ_CLIENT_BIN);
  const auto remote = viewer.line("O remote display: ");
  ASSERT_TRUE(remote) << viewer.all();
  EXPECT_EQ(remote->rfind("640x360 pixels, 640x360 points (display 3/" +
                              std::to_string(view.geometry.display_count) + ")",
                          0),
            0u)
      << *remote;
  EXPECT_EQ(viewer.wait(), 0) << viewer.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST(HostCapture, DisplayIndexPastTheListShowsThePrimary) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--display", "4"}, {{"DISPLAY", x.display()}});
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  // One screen, no RandR monitors but the screen's own: an index past the list shows the primary.
  EXPECT_TRUE(host.line("E display 4 out of range (1 displays); showing display 0")) << host.all();
  EXPECT_TRUE(host.line("O capturing display 0: 640x360 [session lock held]")) << host.all();
  // A single monitor is one display choice, so the viewer's count matches the host's desktop
  // (a second choice would name a display the host cannot capture).
  HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(banner->port), "--fp",
                      qz_base::to_hex(banner->fingerprint), "--seconds", "2", "--no-audio"},
                     {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, QZ_CLIENT_BIN);
  const auto remote = viewer.line("O remote display: ");
  ASSERT_TRUE(remote) << viewer.all();
  EXPECT_EQ(*remote, "640x360 pixels, 640x360 points (display 1/1)");
  EXPECT_EQ(viewer.wait(), 0) << viewer.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

asio::awaitable<qz_net::quic::ConnectionError> media_viewer(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  try {
    auto stream = co_await v.connection.open_bi();
    const std::vector<std::uint8_t> tag(1, 1);
    co_await stream.first.write_all(tag);
  } catch (const qz_net::quic::ConnectionError&) {
    // A host that already knows its desktop is gone may close before the tag is written: the
    // close itself is what the caller checks.
  }
  auto why = co_await v.connection.closed();
  v.endpoint.close(0, "done");
  co_return why;
}

// A host that cannot write capture.lock (a plain file stands where its folder should be, which
// stops root too) says so once and serves: a desktop capture shows its picture, and a host of
// virtual monitors starts and answers its viewer.
TEST(HostCapture, AHostThatCannotWriteItsLockSaysSoOnceAndServes) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool virtual_monitors;
  };
  const Case cases[] = {
      {"the desktop's capture", {"--capture", "--port", "0", "--encoder", "sw", "--no-audio"}, {{"DISPLAY", x.display()}},
       false},
      {"virtual monitors", {"--capture", "--virtual-displays", "--no-input", "--port", "0", "--encoder", "sw"},
       {{"XDG_SESSION_TYPE", "X11"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::TempDir root("qz-lock-blocked");
    const auto data = root.path() / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "quenzel") << "not a folder";
    // The host's own folder lies in the profile, so only the lock is blocked.
    auto env = c.env;
    env["XDG_DATA_HOME"] = data.string();
    env["QUENZEL_PROFILE_DIR"] = (root.path() / "profile").string();
    HostProcess host(c.args, env);
    const auto banner = banner_of(host);
    ASSERT_TRUE(banner) << host.all();
    if (c.virtual_monitors) {
      const auto why = on_runtime(media_viewer(*banner));
      EXPECT_EQ(why.reason(), "virtual monitor unavailable") << host.all();
    } else {
      const auto got = on_runtime(qz_test::first_picture(*banner));
      EXPECT_EQ(got.width, static_cast<std::uint32_t>(kW)) << host.all();
    }
    const std::string said = "cannot write " + (data / "quenzel" / "capture.lock").string() + " (";
    const auto line = host.line("E " + said);
    ASSERT_TRUE(line) << host.all();
    EXPECT_NE(line->find("); serving without it"), std::string::npos) << *line;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.all();
    EXPECT_EQ(host.line("E " + said), std::nullopt) << "said once\n" << host.all();
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "quenzel"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "profile" / "runtime" / "capture.lock"));
  }
}

TEST(HostCapture, VirtualMonitorsThatCannotBeMadeCloseTheViewerWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cause;
  };
  const Case cases[] = {
      {{}, {{"XDG_SESSION_TYPE", "X11"}}, "virtual displays require a Wayland session; this session is X11"},
      // No desktop portal to ask: the session bus is not there.
      {{"--capture-backend", "portal"},
       {{"XDG_SESSION_TYPE", "wayland"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qz-bus"}},
       "portal/pipewire setup failed: connect to ScreenCast portal: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--capture", "--virtual-displays", "--no-input", "--port", "0", "--encoder", "sw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess host(args, c.env);
    const auto banner = banner_of(host);
    ASSERT_TRUE(banner) << host.all();
    const auto why = on_runtime(media_viewer(*banner));
    EXPECT_EQ(why.code(), 1u) << c.cause;
    EXPECT_EQ(why.reason(), "virtual monitor unavailable");
    const auto line = host.line("E cannot create virtual monitor (");
    ASSERT_TRUE(line) << host.all();
    EXPECT_EQ(line->rfind(c.cause, 0), 0u) << *line;
    // The host goes on serving: the next viewer is asked about again.
    EXPECT_EQ(on_runtime(media_viewer(*banner)).code(), 1u);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
  }
}

// The pattern on the whole screen of the test server, as BGRx.
std::vector<std::uint8_t> paint_bands() {
  qz_test::XClient screen;
  return screen.paint([&](int x, int y) { return qz_test::bands(x, y, screen.width(), screen.height()); });
}

struct Seen {
  std::uint32_t width = 0, height = 0;
  double error = 1e9;  // luma error against the painted screen
};

asio::awaitable<Seen> see_picture(qz_test::Banner banner, std::vector<std::uint8_t> painted, int w, int h) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await qz_test::open_control(v);
  qz_test::PictureReader reader;
  Seen seen;
  // The first pictures may still be the encoder settling; the best of a few tells.
  for (int i = 0; i < 30 && seen.error >= 4.0; ++i) {
    const qz_codec_core::DecodedFrame picture = co_await reader.next(v.connection);
    seen.width = picture.width;
    seen.height = picture.height;
    if (picture.width == static_cast<std::uint32_t>(w) && picture.height == static_cast<std::uint32_t>(h)) {
      seen.error = std::min(seen.error, qz_test::luma_error(picture, painted, w, h));
    }
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return seen;
}

// The state /proc gives a process ('R', 'S', 'Z' for one that has ended unreaped), or none once
// it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

TEST(HostCapture, CaptureLostWhileIdleIsRestartedOnTheServerThatComesBack) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  // The server is ended and started again on the same number: the number is one no parallel
  // test's server takes, and held while no server of this test has it.
  auto hold = qz_test::DisplayHold::any_high();
  const std::string number = hold.display();
  hold.release();
  auto first = std::make_unique<qz_test::Xvfb>("640x360x24", std::vector<std::string>{}, number);
  ASSERT_EQ(first->display(), number);
  (void)paint_bands();
  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-input", "--no-audio"},
                   {{"DISPLAY", number}});
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  ASSERT_TRUE(host.line_within("O capturing display 0: 640x360", std::chrono::seconds(60)))
      << "the first capture: " << host.all();

  // The server goes away: a viewer is told the desktop is unavailable, and the host, finding no
  // server to capture, says it tries again.
  // A viewer that comes before the capture has noticed is refused by the session instead
  // ("no authorized capture frame ..."); the next one finds the loss known.
  first.reset();
  auto held = qz_test::DisplayHold::take(std::stoi(number.substr(1)));
  ASSERT_TRUE(held) << "another server took " << number << " as soon as ours ended";
  const auto lost_at = std::chrono::steady_clock::now();
  // A viewer's whole attempt; a connect that fails says when and what the host had said, since
  // the host answers handshakes whatever its capture is doing.
  auto viewer = [&](const char* which) {
    try {
      return on_runtime(media_viewer(*banner));
    } catch (const qz_net::quic::ConnectionError& e) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost_at);
      // Whether the host was still there to answer ("R", "S"), a zombie ("Z") or gone.
      const auto known = process_state(host.pid());
      const std::string state = known ? std::string(1, *known) : "gone";
      // A host that has ended: how (128 + the signal that ended it, as a crash leaves no line).
      std::string ended;
      if (state == "Z") ended = ", ended with status " + std::to_string(host.wait());
      ADD_FAILURE() << which << " viewer's connect failed " << after.count() << " ms after the server ended ("
                    << e.what() << "); the host's state: " << state << ended << "\n" << host.all();
      throw;
    }
  };
  auto lost = viewer("a lost-desktop");
  for (int tries = 0; tries < 20 && lost.code() != 77u; ++tries) lost = viewer("a lost-desktop");
  EXPECT_EQ(lost.code(), 77u) << host.all();
  EXPECT_EQ(lost.reason(), "Linux desktop unavailable");
  const auto unavailable = host.line_within("E desktop capture unavailable (", std::chrono::seconds(60));
  ASSERT_TRUE(unavailable) << host.all();
  EXPECT_NE(unavailable->find("); retrying in 10s"), std::string::npos) << *unavailable;
  // While it waits, viewers are refused the same way.
  const auto waiting = viewer("the waiting");
  EXPECT_EQ(waiting.code(), 77u) << host.all();
  EXPECT_EQ(waiting.reason(), "Linux desktop unavailable");

  // A server of another size comes back on the same display number: within the 10 s the host
  // captures it at its size, and the next viewer sees its picture.
  held->release();
  qz_test::Xvfb second("800x448x24", {}, number);
  ASSERT_EQ(second.display(), number);
  const auto painted = paint_bands();
  EXPECT_TRUE(host.line_within("O desktop capture restarted: 800x448", std::chrono::seconds(60)))
      << "the host's retry, 10 s after the loss: " << host.all();
  Seen seen;
  try {
    seen = on_runtime(see_picture(*banner, painted, 800, 448));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << host.all();
  }
  EXPECT_EQ(seen.width, 800u);
  EXPECT_EQ(seen.height, 448u);
  EXPECT_LT(seen.error, 4.0) << "the picture is not the new server's screen";
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// An X server of the test's own between a client and a real one, for the moment a server ends
// just as its client writes: every connection made to this display is passed on to the real
// server until `cut`, which shuts each connection made so far for reading on this side. The
// server's events still reach the client, but its next request meets a socket that takes nothing
// more, as one written to a server that has just gone does (and so it raises SIGPIPE).
class CuttableXServer {
 public:
  explicit CuttableXServer(const std::string& server) : server_number_(std::stoi(server.substr(1))) {
    auto hold = qz_test::DisplayHold::any_high();
    display_ = hold.display();
    listen_ = hold.take_socket();
    if (::listen(listen_, 16) != 0) throw std::runtime_error("listen on the stand-in display");
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~CuttableXServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    (void)!::write(wake_[1], "s", 1);
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  const std::string& display() const { return display_; }

  // Cuts every connection made so far; returns how many (after the cut has been made).
  std::size_t cut() {
    std::unique_lock lock(mutex_);
    cut_asked_ = true;
    (void)!::write(wake_[1], "c", 1);
    qz_base::wait_bounded(cv_, lock, "the stand-in X server to cut its connections", [&] { return !cut_asked_; },
                          [&] { return fmt::format("{} connections", open_); });
    return cut_count_;
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool cut = false;
  };

  int connect_server() const { return qz_test::connect_x_socket(server_number_); }

  // What one side has, written whole to the other; false once either side has ended.
  static bool pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& p : pairs_) {
        // A cut client is read no more: what it writes is refused, not passed on.
        fds.push_back({p.client, static_cast<short>(p.cut ? 0 : POLLIN), 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char c[16];
        (void)!::read(wake_[0], c, sizeof c);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (cut_asked_) {
          for (auto& p : pairs_) {
            if (!p.cut && ::shutdown(p.client, SHUT_RD) == 0) p.cut = true;
          }
          cut_count_ = pairs_.size();
          cut_asked_ = false;
          cv_.notify_all();
        }
        continue;
      }
      std::vector<bool> ended(pairs_.size(), false);
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const auto& client = fds[2 + 2 * i];
        const auto& server = fds[3 + 2 * i];
        if ((client.revents & (POLLIN | POLLHUP | POLLERR)) && !pass(pairs_[i].client, pairs_[i].server)) ended[i] = true;
        if ((server.revents & (POLLIN | POLLHUP | POLLERR)) && !pass(pairs_[i].server, pairs_[i].client)) ended[i] = true;
      }
      for (std::size_t i = pairs_.size(); i-- > 0;) {
        if (!ended[i]) continue;
        ::close(pairs_[i].client);
        ::close(pairs_[i].server);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const int server = connect_server();
          if (server < 0) ::close(client);
          else pairs_.push_back({client, server, false});
        }
      }
      std::lock_guard lock(mutex_);
      open_ = pairs_.size();
    }
  }

  int server_number_;
  std::string display_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<Pair> pairs_;  // the thread's own
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool cut_asked_ = false;
  std::size_t cut_count_ = 0;
  std::size_t open_ = 0;
  std::thread thread_;
};

// The picture a viewer sees, and how the host ended its connection: `cut` runs after the first
// picture.
asio::awaitable<qz_net::quic::ConnectionError> watch_until_closed(qz_test::Banner banner, std::function<void()> cut) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await qz_test::open_control(v);
  qz_test::PictureReader reader;
  (void)co_await qz_base::bounded(reader.next(v.connection), "the viewer's first picture");
  cut();
  auto why = co_await qz_base::bounded(v.connection.closed(), "the host to close the viewer's connection");
  v.endpoint.close(0, "done");
  co_return why;
}

// An X server can end between its client library's wait and its write, and that library writes
// with nothing to stop the signal a write nobody reads raises. A capturing host whose X
// connections stop taking its requests so (here all at once, as the desktop changes) has lost
// its desktop like any other: it closes its viewer with the lost desktop's code, says why,
// captures the server again, and ends when asked. Before, it ended silently
// (128 + SIGPIPE).
TEST(HostCapture, AnXServerThatEndsAsTheHostWritesIsALostDesktopNotTheHostsEnd) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  CuttableXServer between(x.display());
  (void)paint_bands();
  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-input", "--no-audio"},
                   {{"DISPLAY", between.display()}});
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  ASSERT_TRUE(host.line_within("O capturing display 0: 640x360", std::chrono::seconds(60))) << host.all();

  std::size_t cut = 0;
  std::optional<qz_net::quic::ConnectionError> closed;
  try {
    closed = on_runtime(watch_until_closed(*banner, [&] {
      cut = between.cut();
      // The change the host is told of and asks the server for.
      qz_test::XClient screen;
      screen.paint([](int, int) { return 0x00c03020u; });
    }));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_GT(cut, 0u) << "no connection of the host's to cut";
  if (const auto state = process_state(host.pid()); !state || *state == 'Z') {
    FAIL() << "the host ended with status " << host.wait() << " when its X connections were cut\n" << host.all();
  }
  ASSERT_TRUE(closed) << host.all();
  EXPECT_EQ(closed->code(), 77u) << closed->what() << "\n" << host.all();
  EXPECT_EQ(closed->reason(), "Linux desktop unavailable");
  const auto ended = host.line_within("E capture session ended: ", std::chrono::seconds(60));
  ASSERT_TRUE(ended) << host.all();
  EXPECT_NE(ended->find("X connection broken"), std::string::npos) << *ended;
  // The new capture's connections are not cut: the host captures the same server again.
  EXPECT_TRUE(host.line_within("O desktop capture restarted: 640x360", std::chrono::seconds(60))) << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

// "{code} {reason}" of how the host closed `c` (within a minute).
asio::awaitable<std::string> end_of(qz_net::quic::Connection c) {
  const auto why = co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(60), c.closed());
  co_return std::to_string(why.code()) + " " + why.reason();
}

// A media viewer that has seen a picture.
asio::awaitable<std::pair<qz_test::ViewerLink, qz_net::quic::BiStream>> watching(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto control = co_await qz_test::open_control(v);
  qz_test::PictureReader reader;
  (void)co_await reader.next(v.connection);
  co_return std::make_pair(std::move(v), std::move(control));
}

// A viewer whose one stream is tagged 9 (tools only), kept open.
asio::awaitable<std::pair<qz_test::ViewerLink, qz_net::quic::BiStream>> tools_only(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto stream = co_await qz_test::open_tagged(v.connection, 9);
  co_return std::make_pair(std::move(v), std::move(stream));
}

// A media viewer dialling now, until the host closes it.
asio::awaitable<std::string> arriving(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  try {
    auto stream = co_await v.connection.open_bi();
    const std::vector<std::uint8_t> tag(1, 1);
    co_await stream.first.write_all(tag);
  } catch (const qz_net::quic::ConnectionError&) {
  }
  auto end = co_await end_of(v.connection);
  v.endpoint.close(0, "done");
  co_return end;
}

// The capture ends for good while a session runs: every viewer of the session is told the
// desktop is unavailable (77), the tools-only one too, which is sent no pictures; the session's
// input thread stops; a viewer that comes back straight away is not joined to a session that
// shows nothing: the session's own admission tells it a desktop recovery is under way (75). The
// session then ends, and a viewer dialling after it is answered by the listener, which finds no
// desktop to capture again.
TEST(HostCapture, AViewerArrivingAfterTheCaptureEndedIsToldOfTheRecovery) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  auto x = std::make_unique<qz_test::Xvfb>("640x360x24");
  (void)paint_bands();
  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-audio"}, {{"DISPLAY", x->display()}});
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 2});
  std::optional<std::pair<qz_test::ViewerLink, qz_net::quic::BiStream>> media, tools, later;
  try {
    media.emplace(rt.block_on(watching(*banner)));
    tools.emplace(rt.block_on(tools_only(*banner)));
    // The host takes further viewers one at a time, each joined before the next is looked at: a
    // media viewer after the tools-only one sees a picture only once the tools-only viewer is in
    // the session. (The "viewer +" line comes before that join; a capture lost in between would
    // close the tools-only viewer with "encoder stopped; reconnect".)
    later.emplace(rt.block_on(watching(*banner)));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << host.all();
  }
  x.reset();
  EXPECT_EQ(rt.block_on(end_of(media->first.connection)), "77 Linux desktop unavailable") << host.all();
  EXPECT_EQ(rt.block_on(end_of(later->first.connection)), "77 Linux desktop unavailable") << host.all();
  EXPECT_EQ(rt.block_on(arriving(*banner)), "75 admission cancelled") << host.all();
  EXPECT_EQ(rt.block_on(end_of(tools->first.connection)), "77 Linux desktop unavailable") << host.all();
  EXPECT_TRUE(host.line_within("O input stopped: the desktop capture ended", std::chrono::seconds(60))) << host.all();
  EXPECT_TRUE(host.line("E capture session ended: ")) << host.all();
  // No viewer is left to hold the session: it ends by itself, and the listener answers the next.
  EXPECT_TRUE(host.line_within("O waiting for next client", std::chrono::seconds(60))) << host.all();
  EXPECT_EQ(rt.block_on(arriving(*banner)), "77 Linux desktop unavailable") << host.all();
  for (auto* v : {&media->first, &tools->first, &later->first}) v->endpoint.close(0, "done");
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

// A media viewer kept open: its link, its control stream and the pictures it decodes.
struct Watcher {
  qz_test::ViewerLink link;
  std::optional<qz_net::quic::BiStream> control;
  qz_test::PictureReader reader;
};

asio::awaitable<std::shared_ptr<Watcher>> open_watcher(qz_test::Banner banner) {
  auto w = std::make_shared<Watcher>();
  w->link = co_await qz_test::connect_viewer(banner);
  auto control = co_await qz_test::open_control(w->link);
  w->control.emplace(std::move(control));
  co_return w;
}

// The next picture `w` decodes, within a minute.
asio::awaitable<qz_codec_core::DecodedFrame> next_picture(std::shared_ptr<Watcher> w) {
  auto picture = co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(60),
                                           w->reader.next(w->link.connection));
  co_return picture;
}

// The major opcode the server gives MIT-SHM (0 without it).
std::uint8_t mit_shm_opcode(qz_test::XClient& x) {
  const char name[] = "MIT-SHM";
  auto* reply = xcb_query_extension_reply(x.get(), xcb_query_extension(x.get(), sizeof name - 1, name), nullptr);
  const std::uint8_t major = reply != nullptr && reply->present ? reply->major_opcode : 0;
  std::free(reply);
  return major;
}

// A viewer watches and leaves; the desktop then changes six times, each change read by the
// host's capture while no viewer is served; a second viewer comes, and a third joins it: both see
// the last change, from their first picture on, and not one of the pictures the capture read
// first.
TEST(HostCapture, ViewersAfterTheDesktopChangedUnwatchedSeeItsLastChange) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  // The host reaches the server through the tap, which tells when its capture reads the screen.
  qz_test::XRequestTap tap(x.display());
  qz_test::XClient screen;
  auto solid = [&screen](std::uint32_t v) { return screen.paint([v](int, int) { return v * 0x010101u; }); };
  (void)paint_bands();
  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-input", "--no-audio"},
                   {{"DISPLAY", tap.display()}});
  const auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  ASSERT_TRUE(host.line_within("O capturing display 0: 640x360", std::chrono::seconds(60))) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 2});
  try {
    auto first = rt.block_on(watching(*banner));
    first.first.connection.close(0, "done");
    first.first.endpoint.close(0, "done");
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << host.all();
  }
  ASSERT_TRUE(host.line_within("O waiting for next client", std::chrono::seconds(60))) << host.all();

  // The capture reads with ShmGetImage (minor opcode 4) or, without shared memory, GetImage (73).
  const std::uint8_t shm = mit_shm_opcode(screen);
  const bool by_shm = shm != 0 && tap.requests_of(shm, 4) > 0;
  const std::uint8_t major = by_shm ? shm : 73;
  const std::uint8_t minor = by_shm ? 4 : 0;
  ASSERT_GT(tap.requests_of(major, minor), 0u) << "the host's capture was seen reading the screen";
  std::vector<std::uint8_t> last;
  for (std::uint32_t v : {50u, 80u, 110u, 140u, 170u, 200u}) {
    const std::uint64_t seen = tap.requests_of(major, minor);
    last = solid(v);
    ASSERT_GT(tap.wait_for_requests(major, minor, seen, std::chrono::seconds(60)), seen)
        << "the host's capture did not read the screen after it turned " << v << "\n" << host.all();
  }

  auto shows_last = [&](const qz_codec_core::DecodedFrame& picture) {
    if (picture.width != static_cast<std::uint32_t>(kW) || picture.height != static_cast<std::uint32_t>(kH)) {
      return ::testing::AssertionFailure() << "a picture of " << picture.width << "x" << picture.height;
    }
    const double error = qz_test::luma_error(picture, last, kW, kH);
    if (error < 4.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "luma error " << error << " against the last change";
  };
  try {
    auto second = rt.block_on(open_watcher(*banner));
    EXPECT_TRUE(shows_last(rt.block_on(next_picture(second)))) << "the second viewer's first picture";
    auto third = rt.block_on(open_watcher(*banner));
    EXPECT_TRUE(shows_last(rt.block_on(next_picture(third)))) << "the third viewer's first picture";
    EXPECT_TRUE(shows_last(rt.block_on(next_picture(second)))) << "the second viewer's picture once the third joined";
    for (auto* w : {&second, &third}) {
      (*w)->link.connection.close(0, "done");
      (*w)->link.endpoint.close(0, "done");
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << host.all();
  }
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

TEST(HostCapture, HelpPrintsTheUsageOfEitherProgramAndExitsZero) {
  for (const std::string& program : {std::string(QZ_HOST_BIN), std::string(QZ_CLIENT_BIN)}) {
    for (const char* flag : {"--help", "-h"}) {
      HostProcess p({flag}, {}, program);
      EXPECT_TRUE(p.line("O usage: qz-")) << program << " " << flag << "\n" << p.all();
      EXPECT_EQ(p.line("E "), std::nullopt) << "nothing on standard error: " << p.all();
      EXPECT_EQ(p.wait(), 0) << program << " " << flag << "\n" << p.all();
      const std::string out = p.all();
      if (program == QZ_HOST_BIN) {
        for (const char* option : {"--capture-backend", "--virtual-displays", "--no-audio", "--display", "host.conf"}) {
          EXPECT_NE(out.find(option), std::string::npos) << option;
        }
        EXPECT_EQ(out.find("listening on"), std::string::npos) << "a host started";
      } else {
        for (const char* option : {"--no-audio", "--local-display", "--display-name"}) {
          EXPECT_NE(out.find(option), std::string::npos) << option;
        }
      }
    }
  }
}

// Without --file-root the owner's own capturing host shares the Downloads folder that
// user-dirs.dirs names; when it cannot, it says so once and serves all the same.
TEST(HostCapture, OwnerSharesDownloadsOrSaysOnceWhyNot) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  const std::string unavailable =
      "Owner file transfer unavailable: Downloads folder could not be opened safely; choose an existing transfer "
      "folder in Settings.";
  for (const bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "valid user-dirs.dirs" : "unquoted assignment");
    qz_test::TempDir home("qz-owner-home");
    std::filesystem::create_directories(home.path() / ".config");
    std::filesystem::create_directory(home.path() / "Downloads");
    std::ofstream(home.path() / ".config/user-dirs.dirs")
        << (valid ? "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n" : "XDG_DOWNLOAD_DIR=$HOME/Downloads\n");
    HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-audio"},
                     {{"DISPLAY", x.display()}, {"HOME", home.path().string()}, {"XDG_CONFIG_HOME", "\x01unset"}});
    ASSERT_TRUE(banner_of(host)) << host.all();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.all();
    const std::string all = host.all();
    std::size_t count = 0;
    for (auto at = all.find(unavailable); at != std::string::npos; at = all.find(unavailable, at + 1)) ++count;
    EXPECT_EQ(count, valid ? 0u : 1u) << all;
  }
}

// Only a live Team owner with control reaches the shared folder: this host's own viewer on this
// machine holds no lease, so its file-transfer streams are answered "file transfer access
// denied" and the folder is left alone.
asio::awaitable<std::string> file_stream_answer(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto control = co_await qz_test::open_control(v);
  (void)co_await qz_test::read_host_record(control.second);
  auto [send, recv] = co_await v.connection.open_bi();
  const std::string json = R"({"version":1,"request":{"type":"mkdir","path":"made"}})";
  std::vector<std::uint8_t> request{10, 0, 0, 0, static_cast<std::uint8_t>(json.size())};
  request.insert(request.end(), json.begin(), json.end());
  co_await send.write_all(request);
  co_await send.finish();
  const auto answer = co_await recv.read_to_end(65'540);
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return std::string(answer.begin() + 4, answer.end());
}

TEST(HostCapture, FileStreamsOfAViewerWithoutALeaseAreDenied) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  qz_test::TempDir shared("qz-shared");
  HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-audio", "--file-root", shared.path().string()},
                   {{"DISPLAY", x.display()}});
  auto banner = banner_of(host);
  ASSERT_TRUE(banner) << host.all();
  EXPECT_EQ(on_runtime(file_stream_answer(*banner)),
            R"({"version":1,"response":{"type":"error","message":"file transfer access denied"}})");
  EXPECT_FALSE(std::filesystem::exists(shared.path() / "made"));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

}  // namespace
