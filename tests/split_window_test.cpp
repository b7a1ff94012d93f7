// Split view and fullscreen on a private Xvfb: the viewer is told a host with two displays side by
// side, opens a window for the second after the add-screen request, shows each display's half of
// the pictures in its own window, asks the host for the viewport, and drops the window again on
// the way out; fullscreen and back keep the whole picture in the window, with or without a
// window manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"
#include "gpu/shape.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/quadrants.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/loopback_host.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"

namespace {

namespace shot = qz_test::shot;
using qz_client::linux::FrameMsg;
using qz_client::linux::GeometryItem;
using qz_client::linux::Viewer;
using qz_client::linux::ViewerOptions;
using qz_client::linux::ViewerSession;
using qz_codec_core::DecodedFrame;
using qz_proto::control::HostGeometry;

using qz_test::quadrants;

constexpr shot::Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

void expect_colour(const shot::Image& img, std::uint32_t x, std::uint32_t y, shot::Rgb want, const std::string& where) {
  ASSERT_LT(x, img.width) << where;
  ASSERT_LT(y, img.height) << where;
  const shot::Rgb got = img.at(x, y);
  EXPECT_NEAR(got.r, want.r, 16) << where << " red";
  EXPECT_NEAR(got.g, want.g, 16) << where << " green";
  EXPECT_NEAR(got.b, want.b, 16) << where << " blue";
}

// A host of two 640 x 360 displays side by side: the union (current 0) or one display shown.
HostGeometry two_displays(std::uint8_t current) {
  HostGeometry g;
  g.width_px = g.width_pt = current == 0 ? 1280 : 640;
  g.height_px = g.height_pt = 360;
  g.display_index = current;
  g.display_count = 3;
  g.display_sizes = {{0, 0, 1280, 360}, {0, 0, 640, 360}, {640, 0, 640, 360}};
  return g;
}

// The pointer's image as the X server shows it (XFixes): its size and its centre pixel (ARGB).
struct CursorSeen {
  std::uint16_t width = 0, height = 0;
  std::uint32_t centre = 0;
  std::vector<std::uint32_t> pixels;
};
std::optional<CursorSeen> cursor_seen(xcb_connection_t* c) {
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  auto* r = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
  if (!r) return std::nullopt;
  CursorSeen seen{r->width, r->height, 0, {}};
  if (r->width > 0 && r->height > 0) {
    const std::uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(r);
    seen.pixels.assign(p, p + std::size_t{r->width} * r->height);
    seen.centre = p[(r->height / 2) * r->width + r->width / 2];
  }
  std::free(r);
  return seen;
}

// Counts what the window thread asks of the input side.
struct CountingInput : qz_client::linux::InputActivation {
  int activations = 0, pauses = 0;
  void activate(std::uint64_t, std::uint64_t) override { ++activations; }
  void pause_and_release(std::uint64_t) override { ++pauses; }
  void suspend(std::uint64_t) override {}
};

class SplitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("1920x1080x24");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    shell_ = std::make_unique<qz_gpu::shell::Shell>();
  }
  void TearDown() override {
    viewer_.reset();
    tx_.reset();
    shell_.reset();
    wm_.reset();
    xvfb_.reset();
  }

  void start(ViewerOptions options) {
    auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
    tx_ = std::make_unique<qz_client::decoded_mailbox::Sender<FrameMsg>>(std::move(tx));
    auto [gtx, grx] = qz_base::unbounded_channel<GeometryItem>();
    geometry_tx_ = std::make_unique<qz_base::UnboundedSender<GeometryItem>>(std::move(gtx));
    ViewerSession session{std::move(rx)};
    session.geometry_rx = std::make_shared<qz_base::Receiver<GeometryItem>>(std::move(grx));
    session.select_display = [this](std::uint8_t choice) { asked_.push_back(choice); };
    session.request_viewport = [this](std::uint16_t w, std::uint16_t h) { viewports_.emplace_back(w, h); };
    session.take_fullscreen_request = [this] { return std::exchange(fullscreen_request_, false); };
    session.input = input_;
    session.cursor = cursor_;
    if (with_keys_) {
      session.keys = std::make_shared<qz_client::linux::WindowInput>(qz_stream::input_dispatch::InputDispatcher(),
                                                                     qz_client::linux::WindowInputOptions{});
    }
    viewer_ = std::make_unique<Viewer>(*shell_, std::move(session), options);
    viewer_->now = [this] { return clock_; };
    if (!viewer_->resume()) GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)";
  }

  // openbox on the display, before the window shell, as on a desktop: a shell started without
  // one may wait for a map that the manager, starting meanwhile, never answers.
  void start_window_manager() {
    viewer_.reset();
    x_conn_.reset();
    shell_.reset();
    wm_ = std::make_unique<qz_test::Child>(
        qz_test::Child::spawn({"openbox", "--sm-disable"}, {}, {}, ::testing::TempDir() + "openbox.log"));
    // Waits for openbox to own the display and frame windows, with a generous bound (a starved
    // openbox took 26 s to start).
    bool running = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(running = qz_gpu::linux_window_shape::window_manager_running()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(running) << "within 30 s openbox did not take the display";
    ASSERT_TRUE(window_manager_frames_a_window(give_up))
        << "openbox took the display but did not frame a window mapped after that (see "
        << ::testing::TempDir() << "openbox.log)";
    shell_ = std::make_unique<qz_gpu::shell::Shell>();
  }

  // openbox names itself on the display early in its start and frames windows only once it has
  // started: a map asked for in between may stay unanswered, and SDL waits for a window's map
  // without a bound. A window of the test's own, mapped again each second until openbox frames
  // it, shows that the manager answers maps.
  static bool window_manager_frames_a_window(std::chrono::steady_clock::time_point give_up) {
    shot::Connection x;
    xcb_connection_t* c = x.get();
    const xcb_window_t probe = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, x.root(), 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    bool framed = false;
    auto map_again = std::chrono::steady_clock::now();
    while (!framed && std::chrono::steady_clock::now() < give_up) {
      if (std::chrono::steady_clock::now() >= map_again) {
        xcb_map_window(c, probe);
        map_again = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      xcb_flush(c);
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, 100);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7f) == XCB_REPARENT_NOTIFY) {
          framed = reinterpret_cast<xcb_reparent_notify_event_t*>(e)->parent != x.root();
        }
        std::free(e);
      }
      if (xcb_connection_has_error(c)) break;
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    return framed;
  }

  // Split view over the two displays: the add-screen request, the union's answer, and the split
  // window it made (null when none came).
  const Viewer::AuxWindow* enter_split() {
    tell(two_displays(1));
    turns(3);
    viewer_->add_screen();
    tell(two_displays(0));
    if (!turn_until([&] { return viewer_->aux_windows().size() == 1; })) return nullptr;
    return &viewer_->aux_windows().front();
  }

  void tell(const HostGeometry& g) { ASSERT_TRUE(geometry_tx_->send({0, 0, g})); }
  void send_picture(std::uint32_t w, std::uint32_t h, std::uint64_t number) {
    FrameMsg msg;
    msg.frame = quadrants(w, h);
    msg.frame_number = number;
    msg.decoded_at = std::chrono::steady_clock::now();
    tx_->send(std::move(msg));
  }
  // Loop turns until `done` holds, for at most `limit`: a turn takes what the machine gives it
  // (a sanitizer build under load draws a frame in tens of milliseconds), so the bound is time.
  bool turn_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      viewer_->run(1);
    }
    return true;
  }
  // `n` turns, for what the viewer does within itself (geometry it was told, its own clock).
  void turns(int n) {
    for (int i = 0; i < n; ++i) viewer_->run(1);
  }
  // The window as the X server shows it, once its size has settled at what SDL reports.
  shot::Image grab(const qz_gpu::shell::Window& w) { return shot::grab(x_(), w.x11_window()); }
  shot::Connection& x_() {
    if (!x_conn_) x_conn_ = std::make_unique<shot::Connection>();
    return *x_conn_;
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_test::Child> wm_;
  std::unique_ptr<qz_gpu::shell::Shell> shell_;
  std::unique_ptr<qz_client::decoded_mailbox::Sender<FrameMsg>> tx_;
  std::unique_ptr<qz_base::UnboundedSender<GeometryItem>> geometry_tx_;
  std::unique_ptr<shot::Connection> x_conn_;
  std::vector<std::uint8_t> asked_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> viewports_;
  bool fullscreen_request_ = false;
  std::shared_ptr<CountingInput> input_ = std::make_shared<CountingInput>();
  std::shared_ptr<qz_client::linux::CursorSink> cursor_;  // the host's pointer shapes, when set
  bool with_keys_ = false;  // the window's keys and pointer as remote input
  qz_client::linux::Instant clock_ = std::chrono::steady_clock::now();
  std::unique_ptr<Viewer> viewer_;
};

