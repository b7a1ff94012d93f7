// qz-client against the loopback test host on a private Xvfb, its session tools answered by the
// host's real executor with a File box over a temporary folder and a recording whiteboard, driven
// with XTEST: a pen stroke drawn in the picture reaches the whiteboard with its points as
// fractions of the remote desktop, and so does a text typed into the board's field; the File box panel's "파일 선택" runs a fake zenity whose
// choice is uploaded and offered, listed and taken back, and a host offer is saved whole, over a
// confirmed file, and never over a file that turned up after the answer; the colour format saved
// for the host is asked for again.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/parse.hpp"
#include "client/tools/video_format_preferences.hpp"
#include "host/tools/host_tools.hpp"
#include "host/files/server.hpp"
#include "stream/session_tools/records.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/loopback_host.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/temp_root.hpp"
#include "tests/support/tools_peer.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"

namespace {

using qz_test::changed_within;

namespace shot = qz_test::shot;
namespace st = qz_stream::session_tools;
namespace wb = qz_stream::whiteboard_x11;
namespace stdfs = std::filesystem;
namespace st_linux = qz_stream::session_tools_linux;
using namespace std::chrono_literals;

// The board as the host last showed it.
struct RecordingBoard final : wb::Whiteboard {
  std::mutex mutex;
  std::vector<st::Stroke> strokes;
  std::vector<st::BoardText> texts;
  std::size_t applies = 0;
  void apply(bool, const std::vector<st::Stroke>& s, const std::vector<st::BoardText>& t, const wb::Authority&) override {
    std::lock_guard lock(mutex);
    strokes = s;
    texts = t;
    ++applies;
  }
  std::vector<st::BoardText> shown_texts() {
    std::lock_guard lock(mutex);
    return texts;
  }
  void clear() override {}
  bool supports(const wb::Area&) override { return true; }
  std::vector<st::Stroke> shown() {
    std::lock_guard lock(mutex);
    return strokes;
  }
};

// The loopback test host whose tools requests the real executor answers.
struct ToolsHost {
  // With `colour_format`, the host also offers the colour-format choice (4:2:0 or automatic) and
  // takes every choice.
  explicit ToolsHost(const std::string& shared, bool colour_format = false) {
    auto area = std::make_shared<const wb::AreaSource>([]() -> std::optional<wb::Area> { return wb::Area{0, 0, 320, 240}; });
    tools = st_linux::HostTools::create(area, true, true, [this](std::shared_ptr<const wb::AreaSource>) { return board; });
    tools = st_linux::HostTools::with_files(tools, "e2e-session", qz_test::open_temp_root(shared), [] { return true; });
    qz_test::LoopbackHostOptions options;
    options.file_root = shared;
    options.tools = [this, colour_format](const std::string& json) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(json);
      }
      try {
        st::Request request = st::Request::from_json(json);
        request.validate();
        if (colour_format) {
          if (const auto* set = std::get_if<st::action::SetVideoFormat>(&static_cast<const st::RequestVariant&>(request))) {
            std::lock_guard lock(mutex);
            requested_format = set->format;
          }
          if (request.is<st::action::SetVideoFormat>() || request.is<st::action::Inspect>()) {
            st::Snapshot s = *tools->execute(st::Request(st::action::Inspect{}), [] { return true; }).as_snapshot();
            s.capabilities.push_back("set_video_format_v1");
            std::lock_guard lock(mutex);
            s.video_format = st::VideoFormatState{requested_format.value_or(st::VideoFormat::Auto), 0, 0,
                                                  {st::VideoFormat::Auto, st::VideoFormat::Yuv4208}, std::nullopt};
            return qz_test::reply_bytes(st::Reply::snapshot(s));
          }
        }
        return qz_test::reply_bytes(tools->execute(request, [] { return true; }));
      } catch (const std::exception& e) {
        return qz_test::reply_bytes(st::Reply::error(e.what()));
      }
    };
    host.emplace(std::move(options));
  }
  // Requests of an action seen so far.
  std::size_t asked(const std::string& action) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const std::string& r) {
      return r.find("\"action\":\"" + action + "\"") != std::string::npos;
    }));
  }
  std::optional<st::VideoFormat> format() {
    std::lock_guard lock(mutex);
    return requested_format;
  }
  std::mutex mutex;
  std::vector<std::string> requests;
  std::optional<st::VideoFormat> requested_format;
  std::shared_ptr<RecordingBoard> board = std::make_shared<RecordingBoard>();
  std::shared_ptr<st_linux::HostTools> tools;
  std::optional<qz_test::LoopbackHost> host;
};

