// The viewer's own title bar against the real qz-host on a private Xvfb: the undecorated,
// shaped window read back, the bar's colours and layouts, the session menu driven with XTEST
// (pointer and keys), the connection window, a refresh request and the close button.
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/process.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"

namespace {

namespace shot = qz_test::shot;

using qz_test::Person;

constexpr xcb_keysym_t kDown = 0xff54, kRight = 0xff53, kReturn = 0xff0d, kEscape = 0xff1b, kF11 = 0xffc8;
constexpr xcb_keysym_t kControl = 0xffe3, kShift = 0xffe1, kM = 0x006d;

bool near(const shot::Rgb& got, int r, int g, int b, int tolerance = 3) {
  return std::abs(got.r - r) <= tolerance && std::abs(got.g - g) <= tolerance && std::abs(got.b - b) <= tolerance;
}
std::string show(const shot::Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The window's read-back once `test` holds: looked at again after each change of its contents,
// for 60 s at most. When the window stopped changing (20 s without a change) or the time ran out
// first, a test failure names `what` and keeps the last picture seen; with `what` null the caller
// handles the miss (it tries again).
template <class F>
shot::Image wait_for(const shot::Connection& x, Person& person, xcb_window_t w, const char* what, F test) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  shot::Image image = shot::grab(x, w);
  bool still = false;
  while (!test(image) && std::chrono::steady_clock::now() < give_up) {
    if (!person.changed()) {
      still = true;
      break;
    }
    image = shot::grab(x, w);
  }
  if (what != nullptr && !test(image)) {
    static int misses = 0;
    const std::string file = ::testing::TempDir() + "titlebar-miss-" + std::to_string(++misses) + ".png";
    shot::write_png(image, file);
    ADD_FAILURE() << "waited for " << what << "; "
                  << (still ? "the window stopped changing" : "60 s went by") << ", last seen " << image.width
                  << "x" << image.height << " (" << file << ")";
  }
  return image;
}

TEST(ViewerTitleBar, BarMenuDialogsAndClose) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1600x1000x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  constexpr int w = 1280, h = 720, bar = 52;
  auto session = qz_test::start_window_session(
      w, h, {"--no-audio", "--no-input", "--window", std::to_string(w) + "x" + std::to_string(h + bar)},
      {{"QZ_OVERLAY_ATLAS_LOG", "1"}});
  if (session.outcome == qz_test::WindowSession::NoVulkan) GTEST_SKIP() << session.why;
  ASSERT_EQ(session.outcome, qz_test::WindowSession::Ready) << session.why;
  qz_test::HostProcess& client = *session.client;
  shot::Connection x;
  const auto window = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(window) << client.all();
  Person person;
  person.focus(*window);
  person.watch(*window);

  // Undecorated and shaped: the bounding shape is the rounded rectangle of radius 12.
  auto* rects = xcb_shape_get_rectangles_reply(person.c(), xcb_shape_get_rectangles(person.c(), *window, XCB_SHAPE_SK_BOUNDING), nullptr);
  ASSERT_TRUE(rects);
  const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(rects);
  ASSERT_EQ(xcb_shape_get_rectangles_rectangles_length(rects), 13);
  EXPECT_EQ(r[0].x, 7);
  EXPECT_EQ(r[0].width, w - 14);
  EXPECT_EQ(r[4].x, 2);
  EXPECT_EQ(r[5].x, 1);
  EXPECT_EQ(r[5].height, 2) << "rows 5 and 6 share their inset";
  EXPECT_EQ(r[6].x, 0);
  EXPECT_EQ(r[6].height, h + bar - 14);
  EXPECT_EQ(r[12].y, h + bar - 1);
  EXPECT_EQ(r[12].x, 7);
  std::free(rects);

