// qz-launcher as a desktop program: its window and shape under Xvfb, one instance per profile,
// closing into the tray and back, and the tray's menu on a private bus.
#include <signal.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "launcher/shell/app.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/harness.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/frame_echo.hpp"
#include "tests/support/window_poll.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/xtest_click.hpp"

namespace {

namespace fs = std::filesystem;
namespace shot = qz_test::shot;
using namespace std::chrono_literals;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;

constexpr const char* kTitle = "Quenzel \u2014 Test profile";

// The X server reports no event this test could wait on: the state is polled.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return qz_test::eventually(done, limit);
}
using qz_test::read_file;

// The window's UTF-8 title (_NET_WM_NAME).
std::string net_wm_name(const shot::Connection& x, xcb_window_t w);

// Any child of the root with the launcher's title, mapped or not.
std::optional<xcb_window_t> launcher_window(const shot::Connection& x) {
  auto* tree = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr);
  if (!tree) return std::nullopt;
  std::optional<xcb_window_t> found;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    if (net_wm_name(x, kids[i]) == kTitle || shot::window_name(x, kids[i]) == kTitle) found = kids[i];
  }
  std::free(tree);
  return found;
}

bool viewable(const shot::Connection& x, xcb_window_t w) {
  auto* attr = xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), w), nullptr);
  const bool v = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attr);
  return v;
}

xcb_window_t focused(const shot::Connection& x) {
  auto* r = xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr);
  const xcb_window_t w = r ? r->focus : 0;
  std::free(r);
  return w;
}

