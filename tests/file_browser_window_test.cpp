// The file browser's own window on a private Xvfb with Mesa's software Vulkan driver: its first
// size on monitors of two sizes, its minimum, the frames it presents (at once after a change,
// about every 50 ms of the manual clock while work runs, none while idle) and what it shows,
// read back from the X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "client/files/window.hpp"
#include "tests/harness/xdnd_source.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/played_browser.hpp"
#include "tests/support/window_shot.hpp"

namespace {

using namespace qz_test::played_browser;
namespace fb = qz_stream::viewer_file_browser::native;

// A private X server with the viewer's GPU objects, made for a hidden window of the viewer's as
// the viewer makes them (a device that can present).
struct Desktop {
  explicit Desktop(const std::string& screen) : xvfb(screen) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    shell = std::make_unique<qz_gpu::shell::Shell>();
    instance = std::make_unique<qz_gpu::Instance>(shell->vulkan_extensions());
    qz_gpu::shell::WindowOptions hidden;
    hidden.hidden = true;
    viewer = std::make_unique<qz_gpu::shell::Window>(*shell, hidden);
    surface = std::make_unique<qz_gpu::Surface>(instance->handle(), viewer->create_surface(instance->handle()));
    device = std::make_unique<qz_gpu::Device>(*instance, surface->handle());
  }
  ~Desktop() {
    device.reset();
    surface.reset();
    viewer.reset();
    instance.reset();
    shell.reset();
  }
  fb::Gpu gpu() { return {*instance, *device}; }

  qz_test::Xvfb xvfb;
  std::unique_ptr<qz_gpu::shell::Shell> shell;
  std::unique_ptr<qz_gpu::Instance> instance;
  std::unique_ptr<qz_gpu::shell::Window> viewer;
  std::unique_ptr<qz_gpu::Surface> surface;
  std::unique_ptr<qz_gpu::Device> device;
};

std::optional<std::string> missing() {
  if (auto why = qz_test::Xvfb::missing()) return why;
  return std::nullopt;
}

// Takes the window's queued events (as the viewer's loop does) and draws what was asked for.
void pump(fb::BrowserWindow& w) {
  SDL_Event e;
  while (SDL_PollEvent(&e)) w.event(e);
  w.turn();
}

TEST(FileBrowserWindow, FirstSizeFollowsTheMonitorAndNeverGoesBelowItsMinimum) {
  if (auto why = missing()) GTEST_SKIP() << *why;
  struct Case {
    const char* screen;
    qz_gpu::shell::Size size;
  };
  for (const Case& c : {Case{"1280x800x24", {1000, 700}}, Case{"1024x600x24", {976, 514}}}) {
    SCOPED_TRACE(c.screen);
    Desktop desktop(c.screen);
    qz_base::ManualClock clock;
    PlayedModel m;
    fb::BrowserWindow browser(*desktop.shell, desktop.gpu(), "host-1", std::move(m.model), clock);
    ASSERT_TRUE(browser.id());
    SDL_Window* window = browser.native()->window().handle();
    EXPECT_EQ(browser.native()->window().logical_size(), c.size);
    qz_test::shot::Connection x;
    EXPECT_TRUE(qz_test::shot::find_window(x, "파일 전송 — host-1 | Quenzel"));
    SDL_SetWindowSize(window, 200, 100);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 360);
  }
}

class FileBrowserWindowFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missing()) GTEST_SKIP() << *why;
    desktop_ = std::make_unique<Desktop>("1280x800x24");
    auto model = std::move(m_.model);
    m_.model = nullptr;
    browser_ = std::make_unique<fb::BrowserWindow>(*desktop_->shell, desktop_->gpu(), "host-1", std::move(model), clock_);
  }
  void TearDown() override {
    browser_.reset();
    desktop_.reset();
  }
  vfb::BrowserModel& model() { return browser_->model(); }
  // Answers the model's listings as the played worker (the model sits inside the window now).
  void settle(const std::vector<Entry>& local, const std::vector<Entry>& remote) {
    for (auto& w : m_.take()) {
      if (auto* t = std::get_if<vfb::work::Transfer>(&w)) {
        transfers_.push_back(std::move(*t));
      } else {
        m_.answer(w, local, remote);
      }
    }
  }
  // Turns of the viewer's loop: sync, then a frame when one was asked for.
  void turns(int n, std::optional<vfb::Session> session = std::nullopt) {
    for (int i = 0; i < n; ++i) {
      browser_->sync(session);
      pump(*browser_);
    }
  }

  qz_base::ManualClock clock_;
  LiveConnection live_;
  PlayedModel m_;
  std::vector<vfb::work::Transfer> transfers_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<fb::BrowserWindow> browser_;
};

