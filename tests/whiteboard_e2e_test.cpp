// A viewer's whiteboard on the host's real screen: qz-host --capture --require-managed-host on an
// Xvfb (under picom where it is installed) behind a tap that counts its PutImage requests and the
// Expose events it is sent, and a Team owner with control on loopback sending the board as the
// viewer's pen grows a stroke. The stroke shows over the host's desktop in a root readback, a
// click on it reaches the window below, the overlay goes up only in the rectangles each step
// changed (nothing for an unchanged board) besides a whole repaint that an Expose asked for, and
// it comes down once the viewer has left.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/x_request_tap.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/managed/grant_viewer.hpp"

namespace {

using namespace std::chrono_literals;

template <class T>
std::unique_ptr<T, decltype(&std::free)> take(T* r) {
  return {r, &std::free};
}

// Polls `done` every 10 ms for up to 20 s: the host's overlay worker wakes every 100 ms.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A log file's text ("" when there is none).
std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

constexpr std::uint32_t kDesk = 0x2040a0;  // the host's desktop under the overlay

// The host's desktop as the test sees it directly (not through the tap).
struct HostDesk {
  qz_test::XClient x;
  xcb_window_t below = 0;

  // A window over the whole screen that takes the clicks the overlay lets through.
  void cover() {
    below = xcb_generate_id(x.get());
    const std::uint32_t values[] = {kDesk, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, below, x.root(), 0, 0, x.width(), x.height(), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(x.get(), below);
    x.sync();
  }

  std::vector<std::uint8_t> pixels(int px, int py, int w, int h) {
    x.sync();
    auto r = take(xcb_get_image_reply(x.get(),
                                      xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), std::int16_t(px),
                                                    std::int16_t(py), std::uint16_t(w), std::uint16_t(h), ~0u),
                                      nullptr));
    if (!r) return {};
    const auto* d = xcb_get_image_data(r.get());
    return {d, d + xcb_get_image_data_length(r.get())};
  }

  // Whether the BGRx pixel at `q` is the stroke's red.
  static bool red(const std::uint8_t* q) { return q[2] > 200 && q[1] < 60 && q[0] < 60; }

  // The stroke's red nearest to (cx, cy) within `reach`, if any shows.
  std::optional<std::pair<int, int>> red_near(int cx, int cy, int reach) {
    const auto p = pixels(cx - reach, cy - reach, 2 * reach + 1, 2 * reach + 1);
    if (p.empty()) return std::nullopt;
    std::optional<std::pair<int, int>> best;
    int best_d = 1 << 30;
    for (int y = 0; y <= 2 * reach; ++y) {
      for (int x0 = 0; x0 <= 2 * reach; ++x0) {
        const std::uint8_t* q = &p[(std::size_t(y) * (2 * reach + 1) + x0) * 4];
        if (!red(q)) continue;
        const int d = (x0 - reach) * (x0 - reach) + (y - reach) * (y - reach);
        if (d < best_d) best_d = d, best = std::pair{cx - reach + x0, cy - reach + y};
      }
    }
    return best;
  }

  std::uint32_t pixel(int px, int py) {
    const auto p = pixels(px, py, 1, 1);
    return p.size() < 4 ? 0xdeadbeef : (std::uint32_t(p[2]) << 16 | p[1] << 8 | p[0]);
  }