// --auto-open-screens (the launcher's "Automatically Open Additional Screens"): the first
// geometry of a host with further displays opens split view by itself, as the add-screen hot key
// does, once; after the person leaves it, later geometries leave it closed.
TEST_F(SplitWindowTest, AutoOpenScreensOpensSplitViewOnceTheHostShowsFurtherDisplays) {
  ViewerOptions options;
  options.auto_open_screens = true;
  start(options);
  tell(two_displays(1));
  ASSERT_TRUE(turn_until([&] { return !asked_.empty(); })) << "all displays were never asked for";
  EXPECT_EQ(asked_, std::vector<std::uint8_t>{0});
  tell(two_displays(0));
  ASSERT_TRUE(turn_until([&] { return viewer_->aux_windows().size() == 1; })) << "no window for display 2";
  EXPECT_TRUE(viewer_->split_active());
  viewer_->leave_split();
  tell(two_displays(1));
  tell(two_displays(0));
  ASSERT_TRUE(turn_until([&] { return viewer_->host_displays().current() == 0; }));
  turns(3);
  EXPECT_TRUE(viewer_->aux_windows().empty()) << "split view opened again by itself";
  EXPECT_EQ(asked_, std::vector<std::uint8_t>{0});

  // Without the option the same geometries open nothing.
  viewer_.reset();
  asked_.clear();
  start(ViewerOptions{});
  tell(two_displays(1));
  tell(two_displays(0));
  ASSERT_TRUE(turn_until([&] { return viewer_->host_displays().known() && viewer_->host_displays().current() == 0; }));
  turns(3);
  EXPECT_TRUE(viewer_->aux_windows().empty());
  EXPECT_TRUE(asked_.empty());
}

