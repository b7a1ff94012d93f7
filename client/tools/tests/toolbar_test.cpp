// The toolbar's and the whiteboard panel's enable rules, as a table over hosts and panel states,
// and the short texts the panels show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "client/tools/toolbar.hpp"
#include "client/tools/tests/host_snapshot.hpp"
#include "client/tools/tools.hpp"

namespace {

namespace lt = qz_client::linux::linux_session_tools;
namespace st = qz_stream::session_tools;
using B = lt::ToolbarButton;

using lt::testing::apply_host;

TEST(Toolbar, EnableAndSelectRules) {
  struct Case {
    const char* what;
    std::vector<std::string> caps;
    bool drawing_allowed;
    std::vector<lt::ToolbarEntry> clicks;
    std::array<B, 4> expected;
  };
  const std::vector<std::string> all = {"file_transfer", "file_box", "whiteboard"};
  const std::vector<Case> cases = {
      {"a host without tools", {}, true, {}, {{{false, false}, {false, false}, {false, false}, {true, false}}}},
      {"everything offered", all, true, {}, {{{true, false}, {true, false}, {true, false}, {true, false}}}},
      {"view only: no whiteboard", all, false, {}, {{{true, false}, {true, false}, {false, false}, {true, false}}}},
      {"File box open", all, true, {lt::ToolbarEntry::file_box},
       {{{true, false}, {true, true}, {true, false}, {true, false}}}},
      {"File box closed again", all, true, {lt::ToolbarEntry::file_box, lt::ToolbarEntry::file_box},
       {{{true, false}, {true, false}, {true, false}, {true, false}}}},
      {"whiteboard after File box", all, true, {lt::ToolbarEntry::file_box, lt::ToolbarEntry::whiteboard},
       {{{true, false}, {true, false}, {true, true}, {true, false}}}},
      {"files closes the panel", all, true, {lt::ToolbarEntry::whiteboard, lt::ToolbarEntry::files},
       {{{true, false}, {true, false}, {true, false}, {true, false}}}},
      {"end menu", {}, true, {lt::ToolbarEntry::end_menu}, {{{false, false}, {false, false}, {false, false}, {true, true}}}},
  };
  for (const auto& c : cases) {
    qz_base::ManualClock clock;
    lt::Tools tools(clock, [](const std::string&) {});
    apply_host(tools, c.caps);
    for (auto click : c.clicks) lt::toolbar_click(tools, click, c.drawing_allowed);
    EXPECT_EQ(lt::toolbar_buttons(tools, c.drawing_allowed), c.expected) << c.what;
  }
}

TEST(Toolbar, WhiteboardPanelRules) {
  qz_base::ManualClock clock;
  lt::Tools tools(clock, [](const std::string&) {});
  apply_host(tools, {"whiteboard"});
  auto rules = lt::board_panel_rules(tools);
  EXPECT_EQ(rules.tools, (std::array<bool, 8>{true, true, true, true, true, true, false, false}));
  EXPECT_FALSE(rules.fill);
  EXPECT_FALSE(rules.undo);
  EXPECT_FALSE(rules.clear);

  apply_host(tools, {"whiteboard_v2", "whiteboard_style_v1"});
  tools.drawing_active = true;
  tools.choose_tool(lt::BoardTool::pen);
  tools.board_point({0.5f, 0.5f}, lt::BoardPhase::press);
  tools.board_point({0.5f, 0.5f}, lt::BoardPhase::release);
  rules = lt::board_panel_rules(tools);
  EXPECT_EQ(rules.tools, (std::array<bool, 8>{true, true, true, true, true, true, true, true}));
  EXPECT_TRUE(rules.fill && rules.undo && rules.clear);
  tools.clear_all();
  rules = lt::board_panel_rules(tools);
  EXPECT_TRUE(rules.undo) << "clear all can be undone";
  EXPECT_FALSE(rules.clear);
}

TEST(Toolbar, Texts) {
  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Size& c : {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.0 KB"}, Size{1536, "1.5 KB"},
                        Size{1048575, "1024.0 KB"}, Size{1048576, "1.0 MB"}, Size{1073741824, "1.0 GB"},
                        Size{68719476736, "64.0 GB"}}) {
    EXPECT_EQ(lt::size_text(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(lt::display_field(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(lt::display_field(std::string(97, 'a')), std::string(96, 'a') + "…");
  std::string korean;
  for (int i = 0; i < 100; ++i) korean += "\xED\x95\x9C";
  EXPECT_EQ(lt::display_field(korean), korean.substr(0, 96 * 3) + "…") << "characters, not bytes";
  EXPECT_EQ(lt::choice_label("24", true), "24 ✓");
  EXPECT_EQ(lt::choice_label("35%", false), "35%");
  EXPECT_TRUE(lt::same_size(3.05f, 3.0f));
  EXPECT_FALSE(lt::same_size(3.2f, 3.0f));
  EXPECT_TRUE(lt::same_opacity(0.355f, 0.35f));
  EXPECT_FALSE(lt::same_opacity(0.37f, 0.35f));
}

}  // namespace
