// Pen samples and mouse buttons on the window thread: one press reaches the host once whichever
// path reports it first, and a pen hovering onto the chrome leaves once.
#include "client/window/pen.hpp"

#include <gtest/gtest.h>

namespace qz_client::linux {
namespace {

namespace in = qz_proto::input;
namespace px = qz_stream::pen_x11;
using namespace std::chrono_literals;

struct Rig {
  std::vector<in::InputMsg> sent;
  std::optional<Token> active{9};  // the dispatcher's active epoch
  PenPath path{[this](Token epoch, const in::InputMsg& m) {
                 EXPECT_TRUE(epoch == Token{9});
                 sent.push_back(m);
                 return true;
               },
               [this] { return active; }};
  Instant t0 = Instant(std::chrono::hours(1));
  PenView view;
  Rig() {
    view.known = true;
    view.main = true;
    view.width = 800;
    view.height = 600;
    view.bar_height = 22;
    view.normalize = [](double x, double y) -> std::optional<Point> {
      return Point{static_cast<std::uint16_t>(x * 10), static_cast<std::uint16_t>(y * 10)};
    };
  }
  px::PenSample pen(double x, double y, std::optional<px::ButtonChange> change = std::nullopt, bool in_range = true) {
    px::PenSample s;
    s.dispatcher_epoch = Token{9};
    s.window_id = 1;
    s.x = x;
    s.y = y;
    s.change = change;
    s.tip = change && change->pressed;
    s.in_range = in_range;
    return s;
  }
  std::size_t buttons() const {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [](const auto& m) { return std::holds_alternative<in::MouseButton>(m); }));
  }
  std::size_t pens() const {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [](const auto& m) { return std::holds_alternative<in::Pen>(m); }));
  }
};

const px::ButtonChange tip_down{px::Button::Tip, true};

TEST(PenPath, OnePressReachesTheHostOnceWhicheverPathComesFirst) {
  struct Row {
    const char* name;
    bool pen_first;
    std::chrono::milliseconds gap;  // between the two reports
    std::size_t buttons, pens;
  };
  const Row rows[] = {
      {"mouse first, pen within 8 ms: the pen takes the button's place", false, 3ms, 0, 1},
      {"mouse first, pen later: both go out", false, 20ms, 1, 1},
      {"pen first, mouse 50 ms after it went out: the mouse copy is dropped", true, 50ms, 0, 1},
      {"pen first, mouse 100 ms after: still dropped", true, 100ms, 0, 1},
      {"pen first, mouse 150 ms after: sent", true, 150ms, 1, 1},
  };
  for (const Row& row : rows) {
    Rig rig;
    if (row.pen_first) {
      rig.path.sample(rig.pen(100, 100, tip_down), rig.view, 1, rig.t0);
      rig.path.mouse_button(1, 0, true, {1000, 1000}, 2, true, rig.t0 + row.gap);
      rig.path.flush(rig.t0 + row.gap + 20ms, false);
    } else {
      rig.path.mouse_button(1, 0, true, {1000, 1000}, 1, true, rig.t0);
      rig.path.flush(rig.t0 + row.gap, false);
      rig.path.sample(rig.pen(100, 100, tip_down), rig.view, 2, rig.t0 + row.gap);
      rig.path.flush(rig.t0 + row.gap + 20ms, false);
    }
    EXPECT_EQ(rig.buttons(), row.buttons) << row.name;
    EXPECT_EQ(rig.pens(), row.pens) << row.name;
    EXPECT_TRUE(rig.path.journal().empty()) << row.name;
  }
}

TEST(PenPath, PenFirstWithTheMouseWhileThePenIsStillQueued) {
  Rig rig;
  // A held-back button ahead of the pen keeps the pen entry queued.
  rig.path.mouse_button(1, 1, true, {5, 5}, 1, true, rig.t0);
  rig.path.sample(rig.pen(100, 100, tip_down), rig.view, 2, rig.t0);
  ASSERT_EQ(rig.path.journal().size(), 2u);
  rig.path.mouse_button(1, 0, true, {1000, 1000}, 3, true, rig.t0 + 1ms);
  EXPECT_EQ(rig.path.journal().size(), 2u) << "the mouse copy of the tip is dropped";
  rig.path.flush(rig.t0 + 10ms, false);
  EXPECT_EQ(rig.sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<in::MouseButton>(rig.sent[0]));
  EXPECT_TRUE(std::holds_alternative<in::Pen>(rig.sent[1]));
  // A deferred button 7 ms old waits without force and goes with it.
  rig.path.mouse_button(1, 2, true, {5, 5}, 4, true, rig.t0 + 20ms);
  rig.path.flush(rig.t0 + 27ms, false);
  EXPECT_EQ(rig.sent.size(), 2u);
  rig.path.flush(rig.t0 + 27ms, true);
  EXPECT_EQ(rig.sent.size(), 3u);
}

