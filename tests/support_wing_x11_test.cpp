// The launcher's support controls window on an X server of the test's own: it stacks itself above
// the host's own control panel only when that panel really is where its root property says, and
// otherwise goes to the bottom-right corner; its collapse keeps the top edge, and its stop control
// asks the page to stop and closes the panel.
#include <poll.h>

#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"
#include "launcher/support/wing.hpp"
#include "stream/wing/style.hpp"
#include "stream/wing/window.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace sw = qz_stream::linux_support_wing;
namespace wing = qz_stream::wing;
using namespace std::string_literals;

constexpr int kScreenW = 640, kScreenH = 1024;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> take(T* r) {
  return Reply<T>(r, &std::free);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class SupportWingX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("640x1024x24", std::vector<std::string>{"-br"});
    int n = 0;
    c_ = xcb_connect(nullptr, &n);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // Top-level windows that appear, move, go or vanish wake the waits below.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, mask);
    auto atom = take(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, 29, "_QUENZEL_COMPANY_WING_RECT_V1"), nullptr));
    rect_atom_ = atom->atom;
    xcb_flush(c_);
  }

  void TearDown() override {
    if (c_) xcb_disconnect(c_);
  }

  // Waits (on X events, never on a clock of its own) until `test` holds; 20 s at most.
  bool until(const std::function<bool()>& test) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (test()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      // The panel's own round is 80 ms; a change it makes shows as an event well inside this.
      (void)::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
      while (auto* e = xcb_poll_for_event(c_)) std::free(e);
    }
  }

  std::string wm_class(xcb_window_t w) {
    auto r = take(xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 16),
                                         nullptr));
    if (!r) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  }

  // The support panel's window, mapped or not; none while there is none.
  std::optional<xcb_window_t> panel() {
    auto tree = take(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      if (wm_class(kids[i]) == "quenzel-support-wing\0Quenzel\0"s) return kids[i];
    }
    return std::nullopt;
  }

  // The shown panel's geometry; none while it is hidden or absent.
  std::optional<Geometry> shown_panel() {
    const auto w = panel();
    if (!w) return std::nullopt;
    auto attrs = take(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, *w), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    auto g = take(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, *w), nullptr));
    if (!g) return std::nullopt;
    return Geometry{g->x, g->y, g->width, g->height};
  }

  // The right edge of the window's input shape: clicks reach only what it covers, and the panel
  // sets it after it moved and resized.
  int input_right(xcb_window_t w) {
    auto r = take(xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, w, XCB_SHAPE_SK_INPUT), nullptr));
    if (!r) return 0;
    int right = 0;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r.get()); ++i) {
      right = std::max(right, rects[i].x + rects[i].width);
    }
    return right;
  }

  // The panel shown at `want` and taking clicks across its width.
  bool panel_ready_at(const Geometry& want) {
    const auto g = shown_panel();
    return g == want && input_right(*panel()) > want.width / 2;
  }

  void publish_raw(const std::vector<std::uint32_t>& values) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, rect_atom_, XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    xcb_flush(c_);
  }

  // A plain mapped window of another class at the given place.
  xcb_window_t foreign_window(int x, int y, int width, int height) {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                      std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    const std::string cls = "quenzel-tool\0Quenzel\0"s;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(cls.size()), cls.data());
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t rect_atom_ = 0;
};

// The host's own panel, shown bottom right (one participant, collapsed list) and published.
struct HostPanel {
  wing::XWing window{"Quenzel host controls"};
  Geometry at;
  HostPanel() {
    wing::WingView view;
    view.participant_count = 1;
    const auto [w, h] = wing::linux_file_dimensions(view, {}, {}, 1);
    at = {kScreenW - int(w), kScreenH - int(h), int(w), int(h)};
    window.present_with_files(view, {}, {}, wing::WingRect{std::int16_t(at.x), std::int16_t(at.y), std::uint16_t(w),
                                                           std::uint16_t(h)});
  }
};

constexpr Geometry kCorner{kScreenW - 209, kScreenH - 228, 209, 228};

