// The support controls window's size and place: the panel sizes per style and scale, above the
// host's panel when it fits there, the corner otherwise, and which published anchors count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "launcher/support/wing_layout.hpp"
#include "stream/wing/style.hpp"

namespace {

namespace style = qz_stream::host_wing_style;
namespace wing = qz_stream::linux_host_wing;
using wing::Placement;

TEST(SupportWingLayout, PanelDimensions) {
  struct Case {
    const char* what;
    style::PanelStyle style;
    float scale;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"expanded, one entry", {1, false, true}, 1.0f, {209, 228}},
      {"not expanded", {1, false, false}, 1.0f, {209, 197}},
      {"collapsed", {1, true, true}, 1.0f, {30, 72}},
      {"entries beyond five count as five", {9, false, true}, 1.0f, {209, 353}},
      {"twice the size", {1, false, true}, 2.0f, {417, 456}},
      {"scale 4 is the largest", {1, false, false}, 4.0f, {834, 788}},
      {"scale above 4", {1, false, true}, 4.01f, {0, 0}},
      {"scale 0", {1, false, true}, 0.0f, {0, 0}},
      {"negative scale", {1, false, true}, -1.0f, {0, 0}},
      {"not a number", {1, false, true}, nan, {0, 0}},
      {"infinite", {1, false, true}, std::numeric_limits<float>::infinity(), {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(style::dimensions(c.style, c.scale), c.want) << c.what;
}

TEST(SupportWingLayout, TheRendererDrawsThePanelAtThoseSizes) {
  // The window is placed by these sizes and shows the renderer's image, which must fit exactly.
  for (const style::PanelStyle s : {style::PanelStyle{1, false, true}, style::PanelStyle{1, false, false},
                                    style::PanelStyle{1, true, true}, style::PanelStyle{1, true, false}}) {
    qz_stream::wing::WingView view;
    view.participant_count = 1;
    view.collapsed = s.collapsed;
    view.participants_expanded = s.expanded;
    view.kind = 2;
    const qz_stream::wing::WingImage img = qz_stream::wing::render_with_linux_files(view, {}, {}, 1.0f);
    EXPECT_EQ(style::dimensions(s, 1.0f), std::make_pair(img.width, img.height))
        << "collapsed " << s.collapsed << ", expanded " << s.expanded;
  }
}

TEST(SupportWingLayout, AnchoredAndCornerPlacements) {
  const wing::AnchorRect screen{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    wing::AnchorRect anchor;
    std::uint32_t width, height, reserved;
    std::int16_t anchor_top;
    std::optional<Placement> want;
  };
  const std::vector<Case> cases = {
      {"above the host's panel, 12 pixels apart", screen, 209, 228, 228, 800, Placement{1711, 560, 209, 228}},
      {"collapsed keeps the full panel's top edge", screen, 30, 72, 228, 800, Placement{1890, 560, 30, 72}},
      {"too little room above the anchor", screen, 209, 228, 228, 200, std::nullopt},
      {"the anchor below the area", screen, 209, 228, 228, 1100, std::nullopt},
      {"an area partly off the screen is clipped", {-100, 0, 1000, 1080}, 209, 228, 228, 800,
       Placement{691, 560, 209, 228}},
      {"an area narrower than the panel", {0, 0, 200, 1080}, 209, 228, 228, 800, std::nullopt},
      {"an area of a second screen to the right", {1920, 0, 1920, 1080}, 209, 228, 228, 800, std::nullopt},
      {"a zero-width panel", screen, 0, 228, 228, 800, std::nullopt},
      {"a panel wider than 32767", screen, 40000, 228, 228, 800, std::nullopt},
      {"edges that overflow 32 bits", {std::numeric_limits<std::int32_t>::max() - 5, 0, 100000, 1080}, 209, 228, 228,
       800, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wing::placement_size_with_anchor(c.anchor, 1920, 1080, c.width, c.height, c.reserved, c.anchor_top),
              c.want)
        << c.what;
  }

  struct Corner {
    const char* what;
    std::uint16_t screen_width, screen_height;
    std::uint32_t width, height, reserved;
    std::optional<Placement> want;
  };
  const std::vector<Corner> corners = {
      {"bottom right", 1920, 1080, 209, 228, 228, Placement{1711, 852, 209, 228}},
      {"collapsed keeps the full panel's top edge", 1920, 1080, 30, 72, 228, Placement{1890, 852, 30, 72}},
      {"a screen lower than the full panel", 300, 100, 30, 72, 228, Placement{270, 0, 30, 72}},
      {"a screen smaller than the panel", 200, 150, 209, 228, 228, std::nullopt},
      {"a screen narrower than the panel", 200, 1080, 209, 228, 228, std::nullopt},
      {"a panel taller than its reserve", 1920, 1080, 209, 228, 197, Placement{1711, 852, 209, 228}},
  };
  for (const Corner& c : corners) {
    EXPECT_EQ(wing::corner_placement(c.screen_width, c.screen_height, c.width, c.height, c.reserved), c.want)
        << c.what;
  }
}

TEST(SupportWingLayout, OnlyAHostPanelInsideItsPublishedAreaIsAnAnchor) {
  const std::vector<std::uint32_t> published = {0x1200007, 0, 0, 1920, 1080, 0, 0, 0, 0};
  const wing::AnchorWindow host{.viewable = true,
                                .wm_class = wing::kAnchorClass,
                                .same_root = true,
                                .x = 1700,
                                .y = 820,
                                .width = 209,
                                .height = 228};
  struct Case {
    const char* what;
    std::uint8_t format;
    std::vector<std::uint32_t> values;
    wing::AnchorWindow window;
    bool trusted;
  };
  auto with = [&](auto change) {
    wing::AnchorWindow w = host;
    change(w);
    return w;
  };
  const std::string support_class("quenzel-support-wing\0Quenzel\0", 29);
  const std::string unterminated("quenzel-host-wing\0Quenzel", 25);
  const std::vector<Case> cases = {
      {"the host's panel", 32, published, host, true},
      {"format 16", 16, published, host, false},
      {"eight values", 32, {published.begin(), published.end() - 1}, host, false},
      {"ten values", 32, [&] { auto v = published; v.push_back(0); return v; }(), host, false},
      {"a hidden window", 32, published, with([](auto& w) { w.viewable = false; }), false},
      {"the support panel's class", 32, published, with([&](auto& w) { w.wm_class = support_class; }), false},
      {"a class without its last NUL", 32, published, with([&](auto& w) { w.wm_class = unterminated; }), false},
      {"another root", 32, published, with([](auto& w) { w.same_root = false; }), false},
      {"no size", 32, published, with([](auto& w) { w.height = 0; }), false},
      {"outside its area", 32, {0x1200007, 0, 0, 960, 1080, 0, 0, 0, 0}, host, false},
      {"past the screen's edge", 32, {0x1200007, 0, 0, 4000, 1080, 0, 0, 0, 0}, with([](auto& w) { w.x = 1800; }),
       false},
      {"above its area", 32, {0x1200007, 0, 900, 1920, 180, 0, 0, 0, 0}, host, false},
  };
  for (const Case& c : cases) {
    const auto got = wing::trusted_anchor(c.format, c.values, c.window, 1920, 1080);
    EXPECT_EQ(got.has_value(), c.trusted) << c.what;
    if (got) {
      EXPECT_EQ(*got, (wing::AnchorRect{0, 0, 1920, 1080})) << c.what;
    }
  }
}

}  // namespace
