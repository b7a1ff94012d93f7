#include <gtest/gtest.h>

#include "host/session/foreground_tools.hpp"

namespace {

namespace tl = qz_host::linux::tools;

class View final : public tl::LeaseView {
 public:
  explicit View(bool live) : live_(live) {}
  std::chrono::milliseconds remaining() const override {
    if (!live_) throw qz_base::Error("lease ended");
    return std::chrono::milliseconds(1000);
  }

 private:
  bool live_;
};

TEST(SessionToolsAuthority, Table) {
  const tl::Lease owner{"control", true};
  struct C {
    const char* what;
    bool input, support;
    std::optional<tl::Lease> lease;
    bool view_live;
    bool open;
    bool allowed;
  };
  const std::vector<C> cases = {
      {"Team owner with control", true, false, owner, true, true, true},
      {"ordinary viewer without a lease", true, false, std::nullopt, true, true, false},
      {"control but not an owner", true, false, tl::Lease{"control", false}, true, true, false},
      {"owner without a team_owner value", true, false, tl::Lease{"control", std::nullopt}, true, true, false},
      {"owner with view only", true, false, tl::Lease{"view", true}, true, true, false},
      {"no input", false, false, owner, true, true, false},
      {"support mode", true, true, owner, true, true, false},
      {"lease ended", true, false, owner, false, true, false},
      {"connection closed", true, false, owner, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto authority = tl::session_tools_authority(c.input, c.support, c.lease, std::make_shared<View>(c.view_live),
                                                 [open = c.open] { return open; });
    EXPECT_EQ(authority(), c.allowed);
  }
  EXPECT_FALSE(tl::session_tools_authority(true, false, owner, nullptr, [] { return true; })()) << "no lease view";
}

TEST(SessionTools, WhiteboardBoundsFollowTheChosenDisplay) {
  using qz_stream::capture_x11::DisplayInfo;
  using qz_stream::whiteboard_x11::Area;
  const std::vector<DisplayInfo> two = {{1920.5, -0.5, 1920, 1080}, {-1280.4, 100, 1280, 1024}};
  struct C {
    const char* what;
    std::vector<DisplayInfo> displays;
    std::uint8_t choice;
    bool enabled;
    std::optional<Area> area;
  };
  const std::vector<C> cases = {
      {"not enabled", two, 1, false, std::nullopt},
      {"all displays: the smallest x and y", two, 0, true, Area{-1280, -1, 800, 600}},
      {"display 1", two, 1, true, Area{1921, -1, 800, 600}},
      {"display 2", two, 2, true, Area{-1280, 100, 800, 600}},
      {"beyond the list", two, 3, true, Area{-1280, -1, 800, 600}},
      {"one display, choice 0 is that display", {{10, 20, 5, 5}}, 0, true, Area{10, 20, 800, 600}},
      {"one display, choice 1 names none", {{10, 20, 5, 5}}, 1, true, Area{10, 20, 800, 600}},
      {"no display", {}, 0, true, Area{0, 0, 800, 600}},
      {"beyond the 32-bit range", {{1e12, -1e12, 1, 1}}, 0, true, Area{INT32_MAX, INT32_MIN, 800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cell = std::make_shared<qz_stream::host_session::GeometryCell>();
    cell->current.display_index = c.choice;
    cell->current.width_pt = 800;
    cell->current.height_pt = 600;
    EXPECT_EQ((*tl::whiteboard_bounds(cell, c.displays, c.enabled))(), c.area);
  }
}

TEST(SessionTools, ErrorReplyText) {
  EXPECT_EQ(tl::error_reply("session tools require live Team owner control"),
            "{\"result\":\"error\",\"value\":\"session tools require live Team owner control\"}");
  EXPECT_EQ(tl::error_reply("a \"b\""), "{\"result\":\"error\",\"value\":\"a \\\"b\\\"\"}");
}

}  // namespace