  // Whether the compositor blends yet: a transparent 32-bit window over the cover reads back as
  // the cover. A compositor owns its selection before it has redirected the screen's windows and
  // painted them; until then an ARGB window shows its own pixels, the transparent ones black.
  bool blends_over_the_cover() {
    xcb_visualid_t visual = 0;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.get())).data;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && visual == 0; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
          visual = v.data->visual_id;
          break;
        }
      }
    }
    if (visual == 0) return false;
    const xcb_colormap_t colormap = xcb_generate_id(x.get());
    xcb_create_colormap(x.get(), XCB_COLORMAP_ALLOC_NONE, colormap, x.root(), visual);
    const xcb_window_t probe = xcb_generate_id(x.get());
    const std::uint32_t values[] = {0, 0, 1, colormap};  // transparent, no border, unmanaged
    xcb_create_window(x.get(), 32, probe, x.root(), 8, 8, 32, 32, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
    xcb_map_window(x.get(), probe);
    x.sync();
    const bool blended = eventually([&] { return pixel(24, 24) == kDesk; });
    xcb_destroy_window(x.get(), probe);
    xcb_free_colormap(x.get(), colormap);
    x.sync();
    return blended;
  }

  // What the screen shows, on a grid of 40-pixel steps: how many points are the desktop, black,
  // the stroke's red or something else. An unblended overlay shows black all over.
  std::string census() {
    const auto screen = pixels(0, 0, x.width(), x.height());
    if (screen.size() < std::size_t(x.width()) * x.height() * 4) return "the screen could not be read back";
    int desk = 0, black = 0, reds = 0, other = 0;
    for (int py = 20; py < x.height(); py += 40) {
      for (int px = 20; px < x.width(); px += 40) {
        const std::uint8_t* q = &screen[(std::size_t(py) * x.width() + px) * 4];
        const std::uint32_t v = std::uint32_t(q[2]) << 16 | q[1] << 8 | q[0];
        if (v == kDesk) {
          ++desk;
        } else if (v == 0) {
          ++black;
        } else if (red(q)) {
          ++reds;
        } else {
          ++other;
        }
      }
    }
    return fmt::format("the screen on a 40-pixel grid: {} points the desktop, {} black, {} red, {} other", desk,
                       black, reds, other);
  }

  // The host's overlay: the root's child named "Quenzel whiteboard".
  std::optional<xcb_window_t> overlay() {
    auto tree = take(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      auto name = take(xcb_get_property_reply(
          x.get(), xcb_get_property(x.get(), 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 16), nullptr));
      if (name && std::string(static_cast<const char*>(xcb_get_property_value(name.get())),
                              std::size_t(xcb_get_property_value_length(name.get()))) == "Quenzel whiteboard") {
        return children[i];
      }
    }
    return std::nullopt;
  }

  // The input rectangles of `w` (none: every click passes through).
  int input_rectangles(xcb_window_t w) {
    auto r = take(xcb_shape_get_rectangles_reply(x.get(), xcb_shape_get_rectangles(x.get(), w, XCB_SHAPE_SK_INPUT),
                                                 nullptr));
    return r ? int(r->rectangles_len) : -1;
  }

  // A click at (px, py) on the host's screen; true once the window below has it there.
  bool click_reaches_below(int px, int py) {
    while (auto* e = xcb_poll_for_event(x.get())) std::free(e);  // only presses from this click count
    xcb_test_fake_input(x.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), std::int16_t(px), std::int16_t(py), 0);
    xcb_test_fake_input(x.get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x.get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
    return eventually([&] {
      while (auto* e = xcb_poll_for_event(x.get())) {
        const bool hit = (e->response_type & 0x7f) == XCB_BUTTON_PRESS &&
                         reinterpret_cast<xcb_button_press_event_t*>(e)->event == below &&
                         reinterpret_cast<xcb_button_press_event_t*>(e)->root_x == px &&
                         reinterpret_cast<xcb_button_press_event_t*>(e)->root_y == py;
        std::free(e);
        if (hit) return true;
      }
      return false;
    });
  }
};

namespace st = qz_stream::session_tools;

// The board the viewer sends: one red stroke of `points` points along the line from (0.2, 0.3) to
// (0.6, 0.6) of the shared area, 12 pixels wide.
st::Request board(int points) {
  st::Stroke s;
  s.color = {1, 0, 0, 1};
  s.width = 12;
  for (int i = 0; i < points; ++i) s.points.push_back({0.2F + 0.05F * float(i), 0.3F + 0.0375F * float(i)});
  return st::Request(st::action::WhiteboardV2{true, {s}, {}});
}

boost::asio::awaitable<std::string> send(qz_test::ViewerLink& v, st::Request request) {
  try {
    const st::Reply reply = co_await st::request(v.connection, std::move(request));
    co_return reply.to_json();
  } catch (const std::exception& e) {
    co_return std::string("failed: ") + e.what();
  }
}