// qz-client at 800x600 against `host`, once it has presented pictures and the host's tools are
// known; none (with the reason in `why`) otherwise.
struct Viewer {
  Viewer(qz_test::LoopbackHost& host, std::map<std::string, std::string> env)
      : client({"--connect", host.address(), "--fp", host.fingerprint_hex(), "--no-audio", "--no-overlay", "--window", "800x600"},
               std::move(env), QZ_CLIENT_BIN) {}
  qz_test::HostProcess client;
  shot::Connection x;
  qz_test::Person person;
  xcb_window_t window = 0;

  // An empty text when ready; else why not (a leading "skip: " for a machine without Vulkan).
  std::string start() {
    if (!qz_test::wait_presented(client)) {
      const std::string out = client.all();
      if (out.find("could not start") != std::string::npos) return "skip: no Vulkan presentation here\n" + out;
      return "the viewer presented nothing\n" + out;
    }
    if (!client.line("E linux_inspect state=ready attempt=1 whiteboard=true transfer=true file_box=true")) {
      return "the host's tools were not found\n" + client.all();
    }
    const auto found = shot::find_window(x, "Quenzel");
    if (!found) return "no viewer window\n" + client.all();
    window = *found;
    person.focus(window);
    person.watch(window);
    return {};
  }
  // A click at (x, y): the pointer there, the press and the release, each once the window drew
  // for the step before (the overlay takes them in order, one press or release a frame, at the
  // place each was made).
  void tap(int px, int py) {
    person.move(window, px, py);
    changed_within(person, 500ms);
    person.press(true);
    changed_within(person, 500ms);
    person.press(false);
  }
  // Clicks at (x, y) until `done` holds, each click given five seconds to show (a window that
  // redraws every frame would otherwise end a count of redraws in a fraction of that).
  template <class F>
  bool click_until(int px, int py, F done, int attempts = 10) {
    for (int a = 0; a < attempts; ++a) {
      tap(px, py);
      if (wait_for(done, 5000ms)) return true;
    }
    return done();
  }
  // Waits on the window's changes until `done` holds, for at most `limit`.
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 20000ms) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done()) return true;
      changed_within(person, 250ms);
    }
    return done();
  }
};

// A private 1280x800 display without a session bus or Wayland, the tools host and qz-client on it.
bool private_desktop_env() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}
struct ToolsDesk {
  qz_test::Xvfb xvfb{"1280x800x24"};
  bool env = private_desktop_env();
  qz_test::TempFolder shared{"qz-tools-shared"};
  ToolsHost host{shared.path.string()};
  Viewer v{*host.host, {}};
};

// The window is 800 points wide with a 52-point bar; the toolbar lies in the bar 232 points in
// from its right edge and 9 below its top, its buttons 29 wide, 3 in from its edge.
constexpr int kBar = 52;
int toolbar_button(int index) { return 800 - 232 + 3 + 29 * index + 14; }
constexpr int kToolbarY = 9 + 3 + 14;

#define START_OR_SKIP(viewer)                                \
  do {                                                       \
    const std::string why = (viewer).start();                \
    if (why.starts_with("skip: ")) GTEST_SKIP() << why;      \
    ASSERT_TRUE(why.empty()) << why;                         \
  } while (false)