TEST_F(FileBrowserWindowFrames, ChangesDrawAtOnceRunningWorkEvery50msIdleNever) {
  const auto session = live_.session();
  turns(5, session);
  ASSERT_GE(browser_->frames(), 1u) << "the first frame was not presented";
  settle(files(3), {file_entry("r1"), file_entry("r2")});
  turns(3, session);
  ASSERT_TRUE(model().local_loaded && model().remote_loaded);

  // Idle: nothing changes, nothing runs, no frame in a thousand turns.
  std::uint64_t before = browser_->frames();
  turns(1000, session);
  EXPECT_EQ(browser_->frames(), before);

  // A transfer runs: a frame each time 50 ms have passed, none in between.
  model().local_selection = {0};
  model().enqueue_intent(model().selection_intent(vfb::Side::Local));
  settle({}, {});
  ASSERT_EQ(transfers_.size(), 1u);
  turns(3, session);
  before = browser_->frames();
  transfers_[0].progress->store(50, 100);
  turns(100, session);
  EXPECT_EQ(browser_->frames(), before);
  clock_.advance(std::chrono::milliseconds(50));
  turns(100, session);
  EXPECT_EQ(browser_->frames(), before + 1);

  // Both panes listed and the transfer half done, as the X server shows it.
  qz_test::shot::Connection x;
  const auto window = qz_test::shot::find_window(x, "파일 전송 — host-1 | Quenzel");
  ASSERT_TRUE(window);
  const auto shot = qz_test::shot::grab(x, *window);
  ASSERT_EQ(shot.width, 1000u);
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    qz_test::shot::write_png(shot, std::string(dir) + "/file-browser.png");
  }
  const auto near = [](qz_test::shot::Rgb got, qz_test::shot::Rgb want) {
    return std::abs(got.r - want.r) <= 6 && std::abs(got.g - want.g) <= 6 && std::abs(got.b - want.b) <= 6;
  };
  EXPECT_TRUE(near(shot.at(5, 5), {0xF9, 0xFA, 0xFC})) << "canvas background";
  EXPECT_TRUE(near(shot.at(300, 500), {255, 255, 255})) << "local pane";
  EXPECT_TRUE(near(shot.at(800, 500), {255, 255, 255})) << "remote pane";
  EXPECT_TRUE(near(shot.at(200, 680), {0x52, 0x92, 0xEB})) << "progress fill at half";
  EXPECT_TRUE(near(shot.at(600, 680), {0xE7, 0xEC, 0xF3})) << "progress track beyond it";
  // The first local row is selected.
  EXPECT_TRUE(near(shot.at(200, 236), {0xE1, 0xEA, 0xFB})) << "selected row";

  // Made smaller than the canvas, the surface follows and scroll bars show the rest.
  SDL_SetWindowSize(browser_->native()->window().handle(), 600, 400);
  for (int i = 0; i < 400 && browser_->native()->config().width != 600; ++i) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, 25) == 1) browser_->event(e);
    pump(*browser_);
  }
  ASSERT_EQ(browser_->native()->config().width, 600u);
  EXPECT_EQ(browser_->native()->config().height, 400u);
  const std::uint64_t drawn = browser_->frames();
  turns(5, session);
  ASSERT_GT(browser_->frames(), drawn) << "the new size was not drawn";
  const auto small = qz_test::shot::grab(x, *window);
  ASSERT_EQ(small.width, 600u);
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    qz_test::shot::write_png(small, std::string(dir) + "/file-browser-small.png");
  }
  // Where the canvas shows its own background (left margin, above the panes), a bar is drawn.
  const auto bar = [&](std::uint32_t px, std::uint32_t py) { return !near(small.at(px, py), {0xF9, 0xFA, 0xFC}); };
  EXPECT_TRUE(bar(596, 82)) << "no vertical scroll bar at the right edge";
  EXPECT_TRUE(bar(5, 396)) << "no horizontal scroll bar at the bottom edge";
}

