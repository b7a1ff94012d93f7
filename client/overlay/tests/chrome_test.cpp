/*
 * Pins down the window bar with tables of inputs and expected results: which zone a point hits,
 * where the header allows a resize, when a second caption press becomes a double click, how float
 * colours become bytes, and which menu rows are enabled or checked. Of these only the press
 * detector remembers anything between calls, so its cases are scripts of timed steps run against
 * one object. The row cases each start from a copy of one connected base state and change a little
 * of it.
 */
#include "client/overlay/chrome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace chrome = qz_client::linux_window_chrome;
namespace ui = qz_client::linux::linux_chrome_ui;
using qz_client::session_menu::SessionAction;

TEST(ChromeHit, ZonesOfBothBars) {
  struct Case {
    bool expanded, fullscreen;
    double x, y, w;
    std::uint8_t zone;
  };
  // NaN compares false with any bound, so a check that only rejects values outside the bar would
  // let it through. The table expects kNone for a NaN position and for a NaN width.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The ranges are half-open: in the compact bar 774 is already close, 791.9 still is, and 792 is
  // caption again. Buttons keep their distance from the right edge (800 - 26 = 774, 1000 - 36 =
  // 964), while the box of the 600 wide bar is centred: (600 - 100) / 2 = 250. The gaps between
  // buttons are caption, and a change of either edge moves a case to another zone.
  const Case cases[] = {
      // compact, 800 wide: close [774, 792), maximise [754, 772), minimise [734, 752), y in [2, 20)
      {false, false, 774, 2, 800, chrome::kClose},     {false, false, 791.9, 19.9, 800, chrome::kClose},
      {false, false, 792, 10, 800, chrome::kCaption},  {false, false, 754, 10, 800, chrome::kMaximise},
      {false, false, 771.9, 10, 800, chrome::kMaximise}, {false, false, 772, 10, 800, chrome::kCaption},
      {false, false, 734, 10, 800, chrome::kMinimise}, {false, false, 752, 10, 800, chrome::kCaption},
      {false, false, 780, 1, 800, chrome::kCaption},   {false, false, 400, 10, 800, chrome::kNone},
      {false, false, 358, 10, 800, chrome::kNone},     {false, false, 357.9, 10, 800, chrome::kCaption},
      {false, false, 100, 10, 800, chrome::kCaption},  {false, false, 100, 22, 800, chrome::kNone},
      {false, false, -1, 10, 800, chrome::kNone},      {false, false, 800, 10, 800, chrome::kNone},
      {false, false, nan, 10, 800, chrome::kNone},     {false, false, 10, 10, nan, chrome::kNone},
      // expanded, 1000 wide: close [964, 992) in y [12, 40); group [388.5, 611.5) in y [9, 43);
      // second box [768, 890)
      {true, false, 964, 12, 1000, chrome::kClose},    {true, false, 964, 11.9, 1000, chrome::kCaption},
      {true, false, 964, 40, 1000, chrome::kCaption},  {true, false, 388.5, 9, 1000, chrome::kNone},
      {true, false, 388.4, 20, 1000, chrome::kCaption}, {true, false, 611.4, 42.9, 1000, chrome::kNone},
      {true, false, 611.5, 20, 1000, chrome::kCaption}, {true, false, 500, 8.9, 1000, chrome::kCaption},
      {true, false, 768, 1, 1000, chrome::kNone},      {true, false, 889.9, 51, 1000, chrome::kNone},
      {true, false, 890, 1, 1000, chrome::kCaption},   {true, false, 50, 51.9, 1000, chrome::kCaption},
      // expanded, 600 wide: box 100 wide at 250
      {true, false, 250, 20, 600, chrome::kNone},      {true, false, 249.9, 20, 600, chrome::kCaption},
      {true, false, 349.9, 20, 600, chrome::kNone},    {true, false, 350, 20, 600, chrome::kCaption},
      // fullscreen: no caption, buttons stay
      {true, true, 50, 20, 1000, chrome::kNone},       {true, true, 970, 20, 1000, chrome::kClose},
      {false, true, 100, 10, 800, chrome::kNone},      {false, true, 760, 10, 800, chrome::kMaximise},
  };
  for (const auto& c : cases) {
    // The cases share this one assertion, so the streamed inputs are what identifies a failing
    // case.
    EXPECT_EQ(chrome::hit(c.expanded, c.fullscreen, c.x, c.y, c.w), c.zone)
        << "expanded " << c.expanded << " fullscreen " << c.fullscreen << " at " << c.x << "," << c.y << " of " << c.w;
  }
}