TEST(ViewerToolsOnScreen, APenStrokeReachesTheHostsWhiteboard) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  ToolsDesk desk;
  auto& host = desk.host;
  auto& v = desk.v;
  START_OR_SKIP(v);

  // The whiteboard button opens the sidebar (the host is sent the empty board, shown); the pen
  // is the second tool of its strip.
  ASSERT_TRUE(v.click_until(toolbar_button(2), kToolbarY, [&] { return host.board->applies > 0; }))
      << v.client.all();
  const int pen_x = 800 - 252 + 16 + 2 + 27 + 12, pen_y = kBar + 66 + 24 + 16;
  // The pen: chosen once its button shows in the accent colour (a click the window took before it
  // drew the sidebar is made again).
  const auto pen_chosen = [&] {
    const auto image = shot::grab(v.x, v.window);
    const auto px = image.at(pen_x - 9, pen_y - 12);
    return px.b > 200 && px.r < 80;
  };
  ASSERT_TRUE(v.click_until(pen_x, pen_y, pen_chosen)) << v.client.all();

  // A stroke from (150, 250) to (400, 350) in steps, each once the window redrew; the host shows
  // it whole once the release went out.
  const int x0 = 150, y0 = 250, x1 = 400, y1 = 350;
  v.person.move(v.window, x0, y0);
  changed_within(v.person);
  v.person.press(true);
  changed_within(v.person);
  for (int i = 1; i <= 10; ++i) {
    v.person.move(v.window, x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
    changed_within(v.person, 300ms);
  }
  v.person.press(false);
  // The picture (320x240) fills the 548 points left of the docked sidebar, under the bar: 411
  // high from y = 52 + 68.5.
  const auto board_at = [](double wx, double wy) {
    constexpr double w = 800 - 252, h = w * 3 / 4, top = kBar + (548.0 - h) / 2;
    return st::Point{static_cast<float>(wx / w), static_cast<float>((wy - top) / h)};
  };
  const auto near = [](st::Point a, st::Point b) { return std::fabs(a[0] - b[0]) < 0.03 && std::fabs(a[1] - b[1]) < 0.03; };
  const bool drawn = v.wait_for([&] {
    const auto shown = host.board->shown();
    return shown.size() == 1 && shown[0].points.size() >= 2 && near(shown[0].points.back(), board_at(x1, y1));
  });
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir && !drawn) {
    shot::write_png(shot::grab(v.x, v.window), std::string(dir) + "/viewer-whiteboard-undrawn.png");
  }
  ASSERT_TRUE(drawn) << v.client.all();
  const auto strokes = host.board->shown();
  const st::Stroke& s = strokes.back();
  EXPECT_TRUE(near(s.points.front(), board_at(x0, y0))) << s.points.front()[0] << "," << s.points.front()[1];
  EXPECT_EQ(s.color, (st::Color{0.91f, 0.18f, 0.16f, 1.0f})) << "the pen in the first colour";
  EXPECT_EQ(s.width, 3.0f);
  for (const auto& p : s.points) {
    EXPECT_TRUE(p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1) << p[0] << "," << p[1];
  }

  // The text tool: the text typed into its field (the keys go to the panel, not the host) is
  // placed where the picture is clicked next.
  const int text_x = 800 - 252 + 16 + 2 + 27 * 6 + 12, field_x = 800 - 252 + 16 + 110, field_y = kBar + 66 + 227;
  const auto text_chosen = [&] {
    const auto image = shot::grab(v.x, v.window);
    const auto px = image.at(text_x - 9, pen_y - 12);
    return px.b > 200 && px.r < 80;
  };
  ASSERT_TRUE(v.click_until(text_x, pen_y, text_chosen)) << v.client.all();
  // The field takes the keys once a click made it active: typed again until its text shows.
  const auto field_written = [&] {
    const auto image = shot::grab(v.x, v.window);
    for (int y = field_y - 7; y <= field_y + 7; ++y) {
      for (int x = field_x - 104; x < field_x - 80; ++x) {
        if (image.at(x, y).r < 120) return true;
      }
    }
    return false;
  };
  for (int attempt = 0; attempt < 4 && !field_written(); ++attempt) {
    v.tap(field_x, field_y);
    changed_within(v.person);
    for (const xcb_keysym_t key : {xcb_keysym_t('h'), xcb_keysym_t('i')}) {
      v.person.tap(key);
      changed_within(v.person, 500ms);
    }
    v.wait_for(field_written, 1000ms);
  }
  ASSERT_TRUE(field_written()) << v.client.all();
  ASSERT_TRUE(v.click_until(200, 150, [&] { return !host.board->shown_texts().empty(); }, 4)) << v.client.all();
  const auto texts = host.board->shown_texts();
  EXPECT_EQ(texts.back().text, "hi");
  EXPECT_TRUE(near(texts.back().point, board_at(200, 150))) << texts.back().point[0] << "," << texts.back().point[1];
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    shot::write_png(shot::grab(v.x, v.window), std::string(dir) + "/viewer-whiteboard-panel.png");
  }
  v.client.signal(SIGTERM);
  EXPECT_EQ(v.client.wait(), 0) << v.client.all();
}