TEST_F(SupportWingX11, ThePanelStacksOnlyAboveATrustedHostPanel) {
  struct Case {
    const char* what;
    // Sets up the anchor (or a forgery of one) and says where the panel must go.
    std::function<Geometry(std::vector<std::function<void()>>& undo)> arrange;
  };
  std::unique_ptr<HostPanel> host;
  std::optional<wing::XWing> hidden;
  const std::vector<Case> cases = {
      {"no property: the corner", [&](auto&) { return kCorner; }},
      {"the host's shown panel: directly above it, 12 pixels apart",
       [&](auto& undo) {
         host = std::make_unique<HostPanel>();
         host->window.publish(0, 0, kScreenW, kScreenH);
         undo.push_back([&] { host.reset(); });
         return Geometry{kScreenW - 209, host->at.y - 12 - 228, 209, 228};
       }},
      {"the host's panel hidden: the corner",
       [&](auto& undo) {
         hidden.emplace("Quenzel host controls");
         hidden->publish(0, 0, kScreenW, kScreenH);
         undo.push_back([&] { hidden.reset(); });
         return kCorner;
       }},
      {"a window of another class: the corner",
       [&](auto& undo) {
         const xcb_window_t w = foreign_window(400, 700, 200, 200);
         publish_raw({w, 0, 0, std::uint32_t(kScreenW), std::uint32_t(kScreenH), 400, 700, 200, 200});
         undo.push_back([this, w] {
           xcb_destroy_window(c_, w);
           xcb_delete_property(c_, root_, rect_atom_);
           xcb_flush(c_);
         });
         return kCorner;
       }},
      {"the host's panel outside the area it publishes: the corner",
       [&](auto& undo) {
         host = std::make_unique<HostPanel>();
         host->window.publish(0, 0, kScreenW, 400);
         undo.push_back([&] { host.reset(); });
         return kCorner;
       }},
      {"a property of ten values: the corner",
       [&](auto& undo) {
         host = std::make_unique<HostPanel>();
         publish_raw({host->window.window(), 0, 0, std::uint32_t(kScreenW), std::uint32_t(kScreenH), 0, 0, 0, 0, 0});
         undo.push_back([&] {
           xcb_delete_property(c_, root_, rect_atom_);
           host.reset();
         });
         return kCorner;
       }},
      {"a property of five values: the corner",
       [&](auto& undo) {
         host = std::make_unique<HostPanel>();
         publish_raw({host->window.window(), 0, 0, std::uint32_t(kScreenW), std::uint32_t(kScreenH)});
         undo.push_back([&] {
           xcb_delete_property(c_, root_, rect_atom_);
           host.reset();
         });
         return kCorner;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::function<void()>> undo;
    const Geometry want = c.arrange(undo);
    {
      auto panel_window = sw::SupportWing::show();
      std::optional<Geometry> seen;
      EXPECT_TRUE(until([&] { return (seen = shown_panel()) == want; })) << "last seen " << seen.value_or(Geometry{});
      EXPECT_FALSE(panel_window->stop_requested().load());
    }
    // Dropping the handle closes the window.
    EXPECT_TRUE(until([&] { return !panel().has_value(); }));
    for (auto& u : undo) u();
  }
}

TEST_F(SupportWingX11, CollapseKeepsTheTopEdgeAndStopClosesThePanel) {
  qz_test::Person person;
  auto panel_window = sw::SupportWing::show();
  ASSERT_TRUE(until([&] { return panel_ready_at(kCorner); }));
  const xcb_window_t w = *panel();
  const float k = wing::kUnit;

  // The tab at the panel's left edge collapses it; the small tab stays at the full panel's top.
  person.click(w, int(10 * k), int(30 * k));
  const Geometry collapsed{kScreenW - 30, kScreenH - 228, 30, 72};
  std::optional<Geometry> seen;
  EXPECT_TRUE(until([&] { return (seen = shown_panel()) == collapsed; })) << "last seen " << seen.value_or(Geometry{});
  person.click(w, int(10 * k), int(30 * k));
  ASSERT_TRUE(until([&] { return panel_ready_at(kCorner); }));

  // The stop control in the footer (one entry, expanded: 176 units high).
  EXPECT_FALSE(panel_window->stop_requested().load());
  person.click(w, int((22 + 100) * k), int((176 - 16) * k));
  EXPECT_TRUE(until([&] { return panel_window->stop_requested().load() && !panel().has_value(); }));
  EXPECT_TRUE(panel_window->closed());
}

// The support page with a scripted host: a viewer's connection opens the real panel above the
// host's own, the password stays masked, and the panel's stop switches receiving off on the
// page's next frame.
TEST_F(SupportWingX11, AConnectedViewerOpensThePanelAndItsStopEndsReceiving) {
  namespace sv = qz_launcher::support_view;
  namespace rt = qz_stream::support_runtime;
  auto services = std::make_shared<qz_launcher_test::FakeServices>();
  services->real_wing = [] { return sw::SupportWing::show(); };
  HostPanel host;
  host.window.publish(0, 0, kScreenW, kScreenH);
  sv::State page = sv::State::load(services);
  page.poll();
  services->run_workers();
  page.poll();
  ASSERT_TRUE(page.host) << page.host_status;
  auto fake_host = services->hosts.back();
  const std::uint64_t now_ms = static_cast<std::uint64_t>(services->manual.unix_ms());
  fake_host->events.push_back(rt::EventReady{"123456789012", now_ms + 600'000});
  fake_host->events.push_back(rt::EventConnected{"123456789012", true});
  page.poll();
  EXPECT_EQ(page.host_status, "Support session connected");
  EXPECT_TRUE(page.connected);
  EXPECT_FALSE(page.show_host_password) << "never in clear while someone may watch the screen";

  const Geometry above{kScreenW - 209, host.at.y - 12 - 228, 209, 228};
  ASSERT_TRUE(until([&] { return panel_ready_at(above); }));
  qz_test::Person person;
  const float k = wing::kUnit;
  person.click(*panel(), int((22 + 100) * k), int((176 - 16) * k));
  // The panel closes itself; the page sees the stop on its next frame.
  EXPECT_TRUE(until([&] { return !panel().has_value(); }));
  page.poll();
  EXPECT_FALSE(page.enabled);
  EXPECT_FALSE(page.host);
  EXPECT_TRUE(fake_host->stopped);
  EXPECT_EQ(page.host_status, "Receiving connections is off");
  services->workers.clear();
}

TEST(SupportWingNoDisplay, ShowSaysWhyThePanelCannotOpen) {
  // A display that does not exist: the window cannot be created, and show() says so at once.
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":65000", 1);
  try {
    (void)sw::SupportWing::show();
    ADD_FAILURE() << "show() opened a panel without a display";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not show support controls: cannot connect to the X11 display");
  }
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