TEST_F(FileBrowserWindowFrames, ClosingCancelsAndReopeningKeepsTheModel) {
  const auto session = live_.session();
  turns(3, session);
  settle(files(2), {file_entry("r1")});
  turns(3, session);
  model().local_selection = {0, 1};
  model().enqueue_intent(model().selection_intent(vfb::Side::Local));
  settle({}, {});
  ASSERT_EQ(transfers_.size(), 1u);
  ASSERT_EQ(model().rows.size(), 2u);

  model().close_requested = true;  // "닫기"
  turns(1, session);
  EXPECT_FALSE(browser_->id());
  EXPECT_TRUE(transfers_[0].cancel->load());
  EXPECT_TRUE(model().queue.empty());
  EXPECT_FALSE(model().monitor_icon);

  browser_->open(*desktop_->shell, desktop_->gpu());
  ASSERT_TRUE(browser_->id());
  EXPECT_EQ(model().rows.size(), 2u);
  EXPECT_EQ(model().local_dir, "/srv/local");
  const auto lists = m_.take();
  EXPECT_EQ(lists.size(), 2u) << "both panes are listed again";
  turns(3, session);
  EXPECT_TRUE(model().monitor_icon) << "the icons are loaded into the new window's context";
}

TEST_F(FileBrowserWindowFrames, DesktopDropsUploadOnTheRemotePaneOnly) {
  const auto session = live_.session();
  turns(3, session);
  settle(files(1), {file_entry("r1")});
  turns(3, session);
  ASSERT_TRUE(model().remote_rect && model().local_rect);
  qz_test::TempDir dir("qz-browser-drop");
  for (const char* name : {"to-remote.txt", "to-local.txt", "left.txt"}) std::ofstream(dir.path() / name) << name;
  const auto uri = [&](const char* name) { return "file://" + (dir.path() / name).string() + "\r\n"; };

  int wx = 0, wy = 0;
  SDL_GetWindowPosition(browser_->native()->window().handle(), &wx, &wy);
  const xcb_window_t target = browser_->native()->window().x11_window();
  const auto pump = [&] { turns(1, session); };
  qz_test::XdndSource source;

  // Onto the local pane: SDL takes the drop, the browser does nothing with it.
  ASSERT_TRUE(source.drag(target, wx + 200, wy + 300, uri("to-local.txt"), pump));
  turns(3, session);
  EXPECT_TRUE(model().rows.empty());

  // Over the remote pane and away again: the hover goes with the drag.
  ASSERT_TRUE(source.drag(target, wx + 700, wy + 300, uri("left.txt"), pump, false));
  EXPECT_TRUE(model().external_hover);
  // Nothing answers a leave: the window's events are waited for, a little at a time.
  for (int i = 0; i < 400 && model().external_hover; ++i) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, 25) == 1) browser_->event(e);
    pump();
  }
  EXPECT_FALSE(model().external_hover);
  EXPECT_TRUE(model().rows.empty());

  // Onto the remote pane: an upload of an item whose kind the worker finds out.
  ASSERT_TRUE(source.drag(target, wx + 700, wy + 300, uri("to-remote.txt"), pump));
  turns(3, session);
  ASSERT_EQ(model().rows.size(), 1u);
  EXPECT_EQ(model().rows[0].label, "to-remote.txt");
  settle({}, {});
  ASSERT_EQ(transfers_.size(), 1u);
  EXPECT_TRUE(transfers_[0].job.upload);
  EXPECT_EQ(transfers_[0].job.kind, vfb::kKindExternal);
  EXPECT_EQ(transfers_[0].job.local, dir.path() / "to-remote.txt");
  EXPECT_EQ(transfers_[0].job.remote, "to-remote.txt");
}

}  // namespace