  // The expanded bar, its line, the host pill with the connected dot, the picture below.
  // The pill says "연결됨" beside its green dot once the first picture is on screen.
  const auto has_dot = [](const shot::Image& i) {
    for (std::uint32_t yy = 30; yy < 42; ++yy) {
      for (std::uint32_t xx = 130; xx < 145; ++xx) {
        const auto p = i.at(xx, yy);
        if (p.g > p.r + 60 && p.g > p.b + 30) return true;
      }
    }
    return false;
  };
  shot::Image image = wait_for(x, person, *window, "the first picture with the connected dot", has_dot);
  const bool dot = has_dot(image);
  EXPECT_TRUE(near(image.at(300, 30), 250, 250, 251)) << show(image.at(300, 30));
  EXPECT_TRUE(near(image.at(300, 51), 224, 226, 230)) << show(image.at(300, 51));
  EXPECT_TRUE(near(image.at(100, 26), 247, 247, 247)) << show(image.at(100, 26));
  if (!dot) shot::write_png(image, ::testing::TempDir() + "titlebar.png");
  EXPECT_TRUE(dot) << "no green dot beside \"연결됨\" (" << ::testing::TempDir() << "titlebar.png)";
  const auto m = shot::match_synthetic(image, w, h);
  EXPECT_GE(m.matching * 10, m.checked * 9) << m.first_miss;
  EXPECT_NE(client.all().find("menu font: "), std::string::npos) << client.all();

  // Narrow at 799: no host pill, the small pill at clamp(399.5 - 50, 84, 455).
  person.resize(*window, 799, h + bar);
  image = wait_for(x, person, *window, "the narrow bar without the host pill", [](const shot::Image& i) { return i.width == 799 && near(i.at(100, 26), 250, 250, 251); });
  EXPECT_TRUE(near(image.at(100, 26), 250, 250, 251)) << show(image.at(100, 26));
  EXPECT_TRUE(near(image.at(352, 26), 247, 247, 247)) << show(image.at(352, 26));
  // The fold button gives the compact bar, 22 high; its expand button the full one again.
  person.click(*window, 349 + 67 + 14, 26);
  image = wait_for(x, person, *window, "the compact bar", [](const shot::Image& i) { return !near(i.at(200, 35), 250, 250, 251); });
  EXPECT_TRUE(near(image.at(200, 10), 250, 250, 251)) << show(image.at(200, 10));
  EXPECT_FALSE(near(image.at(200, 35), 250, 250, 251)) << "the bar is still 52 high";
  person.click(*window, 357 + 57 + 12, 11);
  image = wait_for(x, person, *window, "the full bar again", [](const shot::Image& i) { return near(i.at(200, 35), 250, 250, 251); });
  EXPECT_TRUE(near(image.at(200, 35), 250, 250, 251)) << show(image.at(200, 35));
  person.resize(*window, w, h + bar);

  // The menu button opens the menu under the icon group (x 528.5, y 52).
  wait_for(x, person, *window, "the bar laid out at 1280 again (the host pill drawn)",
           [](const shot::Image& i) { return i.width == 1280 && near(i.at(100, 26), 247, 247, 247); });
  person.click(*window, 545, 26);
  image = wait_for(x, person, *window, "the open menu", [](const shot::Image& i) { return near(i.at(560, 80), 248, 248, 249); });
  EXPECT_TRUE(near(image.at(560, 80), 248, 248, 249)) << show(image.at(560, 80));
  EXPECT_FALSE(near(image.at(520, 80), 248, 248, 249)) << "the menu begins at the group's left edge";
  // Escape closes it.
  person.tap(kEscape);
  image = wait_for(x, person, *window, "the closed menu", [](const shot::Image& i) { return !near(i.at(560, 80), 248, 248, 249); });
  EXPECT_FALSE(near(image.at(560, 80), 248, 248, 249));
  // So does a press outside it.
  person.click(*window, 545, 26);
  wait_for(x, person, *window, "the open menu", [](const shot::Image& i) { return near(i.at(560, 80), 248, 248, 249); });
  person.click(*window, 200, 500);
  image = wait_for(x, person, *window, "the closed menu", [](const shot::Image& i) { return !near(i.at(560, 80), 248, 248, 249); });
  EXPECT_FALSE(near(image.at(560, 80), 248, 248, 249));

  // The status row: a black strip of 34 below the bar (Ctrl+Shift+M, a local key with --no-input).
  person.chord({kControl, kShift, kM});
  image = wait_for(x, person, *window, "the status row", [](const shot::Image& i) { return near(i.at(300, 60), 0, 0, 0); });
  EXPECT_TRUE(near(image.at(300, 60), 0, 0, 0)) << show(image.at(300, 60));
  person.chord({kControl, kShift, kM});