// A stroke let go of over the docked panel (which begins where the picture ends) or over the bar,
// with the pen and with the eraser, ends there: moved back across the picture with no button
// down, the pen adds no point to it and the eraser takes no stroke away. A short pen stroke drawn
// after each row shows once the host has had everything before it.
TEST(ViewerToolsOnScreen, AStrokeLetGoOverTheChromeEndsThere) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  ToolsDesk desk;
  auto& host = desk.host;
  auto& v = desk.v;
  START_OR_SKIP(v);
  ASSERT_TRUE(v.click_until(toolbar_button(2), kToolbarY, [&] { return host.board->applies > 0; }))
      << v.client.all();
  // The tools of the sidebar's strip, 27 points apart: the pen is the second, the eraser the
  // fourth; a tool is chosen once its button shows in the accent colour.
  const int tool_y = kBar + 66 + 24 + 16;
  const auto choose = [&](int index) {
    const int x = 800 - 252 + 16 + 2 + 27 * index + 12;
    return v.click_until(x, tool_y, [&] {
      const auto px = shot::grab(v.x, v.window).at(x - 9, tool_y - 12);
      return px.b > 200 && px.r < 80;
    });
  };
  // The picture (320x240) fills the 548 points left of the sidebar, 411 high from y = 120.5.
  const auto board_at = [](double wx, double wy) {
    constexpr double w = 800 - 252, h = w * 3 / 4, top = kBar + (548.0 - h) / 2;
    return st::Point{static_cast<float>(wx / w), static_cast<float>((wy - top) / h)};
  };
  const auto near = [](st::Point a, st::Point b) { return std::fabs(a[0] - b[0]) < 0.03 && std::fabs(a[1] - b[1]) < 0.03; };
  const auto step = [&](int x, int y) {
    v.person.move(v.window, x, y);
    changed_within(v.person, 300ms);
  };
  // The left button down at the first point, moved through the rest, let go of at the last.
  const auto drag = [&](const std::vector<std::pair<int, int>>& path) {
    step(path.front().first, path.front().second);
    v.person.press(true);
    changed_within(v.person, 300ms);
    for (std::size_t i = 1; i < path.size(); ++i) step(path[i].first, path[i].second);
    v.person.press(false);
    changed_within(v.person, 300ms);
  };
  const auto stroke_from = [&](st::Point first) -> std::optional<st::Stroke> {
    for (const auto& s : host.board->shown())
      if (!s.points.empty() && near(s.points.front(), first)) return s;
    return std::nullopt;
  };
  // The stroke from `a` to `b` is on the host's board, whole.
  const auto shows = [&](std::pair<int, int> a, std::pair<int, int> b) {
    return v.wait_for([&] {
      const auto s = stroke_from(board_at(a.first, a.second));
      return s && near(s->points.back(), board_at(b.first, b.second));
    });
  };

  struct Case {
    const char* name;
    bool eraser;
    int y;                        // the row's own band of the picture
    std::pair<int, int> let_go;  // over the panel or over the bar
  };
  const Case cases[] = {
      {"pen let go over the panel", false, 160, {650, 160}},
      {"pen let go over the bar", false, 250, {480, 26}},
      {"eraser let go over the panel", true, 340, {650, 340}},
      {"eraser let go over the bar", true, 430, {480, 26}},
  };
  ASSERT_TRUE(choose(1)) << v.client.all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int y = c.y;
    if (c.eraser) {
      // A stroke across the way back, then the eraser from beside it to the chrome.
      drag({{300, y - 30}, {300, y}, {300, y + 30}, {300, y + 60}});
      ASSERT_TRUE(shows({300, y - 30}, {300, y + 60})) << "the stroke to be crossed never showed\n" << v.client.all();
      ASSERT_TRUE(choose(3)) << v.client.all();
      drag({{480, y}, {500, y}, c.let_go});
    } else {
      drag({{350, y}, {400, y}, {450, y}, {500, y}, c.let_go});
    }
    // Back across the picture with the button up, below the stroke and over the one to be crossed.
    for (int x = 520; x >= 100; x -= 60) step(x, y + 40);
    if (c.eraser) {
      ASSERT_TRUE(choose(1)) << v.client.all();
    }
    drag({{20, y}, {40, y}, {60, y}});
    ASSERT_TRUE(shows({20, y}, {60, y})) << "the stroke after the row never showed\n" << v.client.all();
    if (c.eraser) {
      EXPECT_TRUE(stroke_from(board_at(300, y - 30))) << "the eraser took away the stroke crossed after its release";
    } else {
      const auto s = stroke_from(board_at(350, y));
      ASSERT_TRUE(s) << "the stroke is not on the host's board";
      EXPECT_GE(s->points.size(), 2u);
      const auto after = std::find_if(s->points.begin(), s->points.end(),
                                      [&](const st::Point& p) { return std::fabs(p[1] - board_at(350, y)[1]) >= 0.03; });
      EXPECT_TRUE(after == s->points.end()) << "the stroke gained " << (s->points.end() - after)
                                            << " points after its release, the first at " << (*after)[0] << "," << (*after)[1];
    }
  }
  v.client.signal(SIGTERM);
  EXPECT_EQ(v.client.wait(), 0) << v.client.all();
}