TEST_F(SplitWindowTest, AddScreenShowsEachDisplayInItsOwnWindowUntilSplitIsLeft) {
  start(ViewerOptions{});
  tell(two_displays(1));
  turns(3);
  ASSERT_TRUE(viewer_->host_displays().known());

  // The add-screen request asks for all displays first; the union gets a window for display 2.
  viewer_->add_screen();
  EXPECT_EQ(asked_, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(viewer_->aux_windows().empty());
  const int pauses = input_->pauses;
  tell(two_displays(0));
  ASSERT_TRUE(turn_until([&] { return viewer_->aux_windows().size() == 1; }));
  EXPECT_GT(input_->pauses, pauses) << "held input is released before the windows change";
  EXPECT_EQ(input_->activations, 0);
  EXPECT_TRUE(viewer_->split_active());
  EXPECT_TRUE(shot::find_window(x_(), "Quenzel — Display 2")) << "the split window on the X server";
  EXPECT_EQ(shot::window_name(x_(), viewer_->window()->x11_window()), "Quenzel — Display 1");

  // The union's picture: the main window shows the left half (red over blue), the split window
  // the right half (green over white).
  send_picture(1280, 360, 1);
  ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; })) << "never presented everywhere";
  EXPECT_TRUE(turn_until([&] { return viewer_->input_active(); })) << "input once both windows show the picture";
  EXPECT_GE(input_->activations, 1);
  turns(3);
  const auto& aux = viewer_->aux_windows().front();
  {
    const shot::Image main = grab(*viewer_->window());
    const shot::Image second = grab(*aux.window);
    const auto video = *viewer_->gpu()->last_viewport;
    const auto cx = static_cast<std::uint32_t>(video.x + video.width / 2);
    expect_colour(main, cx, static_cast<std::uint32_t>(video.y + video.height / 4), kRed, "display 1 top");
    expect_colour(main, cx, static_cast<std::uint32_t>(video.y + video.height * 3 / 4), kBlue, "display 1 bottom");
    const auto v2 = *aux.gpu->last_viewport;
    const auto cx2 = static_cast<std::uint32_t>(v2.x + v2.width / 2);
    expect_colour(second, cx2, static_cast<std::uint32_t>(v2.y + v2.height / 4), kGreen, "display 2 top");
    expect_colour(second, cx2, static_cast<std::uint32_t>(v2.y + v2.height * 3 / 4), kWhite, "display 2 bottom");

    // The host is asked, once the size stood still, for the union size at which the larger of
    // the two windows shows its display one pixel per pixel: each shows half the union's width.
    clock_ += std::chrono::milliseconds(250);
    turns(2);
    ASSERT_FALSE(viewports_.empty());
    const std::uint32_t main_w = 2 * main.width, main_h = main.height - 52;
    const std::uint32_t aux_w = 2 * second.width, aux_h = second.height;
    const auto want = std::uint64_t(main_w) * main_h >= std::uint64_t(aux_w) * aux_h ? std::pair{main_w, main_h}
                                                                                    : std::pair{aux_w, aux_h};
    EXPECT_EQ(viewports_.back(), (std::pair<std::uint16_t, std::uint16_t>(want.first, want.second)));
  }

  // Fullscreen from the split window is that window's own, by hand without a window manager,
  // and back to its size; the main window stays as it was.
  const auto aux_size = aux.window->inner_size();
  const auto main_size = viewer_->window()->inner_size();
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = aux.window->id();
  motion.motion.x = motion.motion.y = 10;
  viewer_->event(motion);
  fullscreen_request_ = true;
  EXPECT_TRUE(turn_until([&] { return aux.window->inner_size() == qz_gpu::shell::Size{1920, 1080}; }))
      << aux.window->inner_size().width << "x" << aux.window->inner_size().height;
  EXPECT_EQ(viewer_->window()->inner_size(), main_size);
  EXPECT_FALSE(viewer_->fullscreen());
  fullscreen_request_ = true;
  EXPECT_TRUE(turn_until([&] { return aux.window->inner_size() == aux_size; }));

  // The same union again keeps the window it made.
  const std::uint32_t id = aux.window->id();
  tell(two_displays(0));
  turns(3);
  ASSERT_EQ(viewer_->aux_windows().size(), 1u);
  EXPECT_EQ(viewer_->aux_windows().front().window->id(), id);

  // The display menu's choice of display 2 leaves split view before it asks.
  viewer_->select_display(2);
  EXPECT_EQ(asked_, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_FALSE(viewer_->split_active());
  EXPECT_TRUE(viewer_->aux_windows().empty());
  turns(2);
  EXPECT_FALSE(shot::find_window(x_(), "Quenzel — Display 2")) << "the split window is gone";
  EXPECT_EQ(shot::window_name(x_(), viewer_->window()->x11_window()), "Quenzel");
}