TEST(ChromeHit, HeaderResize) {
  EXPECT_TRUE(chrome::allows_header_resize(true, true, 100, 1, 1000));
  // With the second flag set, the caption point is allowed at y 1 and refused at y 5. With it
  // cleared, y 5 is allowed too, so the flag narrows the caption to a strip at the top.
  EXPECT_FALSE(chrome::allows_header_resize(true, true, 100, 5, 1000));
  EXPECT_TRUE(chrome::allows_header_resize(true, false, 100, 5, 1000));
  EXPECT_FALSE(chrome::allows_header_resize(true, false, 970, 20, 1000)) << "over a button";
  EXPECT_FALSE(chrome::allows_header_resize(true, false, 500, 20, 1000)) << "over the icon group";
  EXPECT_TRUE(chrome::allows_header_resize(true, true, 500, 52, 1000)) << "below the bar";
  // The compact bar ends at y 22, so this point is already below it, just as 52 is for the
  // expanded bar.
  EXPECT_TRUE(chrome::allows_header_resize(false, true, 500, 22, 1000));
  // An x equal to the width lies outside the window. It is refused although y 60 is below the bar,
  // where a point inside the window is allowed.
  EXPECT_FALSE(chrome::allows_header_resize(true, false, 1000, 60, 1000));
  EXPECT_FALSE(chrome::allows_header_resize(true, false, 10, -1, 1000));
}

TEST(ChromePress, DoubleClickOnTheCaption) {
  using namespace std::chrono_literals;
  // The time is an argument of press, so the scripts set exact gaps from a fixed start and need no
  // sleeping.
  const chrome::PressState::Instant t0{};
  struct Step {
    std::uint8_t zone;
    std::chrono::milliseconds at;
    double x, y;
    // Steps that leave this out get 0, which the loop reads as 1, a plain caption press; 3 is a
    // double click.
    std::uint8_t expected;
  };
  struct Script {
    const char* name;
    std::vector<Step> steps;
  };
  // The time limit includes 400 ms. The distance limit cannot be a straight line: 5 px on both
  // axes is about 7.07 px away and still counts, while 7 px on one axis does not. A double click
  // uses up the remembered press, or the third press 10 ms later would make another one. A button
  // press in between breaks the pair as well.
  const Script scripts[] = {
      {"350 ms and 5 px apart", {{1, 0ms, 100, 10}, {1, 350ms, 105, 15, 3}}},
      {"a third press right after a double click", {{1, 0ms, 100, 10}, {1, 350ms, 105, 15, 3}, {1, 360ms, 105, 15, 1}}},
      {"450 ms apart", {{1, 0ms, 100, 10}, {1, 450ms, 100, 10, 1}}},
      {"exactly 400 ms apart", {{1, 0ms, 100, 10}, {1, 400ms, 100, 10, 3}}},
      {"7 px apart", {{1, 0ms, 100, 10}, {1, 100ms, 107, 10, 1}}},
      {"a button press between", {{1, 0ms, 100, 10}, {4, 50ms, 970, 20, 4}, {1, 100ms, 100, 10, 1}}},
  };
  for (const auto& s : scripts) {
    // Each script needs its own detector, as a press remembered from the previous script could
    // pair with its first step.
    chrome::PressState press;
    for (const auto& step : s.steps) {
      const std::uint8_t expected = step.expected ? step.expected : 1;
      EXPECT_EQ(press.press(step.zone, t0 + step.at, step.x, step.y), expected) << s.name << " at " << step.at.count();
      // Any zone other than 0 sets the flag, including the button press and the second press of a
      // double click.
      EXPECT_EQ(press.chrome_drag_started, step.zone != 0);
    }
  }
  chrome::PressState none;
  EXPECT_EQ(none.press(0, t0, 1, 1), 0);
  EXPECT_FALSE(none.chrome_drag_started);
}

TEST(ChromeColour, SharedColour) {
  // Channels are scaled by 255 and rounded: 0.53 gives 135.15 and so 135, 0.54 gives 137.7 and so
  // 138.
  EXPECT_EQ(ui::shared_color(0.53, 0.54, 0.56, 1.0), (ui::Rgba8{135, 138, 143, 255}));
  EXPECT_EQ(ui::shared_color(0.97, 0.97, 0.97, 0.95), (ui::Rgba8{247, 247, 247, 242}));
  // Zero alpha clears the colour channels too, whatever they held.
  EXPECT_EQ(ui::shared_color(1, 0.5, 0.2, 0), (ui::Rgba8{0, 0, 0, 0}));
  // Values outside 0 to 1 are clamped before scaling, and 0.5 gives 127.5, which rounds up to 128.
  EXPECT_EQ(ui::shared_color(2, -1, 0.5, 1), (ui::Rgba8{255, 0, 128, 255}));
}

