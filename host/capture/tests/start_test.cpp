// Where pictures come from, without a desktop: the display choices offered to viewers, the
// choice numbers and the displays they name, the display chosen at start, the paused captures
// kept for a switch back, and the refusals of a virtual monitor.
#include "host/capture/start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace {

namespace cap = qz_host::linux::capture;
using cap::DisplayChoice;
using cap::DisplayInfo;

DisplayInfo monitor(double x, double y, std::uint32_t w, std::uint32_t h, bool primary = false) {
  return DisplayInfo{x, y, w, h, w, h, 0, primary};
}

TEST(DisplayChoices, WholeDesktopFirstThenEachOfSeveralDisplaysFromTheTopLeftCorner) {
  struct Case {
    const char* what;
    std::vector<DisplayInfo> displays;
    std::vector<DisplayChoice> choices;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one, away from the origin", {monitor(100, 50, 1920, 1080)}, {{0, 0, 1920, 1080}}},
      {"left of the origin, different heights",
       {monitor(0, 0, 1920, 1080, true), monitor(-1280, 0, 1280, 1024)},
       {{0, 0, 3200, 1080}, {1280, 0, 1920, 1080}, {0, 0, 1280, 1024}}},
      {"halves round away from zero", {monitor(0.5, 0, 100, 100), monitor(100.5, 0, 100, 100)},
       {{0, 0, 200, 100}, {0, 0, 100, 100}, {100, 0, 100, 100}}},
      {"sizes past 16 bits are cut", {monitor(0, 0, 40000, 100), monitor(40000, 0, 40000, 100)},
       {{0, 0, 65535, 100}, {0, 0, 40000, 100}, {40000, 0, 40000, 100}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cap::display_choices(c.displays), c.choices) << c.what;
}

TEST(DisplayChoices, ChoiceNumbersAndTheDisplaysTheyName) {
  // With several displays choice 0 is all of them and choice n display n - 1; with one display
  // the choice is the index.
  struct Case {
    std::optional<std::size_t> index;
    std::size_t displays;
    std::uint8_t choice;
    std::optional<std::size_t> named;  // what the choice names again
  };
  const Case cases[] = {
      {std::nullopt, 2, 0, std::nullopt}, {0, 2, 1, 0}, {1, 2, 2, 1}, {2, 3, 3, 2},
      {0, 1, 0, 0},                       {std::nullopt, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cap::choice_for(c.index, c.displays), c.choice) << c.displays << " displays";
    EXPECT_EQ(cap::target_of(c.choice, c.displays), c.named) << c.displays << " displays, choice " << int{c.choice};
  }
}

TEST(DisplayChoices, InputLandsOnTheDisplayShown) {
  // The same rule for a switch inside a session and for the session that follows it.
  const std::vector<DisplayInfo> two = {monitor(0, 0, 640, 360, true), monitor(640, 0, 640, 360)};
  const std::vector<DisplayInfo> left = {monitor(0, 0, 1920, 1080, true), monitor(-1280, 0, 1280, 1024)};
  struct Case {
    const char* what;
    std::vector<DisplayInfo> displays;
    std::optional<std::size_t> shown;
    double x, y;
  };
  const Case cases[] = {
      {"the primary", two, 0, 0, 0},
      {"the second monitor", two, 1, 640, 0},
      {"every display", two, std::nullopt, 0, 0},
      {"every display, one left of the origin", left, std::nullopt, -1280, 0},
      {"an index past the list", two, 2, 0, 0},
      {"no list (the portal)", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = cap::input_rect(c.displays, c.shown, 800, 600);
    EXPECT_EQ(r.x, c.x) << c.what;
    EXPECT_EQ(r.y, c.y) << c.what;
    EXPECT_EQ(r.width, 800) << c.what;
    EXPECT_EQ(r.height, 600) << c.what;
  }
}

TEST(DisplayChoices, StartShowsTheRequestedDisplayOrTheFirstPrimaryOne) {
  const std::vector<DisplayInfo> second_primary = {monitor(0, 0, 800, 600), monitor(800, 0, 800, 600, true)};
  const std::vector<DisplayInfo> none_primary = {monitor(0, 0, 800, 600), monitor(800, 0, 800, 600)};
  EXPECT_EQ(cap::choose_display(second_primary, 0).second, 1u);  // 0 cannot force the first
  EXPECT_EQ(cap::choose_display(second_primary, 1).second, 1u);
  EXPECT_EQ(cap::choose_display(none_primary, 0).second, 0u);
  EXPECT_EQ(cap::choose_display(none_primary, 5).second, 5u);  // checked by the caller
}

// A capture that says whether it is paused and when it is gone.
struct Probe final : cap::Capture {
  explicit Probe(int* alive) : alive(alive) { ++*alive; }
  ~Probe() override { --*alive; }
  std::optional<cap::CapturedFrame> next_frame(std::chrono::nanoseconds) override { return std::nullopt; }
  void capture_once() override {}
  std::optional<cap::CapturedFrame> last_frame() const override { return std::nullopt; }
  std::uint64_t dropped_frames() const override { return 0; }
  cap::Sizes sizes() const override { return {}; }
  bool can_park() const override { return true; }
  void set_paused(bool p) override { paused = p; }
  int* alive;
  bool paused = false;
};

TEST(ParkedCaptures, KeepsSevenPausedAndStopsTheRest) {
  int alive = 0;
  cap::ParkedCaptures parked;
  for (std::size_t i = 0; i < 9; ++i) parked.park(i, std::make_unique<Probe>(&alive));
  EXPECT_EQ(alive, 7) << "the eighth and ninth were stopped";
  EXPECT_EQ(parked.captures.size(), 7u);
  for (const auto& [key, c] : parked.captures) EXPECT_TRUE(static_cast<Probe&>(*c).paused);
  // Parking under a key that is taken replaces (and stops) the one there, even when full.
  parked.park(std::size_t{3}, std::make_unique<Probe>(&alive));
  EXPECT_EQ(alive, 7);
  auto taken = parked.take(std::size_t{3});
  ASSERT_TRUE(taken);
  EXPECT_EQ(parked.take(std::size_t{3}), nullptr);
  EXPECT_EQ(parked.take(std::nullopt), nullptr);
  parked.park(std::nullopt, std::move(taken));  // every display has a key of its own
  EXPECT_TRUE(parked.take(std::nullopt));
  EXPECT_EQ(alive, 6);
}

std::string start_error(cap::Backend backend) {
  try {
    (void)cap::start_capture(backend, std::nullopt, 30, true, false);
  } catch (const qz_base::Error& e) {
    return e.chain();
  }
  return "started";
}

TEST(StartCapture, VirtualMonitorsNeedThePortalAndAWaylandSession) {
  const char* saved = std::getenv("XDG_SESSION_TYPE");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  EXPECT_EQ(start_error(cap::Backend::X11), "virtual displays require a Wayland ScreenCast portal, not X11");
  for (const char* x11 : {"x11", "X11"}) {
    ::setenv("XDG_SESSION_TYPE", x11, 1);
    EXPECT_EQ(start_error(cap::Backend::Auto), "virtual displays require a Wayland session; this session is X11");
    EXPECT_EQ(start_error(cap::Backend::Portal), "virtual displays require a Wayland session; this session is X11");
  }
  if (before) {
    ::setenv("XDG_SESSION_TYPE", before->c_str(), 1);
  } else {
    ::unsetenv("XDG_SESSION_TYPE");
  }
}

}  // namespace
