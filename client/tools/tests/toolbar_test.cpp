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

// Each case starts from new Tools, applies the host's capabilities, replays the clicks and
// compares all four buttons at once. In each pair the first value is enabled and the second
// selected; the order is files, File box, whiteboard, end menu.
TEST(Toolbar, EnableAndSelectRules) {
  struct Case {
    const char* what;
    std::vector<std::string> caps;
    bool drawing_allowed;
    // Clicks are replayed in order: a second click on an open panel closes it, and a click on
    // another entry takes over the selection.
    std::vector<lt::ToolbarEntry> clicks;
    std::array<B, 4> expected;
  };
  const std::vector<std::string> all = {"file_transfer", "file_box", "whiteboard"};
  // The end menu works even on a host that offers nothing. Without permission to draw just the
  // whiteboard goes off, and files is not left selected after its click, though it closes the open
  // panel.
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

// The host-tools check as the toolbar's tooltips and the overlay's line tell it: no session yet,
// the first check, a retried one, one that gave up, and a host that answered with or without
// each tool, with remote input on and off and the file access check of a host without transfer.
TEST(Toolbar, TooltipsCarryTheReasonsAToolCannotBeUsed) {
  using Check = lt::HostToolsCheck;
  // The three flags say in turn that there is a session, that the host has answered and that the
  // check gave up. The last value chooses between the wording for a first check and for a repeated
  // one.
  const Check no_session{false, false, false, lt::kInitialCheck};
  const Check checking{true, false, false, lt::kInitialCheck};
  const Check rechecking{true, false, false, lt::kRecheck};
  const Check failed{true, false, true, lt::kRecheck};
  const Check reported{true, true, false, lt::kInitialCheck};
  lt::Capabilities none, all;
  all.file_transfer = all.file_box = all.whiteboard = true;
  // The flags mean wanted, in flight and failed, in that order; idle has none set.
  const lt::LegacyProbe idle{}, probing{true, false, false}, in_flight{false, true, false}, probe_failed{false, false, true};
  struct Case {
    const char* what;
    Check check;
    lt::Capabilities caps;
    lt::LegacyProbe probe;
    bool remote_input;
    std::array<std::string, 4> tooltips;
    std::optional<std::string> line;
  };
  // The end menu's tooltip is the same in every case, as it depends on neither the check nor the
  // capabilities.
  const std::string end = "원격 제어 종료 메뉴";
  // The reasons have an order of precedence. Until the host has answered, the state of the check
  // is told for all three tools, even with remote input off. After that a missing capability comes
  // before disabled input, as the whiteboard of the host without tools shows. The file access
  // check changes the file transfer tooltip alone, and the overlay's line appears just while the
  // check runs or after it failed.
  const std::vector<Case> cases = {
      {"no session yet", no_session, none, idle, true,
       {"파일 전송 · 연결 확인 중", "파일 공유 · 연결 확인 중", "화이트보드 · 연결 확인 중", end}, std::nullopt},
      {"the first check", checking, none, idle, true,
       {"파일 전송 · 호스트 도구 확인 중", "파일 공유 · 호스트 도구 확인 중", "화이트보드 · 호스트 도구 확인 중", end},
       "호스트 도구 확인 중"},
      {"a retried check", rechecking, none, idle, true,
       {"파일 전송 · 호스트 도구 재확인 중", "파일 공유 · 호스트 도구 재확인 중", "화이트보드 · 호스트 도구 재확인 중", end},
       "호스트 도구 재확인 중"},
      {"a check that gave up", failed, none, idle, false,
       {"파일 전송 · 호스트 도구 확인 실패", "파일 공유 · 호스트 도구 확인 실패", "화이트보드 · 호스트 도구 확인 실패", end},
       "호스트 도구 확인 실패"},
      {"a host with every tool", reported, all, idle, true, {"파일 전송", "파일 공유", "화이트보드", end}, std::nullopt},
      {"remote input off", reported, all, idle, false,
       {"파일 전송", "파일 공유", "화이트보드 · 원격 입력이 비활성화됨", end}, std::nullopt},
      {"a host without tools", reported, none, idle, false,
       {"파일 전송 · 호스트에서 사용할 수 없음", "파일 공유 · 호스트에서 사용할 수 없음",
        "화이트보드 · 호스트에서 사용할 수 없음", end},
       std::nullopt},
      {"file access wanted", reported, none, probing, true,
       {"파일 전송 · 파일 접근 확인 중", "파일 공유 · 호스트에서 사용할 수 없음", "화이트보드 · 호스트에서 사용할 수 없음", end},
       std::nullopt},
      {"file access in flight", reported, none, in_flight, true,
       {"파일 전송 · 파일 접근 확인 중", "파일 공유 · 호스트에서 사용할 수 없음", "화이트보드 · 호스트에서 사용할 수 없음", end},
       std::nullopt},
      {"file access failed", reported, none, probe_failed, true,
       {"파일 전송 · 파일 접근 확인 실패", "파일 공유 · 호스트에서 사용할 수 없음", "화이트보드 · 호스트에서 사용할 수 없음", end},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lt::toolbar_tooltips(c.check, c.caps, c.probe, c.remote_input), c.tooltips) << c.what;
    EXPECT_EQ(lt::host_check_line(c.check), c.line) << c.what;
  }
  // The tools' own state: unbound, nothing is checked yet.
  qz_base::ManualClock clock;
  lt::Tools tools(clock, [](const std::string&) {});
  // Tools with no host applied must report the same state as the no_session row, so that row
  // matches what a new panel shows.
  EXPECT_EQ(lt::host_tools_check(tools), no_session);
}

TEST(Toolbar, WhiteboardPanelRules) {
  qz_base::ManualClock clock;
  lt::Tools tools(clock, [](const std::string&) {});
  apply_host(tools, {"whiteboard"});
  auto rules = lt::board_panel_rules(tools);
  // The plain whiteboard capability gives the first six tools; the last two and fill stay off
  // until the host below, which has whiteboard_v2 and whiteboard_style_v1.
  EXPECT_EQ(rules.tools, (std::array<bool, 8>{true, true, true, true, true, true, false, false}));
  EXPECT_FALSE(rules.fill);
  EXPECT_FALSE(rules.undo);
  EXPECT_FALSE(rules.clear);

  apply_host(tools, {"whiteboard_v2", "whiteboard_style_v1"});
  tools.drawing_active = true;
  tools.choose_tool(lt::BoardTool::pen);
  // A press and a release at one point, without any movement, already leave something on the
  // board, which turns on undo and clear.
  tools.board_point({0.5f, 0.5f}, lt::BoardPhase::press);
  tools.board_point({0.5f, 0.5f}, lt::BoardPhase::release);
  rules = lt::board_panel_rules(tools);
  EXPECT_EQ(rules.tools, (std::array<bool, 8>{true, true, true, true, true, true, true, true}));
  EXPECT_TRUE(rules.fill && rules.undo && rules.clear);
  // Clearing is itself a step that undo can take back, so undo stays on while clear goes off with
  // nothing left to remove.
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
  // Units change at each factor of 1024, and all but plain bytes get one decimal: 1536 / 1024 =
  // 1.5 KB. The unit is chosen before rounding, so 1048575, one byte short of a megabyte, reads
  // 1024.0 KB and not 1.0 MB.
  for (const Size& c : {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.0 KB"}, Size{1536, "1.5 KB"},
                        Size{1048575, "1024.0 KB"}, Size{1048576, "1.0 MB"}, Size{1073741824, "1.0 GB"},
                        Size{68719476736, "64.0 GB"}}) {
    EXPECT_EQ(lt::size_text(c.bytes), c.text) << c.bytes;
  }
  // A field of 96 characters is shown whole; a longer one is cut to 96 and gets an ellipsis, 97
  // characters in all.
  EXPECT_EQ(lt::display_field(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(lt::display_field(std::string(97, 'a')), std::string(96, 'a') + "…");
  std::string korean;
  // Each character takes three bytes in UTF-8, so 100 of them make 300 bytes and the cut must fall
  // at byte 96 * 3 = 288. Counting bytes would cut after 32 characters.
  for (int i = 0; i < 100; ++i) korean += "\xED\x95\x9C";
  EXPECT_EQ(lt::display_field(korean), korean.substr(0, 96 * 3) + "…") << "characters, not bytes";
  EXPECT_EQ(lt::choice_label("24", true), "24 ✓");
  EXPECT_EQ(lt::choice_label("35%", false), "35%");
  // Sizes and opacities are matched with a tolerance, since exact comparison of floats would miss
  // near values: 0.05 apart is the same size and 0.2 is not, while for opacity 0.005 is the same
  // and 0.02 is not.
  EXPECT_TRUE(lt::same_size(3.05f, 3.0f));
  EXPECT_FALSE(lt::same_size(3.2f, 3.0f));
  EXPECT_TRUE(lt::same_opacity(0.355f, 0.35f));
  EXPECT_FALSE(lt::same_opacity(0.37f, 0.35f));
}

// The File box view's heights: the list only with "file_box_list" and entries, capped by
// 0.45 of the panel and by what leaves the drop zone 140 high.
TEST(Toolbar, FileBoxLayout) {
  struct Case {
    const char* what;
    float height;
    bool lists;
    std::size_t entries;
    lt::BoxLayout expected;
  };
  // Without a list the zone gets the height less 118, so 800 gives 682. A card is 62 high with 8
  // between cards, so ten need 620 + 72 = 692, which fits in the panel of 2000. At 800 the cap is
  // 0.45 * 800 = 360, and the zone gets 682 - 360 - 16 = 306. In a panel of 100 neither height may
  // go below zero, but the gap remains.
  const Case cases[] = {
      {"no list capability", 800, false, 10, {0, 0, 682}},
      {"an empty list", 800, true, 0, {0, 0, 682}},
      {"one card", 800, true, 1, {62, 16, 604}},
      {"ten cards, capped by 0.45 of the panel", 800, true, 10, {360, 16, 306}},
      {"ten cards in a tall panel", 2000, true, 10, {692, 16, 1174}},
      {"ten cards, capped by the zone's room", 548, true, 10, {246.6f, 16, 167.4f}},
      {"a panel shorter than its header", 100, true, 3, {0, 16, 0}},
  };
  for (const Case& c : cases) {
    const auto got = lt::box_layout(c.height, c.lists, c.entries);
    // Heights that come from the factor 0.45 are inexact floats, hence the tolerance; the gap is a
    // plain constant and must match exactly.
    EXPECT_NEAR(got.list, c.expected.list, 0.01) << c.what;
    EXPECT_EQ(got.gap, c.expected.gap) << c.what;
    EXPECT_NEAR(got.zone, c.expected.zone, 0.01) << c.what;
  }
}

TEST(Toolbar, FileBoxCardIconsAndShortenedTitles) {
  // Case is ignored and only the last extension counts. No extension, a trailing dot or an
  // extension outside the known ones gives 20. A name that is nothing but .png still counts as a
  // picture, although std::filesystem sees no extension there.
  for (const auto& [name, icon] : std::vector<std::pair<std::string, int>>{
           {"photo.JPG", 18}, {"a.webp", 18}, {"notes.Md", 19}, {"data.yaml", 19}, {"archive.tar.gz", 20},
           {"README", 20}, {"trailing.", 20}, {".png", 18}}) {
    EXPECT_EQ(lt::box_icon(name), icon) << name;
  }
  // Fits when at most `n` characters wide (one point a character).
  const auto within = [](std::size_t n) {
    // n is captured by value because the returned function outlives this call.
    return [n](std::string_view s) {
      std::size_t chars = 0;
      // UTF-8 continuation bytes have 10 as their top bits; leaving them out counts characters
      // instead of bytes.
      for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
      return chars <= n;
    };
  };
  EXPECT_EQ(lt::middle_shortened("report.txt", within(10)), "report.txt");
  // Nine characters are four from the start, the ellipsis and four from the end.
  EXPECT_EQ(lt::middle_shortened("quarterly-report.txt", within(9)), "quar….txt") << "start and end kept";
  // Six characters leave five besides the ellipsis, and the odd one goes to the start: three and
  // two.
  EXPECT_EQ(lt::middle_shortened("한국어파일이름.txt", within(6)), "한국어…xt") << "cut at characters";
  EXPECT_EQ(lt::middle_shortened("wide", [](std::string_view s) { return s == "…"; }), "…");
  // The ellipsis is the shortest result, returned even when it does not fit, so the shortening
  // ends for any width.
  EXPECT_EQ(lt::middle_shortened("wide", [](std::string_view) { return false; }), "…") << "nothing fits";
}

TEST(Toolbar, ShortcutKeyCodes) {
  const auto& all = lt::shortcuts();
  // An ASSERT, because the lines below index up to all[4] and would read past the end of a shorter
  // list.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_STREQ(all[0].label, "Ctrl + Alt + Delete");
  // Vectors compare in order, so swapping two codes fails as well as changing one.
  EXPECT_EQ(all[0].keys, (std::vector<std::uint16_t>{224, 226, 76}));
  EXPECT_EQ(all[1].keys, (std::vector<std::uint16_t>{226, 43}));
  EXPECT_EQ(all[2].keys, (std::vector<std::uint16_t>{227, 43}));
  EXPECT_EQ(all[3].keys, (std::vector<std::uint16_t>{224, 41}));
  EXPECT_EQ(all[4].keys, (std::vector<std::uint16_t>{227}));
}

}  // namespace