xcb_atom_t atom(const shot::Connection& x, const char* name) {
  auto* r = xcb_intern_atom_reply(x.get(), xcb_intern_atom(x.get(), 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

std::string net_wm_name(const shot::Connection& x, xcb_window_t w) {
  auto* reply = xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 0, w, atom(x, "_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  if (!reply) return {};
  std::string name(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return name;
}

// What a window manager's close button sends.
void send_delete_window(const shot::Connection& x, xcb_window_t w) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom(x, "WM_PROTOCOLS");
  ev.data.data32[0] = atom(x, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x.get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(x.get());
}

std::vector<xcb_rectangle_t> bounding_rectangles(const shot::Connection& x, xcb_window_t w) {
  auto* r = xcb_shape_get_rectangles_reply(x.get(), xcb_shape_get_rectangles(x.get(), w, XCB_SHAPE_SK_BOUNDING), nullptr);
  std::vector<xcb_rectangle_t> out;
  if (!r) return out;
  const auto* rects = xcb_shape_get_rectangles_rectangles(r);
  out.assign(rects, rects + xcb_shape_get_rectangles_rectangles_length(r));
  std::free(r);
  return out;
}

struct Launcher {
  qz_test::Child child;
  fs::path log;
  int wait() { return child.wait(); }
};

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = qz_test::Xvfb::missing()) GTEST_SKIP() << *missing;
    if (!qz_test::find_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    xvfb_.emplace("1600x1000x24");
    bus_.emplace();
    runtime_ = dir_.path() / "run";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }

  Launcher start(const std::string& name, std::vector<std::string> args = {}, const std::string& lang = "C.UTF-8") {
    std::vector<std::string> argv = {QZ_LAUNCHER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    Launcher l;
    l.log = dir_.path() / (name + ".log");
    l.child = qz_test::Child::spawn(argv,
                                    {{"QUENZEL_PROFILE_DIR", (dir_.path() / "profile").string()},
                                     {"XDG_RUNTIME_DIR", runtime_.string()},
                                     {"QUENZEL_UPNP", "0"},
                                     {"QUENZEL_STUN_SERVER", "none"},
                                     {"LANG", lang},
                                     {"SDL_VIDEODRIVER", "x11"},
                                     {"QUENZEL_FRAME_ECHO", "1"},
                                     {"VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
                                     // In the sanitizer build the software driver's last allocations
                                     // are reported from "<unknown module>" once the loader unmaps
                                     // it, which no suppression can name; the launcher's own code
                                     // is leak-checked in-process by the kit gallery test.
                                     {"ASAN_OPTIONS", "detect_leaks=0"}},
                                    {}, l.log);
    return l;
  }

  // A consent receipt as the welcome screen writes it, so that the launcher starts past it.
  void consent() {
    fs::create_directories(dir_.path() / "profile" / "config");
    qz_launcher::first_run::State s;
    s.eula_checked = s.privacy_checked = true;
    s.start_at(dir_.path() / "profile" / "config" / "first-run-review.conf", "1766836800000");
  }

  xcb_window_t wait_window() {
    std::optional<xcb_window_t> w;
    EXPECT_TRUE(eventually([&] { return (w = launcher_window(x())) && viewable(x(), *w); }))
        << "no launcher window; log:\n" << read_file(last_log_);
    return w.value_or(0);
  }

  shot::Connection& x() {
    if (!x_) x_.emplace();
    return *x_;
  }

  std::vector<std::string> menu_labels(sdbus::IProxy& menu) {
    std::uint32_t revision = 0;
    Layout layout;
    menu.callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    std::vector<std::string> labels;
    for (auto& child : std::get<2>(layout)) {
      auto entry = child.get<Layout>();
      auto& props = std::get<1>(entry);
      labels.push_back(props.count("label") ? props["label"].get<std::string>() : "-");
    }
    return labels;
  }

  void click(sdbus::IProxy& menu, std::int32_t id) {
    menu.callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }

  qz_test::TempDir dir_{"qz-launcher"};
  fs::path runtime_;
  fs::path last_log_;
  std::optional<qz_test::Xvfb> xvfb_;
  std::optional<qz_test::PrivateBus> bus_;
  std::optional<shot::Connection> x_;
};

TEST_F(LauncherWindow, WindowShapeLogoAndASecondStartBringsItForward) {
  qz_test::Watcher watcher(*bus_);
  consent();
  auto first = start("first");
  last_log_ = first.log;
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  auto* geo = xcb_get_geometry_reply(x().get(), xcb_get_geometry(x().get(), w), nullptr);
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width, 1160);
  EXPECT_EQ(geo->height, 760);
  std::free(geo);

  // The bottom corners are cut, the top is the window manager's.
  std::vector<xcb_rectangle_t> rects;
  ASSERT_TRUE(eventually([&] { return (rects = bounding_rectangles(x(), w)).size() == 7; }));
  const std::vector<std::array<int, 4>> want = {{0, 0, 1160, 753}, {1, 753, 1158, 2}, {2, 755, 1156, 1},
                                                {3, 756, 1154, 1}, {4, 757, 1152, 1}, {5, 758, 1150, 1},
                                                {7, 759, 1146, 1}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((std::array<int, 4>{rects[i].x, rects[i].y, rects[i].width, rects[i].height}), want[i]) << i;
  }

  // The page and the logo at the top of the sidebar: white, with the logo's magenta card at the
  // left and dark letters right of it.
  shot::Image image;
  // The logo lies 70 points below the top of the sidebar.
  const auto magenta_at = [&](const shot::Image& im) -> std::optional<std::uint32_t> {
    for (std::uint32_t py = 6; py < 130; ++py) {
      for (std::uint32_t px = 0; px < 200; ++px) {
        const auto p = im.at(px, py);
        if (p.r > 180 && p.g < 100 && p.b > 100) return px;
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] {
    image = shot::grab(x(), w);
    return magenta_at(image).has_value();
  })) << "no logo on screen";
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-window.png").string());
  EXPECT_EQ(image.at(700, 500).r, 255);
  int dark = 0;
  for (std::uint32_t py = 6; py < 130; ++py) {
    for (std::uint32_t px = *magenta_at(image) + 40; px < 200; ++px) {
      if (image.at(px, py).r < 60) ++dark;
    }
  }
  EXPECT_GT(dark, 5) << "no wordmark";

  // Hide it (closing goes to the tray), then a second start shows and focuses it and exits 0.
  send_delete_window(x(), w);
  ASSERT_TRUE(eventually([&] { return !viewable(x(), w); }));
  const auto started = std::chrono::steady_clock::now();
  auto second = start("second");
  EXPECT_EQ(second.wait(), 0) << read_file(second.log);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("second start exited after %.0f ms\n", ms);
  EXPECT_TRUE(eventually([&] { return viewable(x(), w) && focused(x()) == w; })) << "not shown and focused";
  EXPECT_FALSE(first.child.exited());
}

TEST_F(LauncherWindow, ClosingHidesIntoTheTrayWhoseMenuOpensAndQuits) {
  std::optional<qz_test::Watcher> watcher(std::in_place, *bus_);
  auto l = start("tray");
  last_log_ = l.log;
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  const std::string item = watcher->wait_for_item(20s);
  ASSERT_FALSE(item.empty()) << read_file(l.log);

  auto client = bus_->connect();
  auto sni = sdbus::createProxy(*client, item, "/StatusNotifierItem");
  const std::string id = sni->getProperty("Id").onInterface("org.kde.StatusNotifierItem");
  EXPECT_EQ(id, "quenzel-launcher");
  const std::string title = sni->getProperty("Title").onInterface("org.kde.StatusNotifierItem");
  EXPECT_EQ(title, "Quenzel");
  const std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>> pixmaps =
      sni->getProperty("IconPixmap").onInterface("org.kde.StatusNotifierItem");
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(std::get<0>(pixmaps[0]), 32);
  EXPECT_EQ(std::get<2>(pixmaps[0]).size(), 4096u);
  auto menu = sdbus::createProxy(*client, item, "/MenuBar");
  EXPECT_EQ(menu_labels(*menu),
            (std::vector<std::string>{"Quenzel 열기", "이 컴퓨터 접속 설정", "-", "Quenzel 종료"}));

  // Closing hides; the process stays.
  send_delete_window(x(), w);
  ASSERT_TRUE(eventually([&] { return !viewable(x(), w); }));
  EXPECT_FALSE(l.child.exited());
  // "Quenzel 열기" shows it again.
  click(*menu, 1);
  EXPECT_TRUE(eventually([&] { return viewable(x(), w); }));
  // A primary click on the item does the same.
  send_delete_window(x(), w);
  ASSERT_TRUE(eventually([&] { return !viewable(x(), w); }));
  sni->callMethod("Activate").onInterface("org.kde.StatusNotifierItem").withArguments(std::int32_t{0}, std::int32_t{0});
  EXPECT_TRUE(eventually([&] { return viewable(x(), w); }));

  // The panel goes away while the window is hidden: the window comes back.
  send_delete_window(x(), w);
  ASSERT_TRUE(eventually([&] { return !viewable(x(), w); }));
  watcher.reset();
  EXPECT_TRUE(eventually([&] { return viewable(x(), w); })) << "the hidden window stayed hidden without a tray";

  // "Quenzel 종료" ends the program and removes its socket.
  click(*menu, 4);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
  bool socket_left = false;
  for (const auto& e : fs::directory_iterator(runtime_)) socket_left |= e.path().extension() == ".sock";
  EXPECT_FALSE(socket_left);
}

// With a valid receipt and a tray, --background starts hidden; the tray's first entry shows it.
TEST_F(LauncherWindow, BackgroundStartWithAReceiptStaysInTheTray) {
  consent();
  qz_test::Watcher watcher(*bus_);
  auto l = start("background", {"--background"});
  last_log_ = l.log;
  const std::string item = watcher.wait_for_item(20s);
  ASSERT_FALSE(item.empty()) << read_file(l.log);
  std::optional<xcb_window_t> w;
  ASSERT_TRUE(eventually([&] { return (w = launcher_window(x())).has_value(); })) << read_file(l.log);
  EXPECT_FALSE(viewable(x(), *w));
  auto client = bus_->connect();
  auto menu = sdbus::createProxy(*client, item, "/MenuBar");
  click(*menu, 1);
  EXPECT_TRUE(eventually([&] { return viewable(x(), *w); }));
  click(*menu, 4);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
}

// A fresh profile shows the welcome screen (in Korean for a Korean locale), and no receipt
// exists until the user agrees.
TEST_F(LauncherWindow, FreshProfileShowsTheWelcomeScreen) {
  std::vector<std::string> args;
  auto l = qz_test::Child::spawn({QZ_LAUNCHER_PROGRAM},
                                 {{"QUENZEL_PROFILE_DIR", (dir_.path() / "profile").string()},
                                  {"XDG_RUNTIME_DIR", runtime_.string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                  {"LANG", "ko_KR.UTF-8"},
                                  {"SDL_VIDEODRIVER", "x11"},
                                  {"ASAN_OPTIONS", "detect_leaks=0"}},
                                 {}, dir_.path() / "welcome.log");
  last_log_ = dir_.path() / "welcome.log";
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  shot::Image image;
  // The disabled accept button's lavender fill (190, 190, 222) across the centre column.
  EXPECT_TRUE(eventually([&] {
    image = shot::grab(x(), w);
    for (std::uint32_t y = 300; y < 700; ++y) {
      const auto p = image.at(580, y);
      if (p.r == 190 && p.g == 190 && p.b == 222) return true;
    }
    return false;
  })) << "no disabled accept button";
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-welcome-ko.png").string());
  EXPECT_FALSE(fs::exists(dir_.path() / "profile" / "config" / "first-run-review.conf"));
}

// The logo's magenta card at the top of the sidebar (the welcome screen has its logo in the
// centre column instead).
bool has_sidebar_logo(const shot::Image& im) {
  // The logo lies 70 points below the sidebar's top (42 in a window under 600 high).
  for (std::uint32_t py = 6; py < 130; ++py) {
    for (std::uint32_t px = 0; px < 200; ++px) {
      const auto p = im.at(px, py);
      if (p.r > 180 && p.g < 100 && p.b > 100) return true;
    }
  }
  return false;
}

// The keys of a settings file, in file order.
std::vector<std::string> keys_in_order(const fs::path& p) {
  std::vector<std::string> keys;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) keys.push_back(line.substr(0, eq));
  }
  return keys;
}

// A new user as they would go: the Korean welcome screen, the accept button that stays off until
// both required boxes are ticked, a document opened and closed, then the agreement, which writes
// the receipt and turns to the tabs; the next start goes straight to them.
// Clicks come faster than frames: two clicks on two boxes sent back to back, before the window
// drew anything for the first, tick both boxes; each is taken where it was made.
TEST_F(LauncherWindow, TwoClicksFasterThanAFrameAreBothTakenWhereTheyWereMade) {
  qz_launcher::first_run::State probe;
  {
    qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 760));
    for (int i = 0; i < 3; ++i) h.frame([&] { probe.draw(1); });
  }
  const auto& t = probe.targets;
  ASSERT_GT(t.boxes[1][1], t.boxes[0][1]);
  auto l = start("quick-clicks");
  last_log_ = l.log;
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  const auto accept_is = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const auto p = shot::grab(x(), w).at(std::uint32_t(t.accept[0]), std::uint32_t(t.accept[1]) - 18);
    return p.r == r && p.g == g && p.b == b;
  };
  ASSERT_TRUE(eventually([&] { return accept_is(190, 190, 222); })) << "no welcome screen";
  ASSERT_TRUE(shot::drawn(x(), w));
  for (int round = 0; round < 3; ++round) {
    // Ticked, then unticked again: each round is two clicks a frame could not both latch.
    shot::xtest_click(x(), w, t.boxes[0][0], t.boxes[0][1]);
    shot::xtest_click(x(), w, t.boxes[1][0], t.boxes[1][1]);
    ASSERT_TRUE(shot::drawn(x(), w)) << read_file(l.log);
    const bool ticked = round % 2 == 0;
    EXPECT_EQ(accept_is(0x38, 0x59, 0xF9), ticked) << "round " << round << ": a click was lost or taken elsewhere";
  }
  send_delete_window(x(), w);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
}