ui::ChromeSnapshot snapshot_with(std::vector<std::string> caps) {
  ui::ChromeSnapshot s;
  s.capabilities = std::move(caps);
  return s;
}

TEST(ChromeRows, EnabledAndChecked) {
  ui::ChromeState base;
  base.connected = true;
  base.tools_open = true;
  // set_quality is absent, yet the quality presets are expected to be enabled: action_enabled
  // takes set_quality_v2 in its place.
  base.snapshot = snapshot_with({"lock", "set_video_format_v1", "set_quality_v2"});
  base.snapshot->video_formats = std::vector<std::uint8_t>{0, 1};
  base.snapshot->video_format = 1;
  base.snapshot->quality_mode = 2;
  // State 0 lets the mode count as known. The case that sets 3 expects the row to lose its check
  // mark but stay enabled.
  base.snapshot->quality_state = 0;
  // set_wallpaper is not offered, so row 508 is checked and disabled at once: the two answers are
  // independent.
  base.snapshot->wallpaper_hidden = true;

  struct Case {
    const char* name;
    ui::RowAction row;
    std::function<void(ui::ChromeState&)> change;
    bool enabled, checked;
  };
  // The first member separates the two number spaces: true means a session action code from 500
  // on, false a local row tag, with the last member picking a choice within the row, as for the
  // chroma rows.
  const auto session = [](std::uint16_t code) { return ui::RowAction{true, code, 0}; };
  const auto local = [](std::uint16_t tag, std::uint8_t p = 0) { return ui::RowAction{false, tag, p}; };
  const auto same = [](ui::ChromeState&) {};
  const Case cases[] = {
      {"lock offered", session(501), same, true, false},
      {"lock while busy", session(501), [](auto& c) { c.tools_busy = true; }, false, false},
      {"lock with a dialog open", session(501), [](auto& c) { c.dialog_open = true; }, false, false},
      {"lock without a tools connection", session(501), [](auto& c) { c.tools_open = false; }, false, false},
      {"log out not offered", session(502), same, false, false},
      {"wallpaper checked", session(508), same, false, true},
      {"quality best checked", session(516), same, true, true},
      {"quality auto not checked", session(514), same, true, false},
      {"quality unknown", session(516), [](auto& c) { c.snapshot->quality_state = 3; }, true, false},
      {"participants", session(519), [](auto& c) { c.participants_available = true; }, true, false},
      {"file sharing off", session(521), same, false, false},
      {"whiteboard needs remote control", session(522), [](auto& c) { c.whiteboard_state = 1; }, false, false},
      {"whiteboard", session(522), [](auto& c) { c.whiteboard_state = 1; c.remote_control = true; }, true, false},
      {"chroma 1 offered and current", local(1, 1), same, true, true},
      {"chroma 2 not offered", local(1, 2), same, false, false},
      {"chroma 0 while busy", local(1, 0), [](auto& c) { c.tools_busy = true; }, false, false},
      {"chroma 0 disconnected", local(1, 0), [](auto& c) { c.connected = false; }, false, false},
      {"view only", local(3), same, true, true},
      {"remote control", local(2), [](auto& c) { c.remote_control = true; }, false, true},
      {"send keys", local(6), [](auto& c) { c.remote_control = true; }, true, false},
      {"zoom out in fullscreen", local(9), [](auto& c) { c.fullscreen = true; }, false, false},
      {"best fit", local(10), same, true, true},
      {"best fit while enlarged", local(10), [](auto& c) { c.zoom_enlarged = true; }, true, false},
      {"monitor without displays", local(14), same, false, false},
      {"status row", local(16), [](auto& c) { c.status_row = true; }, true, true},
      {"fullscreen", local(17), [](auto& c) { c.fullscreen = true; }, true, true},
      {"refresh disconnected", local(19), [](auto& c) { c.connected = false; }, false, false},
      {"sound", local(20), [](auto& c) { c.sound_available = true; c.sound_on = true; }, true, true},
      {"file transfer", local(21), same, false, false},
      {"connection info", local(7), same, true, false},
  };
  for (const auto& c : cases) {
    // The change works on a copy, so that one case cannot affect the next. The lambdas may use the
    // snapshot directly because the base always has one.
    ui::ChromeState state = base;
    c.change(state);
    EXPECT_EQ(ui::row_enabled(state, c.row), c.enabled) << c.name;
    EXPECT_EQ(ui::row_checked(state, c.row), c.checked) << c.name;
  }
}

}  // namespace
