// The whiteboard overlay against a real X server: what it refuses, what a viewer's stroke looks
// like on the host's screen, and that the overlay never takes the host user's clicks.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/tools/whiteboard.hpp"
#include "tests/harness/x_request_tap.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace wb = qz_stream::whiteboard_x11;
using qz_stream::session_tools::Stroke;

constexpr std::uint32_t kBelow = 0x2040a0;  // the window under the overlay
// Left, top, width and height in screen pixels. It ends at x 240 and y 180, inside the 320x240
// test screen, and its non-zero origin shows up any mix of area and screen coordinates.
constexpr wb::Area kArea{40, 30, 200, 150};

// The shared area as the session would report it; the test moves it.
struct AreaBox {
  // Guards `area`, so a test can move it whichever thread the source is called on.
  std::mutex mutex;
  std::optional<wb::Area> area = kArea;
  // The source holds a bare pointer to this box and reads the area afresh at each call, so a later
  // `set` shows through sources already handed out. The box has to outlive them.
  std::shared_ptr<const wb::AreaSource> source() {
    return std::make_shared<const wb::AreaSource>([this]() -> std::optional<wb::Area> {
      std::lock_guard lock(mutex);
      return area;
    });
  }
  void set(std::optional<wb::Area> a) {
    std::lock_guard lock(mutex);
    area = a;
  }
};

// Turns the outcome into text, so a refusal is compared by its exact message. A board that does
// get created is dropped at once; an exception of another type passes through and fails the test.
std::string create_error(std::shared_ptr<const wb::AreaSource> source) {
  try {
    (void)wb::Whiteboard::create(std::move(source));
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "created";
}

// The apply counterpart of create_error: "ok", or the message of the error thrown. `visible` false
// asks for the board to be hidden.
std::string apply_error(wb::Whiteboard& board, const std::vector<Stroke>& strokes, const wb::Authority& authority,
                        bool visible = true) {
  try {
    board.apply(visible, strokes, {}, authority);
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "ok";
}

class WhiteboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    ::unsetenv("WAYLAND_DISPLAY");
    // The server has to be up before the client on the next line connects to it.
    xvfb_ = std::make_unique<qz_test::Xvfb>("320x240x24");
    x_ = std::make_unique<qz_test::XClient>();
  }

  xcb_connection_t* c() const { return x_->get(); }

  void own_compositor_selection() { x_->own_compositor_selection(); }

  // A plain window over the whole area that reports button presses.
  xcb_window_t window_below() {
    // Override-redirect keeps a window manager from moving it, and the press mask makes the server
    // report clicks to this client.
    const xcb_window_t w = xcb_generate_id(c());
    const std::uint32_t values[] = {kBelow, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, w, x_->root(), kArea.x, kArea.y, kArea.width, kArea.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c(), w);
    x_->sync();
    return w;
  }

  // One pixel of the root as 0xRRGGBB, with the unused top byte masked off. A failed read gives
  // 0xdeadbeef, which no masked pixel can equal.
  std::uint32_t root_pixel(int x, int y) {
    x_->sync();
    auto* r = xcb_get_image_reply(c(), xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), x, y, 1, 1, ~0u),
                                  nullptr);
    if (r == nullptr) return 0xdeadbeef;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(r), 4);
    std::free(r);
    return v & 0xffffff;
  }

  // A red horizontal bar through the middle of the area, 20 px thick.
  static std::vector<Stroke> bar() { return {Stroke{{{0.1F, 0.5F}, {0.9F, 0.5F}}, {1, 0, 0, 1}, 20, std::nullopt}}; }

  // Declared before the client, so it is destroyed after it: the connection closes while the
  // server still runs.
  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_test::XClient> x_;
  AreaBox box_;
  std::atomic<bool> allowed_{true};
  // Reads the flag at each call, so a test can withdraw the authority from a board that is already
  // showing.
  wb::Authority authority_ = [this] { return allowed_.load(); };
};

TEST_F(WhiteboardX11, RefusesADisplayThatCannotCarryIt) {
  EXPECT_EQ(create_error(box_.source()), "X11 whiteboard unavailable: X11 compositor unavailable");
  // With the compositor check now satisfied, the next refusal can come only from the Wayland
  // variable.
  own_compositor_selection();
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(create_error(box_.source()),
            "X11 whiteboard unavailable: native Wayland capture cannot use an X11 overlay");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(create_error(box_.source()), "created");
}