TEST_F(LauncherWindow, ANewUserAgreesAndTheNextStartGoesStraightToTheTabs) {
  // Where the screen puts its controls in a window of this size: the same screen drawn headless.
  qz_launcher::first_run::State probe;
  {
    qz_launcher::kit::Harness h(qz_launcher::i18n::kKorean, 1.0f, ImVec2(1160, 760));
    for (int i = 0; i < 3; ++i) h.frame([&] { probe.draw(1); });
    probe.open_document = 0;
    for (int i = 0; i < 4; ++i) h.frame([&] { probe.draw(1); });
  }
  const auto& t = probe.targets;
  ASSERT_GT(t.accept[1], 0.0f);
  ASSERT_GT(t.close[1], 0.0f);

  auto l = start("new-user", {}, "ko_KR.UTF-8");
  last_log_ = l.log;
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  const fs::path receipt = dir_.path() / "profile" / "config" / "first-run-review.conf";
  shot::Image image;
  const auto accept_is = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    image = shot::grab(x(), w);
    const auto p = image.at(std::uint32_t(t.accept[0]), std::uint32_t(t.accept[1]) - 18);
    return p.r == r && p.g == g && p.b == b;
  };
  // Every click is followed by the window's word that it drew what the click caused: the
  // picture read then shows the click's effect, and a click the window lost shows as none.
  const auto click = [&](const float (&at)[2]) {
    shot::xtest_click(x(), w, at[0], at[1]);
    ASSERT_TRUE(shot::drawn(x(), w)) << "the window did not draw the click; log:\n" << read_file(l.log);
  };
  ASSERT_TRUE(eventually([&] { return accept_is(190, 190, 222); })) << "the accept button is not drawn disabled where expected";
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-new-user-ko.png").string());
  // The rule under the welcome text spans the screen's column and ends with it.
  {
    const auto row = std::uint32_t(t.divider[0]);
    const auto at = [&](float x) { return image.at(std::uint32_t(x), row); };
    EXPECT_LT(at((t.divider[1] + t.divider[2]) / 2).r, 250) << "no rule under the welcome text";
    EXPECT_EQ(at(t.divider[2] + 20).r, 255) << "the rule runs past the column on the right";
    EXPECT_EQ(at(t.divider[1] - 20).r, 255) << "the rule runs past the column on the left";
  }
  // Disabled: a click does nothing.
  click(t.accept);
  const auto box_pixels = [&](int i) {
    const auto im = shot::grab(x(), w);
    std::vector<std::uint8_t> out;
    for (int dy = -8; dy <= 8; dy += 2) {
      for (int dx = -8; dx <= 8; dx += 2) {
        out.push_back(im.at(std::uint32_t(t.boxes[i][0] + float(dx)), std::uint32_t(t.boxes[i][1] + float(dy))).r);
      }
    }
    return out;
  };
  const auto unticked = box_pixels(0);
  click(t.boxes[0]);
  EXPECT_NE(box_pixels(0), unticked) << "the first box was not ticked";
  EXPECT_TRUE(accept_is(190, 190, 222)) << "one required box is not enough";
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-new-user-one-box.png").string());
  EXPECT_FALSE(fs::exists(receipt));
  click(t.boxes[1]);
  const bool enabled = accept_is(0x38, 0x59, 0xF9);
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-new-user-ticked.png").string());
  ASSERT_TRUE(enabled) << "both required boxes enable the button; boxes at " << t.boxes[0][0] << "," << t.boxes[0][1]
                       << " and " << t.boxes[1][0] << "," << t.boxes[1][1];
  // "보기" opens the document view, a modal that dims the screen behind it, with its close button.
  // The dim fades in over the frames after the click, which the window draws without further
  // input: the page behind reaches the full dim (white under the toolkit's #333333 at 35%) while
  // the pointer rests.
  click(t.views[0]);
  {
    shot::Image im;
    const bool dimmed = eventually([&] {
      im = shot::grab(x(), w);
      const auto p = im.at(20, 740);
      return p.r == 0xB8 && p.g == 0xB8 && p.b == 0xB8;
    });
    shot::write_png(im, (fs::path(::testing::TempDir()) / "launcher-new-user-document.png").string());
    EXPECT_TRUE(dimmed) << "the page behind the document reads #" << std::hex << int(im.at(20, 740).r)
                        << int(im.at(20, 740).g) << int(im.at(20, 740).b) << " without input";
    EXPECT_GT(im.at(std::uint32_t(t.close[0]), std::uint32_t(t.close[1])).r, 245) << "no document view";
  }
  click(t.close);
  EXPECT_TRUE(viewable(x(), w) && shot::grab(x(), w).at(20, 740).r == 255)
      << "the document view stayed; log:\n" << read_file(l.log) << (l.child.exited() ? "exit " + std::to_string(l.wait()) : "");
  click(t.accept);
  ASSERT_TRUE(eventually([&] { return fs::exists(receipt); })) << read_file(l.log);
  const std::vector<std::string> want = {
      "schema", "document-status", "eula-version", "privacy-version", "eula-agreed", "privacy-acknowledged",
      "eula-language", "privacy-language", "eula-reviewed-at-unix-ms", "privacy-reviewed-at-unix-ms",
      "marketing-version", "marketing-language", "marketing-local-preference", "marketing-reviewed-at-unix-ms",
      "marketing-initial-preference", "marketing-changed-at-unix-ms", "marketing-scope", "dpa-reference-version",
      "dpa-executed"};
  EXPECT_EQ(keys_in_order(receipt), want);
  EXPECT_NE(read_file(receipt).find("eula-language = ko"), std::string::npos) << read_file(receipt);
  // The tabs: the sidebar's logo at the top left (the welcome screen's is in the centre column).
  EXPECT_TRUE(eventually([&] { return has_sidebar_logo(shot::grab(x(), w)); })) << "no sidebar after agreeing";
  shot::write_png(shot::grab(x(), w), (fs::path(::testing::TempDir()) / "launcher-new-user-tabs.png").string());
  // Without a tray watcher closing quits; the next start shows the tabs at once.
  send_delete_window(x(), w);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
  auto again = start("new-user-again", {}, "ko_KR.UTF-8");
  last_log_ = again.log;
  const xcb_window_t w2 = wait_window();
  ASSERT_NE(w2, 0u);
  EXPECT_TRUE(eventually([&] { return has_sidebar_logo(shot::grab(x(), w2)); })) << "the second start did not go straight to the tabs";
  send_delete_window(x(), w2);
  EXPECT_EQ(again.wait(), 0) << read_file(again.log);
}