// The host's pointer shape over the picture of every window of split view, each at the scale at
// which that window shows its display: here the split window twice as large as the main one.
TEST_F(SplitWindowTest, TheHostsPointerShapeShowsInEveryWindowAtItsScale) {
  cursor_ = std::make_shared<qz_client::linux::CursorSink>();
  with_keys_ = true;
  start(ViewerOptions{});
  const auto* split = enter_split();
  ASSERT_TRUE(split) << "no split window";
  const auto& aux = *split;
  // Without a window manager the sizes and places asked for are what the windows get: the split
  // window beside the main one, 640 wide, so it shows its 640-pixel display one to one.
  SDL_SetWindowPosition(aux.window->handle(), 800, 0);
  SDL_SetWindowSize(aux.window->handle(), 640, 480);
  SDL_SetWindowPosition(viewer_->window()->handle(), 0, 0);

  // A 32 x 32 magenta shape with its hot spot in the middle.
  qz_proto::cursor::Shape shape;
  shape.id = 7;
  shape.width = shape.height = 32;
  shape.hot_x = shape.hot_y = 16;
  for (int i = 0; i < 32 * 32; ++i) shape.pixels.insert(shape.pixels.end(), {255, 0, 255, 255});
  cursor_->put({0, 0, shape});
  std::uint64_t number = 0;
  const auto shown = [&] {
    send_picture(1280, 360, ++number);
    return aux.gpu->last_viewport && aux.gpu->last_viewport->width == 640 && viewer_->gpu()->last_viewport;
  };
  ASSERT_TRUE(turn_until(shown)) << "the split window never showed its display at 640 wide";

  qz_test::Person person;
  struct Case {
    const char* what;
    bool split;
  };
  for (const Case c : {Case{"split window", true}, Case{"main window", false}, Case{"split again", true}}) {
    const qz_gpu::shell::Window& w = c.split ? *aux.window : *viewer_->window();
    const auto v = c.split ? *aux.gpu->last_viewport : *viewer_->gpu()->last_viewport;
    // Each window shows a display 640 host pixels wide (half the union) across its video.
    const auto side = static_cast<std::uint16_t>(std::lround(32 * v.width / 640.0));
    if (!c.split) {
      EXPECT_LT(side, 32) << "the main window is the smaller one";
    }
    person.move(w.x11_window(), static_cast<int>(v.x + v.width / 2), static_cast<int>(v.y + v.height / 2));
    std::optional<CursorSeen> seen;
    // Pictures keep coming, as from a live host: every turn draws, the overlay's frame too.
    const bool right = turn_until([&] {
      send_picture(1280, 360, ++number);
      seen = cursor_seen(x_().get());
      return seen && seen->width == side && seen->height == side && seen->centre == 0xffff00ffu;
    });
    EXPECT_TRUE(right) << c.what << ": wanted " << side << ", the pointer shows " << (seen ? seen->width : 0) << "x"
                       << (seen ? seen->height : 0) << " centre " << std::hex << (seen ? seen->centre : 0);
  }

  // At the split window's edges a press resizes it: the pointer shows an arrow of that edge
  // there, neither the host's shape nor the bar's plain arrow, the same on both sides.
  const auto seen_until = [&](const qz_gpu::shell::Window& w, int x, int y, const std::function<bool(const CursorSeen&)>& done) {
    person.move(w.x11_window(), x, y);
    std::optional<CursorSeen> seen;
    turn_until([&] {
      send_picture(1280, 360, ++number);
      seen = cursor_seen(x_().get());
      return seen && done(*seen);
    });
    return seen;
  };
  const auto host_shape = [](const CursorSeen& c) { return c.centre == 0xffff00ffu; };
  const auto plain = seen_until(*viewer_->window(), 100, 20, [&](const CursorSeen& c) { return !host_shape(c); });
  ASSERT_TRUE(plain && !host_shape(*plain)) << "over the bar: the plain arrow";
  const auto arrow = [&](const CursorSeen& c) { return !host_shape(c) && c.pixels != plain->pixels; };
  const auto right_edge = seen_until(*aux.window, 640 - 4, 240, arrow);
  const auto left_edge = seen_until(*aux.window, 3, 240, arrow);
  ASSERT_TRUE(right_edge && arrow(*right_edge)) << "the right edge does not show the resize arrow";
  ASSERT_TRUE(left_edge && arrow(*left_edge)) << "the left edge does not show the resize arrow";
  EXPECT_EQ(right_edge->pixels, left_edge->pixels) << "east and west share their arrow";
}

