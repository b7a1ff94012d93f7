// The viewer's window on a private Xvfb: pictures go in through the newest-frame mailbox, the
// window is read back from the X server (a screenshot), and a resize replaces the surface.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "base/bounded_wait.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "client/window/app.hpp"
#include "gpu/shape.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/quadrants.hpp"

namespace {

using qz_client::linux::FrameMsg;
using qz_client::linux::Viewer;
using qz_client::linux::ViewerOptions;
using qz_client::linux::ViewerSession;
using qz_codec_core::DecodedFrame;

struct Rgb {
  int r, g, b;
};

using qz_test::quadrants;

// The window's pixels as the X server holds them.
struct Shot {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &bgrx[(std::size_t(y) * width + x) * 4];
    return {p[2], p[1], p[0]};
  }
};

Shot screenshot(std::uint32_t window) {
  qz_test::XClient x;
  Shot shot;
  auto* geo = xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr);
  if (!geo) throw std::runtime_error("window geometry");
  shot.width = geo->width;
  shot.height = geo->height;
  std::free(geo);
  auto* img = xcb_get_image_reply(
      x.get(), xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, shot.width, shot.height, ~0u), nullptr);
  if (!img) throw std::runtime_error("get image");
  const std::uint8_t* data = xcb_get_image_data(img);
  shot.bgrx.assign(data, data + xcb_get_image_data_length(img));
  std::free(img);
  return shot;
}

void expect_near(Rgb got, Rgb want, const char* where) {
  EXPECT_NEAR(got.r, want.r, 12) << where << " red";
  EXPECT_NEAR(got.g, want.g, 12) << where << " green";
  EXPECT_NEAR(got.b, want.b, 12) << where << " blue";
}

// Records what the window thread asks of the input side.
struct RecordingInput : qz_client::linux::InputActivation {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> activations;
  int pauses = 0;
  void activate(std::uint64_t generation, std::uint64_t epoch) override { activations.emplace_back(generation, epoch); }
  void pause_and_release(std::uint64_t) override { ++pauses; }
  void suspend(std::uint64_t) override {}
};

class ViewerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("1920x1080x24");
    // No session bus for SDL to start a daemon of its own on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    shell_ = std::make_unique<qz_gpu::shell::Shell>();
    auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
    tx_ = std::make_unique<qz_client::decoded_mailbox::Sender<FrameMsg>>(std::move(tx));
    ViewerSession session{std::move(rx)};
    link_ = session.link;
    input_ = std::make_shared<RecordingInput>();
    session.input = input_;
    session.before_turn = [this] { turns_.fetch_add(1); };
    session.stop_requested = [this] { return stop_.load(); };
    session.on_presented = [this](const FrameMsg& m, qz_client::linux::Instant taken,
                                  qz_client::linux::Instant presented) {
      presents_.push_back({m.frame_number, m.decoded_at <= taken && taken <= presented});
    };
    approval_ = session.approval;
    ViewerOptions options;
    options.window_size = qz_gpu::shell::Size{640, 360};
    viewer_ = std::make_unique<Viewer>(*shell_, std::move(session), options);
    if (!viewer_->resume()) GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)";
  }
  void TearDown() override {
    viewer_.reset();
    tx_.reset();
    shell_.reset();
    xvfb_.reset();
  }

  void send(DecodedFrame frame, std::uint64_t generation = 0, std::uint64_t number = 1) {
    FrameMsg msg;
    msg.frame = std::move(frame);
    msg.generation = generation;
    msg.frame_number = number;
    msg.decoded_at = std::chrono::steady_clock::now();
    tx_->send(std::move(msg));
  }

  // Runs loop turns until `done` holds (bounded by a turn count, not by time).
  bool turn_until(const std::function<bool()>& done, int turns = 400) {
    for (int i = 0; i < turns && !done(); ++i) viewer_->run(1);
    return done();
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_gpu::shell::Shell> shell_;
  std::unique_ptr<qz_client::decoded_mailbox::Sender<FrameMsg>> tx_;
  std::shared_ptr<qz_client::linux::SessionLink> link_;
  std::shared_ptr<RecordingInput> input_;
  std::shared_ptr<std::atomic<std::uint8_t>> approval_;
  std::atomic<std::uint64_t> turns_{0};
  std::atomic<bool> stop_{false};
  struct Present {
    std::uint64_t frame;
    bool ordered;  // decoded, taken from the mailbox, presented: in that order
    friend bool operator==(const Present&, const Present&) = default;
  };
  std::vector<Present> presents_;
  std::unique_ptr<Viewer> viewer_;
};