TEST_F(LauncherWindow, WithoutAWatcherClosingQuits) {
  auto l = start("no-tray", {"--background"});
  last_log_ = l.log;
  // Not consented and no tray: the window shows although --background was given.
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(eventually([&] { return read_file(l.log).find("Quenzel tray unavailable: ") != std::string::npos; }))
      << read_file(l.log);
  send_delete_window(x(), w);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
}

// Without a Vulkan driver the shell cannot make a Vulkan window: one line with the reason, and
// the loop ends without a frame or a tray.
TEST_F(LauncherWindow, WithoutAVulkanDriverTheLoopEndsWithOneLine) {
  auto l = qz_test::Child::spawn({QZ_LAUNCHER_PROGRAM},
                                 {{"QUENZEL_PROFILE_DIR", (dir_.path() / "profile").string()},
                                  {"XDG_RUNTIME_DIR", runtime_.string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                  {"SDL_VIDEODRIVER", "x11"},
                                  {"VK_ICD_FILENAMES", (dir_.path() / "no-driver.json").string()},
                                  {"ASAN_OPTIONS", "detect_leaks=0"}},
                                 {}, dir_.path() / "gpu.log");
  EXPECT_EQ(l.wait(), 0);
  const std::string log = read_file(dir_.path() / "gpu.log");
  EXPECT_NE(log.find("could not create a window: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Quenzel tray unavailable"), std::string::npos) << "the tray comes after the window";
  EXPECT_FALSE(launcher_window(x()));
}

TEST_F(LauncherWindow, RelativeProfileDirectoryEndsStartBeforeAnyWindow) {
  auto l = qz_test::Child::spawn({QZ_LAUNCHER_PROGRAM}, {{"QUENZEL_PROFILE_DIR", "relative/profile"}},
                                 {}, dir_.path() / "relative.log");
  EXPECT_EQ(l.wait(), 1);
  EXPECT_NE(read_file(dir_.path() / "relative.log").find("Error: QUENZEL_PROFILE_DIR must be an absolute path"),
            std::string::npos)
      << read_file(dir_.path() / "relative.log");
  EXPECT_FALSE(launcher_window(x()));
}

}  // namespace