// A fake zenity on PATH: records its arguments, prints the answer file and exits 0.
struct FakeZenity {
  FakeZenity() {
    std::ofstream(bin.path / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (bin.path / "args").string()
                                       << "'\ncat '" << (bin.path / "answer").string() << "'\n";
    ::chmod((bin.path / "zenity").c_str(), 0755);
  }
  void answer(const std::string& path) { std::ofstream(bin.path / "answer") << path << "\n"; }
  std::string path_env() const {
    const char* old = std::getenv("PATH");
    return bin.path.string() + ":" + (old ? old : "/usr/bin:/bin");
  }
  std::string args() const { return qz_test::file_text(bin.path / "args"); }
  qz_test::TempFolder bin{"qz-zenity"};
};

TEST(ViewerToolsOnScreen, FileBoxOffersThroughThePickerAndSavesHostOffers) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  qz_test::TempFolder shared("qz-tools-shared"), home("qz-tools-home"), desk("qz-tools-desk");
  std::ofstream(home.path / "mine.txt") << "offered by the viewer\n";
  const std::string payload(200000, 'h');
  std::ofstream(desk.path / "report.bin", std::ios::binary) << payload;
  FakeZenity zenity;
  ToolsHost host(shared.path.string());
  Viewer v(*host.host, {{"HOME", home.path.string()}, {"PATH", zenity.path_env()}});
  START_OR_SKIP(v);