// What a drag at a split window's edge met, for the message of a step that did not come: the
// window's size and place as SDL and the X server have them, the frame the manager put it in, the
// pointer and its button, and who holds the pointer.
std::string drag_state(const qz_gpu::shell::Window& w, xcb_connection_t* c, int hit_tests) {
  std::string out;
  const auto inner = w.inner_size();
  int sx = 0, sy = 0;
  SDL_GetWindowPosition(w.handle(), &sx, &sy);
  out += "window " + std::to_string(inner.width) + "x" + std::to_string(inner.height) + " at " + std::to_string(sx) +
         "," + std::to_string(sy) + " for SDL";
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w.x11_window(), root, 0, 0), nullptr)) {
    out += ", " + std::to_string(t->dst_x) + "," + std::to_string(t->dst_y) + " on the X server";
    std::free(t);
  }
  if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w.x11_window()), nullptr)) {
    if (tree->parent != root) {
      if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, tree->parent), nullptr)) {
        out += ", in a frame " + std::to_string(g->width) + "x" + std::to_string(g->height);
        std::free(g);
      }
    } else {
      out += ", not framed by the window manager";
    }
    std::free(tree);
  }
  if (auto* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
    out += "; pointer at " + std::to_string(p->root_x) + "," + std::to_string(p->root_y) +
           ((p->mask & XCB_BUTTON_MASK_1) ? " with its button down" : " with its button up");
    std::free(p);
  }
  // A grab the test can take now means nobody (the manager's resize) holds the pointer.
  if (auto* g = xcb_grab_pointer_reply(c,
                                       xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                        XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                       nullptr)) {
    out += g->status == XCB_GRAB_STATUS_SUCCESS ? ", held by nobody" : ", grabbed by another client";
    if (g->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    std::free(g);
  }
  xcb_flush(c);
  out += "; presses handed to the window manager: " + std::to_string(hit_tests);
  return out;
}

// Says on stderr which step a test has come to, and when: a test that ran into its time limit
// shows what it was waiting for when it was cut.
class Steps {
 public:
  void operator()(const char* what) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "[%6.1f s] %s\n", s, what);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Under a window manager a press just inside a split window's edge and a drag resize it.