namespace {

// Where the sidebar puts the tabs in a window of 1160 by 760: the same frame drawn headless.
std::array<ImVec2, 5> headless_tab_centres() {
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  qz_launcher::App app;
  app.first_run.complete = true;
  for (int i = 0; i < 2; ++i) {
    h.frame([&] {
      qz_launcher::FrameRequests r;
      app.draw_frame(r);
      app.finish_frame(std::move(r));
    });
  }
  return app.tab_centres;
}

// The Settings tab in the real window: the sidebar's Settings entry opens the page with its
// catalogue; drawing it changes no file.
TEST_F(LauncherWindow, SettingsTabShowsTheCatalogue) {
  consent();
  const fs::path host_conf = dir_.path() / "profile" / "config" / "host.conf";
  std::ofstream(host_conf) << "# written by hand\nname = studio\n";
  const auto tabs = headless_tab_centres();
  ASSERT_GT(tabs[4].y, 0.0f);
  auto l = start("settings");
  last_log_ = l.log;
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(eventually([&] { return has_sidebar_logo(shot::grab(x(), w)); })) << read_file(l.log);
  const shot::Image before = shot::grab(x(), w);
  xtest_click(x(), w, tabs[4].x, tabs[4].y);
  // The page's content differs from the first tab's in the content column.
  shot::Image image;
  ASSERT_TRUE(eventually([&] {
    image = shot::grab(x(), w);
    for (std::uint32_t py = 60; py < 700; py += 3) {
      for (std::uint32_t px = 300; px < 1100; px += 3) {
        const auto a = image.at(px, py), b = before.at(px, py);
        if (a.r != b.r || a.g != b.g || a.b != b.b) return true;
      }
    }
    return false;
  })) << "the Settings tab did not open; log:\n" << read_file(l.log);
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-settings.png").string());
  EXPECT_EQ(read_file(host_conf), "# written by hand\nname = studio\n");
  send_delete_window(x(), w);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
}

// The Account tab in the real window: without a configured directory the page offers the local
// card, and the sidebar's account card reads "Local mode".
TEST_F(LauncherWindow, AccountTabShowsTheAccountPage) {
  consent();
  // Viewer settings that name no directory: the profile is not fresh, so no set-up chooser.
  std::ofstream(dir_.path() / "profile" / "config" / "config") << "# no directory\n";
  const auto tabs = headless_tab_centres();
  ASSERT_GT(tabs[2].y, 0.0f);
  auto l = start("account");
  last_log_ = l.log;
  const xcb_window_t w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(eventually([&] { return has_sidebar_logo(shot::grab(x(), w)); })) << read_file(l.log);
  const shot::Image before = shot::grab(x(), w);
  xtest_click(x(), w, tabs[2].x, tabs[2].y);
  // The selection's tint leaves the first tab's row once the Account tab is selected.
  const auto tint = before.at(150, std::uint32_t(tabs[0].y));
  shot::Image image;
  ASSERT_TRUE(eventually([&] {
    image = shot::grab(x(), w);
    const auto row = image.at(150, std::uint32_t(tabs[0].y));
    return row.r != tint.r || row.g != tint.g || row.b != tint.b;
  })) << "the Account tab did not open; log:\n" << read_file(l.log);
  shot::write_png(image, (fs::path(::testing::TempDir()) / "launcher-account.png").string());
  send_delete_window(x(), w);
  EXPECT_EQ(l.wait(), 0) << read_file(l.log);
}

}  // namespace