TEST(PenPath, HoveringOntoTheChromeSendsOneLeave) {
  struct Row {
    const char* name;
    double x, y;
    bool relative;
  };
  const Row rows[] = {
      {"the left border", 5, 300, false},  {"the right border", 795, 300, false}, {"the bottom border", 400, 595, false},
      {"the top bar", 400, 15, false},     {"relative mouse", 400, 300, true},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.path.sample(rig.pen(400, 300), rig.view, 1, rig.t0);
    rig.view.relative = row.relative;
    for (int i = 0; i < 3; ++i) rig.path.sample(rig.pen(row.x, row.y), rig.view, 2 + i, rig.t0 + 1ms);
    ASSERT_EQ(rig.sent.size(), 2u) << row.name;
    const auto& leave = std::get<in::Pen>(rig.sent[1]);
    EXPECT_FALSE(leave.in_range) << row.name;
    EXPECT_EQ(leave.x, 4000) << row.name << ": where the pen was last";
    EXPECT_EQ(leave.y, 3000) << row.name;
    EXPECT_FALSE(rig.path.pen_in_range()) << row.name;
  }
}

// Split view ends while the pen is over one of its windows: the host is told once that the pen
// left range where it was last, with every flag off and no pressure, so its stroke ends.
TEST(PenPath, AWindowThatGoesEndsThePensStrokeOnIt) {
  struct Row {
    const char* name;
    std::uint64_t window;  // where the pen was; window 2 goes
    bool tip, leaves_first, active, told;
  };
  const Row rows[] = {
      {"a stroke on the window that goes", 2, true, false, true, true},
      {"a pen hovering over it", 2, false, false, true, true},
      {"a stroke on a window that stays", 1, true, false, true, false},
      {"a pen that already left range", 2, true, true, true, false},
      {"no input activation", 2, true, false, false, false},
  };
  for (const Row& row : rows) {
    Rig rig;
    px::PenSample s = rig.pen(100, 100, row.tip ? std::optional(tip_down) : std::nullopt);
    s.window_id = row.window;
    s.pressure = 700;
    s.tilt_x = 12;
    s.eraser = true;
    rig.path.sample(s, rig.view, 1, rig.t0);
    if (row.leaves_first) {
      px::PenSample away = rig.pen(100, 100, std::nullopt, false);
      away.window_id = row.window;
      rig.path.sample(away, rig.view, 2, rig.t0);
    }
    rig.path.flush(rig.t0, true);
    const std::size_t before = rig.sent.size();
    rig.active = row.active ? std::optional<Token>(9) : std::nullopt;
    const auto going = [](std::uint64_t id) { return id == 2; };
    EXPECT_EQ(rig.path.leave_range(going, 77), row.told) << row.name;
    ASSERT_EQ(rig.sent.size(), before + (row.told ? 1 : 0)) << row.name;
    if (!row.told) continue;
    EXPECT_EQ(std::get<in::Pen>(rig.sent.back()), (in::Pen{1000, 1000, 0, 0, 0, 0, false, false, false, false, false, 77}))
        << row.name;
    EXPECT_FALSE(rig.path.pen_in_range()) << row.name;
    EXPECT_FALSE(rig.path.leave_range(going, 78)) << row.name << ": told once";
    EXPECT_EQ(rig.sent.size(), before + 1) << row.name;
  }
}

TEST(PenPath, SamplesOfNoWindowOrWithoutAPlaceAreDroppedAndAPauseForgetsEverything) {
  Rig rig;
  PenView unknown = rig.view;
  unknown.known = false;
  rig.path.sample(rig.pen(100, 100), unknown, 1, rig.t0);
  rig.path.sample(rig.pen(100, 100, std::nullopt, false), rig.view, 1, rig.t0);  // out of range, never in
  px::PenSample unstamped = rig.pen(100, 100);
  unstamped.dispatcher_epoch.reset();
  rig.path.sample(unstamped, rig.view, 1, rig.t0);
  EXPECT_TRUE(rig.sent.empty());

  rig.path.mouse_button(1, 0, true, {1, 1}, 1, true, rig.t0);
  rig.path.clear();
  rig.path.flush(rig.t0 + 1s, true);
  EXPECT_TRUE(rig.sent.empty()) << "a pause sends nothing that was held back";
}

}  // namespace
}  // namespace qz_client::linux