TEST_F(ViewerWindowTest, ScreenshotShowsTheFedPicture) {
  send(quadrants(640, 360));
  ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; })) << "picture never presented";
  // One more frame so the server surely holds the presented image.
  turn_until([&] { return false; }, 3);
  const Shot shot = screenshot(viewer_->window()->x11_window());
  ASSERT_EQ(shot.width, 640u);
  ASSERT_EQ(shot.height, 360u);
  expect_near(shot.at(80, 80), {255, 0, 0}, "top left");
  expect_near(shot.at(560, 80), {0, 255, 0}, "top right");
  expect_near(shot.at(80, 280), {0, 0, 255}, "bottom left");
  expect_near(shot.at(560, 280), {255, 255, 255}, "bottom right");
}

TEST_F(ViewerWindowTest, OverlayIsPaintedOverThePicture) {
  ASSERT_TRUE(viewer_->has_overlay());
  viewer_->overlay_content = [] {
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(300, 20), ImVec2(340, 60), IM_COL32(255, 255, 0, 255));
  };
  send(quadrants(640, 360));
  ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; }));
  turn_until([&] { return false; }, 3);
  const Shot shot = screenshot(viewer_->window()->x11_window());
  expect_near(shot.at(320, 40), {255, 255, 0}, "overlay square");
  expect_near(shot.at(80, 80), {255, 0, 0}, "picture beside it");
}

TEST_F(ViewerWindowTest, PicturesOfAnotherConnectionAreNotShown) {
  {
    std::lock_guard lock(link_->mutex);
    link_->generation = 7;
  }
  send(quadrants(640, 360), 6);
  turn_until([&] { return viewer_->presented_count() >= 1; }, 20);
  EXPECT_EQ(viewer_->presented_count(), 0u);
  ASSERT_TRUE(viewer_->placeholder());
  EXPECT_EQ(viewer_->placeholder()->text, "Connecting…");
  send(quadrants(640, 360), 7);
  EXPECT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; }));
}

TEST_F(ViewerWindowTest, ResizeReplacesTheSurfaceAndLetterboxesThePicture) {
  send(quadrants(640, 360));
  ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; }));
  viewer_->window()->set_logical_size({960, 360});
  ASSERT_TRUE(turn_until([&] {
    auto* gpu = viewer_->gpu();
    return gpu->configured && gpu->config().width == 960 && gpu->settled;
  })) << "surface not re-created for the new size";
  EXPECT_EQ(viewer_->gpu()->config().height, 360u);
  turn_until([&] { return false; }, 3);
  const Shot shot = screenshot(viewer_->window()->x11_window());
  ASSERT_EQ(shot.width, 960u);
  // 640 x 360 in 960 x 360 keeps its aspect: 160 black columns on each side.
  expect_near(shot.at(40, 180), {0, 0, 0}, "left bar");
  expect_near(shot.at(920, 180), {0, 0, 0}, "right bar");
  expect_near(shot.at(240, 80), {255, 0, 0}, "picture top left");
  expect_near(shot.at(720, 280), {255, 255, 255}, "picture bottom right");
}