  // The File box panel: 252 wide at the right, its body 430 high under the 66-point header.
  const auto listed = [&](std::size_t n) { return host.tools->files()->list().size() == n; };
  ASSERT_TRUE(v.click_until(toolbar_button(1), kToolbarY, [&] { return host.asked("file_box_list") > 0; }))
      << v.client.all();
  const int cx = 800 - 252 + 16 + 110;
  const auto pick_y = [](std::size_t cards) {
    const int list = cards == 0 ? 0 : std::min(246, 70 * static_cast<int>(cards) - 8);
    const int gap = cards == 0 ? 0 : 16;
    const int zone_top = kBar + 66 + 16 + (cards == 0 ? 0 : list + 16);
    return zone_top + (430 - gap - list) / 2 + 35;
  };

  // "파일 선택": the fake zenity's file is uploaded into its own folder and offered.
  zenity.answer((home.path / "mine.txt").string());
  ASSERT_TRUE(v.click_until(cx, pick_y(0), [&] { return listed(1); })) << v.client.all() << zenity.args();
  EXPECT_NE(zenity.args().find("--file-selection\n--title=공유할 파일 선택\n"), std::string::npos) << zenity.args();
  const auto offers = host.tools->files()->list();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].sender, st::FileSender::viewer);
  EXPECT_EQ(offers[0].file.name, "mine.txt");
  EXPECT_TRUE(std::regex_match(offers[0].file.path, std::regex("file-box-[0-9a-f]{16}/0-[0-9a-f]{16}")))
      << offers[0].file.path;
  EXPECT_EQ(qz_test::file_text(shared.path / offers[0].file.path), "offered by the viewer\n");

  // The person at the host offers a file too; the panel lists both (its list is refreshed
  // while it is open). The own offer's menu takes it back.
  host.tools->files()->share_host_file((desk.path / "report.bin").string());
  ASSERT_TRUE(listed(2));
  const std::size_t lists_before = host.asked("file_box_list");
  ASSERT_TRUE(v.wait_for([&] { return host.asked("file_box_list") > lists_before; })) << "the open panel lists again";
  const int card_button_x = 800 - 252 + 16 + 220 - 40 + 14;
  const auto card_y = [](int i) { return kBar + 66 + 16 + 70 * i + 6 + 13; };
  // A card is drawn once its action icon shows (dark strokes around the button's centre).
  const auto card_shown = [&](int i) {
    const auto image = shot::grab(v.x, v.window);
    for (int y = card_y(i) - 8; y <= card_y(i) + 8; ++y) {
      for (int x = card_button_x - 8; x <= card_button_x + 8; ++x) {
        if (image.at(x, y).r < 120) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(v.wait_for([&] { return card_shown(0) && card_shown(1); }));
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    shot::write_png(shot::grab(v.x, v.window), std::string(dir) + "/viewer-file-box-panel.png");
  }
  // Which card is the viewer's, as the panel shows it: its menu icon (three dots) is narrow, the
  // host offer's download arrow wide.
  const auto icon_width = [&](int i) {
    const auto image = shot::grab(v.x, v.window);
    int left = 1000, right = -1;
    for (int y = card_y(i) - 8; y <= card_y(i) + 8; ++y) {
      for (int x = card_button_x - 8; x <= card_button_x + 8; ++x) {
        if (image.at(x, y).r < 120) left = std::min(left, x), right = std::max(right, x);
      }
    }
    return right - left;
  };
  const int own = icon_width(0) < icon_width(1) ? 0 : 1;
  const int menu_x = 630 + 80, menu_y = card_y(own) - 19 + 6 + 27 + 45;
  bool removed = false;
  for (int attempt = 0; attempt < 4 && !removed; ++attempt) {
    v.tap(card_button_x, card_y(own));
    changed_within(v.person);
    removed = v.click_until(menu_x, menu_y, [&] { return listed(1); }, 1);
  }
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir && !removed) {
    shot::write_png(shot::grab(v.x, v.window), std::string(dir) + "/viewer-file-box-unremoved.png");
  }
  ASSERT_TRUE(removed) << v.client.all();
  EXPECT_TRUE(stdfs::exists(shared.path / offers[0].file.path)) << "taking an offer back deletes nothing";

  // Saving the host's offer: whole into a new file, then over a file the person confirmed.
  const auto save_to = [&](const stdfs::path& target, const std::function<bool()>& done) {
    zenity.answer(target.string());
    return v.click_until(card_button_x, card_y(0), done, 4);
  };
  ASSERT_TRUE(save_to(home.path / "saved.bin", [&] { return qz_test::file_text(home.path / "saved.bin") == payload; }))
      << v.client.all();
  EXPECT_NE(zenity.args().find("--file-selection\n--save\n--confirm-overwrite\n--title=공유 파일 저장\n--filename=" +
                               (home.path / "report.bin").string() + "\n"),
            std::string::npos)
      << zenity.args();
  std::ofstream(home.path / "old.bin") << "the old file";
  ASSERT_TRUE(save_to(home.path / "old.bin", [&] { return qz_test::file_text(home.path / "old.bin") == payload; }))
      << v.client.all();

  // A file that turns up at the chosen path while the download runs is never replaced.
  const stdfs::path late = home.path / "late.bin";
  qz_stream::file_transfer::server_hooks().before_download_chunk = [&](std::uint64_t) {
    if (!stdfs::exists(late)) std::ofstream(late) << "came later";
  };
  zenity.answer(late.string());
  // Pressed again until it takes, as the saves above: a press while the window still settles
  // after the last save can go unseen.
  EXPECT_TRUE(v.click_until(card_button_x, card_y(0), [&] { return stdfs::exists(late); }, 4)) << v.client.all();
  // The download ran into the file and failed at its commit.
  EXPECT_TRUE(v.wait_for([&] { return v.client.all().find("file_transfer_download_diagnostic stage=commit") != std::string::npos; }))
      << v.client.all();
  EXPECT_EQ(qz_test::file_text(late), "came later");
  qz_stream::file_transfer::server_hooks().before_download_chunk = nullptr;

  v.client.signal(SIGTERM);
  EXPECT_EQ(v.client.wait(), 0) << v.client.all();
}

