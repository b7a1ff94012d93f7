// The host's control panel window against a real X server: which visual it takes with and
// without a compositing manager, its class and root property, its shape and the pixels it puts
// on the screen.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "stream/wing/window.hpp"
#include "tests/harness/x_request_tap.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace wing = qz_stream::wing;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> take(T* r) {
  return Reply<T>(r, &std::free);
}

class WingX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("640x1024x24", std::vector<std::string>{"-br"});
    x_ = std::make_unique<qz_test::XClient>();
  }

  xcb_connection_t* c() const { return x_->get(); }

  void own_compositor_selection() { x_->own_compositor_selection(); }

  std::uint32_t root_pixel(int x, int y) {
    x_->sync();
    auto r = take(xcb_get_image_reply(c(), xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), std::int16_t(x),
                                                         std::int16_t(y), 1, 1, ~0u),
                                      nullptr));
    if (!r) return 0xdeadbeef;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_image_data(r.get()), 4);
    return v & 0xFFFFFF;
  }

  std::string property(xcb_window_t w, xcb_atom_t atom, xcb_atom_t type) {
    auto r = take(xcb_get_property_reply(c(), xcb_get_property(c(), 0, w, atom, type, 0, 64), nullptr));
    if (!r) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       std::size_t(xcb_get_property_value_length(r.get())));
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_test::XClient> x_;
};

wing::WingView three() {
  wing::WingView v;
  v.participant_count = 3;
  v.participants_expanded = true;
  return v;
}

TEST_F(WingX11, VisualFollowsTheCompositor) {
  {
    wing::XWing plain("Quenzel host controls");
    EXPECT_EQ(plain.layout().depth, 24);
    EXPECT_EQ(plain.layout().alpha_mask, 0u);
  }
  own_compositor_selection();
  wing::XWing argb("Quenzel host controls");
  EXPECT_EQ(argb.layout().depth, 32);
  EXPECT_EQ(argb.layout().alpha_mask, 0xFF000000u);
  EXPECT_EQ(argb.screen_width(), 640);
  EXPECT_EQ(argb.screen_height(), 1024);
}

TEST_F(WingX11, ClassNamesTheHostWingOnlyForItsExactTitle) {
  const struct {
    const char* title;
    std::string cls;
  } cases[] = {
      {"Quenzel host controls", std::string("quenzel-host-wing\0Quenzel\0", 26)},
      {"Quenzel host controls ", std::string("quenzel-support-wing\0Quenzel\0", 29)},
      {"Quenzel support controls", std::string("quenzel-support-wing\0Quenzel\0", 29)},
  };
  for (const auto& k : cases) {
    wing::XWing w(k.title);
    EXPECT_EQ(property(w.window(), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING), k.cls) << k.title;
    EXPECT_EQ(property(w.window(), XCB_ATOM_WM_NAME, XCB_ATOM_STRING), k.title);
  }
}

// Without a compositor the panel shows over white on the opaque root visual and its shape keeps
// the transparent corner showing the desktop below.
TEST_F(WingX11, PresentShapesUploadsAndHides) {
  for (bool composited : {false, true}) {
    if (composited) own_compositor_selection();
    wing::XWing w("Quenzel host controls");
    const auto view = three();
    const auto [width, height] = wing::linux_file_dimensions(view, {}, {}, 1);
    const wing::WingRect at{std::int16_t(640 - width), std::int16_t(1024 - height), std::uint16_t(width),
                            std::uint16_t(height)};
    w.present_with_files(view, {}, {}, at);
    // A window the server keeps no content for loses what was put before it was mapped: the
    // event loop presents again on Expose, as here.
    w.present_with_files(view, {}, {}, at);
    x_->sync();
    auto attrs = take(xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), w.window()), nullptr));
    ASSERT_TRUE(attrs);
    EXPECT_TRUE(attrs->override_redirect);
    EXPECT_EQ(attrs->map_state, XCB_MAP_STATE_VIEWABLE);
    auto geo = take(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), w.window()), nullptr));
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->x, at.x);
    EXPECT_EQ(geo->width, at.width);
    EXPECT_EQ(geo->depth, composited ? 32 : 24);

    const wing::WingImage img = wing::render_with_linux_files(view, {}, {}, 1);
    const auto runs = wing::shape_runs(img.pixels, img.width, img.height);
    for (auto kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
      auto shape = take(xcb_shape_get_rectangles_reply(c(), xcb_shape_get_rectangles(c(), w.window(), kind), nullptr));
      ASSERT_TRUE(shape);
      EXPECT_GT(shape->rectangles_len, 0);
      EXPECT_LE(shape->rectangles_len, runs.size()) << "the server may merge runs, never add to them";
    }
    if (!composited) {
      // Panel body is white on screen; left of the body below the tab is the black desktop.
      EXPECT_EQ(root_pixel(at.x + 129, at.y + 6), 0xFFFFFFu);
      EXPECT_EQ(root_pixel(at.x + 6, at.y + 130), 0u);
    }
    w.hide();
    // The unmap travels on the wing's own connection, which the server may serve after this
    // client's next read: wait for it rather than read once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (root_pixel(at.x + 129, at.y + 6) != 0u && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_EQ(root_pixel(at.x + 129, at.y + 6), 0u);
    // The same placement again only maps and raises.
    w.present_with_files(view, {}, {}, at);
    EXPECT_TRUE(w.mapped());
  }
}