TEST_F(SplitWindowTest, ADragAtASplitWindowsEdgeResizesIt) {
  if (!qz_test::find_program("openbox")) GTEST_SKIP() << "openbox is not installed (package openbox)";
  Steps say;
  say("starting openbox");
  ASSERT_NO_FATAL_FAILURE(start_window_manager());
  say("opening the viewer");
  start(ViewerOptions{});
  say("waiting for the split window");
  const auto* split = enter_split();
  ASSERT_TRUE(split) << "within 30 s no split window came";
  const auto& aux = *split;
  // The presses SDL handed to the window manager (its hit test said "an edge").
  struct HitTests {
    std::uint32_t id;
    std::atomic<int> count{0};
  } hits{aux.window->id()};
  const auto watch = [](void* data, SDL_Event* e) {
    auto* h = static_cast<HitTests*>(data);
    if (e->type == SDL_WINDOWEVENT && e->window.event == SDL_WINDOWEVENT_HIT_TEST && e->window.windowID == h->id) {
      ++h->count;
    }
    return 0;
  };
  SDL_AddEventWatch(watch, &hits);
  struct Unwatch {
    SDL_EventFilter f;
    void* d;
    ~Unwatch() { SDL_DelEventWatch(f, d); }
  } unwatch{watch, &hits};
  std::uint64_t number = 0;
  say("waiting for the split window's first picture");
  ASSERT_TRUE(turn_until([&] {
    send_picture(1280, 360, ++number);
    return aux.gpu->last_viewport.has_value() && aux.window->inner_size().width > 0;
  })) << "within 30 s the split window drew no picture: "
      << drag_state(*aux.window, x_().get(), hits.count);
  const auto before = aux.window->inner_size();

  qz_test::Person person;
  const int y = static_cast<int>(before.height / 2);
  const int edge = static_cast<int>(before.width) - 4;
  person.move(aux.window->x11_window(), edge, y);
  person.press(true);
  say("pressed at the edge, dragging to the right");
  // The press at the edge hands the drag to the window manager once the viewer has read it, and
  // the manager follows the pointer only from then on: the pointer keeps moving to the right
  // (a pixel back and forth at the end) until the window has grown.
  int step = 0;
  const bool wider = turn_until([&] {
    send_picture(1280, 360, ++number);
    if (aux.window->inner_size().width >= before.width + 60) return true;
    step = std::min(step + 1, 12);
    person.move(aux.window->x11_window(), edge + 15 * step + (number % 2 == 0 ? 1 : 0), y);
    return false;
  });
  const std::string state = wider ? std::string() : drag_state(*aux.window, x_().get(), hits.count);
  person.press(false);
  say(wider ? "the window grew" : "the window did not grow");
  ASSERT_TRUE(wider) << "within 30 s the window manager did not follow the drag from " << before.width << "x"
                     << before.height << " (pressed at " << edge << "," << y << "): " << state;
  EXPECT_EQ(aux.window->inner_size().height, before.height) << "a drag to the right keeps the height";
}

TEST_F(SplitWindowTest, UnusableUnionsCreateNothingAndManyDisplaysGetEightWindows) {
  start(ViewerOptions{});
  std::vector<std::string> errors;
  qz_base::log::ScopedSink sink([&](bool error_stream, const std::string& line) {
    if (error_stream && line.rfind("split:", 0) == 0) errors.push_back(line);
  });
  tell(two_displays(1));
  turns(2);
  viewer_->add_screen();
  struct Case {
    const char* what;
    std::function<void(HostGeometry&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"two entries", [](HostGeometry& g) { g.display_sizes.resize(2); g.display_count = 2; },
       "split: waiting for complete union display geometry"},
      {"a zero-sized display", [](HostGeometry& g) { g.display_sizes[1][2] = 0; },
       "split: host announced a zero-sized display"},
  };
  for (const auto& c : cases) {
    errors.clear();
    HostGeometry g = two_displays(0);
    c.change(g);
    tell(g);
    turns(3);
    EXPECT_EQ(errors, std::vector<std::string>{c.line}) << c.what;
    EXPECT_TRUE(viewer_->aux_windows().empty()) << c.what;
    EXPECT_FALSE(viewer_->split_active()) << c.what;
  }

  // Twelve small displays: the first eight are shown (seven split windows), said once.
  HostGeometry many;
  many.width_px = many.width_pt = 12 * 64;
  many.height_px = many.height_pt = 64;
  many.display_index = 0;
  many.display_count = 13;
  many.display_sizes.push_back({0, 0, 12 * 64, 64});
  for (std::uint16_t i = 0; i < 12; ++i) many.display_sizes.push_back({static_cast<std::uint16_t>(i * 64), 0, 64, 64});
  errors.clear();
  tell(many);
  turns(2);
  EXPECT_EQ(viewer_->aux_windows().size(), 7u);
  many.display_sizes[12][1] = 1;  // a change rebuilds the windows, without saying it again
  tell(many);
  turns(2);
  EXPECT_EQ(viewer_->aux_windows().size(), 7u);
  EXPECT_EQ(errors, std::vector<std::string>{"split: showing the first 8 of 12 displays"});
}