TEST_F(ViewerWindowTest, InputActivatesOnlyForThePresentedCaptureEpoch) {
  {
    std::lock_guard lock(link_->mutex);
    link_->generation = 3;
    link_->epoch_mode = 1;
    link_->capture_epoch = 9;
    link_->frame_floor = 5;
    link_->epoch_phase = 1;
  }
  FrameMsg msg;
  msg.frame = quadrants(640, 360);
  msg.generation = 3;
  msg.capture_epoch = 9;
  msg.frame_number = 5;
  tx_->send(std::move(msg));
  ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; }));
  turn_until([&] { return false; }, 3);
  EXPECT_TRUE(input_->activations.empty()) << "epoch not acknowledged yet";
  {
    std::lock_guard lock(link_->mutex);
    link_->epoch_phase = 3;
  }
  ASSERT_TRUE(turn_until([&] { return !input_->activations.empty(); }));
  EXPECT_EQ(input_->activations.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 9}));

  // The session invalidates the epoch: the picture is forgotten and input goes inactive.
  {
    std::lock_guard lock(link_->mutex);
    link_->epoch_mode = 2;
  }
  turn_until([&] { return false; }, 2);
  EXPECT_FALSE(viewer_->input_active());
  EXPECT_FALSE(viewer_->gpu()->presented);
  EXPECT_FALSE(viewer_->gpu()->last_frame_size);
}

// The program's loop: pictures from another thread wake the window and are shown, and the
// session's end (the last sender goes) ends the loop, with nothing but that wake-up to end a wait.
TEST_F(ViewerWindowTest, RunShowsPicturesFromTheSessionThreadAndEndsWithIt) {
  std::promise<void> shown;
  auto shown_future = shown.get_future();
  link_->presented = [&shown, once = false](std::uint64_t, std::uint64_t, std::uint64_t) mutable {
    if (!std::exchange(once, true)) shown.set_value();
  };
  qz_base::Thread session("qz-test-session", [&] {
    send(quadrants(640, 360));
    // Only a safety net for a broken window thread; the test does not depend on the time.
    const bool ok = shown_future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ok) ADD_FAILURE() << "picture never presented";
    tx_.reset();
  });
  viewer_->run();
  session.join();
  EXPECT_TRUE(viewer_->exit_requested());
  EXPECT_GE(viewer_->presented_count(), 1u);
  const Shot shot = screenshot(viewer_->window()->x11_window());
  expect_near(shot.at(80, 80), {255, 0, 0}, "top left");
}

// A settled picture with nothing new waits (bounded) instead of presenting it again; a new
// picture makes the next turn draw at once.
TEST_F(ViewerWindowTest, IdleTurnWaitsAndANewPictureDrawsAtOnce) {
  send(quadrants(640, 360));
  ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1 && viewer_->gpu()->settled; }));
  Viewer::Next idle = viewer_->before_wait();
  EXPECT_EQ(idle.wait, Viewer::Wait::Until);
  EXPECT_LE(idle.until - viewer_->now(), std::chrono::milliseconds(17));
  send(quadrants(640, 360), 0, 2);
  EXPECT_EQ(viewer_->before_wait().wait, Viewer::Wait::Poll);
  viewer_->draw();
  // Each picture is reported once, when it reached the screen, with its instants in order.
  EXPECT_EQ(presents_, (std::vector<Present>{{1, true}, {2, true}}));
}

// A refused connection waits for window events only, yet each wait is bounded: a close asked
// for from outside is seen although no window event comes and the closed mailbox does not end it.
TEST_F(ViewerWindowTest, RefusedConnectionStillSeesACloseRequest) {
  approval_->store(3);
  tx_.reset();
  qz_base::Thread closer("qz-test-closer", [&] {
    qz_base::poll_bounded("3 turns", [&] { return turns_.load() >= 3; },
                          [&] { return fmt::format("{} turns", turns_.load()); });
    stop_.store(true);
  });
  viewer_->run();
  closer.join();
  EXPECT_FALSE(viewer_->exit_requested()) << "a refusal keeps the window until it is closed";
  EXPECT_EQ(SDL_GetWindowTitle(viewer_->window()->handle()), std::string("Quenzel — Host denied this connection"));
}