  // Fullscreen without a window manager covers the monitor with the whole picture, and a second
  // F11 gives the window its size back.
  person.tap(kF11);
  image = wait_for(x, person, *window, "the fullscreen window", [](const shot::Image& i) { return i.width == 1600 && i.height == 1000; });
  ASSERT_EQ(image.width, 1600u) << client.all();
  ASSERT_EQ(image.height, 1000u);
  // The bar hides over the picture, which is shown whole: 1600 x 900 between bands of 50.
  image = wait_for(x, person, *window, "the bar hidden in fullscreen", [](const shot::Image& i) { return !near(i.at(300, 30), 250, 250, 251); });
  EXPECT_FALSE(near(image.at(300, 30), 250, 250, 251)) << "the bar stays in fullscreen";
  EXPECT_TRUE(near(image.at(800, 20), 0, 0, 0, 8)) << show(image.at(800, 20));
  EXPECT_TRUE(near(image.at(800, 980), 0, 0, 0, 8)) << show(image.at(800, 980));
  EXPECT_FALSE(near(image.at(1590, 900), 0, 0, 0, 8)) << "the picture's right edge is cut";
  EXPECT_FALSE(near(image.at(800, 940), 0, 0, 0, 8)) << "the picture's bottom is cut";
  person.tap(kF11);
  image = wait_for(x, person, *window, "the window at its size again", [](const shot::Image& i) { return i.width == 1280 && i.height == 772; });
  EXPECT_EQ(image.width, 1280u);
  EXPECT_EQ(image.height, 772u);
  image = wait_for(x, person, *window, "the whole picture after fullscreen", [&](const shot::Image& i) {
    const auto mm = shot::match_synthetic(i, w, h);
    return mm.checked > 100 && mm.matching * 10 >= mm.checked * 9;
  });
  const auto back = shot::match_synthetic(image, w, h);
  EXPECT_GE(back.matching * 10, back.checked * 9) << "after fullscreen: " << back.first_miss;

  // Arrow keys and Enter reach "연결 정보", which says the session is connected.
  person.click(*window, 545, 26);
  wait_for(x, person, *window, "the open menu", [](const shot::Image& i) { return near(i.at(560, 80), 248, 248, 249); });
  for (auto k : {kDown, kRight, kDown, kDown, kDown, kReturn}) person.tap(k);
  const auto info = client.line_within("O 연결 정보: ", std::chrono::seconds(30));
  ASSERT_TRUE(info) << client.all();
  EXPECT_NE(info->find("상태: 연결됨"), std::string::npos) << *info;

  // "화면 새로 고침" asks the host for a keyframe: in the view menu it is the ninth enabled row
  // (the synthetic host lists no displays, so "모니터" is disabled, and no session tools run).
  // The activation closed the menu: its frame may not be on screen yet, and keys typed before the
  // next click opens the menu again would go elsewhere.
  // A loaded window can miss a key of the walk and land elsewhere: the walk is made again from a
  // closed menu (Escape closes what a wrong row opened) until the host is asked.
  bool refreshed = false;
  for (int attempt = 0; attempt < 3 && !refreshed; ++attempt) {
    wait_for(x, person, *window, nullptr, [](const shot::Image& i) { return !near(i.at(560, 80), 248, 248, 249); });
    person.click(*window, 200, 500);
    person.click(*window, 545, 26);
    wait_for(x, person, *window, nullptr, [](const shot::Image& i) { return near(i.at(560, 80), 248, 248, 249); });
    for (auto k : {kDown, kDown, kRight}) person.tap(k);
    for (int i = 0; i < 8; ++i) person.tap(kDown);
    person.tap(kReturn);
    refreshed = client.line_within("O refresh: keyframe asked for", std::chrono::seconds(10)).has_value();
    if (!refreshed) person.tap(kEscape);
  }
  EXPECT_TRUE(refreshed) << client.all();

  // The close button ends the viewer with status 0 (clicked again while a click goes unseen).
  bool leaving = false;
  for (int attempt = 0; attempt < 5 && !leaving; ++attempt) {
    person.click(*window, w - 8 - 14, 26);
    for (int i = 0; i < 50 && !leaving; ++i) {
      leaving = client.all().find("close button: leaving") != std::string::npos;
      if (!leaving) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(leaving) << client.all();
  EXPECT_EQ(client.wait(), 0) << client.all();
}

// The viewer's window under a window manager: openbox takes it into a frame of its own.
std::optional<xcb_window_t> find_managed(const shot::Connection& x, const std::string& title) {
  if (auto top = shot::find_window(x, title)) return top;
  auto* tree = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr);
  std::optional<xcb_window_t> found;
  for (int i = 0; tree && i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* inner = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), xcb_query_tree_children(tree)[i]), nullptr);
    for (int k = 0; inner && k < xcb_query_tree_children_length(inner) && !found; ++k) {
      const xcb_window_t w = xcb_query_tree_children(inner)[k];
      if (shot::window_name(x, w).rfind(title, 0) == 0) found = w;
    }
    std::free(inner);
  }
  std::free(tree);
  return found;
}