// F11 and back, without a window manager (the viewer covers the monitor by hand) and with one:
// the X window has the size the picture is drawn for, and the whole picture is in it.
TEST_F(SplitWindowTest, FullscreenAndBackHoldTheWholePicture) {
  struct Case {
    const char* what;
    bool window_manager;
  };
  for (const Case c : {Case{"no window manager", false}, Case{"openbox", true}}) {
    SCOPED_TRACE(c.what);
    if (c.window_manager) {
      if (!qz_test::find_program("openbox")) GTEST_SKIP() << "openbox is not installed (package openbox)";
      ASSERT_NO_FATAL_FAILURE(start_window_manager());
    }
    ViewerOptions options;
    options.window_size = qz_gpu::shell::Size{640, 412};  // 640 x 360 below the bar
    start(options);
    std::uint64_t number = 0;
    // Pictures keep coming, as from a live host, so every settled size shows one.
    auto check = [&](std::uint32_t want_w, std::uint32_t want_h, bool full) {
      const bool settled = turn_until([&] {
        send_picture(640, 360, ++number);
        const auto inner = viewer_->window()->inner_size();
        const auto* gpu = viewer_->gpu();
        return viewer_->fullscreen() == full && inner.width == want_w && inner.height == want_h && gpu->configured &&
               gpu->config().width == want_w && gpu->config().height == want_h && gpu->last_viewport;
      });
      {
        const auto* gpu = viewer_->gpu();
        ASSERT_TRUE(settled) << "within 30 s the window did not settle at " << want_w << "x" << want_h
                             << (full ? " fullscreen" : " windowed") << ": window "
                             << viewer_->window()->inner_size().width << "x" << viewer_->window()->inner_size().height
                             << (viewer_->fullscreen() ? " fullscreen" : " windowed") << ", swapchain "
                             << (gpu->configured ? std::to_string(gpu->config().width) + "x" +
                                                       std::to_string(gpu->config().height)
                                                 : std::string("not configured"))
                             << (gpu->last_viewport ? "" : ", no picture drawn");
      }
      const auto v = *viewer_->gpu()->last_viewport;
      // The picture's aspect is kept and it lies inside the window whole.
      EXPECT_NEAR(v.width / v.height, 640.0 / 360.0, 0.02);
      EXPECT_GE(v.x, 0.0f);
      EXPECT_LE(v.x + v.width, float(want_w) + 0.5f);
      EXPECT_LE(v.y + v.height, float(want_h) + 0.5f);
      auto at = [&](double fx, double fy) {
        return std::pair{static_cast<std::uint32_t>(v.x + v.width * fx), static_cast<std::uint32_t>(v.y + v.height * fy)};
      };
      // Corners of the picture, just inside, away from the bar over the top in fullscreen.
      const auto [rx, ry] = at(0.05, 0.5 - 0.05);
      const auto [gx, gy] = at(0.95, 0.5 - 0.05);
      const auto [bx, by] = at(0.05, 0.95);
      const auto [wx, wy] = at(0.95, 0.95);
      // The X server shows a presented frame once it has taken the viewer's requests: the window
      // is read back until its four corners show the picture, then checked.
      shot::Image img;
      const auto near = [&](std::uint32_t x, std::uint32_t y, shot::Rgb want) {
        if (x >= img.width || y >= img.height) return false;
        const shot::Rgb got = img.at(x, y);
        return std::abs(got.r - want.r) <= 16 && std::abs(got.g - want.g) <= 16 && std::abs(got.b - want.b) <= 16;
      };
      (void)turn_until([&] {
        send_picture(640, 360, ++number);
        img = grab(*viewer_->window());
        return img.width == want_w && img.height == want_h && near(rx, ry, kRed) && near(gx, gy, kGreen) &&
               near(bx, by, kBlue) && near(wx, wy, kWhite);
      });
      ASSERT_EQ(img.width, want_w) << "the X window is the size drawn for";
      ASSERT_EQ(img.height, want_h);
      expect_colour(img, rx, ry, kRed, "top left");
      expect_colour(img, gx, gy, kGreen, "top right");
      expect_colour(img, bx, by, kBlue, "bottom left");
      expect_colour(img, wx, wy, kWhite, "bottom right");
    };
    // A step that failed ends the case: the next would only wait its whole bound for a window that
    // is not where it expects.
    ASSERT_NO_FATAL_FAILURE(check(640, 412, false));
    fullscreen_request_ = true;
    ASSERT_NO_FATAL_FAILURE(check(1920, 1080, true));
    fullscreen_request_ = true;
    ASSERT_NO_FATAL_FAILURE(check(640, 412, false));
  }
}