// --local-display: Xvfb has one monitor at the origin; an index past it warns and the window
// opens where the shell puts it, windowed or fullscreen.
TEST_F(ViewerWindowTest, LocalDisplayIndexOpensOnThatMonitorOrWarns) {
  EXPECT_EQ(shell_->monitor_origin(0), (qz_gpu::shell::Point{0, 0}));
  EXPECT_FALSE(shell_->monitor_origin(1));
  struct Case {
    std::uint64_t index;
    bool fullscreen;
    bool warns;
  };
  for (const Case c : {Case{0, false, false}, Case{9, false, true}, Case{9, true, true}}) {
    auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
    ViewerOptions options;
    options.window_size = qz_gpu::shell::Size{400, 300};
    options.local_display = c.index;
    options.fullscreen = c.fullscreen;
    Viewer viewer(*shell_, ViewerSession{std::move(rx)}, options);
    ::testing::internal::CaptureStderr();
    const bool started = viewer.resume();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << err;
    EXPECT_EQ(err.find("requested local display is unavailable; using the system default") != std::string::npos,
              c.warns)
        << "index " << c.index << ": " << err;
    EXPECT_EQ(viewer.window()->fullscreen(), c.fullscreen);
  }
}

TEST_F(ViewerWindowTest, HostGeometryListsTheDisplaysAndFitsTheWindowOnce) {
  auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
  auto [geometry_tx, geometry_rx] = qz_base::unbounded_channel<qz_client::linux::GeometryItem>();
  ViewerSession session{std::move(rx)};
  session.geometry_rx = std::make_shared<qz_base::Receiver<qz_client::linux::GeometryItem>>(std::move(geometry_rx));
  std::vector<std::uint8_t> asked;
  session.select_display = [&](std::uint8_t choice) { asked.push_back(choice); };
  int told = 0;
  session.displays_changed = [&](const qz_client::linux::HostDisplays&) { ++told; };
  std::vector<std::uint8_t> tray;  // the tray menu's display choices, taken one per call
  session.take_display_request = [&]() -> std::optional<std::uint8_t> {
    if (tray.empty()) return std::nullopt;
    const std::uint8_t index = tray.front();
    tray.erase(tray.begin());
    return index;
  };
  auto link = session.link;
  Viewer viewer(*shell_, std::move(session), ViewerOptions{});  // no size on the command line
  ASSERT_TRUE(viewer.resume());
  const auto before = viewer.window()->logical_size();
  auto geometry = [](std::uint32_t w, std::uint32_t h, std::uint8_t current) {
    qz_proto::control::HostGeometry g;
    g.width_px = g.width_pt = w;
    g.height_px = g.height_pt = h;
    g.display_index = current;
    g.display_count = 3;
    g.display_sizes = {{0, 0, 7680, 2160}, {0, 0, 3840, 2160}, {3840, 0, 3840, 2160}};
    return g;
  };
  auto turns = [&](int n) {
    for (int i = 0; i < n; ++i) viewer.run(1);
  };

  // A record of an earlier connection is not taken.
  {
    std::lock_guard lock(link->mutex);
    link->generation = 2;
  }
  ASSERT_TRUE(geometry_tx.send({1, 0, geometry(3840, 2160, 1)}));
  turns(3);
  EXPECT_FALSE(viewer.host_displays().known());
  EXPECT_EQ(viewer.window()->logical_size(), before);
  viewer.select_display(0);
  EXPECT_TRUE(asked.empty()) << "no display is known to choose";

  // This connection's: a 4K host on the 1920 x 1080 monitor fits at 46%, once, below the
  // 52-point title bar.
  ASSERT_TRUE(geometry_tx.send({2, 0, geometry(3840, 2160, 1)}));
  turns(3);
  ASSERT_TRUE(viewer.host_displays().known());
  EXPECT_EQ(viewer.host_displays().current(), 1);
  EXPECT_EQ(told, 1);
  const qz_gpu::shell::Size fitted{1766, 994 + 52};
  for (int i = 0; i < 100 && viewer.window()->logical_size() != fitted; ++i) viewer.run(1);
  EXPECT_EQ(viewer.window()->logical_size(), fitted);
  ASSERT_TRUE(geometry_tx.send({2, 0, geometry(640, 360, 2)}));
  turns(3);
  EXPECT_EQ(viewer.host_displays().current(), 2);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(viewer.window()->logical_size(), fitted) << "a later geometry leaves the window as it is";

  // The display menu asks only for a display the host has, and says so otherwise.
  std::vector<std::string> errors;
  qz_base::log::ScopedSink sink([&](bool error_stream, const std::string& line) {
    if (error_stream) errors.push_back(line);
  });
  viewer.select_display(3);
  viewer.select_display(0);
  EXPECT_EQ(asked, std::vector<std::uint8_t>{0});
  EXPECT_EQ(errors, std::vector<std::string>{"the host has no display 4 (3 displays)"});

  // The tray's menu goes through the same check; a switch that no geometry answers in time is
  // reported once.
  auto t = std::chrono::steady_clock::now();
  viewer.now = [&] { return t; };
  errors.clear();
  tray = {3, 1};
  turns(1);
  EXPECT_TRUE(tray.empty());
  EXPECT_EQ(asked, (std::vector<std::uint8_t>{0, 1}));
  t += qz_client::linux::HostDisplays::kSwitchAnswer;
  turns(2);
  EXPECT_EQ(errors, (std::vector<std::string>{"the host has no display 4 (3 displays)",
                                              "the host did not switch to display 2/3; it still shows display 3/3"}));
}