TEST_F(WingX11, RefusedPresentSendsNothing) {
  wing::XWing w("Quenzel host controls");
  try {
    w.present_with_files(three(), {}, {}, wing::WingRect{0, 0, 10, 10});
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "wing dimensions changed during render");
  }
  x_->sync();
  EXPECT_FALSE(w.mapped());
  auto geo = take(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), w.window()), nullptr));
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width, 1);
}

// A tall wing goes up in several pieces and reads back whole, its last rows included. A tap in
// front of the server counts the pieces.
TEST_F(WingX11, TallWingReadsBackWhole) {
  qz_test::XRequestTap tap(xvfb_->display());
  ::setenv("DISPLAY", tap.display().c_str(), 1);
  wing::XWing w("Quenzel host controls");
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  wing::WingView view = three();
  view.participant_count = 5;
  wing::LinuxFilesWing files;
  files.expanded = true;
  files.rows.resize(3);
  wing::LinuxBoardWing board;
  board.expanded = true;
  board.tool = 6;
  const auto [width, height] = wing::linux_file_dimensions(view, files, board, 1);
  ASSERT_GT(std::uint64_t(height) * width * 4, 262140u) << "the image must need more than one request";
  for (int i = 0; i < 2; ++i) w.present_with_files(view, files, board, {0, 0, std::uint16_t(width), std::uint16_t(height)});
  x_->sync();
  // Whole rows under the core request length of 65,535 units, the last piece the remainder.
  const std::uint32_t rows = (65535u * 4 - 32) / (width * 4);
  const auto puts = tap.put_images_to(w.window());
  ASSERT_EQ(puts.size(), 2 * ((height + rows - 1) / rows)) << rows << " rows a piece";
  for (std::size_t i = 0; i < puts.size() / 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(puts[i].y, std::int16_t(i * rows));
    EXPECT_EQ(puts[i].height, std::min(rows, height - std::uint32_t(i * rows)));
    EXPECT_EQ(puts[i].width, width);
  }
  const wing::WingImage img = wing::render_with_linux_files(view, files, board, 1);
  const wing::Converted want = wing::convert_pixels(img.pixels, img.width, img.height, w.layout());
  for (std::uint32_t y : {0u, height / 2, height - 1}) {
    auto r = take(xcb_get_image_reply(c(), xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, w.window(), 0, std::int16_t(y),
                                                         std::uint16_t(width), 1, ~0u),
                                      nullptr));
    ASSERT_TRUE(r);
    const auto* got = xcb_get_image_data(r.get());
    const std::uint8_t* row = want.bytes.data() + std::size_t(y) * want.stride;
    int differing = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Only the visible pixels hold what was drawn; the server keeps no content outside the shape.
      if (img.pixels[(std::size_t(y) * width + x) * 4 + 3] == 0) continue;
      differing += std::memcmp(got + x * 4, row + x * 4, 3) != 0;
    }
    EXPECT_EQ(differing, 0) << "row " << y;
  }
}

TEST_F(WingX11, RootPropertyIsRemovedOnlyWhileItNamesThisWing) {
  auto first = std::make_unique<wing::XWing>("Quenzel host controls");
  const auto view = three();
  const auto [width, height] = wing::linux_file_dimensions(view, {}, {}, 1);
  first->present_with_files(view, {}, {}, {100, -5, std::uint16_t(width), std::uint16_t(height)});
  first->publish(-10, 20, 640, 480);
  x_->sync();
  const xcb_atom_t rect = first->rect_atom();
  auto r = take(xcb_get_property_reply(c(), xcb_get_property(c(), 0, x_->root(), rect, XCB_ATOM_CARDINAL, 0, 16), nullptr));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->format, 32);
  ASSERT_EQ(xcb_get_property_value_length(r.get()), 36);
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  const std::uint32_t want[9] = {first->window(), std::uint32_t(-10), 20, 640, 480, 100, std::uint32_t(-5), width, height};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i], want[i]) << i;

  wing::XWing second("Quenzel host controls");
  second.present_with_files(view, {}, {}, {0, 0, std::uint16_t(width), std::uint16_t(height)});
  second.publish(0, 0, 640, 480);
  first.reset();  // its drop must leave the newer wing's property
  x_->sync();
  EXPECT_EQ(property(x_->root(), rect, XCB_ATOM_CARDINAL).size(), 36u);
  second.unpublish();
  x_->sync();
  EXPECT_TRUE(property(x_->root(), rect, XCB_ATOM_CARDINAL).empty());
}

}  // namespace