// The whole program: qz-client connected to a loopback host with two displays side by side.
TEST(SplitViewProgram, TheAddScreenHotKeyOpensDisplayTwoAndTheHostGetsTheViewport) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1920x1080x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  qz_test::LoopbackHostOptions ho;
  ho.width = 1280;
  ho.height = 360;
  ho.displays = {{0, 0, 640, 360}, {640, 0, 640, 360}};
  qz_test::LoopbackHost host(ho);
  qz_test::HostProcess client({"--connect", host.address(), "--fp", host.fingerprint_hex(), "--no-audio", "--no-overlay",
                               "--window", "640x412", "--hotkey-add-screen", "Ctrl+Shift+N"},
                              {}, QZ_CLIENT_BIN);
  if (!qz_test::wait_presented(client)) {
    const std::string out = client.all();
    if (out.find("could not start") != std::string::npos) GTEST_SKIP() << "no Vulkan presentation here\n" << out;
    FAIL() << "the viewer presented nothing\n" << out;
  }
  shot::Connection x;
  const auto main = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(main) << client.all();
  // The viewer asks for a size only once it has stood still for a while, and its first second of
  // pictures can end just after the main window's size settled: a hot key pressed then replaces
  // that size with the split one before it is sent. The host is asked for the main window's video
  // first, then the hot key is pressed.
  const auto asked = [](const std::vector<std::pair<std::uint16_t, std::uint16_t>>& sizes) {
    std::string out = sizes.empty() ? "none" : "";
    for (const auto& [w, h] : sizes) out += (out.empty() ? "" : ", ") + std::to_string(w) + "x" + std::to_string(h);
    return out;
  };
  const bool first_viewport = qz_test::wait_report(host, [](const auto& r) { return !r.viewports.empty(); },
                                                   std::chrono::seconds(20));
  ASSERT_TRUE(first_viewport) << "within 20 s the host was asked for no viewport\n" << client.all();
  EXPECT_EQ(host.snapshot().viewports.front(), (std::pair<std::uint16_t, std::uint16_t>(640, 360)))
      << "the main window's video at first; asked for " << asked(host.snapshot().viewports);
  qz_test::Person person;
  person.focus(*main);
  constexpr xcb_keysym_t kControl = 0xffe3, kShift = 0xffe1, kN = 0x006e, kF9 = 0xffc6;
  person.chord({kControl, kShift, kN});

  // The viewer asks for all displays, the host answers with the union, display 2 gets a window.
  ASSERT_TRUE(qz_test::wait_report(host, [](const auto& r) { return !r.display_choices.empty(); },
                                   std::chrono::seconds(20)))
      << client.all();
  EXPECT_EQ(host.snapshot().display_choices.front(), 0);
  const auto second = shot::wait_window(x, "Quenzel — Display 2", std::chrono::seconds(20));
  ASSERT_TRUE(second) << client.all();
  // Both windows show half the union's width: the larger one, at one pixel per pixel, wants twice
  // its width (the main window's video below its 52-pixel bar).
  const auto main_img = shot::grab(x, *main);
  const auto second_img = shot::grab(x, *second);
  const std::uint64_t main_area = 2ull * main_img.width * (main_img.height - 52);
  const std::uint64_t second_area = 2ull * second_img.width * second_img.height;
  const auto want = main_area >= second_area ? std::pair{2 * main_img.width, main_img.height - 52}
                                             : std::pair{2 * second_img.width, second_img.height};
  // Before split view the host was asked for the main window's video size; now for the split one.
  const std::pair<std::uint16_t, std::uint16_t> wanted(want.first, want.second);
  EXPECT_TRUE(qz_test::wait_report(
      host, [&](const auto& r) { return !r.viewports.empty() && r.viewports.back() == wanted; },
      std::chrono::seconds(20)))
      << "within 20 s the host was not asked for the split view's " << wanted.first << "x" << wanted.second
      << "; asked for " << asked(host.snapshot().viewports) << "\n" << client.all();

  // F9 leaves split view first, then asks for the next display.
  person.tap(kF9);
  ASSERT_TRUE(qz_test::wait_report(host, [](const auto& r) { return r.display_choices.size() >= 2; },
                                   std::chrono::seconds(20)))
      << client.all();
  EXPECT_EQ(host.snapshot().display_choices.back(), 1);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !shot::find_window(x, "Quenzel — Display 2");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the split window is gone";
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
}

}  // namespace