TEST_F(WhiteboardX11, AViewersStrokeShowsOverTheDesktopAndClicksPassThrough) {
  own_compositor_selection();
  const xcb_window_t below = window_below();
  auto board = wb::Whiteboard::create(box_.source());
  const int mid_x = kArea.x + 100;
  const int mid_y = kArea.y + 75;
  // The baseline: creating the board alone covers nothing here.
  ASSERT_EQ(root_pixel(mid_x, mid_y), kBelow);

  ASSERT_EQ(apply_error(*board, bar(), authority_), "ok");
  EXPECT_EQ(root_pixel(mid_x, mid_y), 0xff0000u);
  // The bar is 20 thick, so it reaches 10 pixels either side of its middle: 9 below is still
  // inside, 30 below is well outside.
  EXPECT_EQ(root_pixel(mid_x, mid_y + 9), 0xff0000u);
  // Compared with red and not with kBelow, since no real compositor blends here and a transparent
  // overlay pixel does not read back as the window beneath.
  EXPECT_NE(root_pixel(mid_x, mid_y + 30), 0xff0000u);

  // A press right on the stroke belongs to the window below.
  xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->root(), static_cast<std::int16_t>(mid_x),
                      static_cast<std::int16_t>(mid_y), 0);
  // Button events carry no position of their own: they land where the motion above left the
  // pointer.
  xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c());
  bool pressed = false;
  pollfd fd{xcb_get_file_descriptor(c()), POLLIN, 0};
  while (!pressed) {
    // The queue is emptied before waiting on the socket, because xcb may already have read the
    // press into memory, and then poll would not wake for it.
    xcb_generic_event_t* e = xcb_poll_for_event(c());
    if (e == nullptr) {
      ASSERT_GT(::poll(&fd, 1, 10'000), 0) << "no press reached the window below";
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
      // A press reported for another window leaves this false, and the loop goes on waiting.
      pressed = reinterpret_cast<xcb_button_press_event_t*>(e)->event == below;
    }
    std::free(e);
  }

  // Hidden again on request: the desktop shows through.
  ASSERT_EQ(apply_error(*board, {}, authority_, false), "ok");
  EXPECT_EQ(root_pixel(mid_x, mid_y), kBelow);
}

TEST_F(WhiteboardX11, RequestsTheSessionNoLongerBacksAreRefusedAndHidden) {
  own_compositor_selection();
  (void)window_below();
  auto board = wb::Whiteboard::create(box_.source());
  const int mid_x = kArea.x + 100;
  const int mid_y = kArea.y + 75;
  struct Case {
    std::string name;
    std::optional<wb::Area> area;
    bool allowed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"authority lapsed", kArea, false, "session authority expired"},
      {"nothing shared", std::nullopt, true, "selected X11 capture target unavailable"},
      {"past the screen's edge", wb::Area{200, 30, 200, 150}, true, "selected X11 capture bounds are unavailable"},
      {"empty area", wb::Area{0, 0, 0, 150}, true, "selected X11 capture bounds are unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a stroke that is really on screen, so the desktop seen afterwards
    // proves the refused request took it down and is no leftover of the case before.
    box_.set(kArea);
    allowed_ = true;
    ASSERT_EQ(apply_error(*board, bar(), authority_), "ok");
    ASSERT_EQ(root_pixel(mid_x, mid_y), 0xff0000u);
    box_.set(c.area);
    allowed_ = c.allowed;
    EXPECT_EQ(apply_error(*board, bar(), authority_), c.error);
    EXPECT_EQ(root_pixel(mid_x, mid_y), kBelow);
  }
  box_.set(kArea);
  allowed_ = true;
  EXPECT_TRUE(board->supports(kArea));
  // One pixel too wide for the screen, then one pixel off its left edge.
  EXPECT_FALSE(board->supports(wb::Area{0, 0, 321, 10}));
  EXPECT_FALSE(board->supports(wb::Area{-1, 0, 10, 10}));
}

TEST_F(WhiteboardX11, ClearTakesTheBoardDown) {
  own_compositor_selection();
  (void)window_below();
  auto board = wb::Whiteboard::create(box_.source());
  ASSERT_EQ(apply_error(*board, bar(), authority_), "ok");
  board->clear();
  EXPECT_EQ(root_pixel(kArea.x + 100, kArea.y + 75), kBelow);
}

// What each show of the surface costs the X server, counted by a tap in front of it that also
// hides BIG-REQUESTS, so a request carries at most 65,535 units as on a server without it.
TEST_F(WhiteboardX11, ShowUploadsOnlyWhatChangedInAsFewRequestsAsFit) {
  own_compositor_selection();
  // DISPLAY names the tap only while the surface is constructed, so the surface's requests are
  // counted and those of the fixture's own client are not.
  qz_test::XRequestTap tap(xvfb_->display(), true);
  ::setenv("DISPLAY", tap.display().c_str(), 1);
  wb::Surface surface;
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  const wb::PixelLayout& layout = surface.layout();
  // A fully transparent image, rows packed at 4 bytes a pixel, with the listed area-relative
  // points set to opaque red in the surface's own channel layout.
  const auto image = [&](const wb::Area& area, std::vector<std::pair<int, int>> red) {
    wb::BoardImage out;
    out.width = std::uint16_t(area.width);
    out.height = std::uint16_t(area.height);
    out.stride = area.width * 4;
    out.pixels.assign(std::size_t{out.stride} * out.height, 0);
    const std::uint32_t v = layout.red_mask | layout.alpha_mask;
    for (auto [x, y] : red) std::memcpy(&out.pixels[std::size_t(y) * out.stride + std::size_t(x) * 4], &v, 4);
    return out;
  };
  const wb::Area whole{0, 0, 320, 240};  // 307,200 bytes: more than one core request
  struct Step {
    std::string name;
    wb::Area area;
    std::vector<std::pair<int, int>> red;
    std::vector<qz_test::XRequestTap::PutImage> sent;  // drawable left 0: the surface's window
  };
  // (262,140 - 32) / (320 * 4) = 204 rows a request.
  const std::vector<Step> steps = {
      {"first show: everything", kArea, {}, {{0, 200, 150, 0, 0, 32}}},
      {"the same image: nothing", kArea, {}, {}},
      {"one pixel: one request of one pixel", kArea, {{17, 33}}, {{0, 1, 1, 17, 33, 32}}},
      {"one pixel off, one on: the box of both", kArea, {{5, 100}}, {{0, 13, 68, 5, 33, 32}}},
      {"another area: whole again, in rows that fit", whole, {}, {{0, 320, 204, 0, 0, 32}, {0, 320, 36, 0, 204, 32}}},
      {"a change over the whole height: as many requests", whole, {{0, 0}, {319, 239}},
       {{0, 320, 204, 0, 0, 32}, {0, 320, 36, 0, 204, 32}}},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    surface.show(step.area, image(step.area, step.red), false);
    x_->sync();
    const auto puts = tap.put_images();
    // The tap's list keeps growing, so the requests before `seen` belong to earlier steps and are
    // cut off.
    std::vector<qz_test::XRequestTap::PutImage> sent(puts.begin() + std::ptrdiff_t(seen), puts.end());
    seen = puts.size();
    // Has to stop the test on a mismatch, as the loop below indexes both lists by the same count.
    ASSERT_EQ(sent.size(), step.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].width, step.sent[i].width) << i;
      EXPECT_EQ(sent[i].height, step.sent[i].height) << i;
      EXPECT_EQ(sent[i].x, step.sent[i].x) << i;
      EXPECT_EQ(sent[i].y, step.sent[i].y) << i;
      EXPECT_EQ(sent[i].depth, 32) << i;
      EXPECT_EQ(sent[i].drawable, sent[0].drawable) << "one window";
    }
  }
  // What went up in pieces reads back whole: the last step's two red corners.
  EXPECT_EQ(root_pixel(0, 0), 0xff0000u);
  EXPECT_EQ(root_pixel(319, 239), 0xff0000u);
  EXPECT_NE(root_pixel(160, 120), 0xff0000u);
}

}  // namespace