TEST_F(ViewerWindowTest, TheTraysFullScreenSwitchTogglesTheWindowAndShowsItsState) {
  auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
  ViewerSession session{std::move(rx)};
  int waiting = 0;
  session.take_fullscreen_request = [&] { return waiting > 0 && waiting-- > 0; };
  std::vector<bool> shown;
  session.fullscreen_changed = [&](bool on) { shown.push_back(on); };
  ViewerOptions options;
  options.window_size = qz_gpu::shell::Size{400, 300};
  Viewer viewer(*shell_, std::move(session), options);
  ASSERT_TRUE(viewer.resume());
  EXPECT_EQ(shown, std::vector<bool>{false}) << "the state is shown when the window opens";
  // No window manager runs here: the viewer covers the monitor by hand.
  waiting = 1;
  viewer.run(1);
  EXPECT_TRUE(viewer.fullscreen());
  waiting = 1;
  viewer.run(1);
  EXPECT_FALSE(viewer.fullscreen());
  viewer.run(1);
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false})) << "one toggle per request";
}

TEST_F(ViewerWindowTest, SessionEndClosesTheWindow) {
  tx_.reset();
  viewer_->run(2);
  EXPECT_TRUE(viewer_->exit_requested());
}

}  // namespace

namespace {

// The rounded outline on a real X server: the rectangles the server holds for the window.
TEST_F(ViewerWindowTest, UndecoratedWindowGetsRoundedShapeAndSquareWhenFullscreen) {
  qz_gpu::shell::WindowOptions options;
  options.size = qz_gpu::shell::Size{800, 600};
  options.borderless = true;
  qz_gpu::shell::Window window(*shell_, options);
  qz_gpu::linux_window_shape::WindowShape shape(window);
  ASSERT_TRUE(shape.available());
  EXPECT_FLOAT_EQ(shape.update(window, 800, 600), 12.0f);
  qz_test::XClient x;
  auto count = [&](xcb_shape_kind_t kind) {
    auto* reply = xcb_shape_get_rectangles_reply(x.get(), xcb_shape_get_rectangles(x.get(), window.x11_window(), kind),
                                                 nullptr);
    if (!reply) return -1;
    const int n = xcb_shape_get_rectangles_rectangles_length(reply);
    std::free(reply);
    return n;
  };
  EXPECT_EQ(count(XCB_SHAPE_SK_BOUNDING), 13);
  EXPECT_EQ(count(XCB_SHAPE_SK_INPUT), 13);
  // Unchanged geometry sends nothing; a radius of 0 resets to the plain rectangle.
  EXPECT_FLOAT_EQ(shape.update(window, 800, 600), 12.0f);
  SDL_SetWindowFullscreen(window.handle(), SDL_WINDOW_FULLSCREEN_DESKTOP);
  SDL_PumpEvents();
  if (window.fullscreen()) {
    EXPECT_FLOAT_EQ(shape.update(window, 800, 600), 0.0f);
    EXPECT_EQ(count(XCB_SHAPE_SK_BOUNDING), 1);
  }
}

}  // namespace