class ManagedWhiteboard : public ::testing::Test {
 protected:
  ManagedWhiteboard()
      : enrolled_(fake_.http_address(), kHostToken),
        rt_(qz_base::Runtime::multi_thread({.name = "qz-board-viewer", .workers = 2})) {
    fake_.set_host_token(kHostToken);
    enrolled_.enroll_host();
  }
  inline static const std::string kHostToken = std::string(64, 'd');
  qz_test::FakeTeamController fake_;
  qz_test::team::Enrollment enrolled_;
  qz_base::Runtime rt_;
  qz_test::team::ViewerKey key_;
};

TEST_F(ManagedWhiteboard, AViewersStrokeShowsOverTheDesktopClicksPassThroughAndOnlyChangesGoUp) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  ::unsetenv("WAYLAND_DISPLAY");
  // The host's desktop, with a compositor: picom where installed, else a stand-in owner of the
  // compositor selection (the overlay's pixels then read back as they are, unblended).
  qz_test::Xvfb screen("1280x720x24", {"-br"});
  HostDesk desk;
  qz_test::TempDir logs("qz-whiteboard-e2e");
  qz_test::Child compositor;
  if (auto picom = qz_test::find_program("picom")) {
    compositor = qz_test::Child::spawn({picom->string(), "--backend", "xrender", "--config", "/dev/null"}, {}, {},
                                       logs.path() / "picom.log");
  } else {
    desk.x.own_compositor_selection();
  }
  ASSERT_TRUE(eventually([&] {
    auto r = take(xcb_get_selection_owner_reply(
        desk.x.get(), xcb_get_selection_owner(desk.x.get(), desk.x.atom("_NET_WM_CM_S0")), nullptr));
    return r && r->owner != XCB_NONE;
  }));
  desk.cover();
  if (compositor.running()) {
    ASSERT_TRUE(desk.blends_over_the_cover()) << "picom owns the compositor selection but shows no blended window: "
                                              << desk.census() << "\n" << read_text(logs.path() / "picom.log");
  }
  qz_test::XRequestTap tap(screen.display());

  qz_test::HostProcess host({"--require-managed-host", "--capture", "--port", "0", "--encoder", "sw", "--no-audio"},
                            {{"DISPLAY", tap.display()}, {"QUENZEL_PROFILE_DIR", enrolled_.root().string()}});
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  qz_test::LeaseTerms terms;
  terms.team_owner = true;
  const auto grant = fake_.issue_grant(key_.public_key(), terms);
  std::optional<qz_test::ViewerLink> joined;
  try {
    joined = rt_.block_on([](qz_test::Banner b, qz_test::IssuedGrant g,
                             const qz_test::team::ViewerKey& key) -> boost::asio::awaitable<qz_test::ViewerLink> {
      auto v = co_await qz_test::connect_viewer(b);
      co_await qz_test::team::present_grant(v, g, key);
      co_return v;
    }(*banner, grant, key_));
  } catch (const std::exception& e) {
    // The host's own account of why (a capture that could not start says what failed) is on its log.
    FAIL() << "the viewer's session did not open: " << e.what() << "\nthe host's log:\n" << host.all();
  }
  auto& viewer = *joined;

  // The pen's first point maps the overlay with the whole area; each further point sends the
  // board again and only what changed goes up.
  const std::string ack = R"({"result":"ack","value":"whiteboard applied"})";
  ASSERT_EQ(rt_.block_on(send(viewer, board(1))), ack) << host.all();
  const auto overlay = desk.overlay();
  ASSERT_TRUE(overlay) << host.all();
  const auto first = tap.put_images_to(*overlay);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().width, 1280);
  // The X server may ask the overlay to paint itself again (an Expose, as when it is shown),
  // which the board answers with the whole area, at whatever step the ask reaches it. A whole
  // repaint after the first show is left out only where an Expose the tap saw came before it and
  // after the last repaint left out; every other request is the pen's. The board reads all the
  // events waiting when it looks and answers every Expose among them with one repaint, so that
  // repaint answers every ask before it: one left over would excuse a later whole repaint that
  // no ask brought.
  const auto puts_of_the_pen = [&] {
    const auto puts = tap.put_images_to(*overlay);
    const auto asks = tap.exposes_of(*overlay);
    std::vector<qz_test::XRequestTap::PutImage> out;
    std::size_t answered = 0;  // the asks a repaint answered
    for (std::size_t i = 0; i < puts.size(); ++i) {
      const auto& p = puts[i];
      const bool whole = p.x == 0 && p.y == 0 && p.width == 1280 && p.height == 720;
      if (i > 0 && whole && answered < asks.size() && asks[answered].order < p.order) {
        while (answered < asks.size() && asks[answered].order < p.order) ++answered;
        continue;
      }
      out.push_back(p);
    }
    return out;
  };
  std::size_t seen = puts_of_the_pen().size();
  std::uint64_t pixels = 0;
  std::size_t requests = 0;
  for (int points = 2; points <= 9; ++points) {
    SCOPED_TRACE(points);
    ASSERT_EQ(rt_.block_on(send(viewer, board(points))), ack) << host.all();
    desk.x.sync();
    const auto puts = puts_of_the_pen();
    // In one request inside the box of the last two segments, grown by the pen's half width and
    // the round cap: the new segment, and the edge pixels of the one before that the rasteriser
    // shades a little differently once the line goes on.
    const int from = std::max(points - 3, 0);
    const float x0 = 1280 * (0.2F + 0.05F * float(from)), y0 = 720 * (0.3F + 0.0375F * float(from));
    const float x1 = 1280 * (0.2F + 0.05F * float(points - 1)), y1 = 720 * (0.3F + 0.0375F * float(points - 1));
    ASSERT_EQ(puts.size(), seen + 1) << [&] {
      std::string text = "the overlay's requests since the last step:";
      for (std::size_t i = std::min(seen, puts.size()); i < puts.size(); ++i) {
        text += fmt::format(" {}x{} at {},{};", puts[i].width, puts[i].height, puts[i].x, puts[i].y);
      }
      return text;
    }();
    const auto& p = puts.back();
    EXPECT_GE(p.x, x0 - 8);
    EXPECT_GE(p.y, y0 - 8);
    EXPECT_LE(p.x + p.width, x1 + 8);
    EXPECT_LE(p.y + p.height, y1 + 8);
    EXPECT_EQ(p.depth, 32);
    pixels += std::uint64_t(p.width) * p.height;
    requests += puts.size() - seen;
    seen = puts.size();
  }
  std::printf("a stroke of 9 points: %zu PutImage requests, %llu pixels after the first show (the area has %u); "
              "%zu Expose events\n",
              requests, static_cast<unsigned long long>(pixels), 1280u * 720u, tap.exposes_of(*overlay).size());
  // The same board again: nothing goes up.
  ASSERT_EQ(rt_.block_on(send(viewer, board(9))), ack);
  desk.x.sync();
  EXPECT_EQ(puts_of_the_pen().size(), seen) << "the same board sent something up again";

  // On the screen: red along the stroke, the desktop away from it.
  const int mid_x = int(1280 * 0.4F), mid_y = int(720 * 0.45F);
  std::optional<std::pair<int, int>> red;
  // The compositor paints the screen in its own time and may show the stroke's middle before its
  // end: each is waited for.
  ASSERT_TRUE(eventually([&] { return (red = desk.red_near(mid_x, mid_y, 8)).has_value(); })) << host.all();
  EXPECT_TRUE(eventually([&] { return desk.red_near(int(1280 * 0.6F), int(720 * 0.6F), 8).has_value(); }))
      << "the last point";
  EXPECT_EQ(desk.pixel(mid_x, mid_y + 80), kDesk)
      << "nothing drawn away from the stroke; " << desk.census() << "; picom "
      << (!compositor.running() ? "not started" : compositor.exited() ? "has ended" : "runs") << "\n"
      << read_text(logs.path() / "picom.log");

  // Click-through: the overlay takes no input, and a click right on the stroke reaches the window below.
  EXPECT_EQ(desk.input_rectangles(*overlay), 0);
  EXPECT_TRUE(desk.click_reaches_below(red->first, red->second));

  // Once the viewer has gone its authority lapses and the overlay comes down.
  viewer.connection.close(0, "done");
  viewer.endpoint.close(0, "done");
  EXPECT_TRUE(eventually([&] { return desk.pixel(red->first, red->second) == kDesk; })) << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

}  // namespace