// The colour format saved for this host (under the key of its address and pinned certificate)
// is asked for again once the session is live; nothing else is.
TEST(ViewerToolsOnScreen, TheSavedColourFormatOfTheHostIsRestored) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  qz_test::TempFolder shared("qz-tools-shared"), profile("qz-tools-profile");
  ToolsHost host(shared.path.string(), true);
  qz_net::Fingerprint fp{};
  qz_base::parse_hex_into(host.host->fingerprint_hex(), fp);
  const std::vector<std::string> identity = {"direct", host.host->address()};
  const std::string key = qz_stream::video_format_preferences::HostKey::authenticated(identity, fp).text;
  qz_stream::video_format_preferences::Store(profile.path / "config").set(key, st::VideoFormat::Yuv4208);
  // A choice saved for another host's key is not this one's.
  qz_stream::video_format_preferences::Store(profile.path / "config").set(std::string(64, 'c'), st::VideoFormat::Auto);

  Viewer v(*host.host, {{"QUENZEL_PROFILE_DIR", profile.path.string()}});
  START_OR_SKIP(v);
  ASSERT_TRUE(v.wait_for([&] { return host.format().has_value(); })) << v.client.all();
  EXPECT_EQ(host.format(), st::VideoFormat::Yuv4208);
  EXPECT_EQ(qz_test::file_text(profile.path / "config" / ("video-format-" + key + ".json")), R"({"version":1,"format":"yuv4208"})")
      << "a restore leaves the saved file as it was";
  v.client.signal(SIGTERM);
  EXPECT_EQ(v.client.wait(), 0) << v.client.all();
}