TEST(ViewerTitleBar, TheCaptionMovesTheWindowAndItMaximisesSquare) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (!qz_test::find_program("openbox")) GTEST_SKIP() << "openbox is not installed (package openbox)";
  qz_test::Xvfb xvfb("1600x1000x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  Person person;
  person.watch_state(shot::Connection().root());
  auto wm = qz_test::Child::spawn({"openbox", "--sm-disable"}, {}, {}, ::testing::TempDir() + "openbox.log");
  ASSERT_TRUE(person.until([&] { return person.wm_running(); })) << "openbox did not start";

  constexpr int w = 1280, h = 720, bar = 52;
  auto session = qz_test::start_window_session(
      w, h, {"--no-audio", "--no-input", "--window", std::to_string(w) + "x" + std::to_string(h + bar)});
  if (session.outcome == qz_test::WindowSession::NoVulkan) GTEST_SKIP() << session.why;
  ASSERT_EQ(session.outcome, qz_test::WindowSession::Ready) << session.why;
  qz_test::HostProcess& client = *session.client;
  shot::Connection x;
  const auto window = find_managed(x, "Quenzel");
  ASSERT_TRUE(window) << client.all();
  person.watch_state(*window);
  person.watch(*window);
  ASSERT_TRUE(person.until([&] { return person.shaped(*window); })) << "the rounded shape is not set";

  // The maximise button maximises: both maximised atoms, and square corners; again, and the
  // window is restored with its rounded corners.
  const xcb_atom_t vert = person.atom("_NET_WM_STATE_MAXIMIZED_VERT"), horz = person.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  const auto maximised = [&] {
    const auto state = person.atoms(*window, "_NET_WM_STATE");
    return std::find(state.begin(), state.end(), vert) != state.end() &&
           std::find(state.begin(), state.end(), horz) != state.end();
  };
  person.click(*window, w - 8 - 28 - 31 + 14, 26);
  ASSERT_TRUE(person.until(maximised)) << client.all();
  EXPECT_TRUE(person.until([&] { return !person.shaped(*window); })) << "the maximised window keeps round corners";
  // The viewer has laid the bar out for the new width once the close icon is drawn at its end.
  const auto close_icon_at = [&](std::uint32_t right) {
    const shot::Image i = shot::grab(x, *window);
    if (i.width != right) return false;
    for (std::uint32_t yy = 20; yy < 32; ++yy) {
      for (std::uint32_t xx = right - 28; xx < right - 16; ++xx) {
        if (i.at(xx, yy).r < 200) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(person.until([&] { return close_icon_at(1600); })) << client.all();
  person.click(*window, 1600 - 8 - 28 - 31 + 14, 26);
  ASSERT_TRUE(person.until([&] { return !maximised(); })) << client.all();
  EXPECT_TRUE(person.until([&] { return person.shaped(*window); })) << "the restored window stays square";

  // A caption drag moves the window with the pointer. The window manager starts the move once
  // the viewer passed the press on: the pointer goes on moving, a step after each change seen,
  // until the window follows. (A double click on the caption maximises through the same press
  // path; XTEST's clicks come faster than the window manager takes over a press's move, so it
  // is left to the press state's own test.) The pointer goes down half as fast as it goes
  // right, so the first position the window manager follows may have moved it sideways only:
  // the steps go on until the window has moved both ways.
  const auto before = person.origin(*window);
  person.move(*window, 300, 26);
  person.press(true);
  int step = 0;
  const bool moved = person.until([&] {
    const auto now = person.origin(*window);
    if (now.first != before.first && now.second != before.second) return true;
    if (step < 120) ++step;
    person.root_move(before.first + 300 + step, before.second + 26 + step / 2);
    return false;
  });
  person.press(false);
  ASSERT_TRUE(moved) << "the window was at " << before.first << "," << before.second << " and is at "
                     << person.origin(*window).first << "," << person.origin(*window).second << "\n"
                     << client.all();
  const auto after = person.origin(*window);
  EXPECT_GT(after.first, before.first);
  EXPECT_GT(after.second, before.second);
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
}

}  // namespace