// The session menu, driven with XTEST while remote input is on (by its keys, or by the pointer),
// opens the key-combination window; its first button sends Ctrl + Alt + Delete to the host as
// pressed in order and released in reverse. What drove the menu stays with the viewer.
TEST(ViewerToolsOnScreen, AKeyCombinationChosenFromTheMenuReachesTheHost) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  ToolsDesk desk;
  auto& host = desk.host;
  auto& v = desk.v;
  START_OR_SKIP(v);

  // The menu button opens the menu under the icon group, whose left edge on an 800-wide window
  // is clamp(400 - 111.5, 224, 333) = 288.5; the menu's face is (248, 248, 249).
  const auto menu_shown = [&] {
    const auto px = shot::grab(v.x, v.window).at(320, 80);
    return px.r == 248 && px.g == 248 && px.b == 249;
  };
  constexpr xcb_keysym_t kDown = 0xff54, kRight = 0xff53, kUp = 0xff52, kReturn = 0xff0d;
  struct Way {
    const char* what;
    std::function<void()> choose;  // from the open menu to "키 조합 보내기"
  };
  const Way ways[] = {
      // "작업", into it, and up from its first row: "연결 목록 열기", "연결 정보", then the row
      // (the host offers none of the session actions below them).
      {"keys",
       [&] {
         for (const xcb_keysym_t k : {kDown, kRight, kUp, kUp, kUp, kReturn}) {
           v.person.tap(k);
           changed_within(v.person, 500ms);
         }
       }},
      // "작업" (the first row, 24 high below the frame's 6) opens its panel beside the menu, 156
      // wide, 5 above the row; the sixth row there is the one.
      {"pointer",
       [&] {
         constexpr int panel_x = 288 + 156 + 1, row_y = 52 + 6 - 5 + 6 + 5 * 24 + 12;
         v.person.move(v.window, 320, 52 + 6 + 12);
         ASSERT_TRUE(v.wait_for([&] {
           const auto px = shot::grab(v.x, v.window).at(panel_x + 140, row_y);
           return px.r == 248 && px.g == 248 && px.b == 249;
         })) << "the panel of \"작업\" did not open";
         // The row is pressed once it shows lit under the pointer.
         v.person.move(v.window, panel_x + 60, row_y);
         ASSERT_TRUE(v.wait_for([&] {
           const auto px = shot::grab(v.x, v.window).at(panel_x + 140, row_y);
           return px.r == 46 && px.g == 112 && px.b == 224;
         })) << "the row did not light up under the pointer";
         v.person.press(true);
         changed_within(v.person, 500ms);
         v.person.press(false);
       }},
  };
  std::size_t before = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    ASSERT_TRUE(v.click_until(305, 26, menu_shown)) << v.client.all();
    ASSERT_NO_FATAL_FAILURE(way.choose());
    ASSERT_TRUE(v.wait_for([&] { return !menu_shown(); })) << "the menu stayed open\n" << v.client.all();
    // The window opens where the toolkit puts new windows (60, 60), in its light style; its first
    // button, below the hint line, is Ctrl + Alt + Delete, pressed once it shows enabled (the
    // button face (170, 204, 244) over the window).
    const auto keys = [&] {
      auto all = host.host->snapshot().keys;
      return std::vector<std::pair<std::uint16_t, bool>>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    };
    const auto chord_sent = [&] { return keys().size() >= 6; };
    std::optional<int> button_y;
    const auto first_button = [&] {
      const auto image = shot::grab(v.x, v.window);
      for (int y = 60; y < 300; ++y) {
        const auto px = image.at(84, y);
        if (std::abs(px.r - 170) <= 3 && std::abs(px.g - 204) <= 3 && std::abs(px.b - 244) <= 3) {
          button_y = y + 4;
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(v.wait_for(first_button)) << "no enabled key combination showed\n" << v.client.all();
    v.tap(84, *button_y);
    if (!v.wait_for(chord_sent)) shot::write_png(shot::grab(v.x, v.window), ::testing::TempDir() + "key-combination.png");
    ASSERT_TRUE(chord_sent()) << "(" << ::testing::TempDir() << "key-combination.png)\n" << v.client.all();
    const std::vector<std::pair<std::uint16_t, bool>> want = {{224, true}, {226, true}, {76, true},
                                                              {76, false}, {226, false}, {224, false}};
    EXPECT_EQ(keys(), want) << "only the combination reaches the host";
    before += keys().size();
  }
  v.client.signal(SIGTERM);
  EXPECT_EQ(v.client.wait(), 0) << v.client.all();
}

}  // namespace
