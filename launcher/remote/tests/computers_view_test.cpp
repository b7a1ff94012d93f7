/*
 * Checks the computers page, first through its plain functions and then as a drawn page.
 * Hand-built rows go through sectioning, search, address and summary formatting, and the choice of
 * selection at the start of a frame. The drawn tests run the page headless: a frame leaves row and
 * button positions in the shared state, and the next click is aimed at them, so a frame has to
 * come before a click. What a frame reports is replaced by the next one, so the click helpers
 * watch every frame. The last test takes its rows from the launcher's own list builders.
 */
#include "launcher/remote/computers_view.hpp"

#include <gtest/gtest.h>

#include "launcher/shell/harness.hpp"

namespace qz_launcher::computers_view {
namespace {

using qz_stream::launcher::OperatingSystem;
using St = qz_stream::launcher::Status::State;

// Address, detail, dial and system keep their defaults; a test that needs them sets them
// afterwards. `online` and `state` are independent, so an offline row has to be given its state as
// well.
Row row(std::string id, std::string name, bool online, std::string last = "", St state = St::Online) {
  Row r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.online = online;
  r.last_used = std::move(last);
  r.status.state = state;
  return r;
}

// One row for each section, in section order. Tests depend on the positions as well as the ids:
// rows[0] is online and rows[3] is offline.
std::vector<Row> personal() {
  auto recent = row("announced:a", "Alpha", true, "Today 9:00 AM");
  recent.address = "192.0.2.1:7000";
  recent.dial = Dial{Dial::Named{"alpha"}};
  // Spaces instead of an empty text: Bravo is expected in section 1, not beside Alpha in section
  // 0, so a blank last-used text has to count as none.
  auto mine = row("announced:b", "Bravo", true, "   ");
  auto saved = row("saved:10.0.0.5:7000", "Office", true, "", St::SavedAddress);
  saved.address = saved.detail = "10.0.0.5:7000";
  // The double-click test compares the whole dial, pin included, so a change here has to be
  // repeated there.
  saved.dial = Dial{Dial::Address{"10.0.0.5:7000", std::string(64, 'a')}};
  auto off = row("saved:gone", "Gone", false, "", St::Offline);
  return {recent, mine, saved, off};
}

// The sections as (index, names).
std::vector<std::pair<int, std::vector<std::string>>> shown(const State& s, const std::vector<Row>& rows, bool company) {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  for (const auto& sec : list_sections(s, rows, company)) {
    std::vector<std::string> names;
    // Sections hold pointers to rows. Copying the names gives a result that compares by value and
    // does not depend on how long the rows live.
    for (const Row* r : sec.rows) names.push_back(r->name);
    out.emplace_back(sec.index, names);
  }
  return out;
}

// Filter 0 keeps every row, 1 the online ones and 2 the offline ones. While a filter or a query is
// active, a section left without rows disappears; with neither, its header stays even when it is
// empty.
TEST(ComputersView, SectionsFiltersAndSearch) {
  using Shown = std::vector<std::pair<int, std::vector<std::string>>>;
  struct Case {
    const char* what;
    std::string search;
    std::uint8_t filter;
    Shown want;
  };
  const Case cases[] = {
      {"everything", "", 0, {{0, {"Alpha"}}, {1, {"Bravo"}}, {2, {"Office"}}, {3, {"Gone"}}}},
      {"blank search is no query", "   ", 0, {{0, {"Alpha"}}, {1, {"Bravo"}}, {2, {"Office"}}, {3, {"Gone"}}}},
      {"online only", "", 1, {{0, {"Alpha"}}, {1, {"Bravo"}}, {2, {"Office"}}}},
      {"offline only", "", 2, {{3, {"Gone"}}}},
      {"any case, the stored address", "  192.0.2.1 ", 0, {{0, {"Alpha"}}}},
      {"the detail text", "10.0.0.5", 0, {{2, {"Office"}}}},
      {"the last-used text", "today", 0, {{0, {"Alpha"}}}},
      {"no match", "zulu", 0, {}},
  };
  for (const auto& c : cases) {
    State s;
    s.search = c.search;
    s.filter = c.filter;
    EXPECT_EQ(shown(s, personal(), false), c.want) << c.what;
  }
  // A company workspace has no saved addresses section; an empty list still shows the headers.
  EXPECT_EQ(shown(State{}, {}, true), (Shown{{0, {}}, {1, {}}, {3, {}}}));
  // The personal list has all four sections. The company list above skips index 2 and still calls
  // its last section 3, so an index means the same section in both.
  EXPECT_EQ(shown(State{}, {}, false).size(), 4u);
  // A query opens every section with matches whatever its flag.
  State closed;
  // start_frame has not run on this state, so the section flags still have their defaults, which
  // the last expectation shows to be closed.
  closed.search = "alpha";
  EXPECT_TRUE(list_sections(closed, personal(), false)[0].open);
  closed.search.clear();
  EXPECT_FALSE(list_sections(closed, personal(), false)[0].open);
}

// "456789" crosses a gap in the shown "123 456 789 012" and still matches, while "123 456" occurs
// only in the shown form and does not. Search therefore has to read the stored address, not
// display_address.
TEST(ComputersView, CompanyPublicIdMatchesItsDigitsNotTheShownGroups) {
  auto r = row("team:w:h", "Desk", true);
  r.address = "123456789012";
  EXPECT_EQ(display_address(r), "123 456 789 012");
  EXPECT_TRUE(listed(r, list_query("456789"), 0));
  EXPECT_FALSE(listed(r, list_query("123 456"), 0));
}

// Grouping needs a team id, exactly 12 characters and nothing but digits. Eleven or thirteen
// digits, a trailing letter or a saved id each break one condition and return the address
// unchanged; an empty address becomes a dash.
TEST(ComputersView, DisplayAddress) {
  struct Case {
    const char* id;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"team:w:h", "123456789012", "123 456 789 012"},
      {"team:w:h", "12345678901", "12345678901"},
      {"team:w:h", "1234567890123", "1234567890123"},
      {"team:w:h", "12345678901a", "12345678901a"},
      {"saved:x", "123456789012", "123456789012"},
      {"team:w:h", "", "\u2014"},
  };
  for (const auto& c : cases) {
    Row r;
    r.id = c.id;
    r.address = c.address;
    EXPECT_EQ(display_address(r), c.want) << c.id << " " << c.address;
  }
}

// The width is the available space less 32, but at least 220: 611 gives 579, while 251 would give
// 219 and is raised to 220. The layout follows from that width, Medium from 580 and Wide from 860,
// so the cases sit on both sides of each step.
TEST(ComputersView, PageWidths) {
  struct Case {
    float available;
    float w;
    Layout layout;
  };
  const Case cases[] = {{611, 579, Layout::Narrow}, {612, 580, Layout::Medium}, {891, 859, Layout::Medium},
                        {892, 860, Layout::Wide},  {251, 220, Layout::Narrow}, {0, 220, Layout::Narrow}};
  for (const auto& c : cases) {
    const auto p = page_width(c.available);
    EXPECT_EQ(p.width, c.w) << c.available;
    EXPECT_EQ(p.layout, c.layout) << c.available;
  }
}

TEST(ComputersView, AddAddressRequest) {
  struct Case {
    const char* host;
    const char* port;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"192.168.1.10", "7000", "192.168.1.10:7000"}, {"192.168.1.10", "", "192.168.1.10"},
      {" 10.0.0.5 ", " 7000 ", "10.0.0.5:7000"},     {"10.0.0.5:22", "7000", "10.0.0.5:22"},
      {"fe80::1", "7000", "fe80::1"},                {"   ", "7000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(add_address_request(c.host, c.port), c.want) << c.host;
}

// The steps share one State and each builds on what the call before left in it, so they cannot be
// reordered or run alone.
TEST(ComputersView, FrameStartKeepsOrChoosesTheSelection) {
  const auto rows = personal();
  State s;
  start_frame(s, std::nullopt, rows);
  EXPECT_TRUE(s.initialised);
  EXPECT_EQ(s.sections, (std::array<bool, 4>{true, true, true, true}));
  EXPECT_EQ(s.selected_id, "announced:a") << "the first online row";
  s.selected_id = "saved:gone";
  start_frame(s, std::nullopt, rows);
  EXPECT_EQ(s.selected_id, "saved:gone") << "a listed selection stays";
  s.selected_id = "vanished";
  // The offline row is put first on purpose: taking the front row would select "saved:gone", so
  // this shows that an online row further down is preferred.
  start_frame(s, std::nullopt, {rows[3], rows[0]});
  EXPECT_EQ(s.selected_id, "announced:a");
  start_frame(s, std::nullopt, {rows[3]});
  EXPECT_EQ(s.selected_id, "saved:gone") << "no row online: the first";
  // A scope change closes the form, resets the filter and selects anew.
  s.add_address = true;
  s.filter = 2;
  // The new list is empty, so the old selection has to go and nothing can take its place.
  start_frame(s, std::string("w1"), {});
  EXPECT_FALSE(s.add_address);
  EXPECT_EQ(s.filter, 0);
  EXPECT_FALSE(s.selected_id);
  // With the form open no default is chosen.
  s.add_address = true;
  // The scope is "w1" as in the call before, so this is no change that would close the form. The
  // list does hold an online row, so only the open form keeps it from being selected.
  start_frame(s, std::string("w1"), rows);
  EXPECT_FALSE(s.selected_id);
  // Another workspace is a change too; the same one is not.
  s.filter = 1;
  start_frame(s, std::string("w1"), rows);
  EXPECT_EQ(s.filter, 1);
  start_frame(s, std::string("w2"), rows);
  EXPECT_EQ(s.filter, 0);
}

// The parts come in the order source, system, address, last use, and one without a value is left
// out together with its separator. A given company name replaces the general "Company computers".
TEST(ComputersView, SummaryLine) {
  // `{last}` imitates a translation placeholder. It has to come out as typed, so the value must
  // not be expanded again once it is in the sentence.
  auto r = row("team:w:h", "Desk", true, "Today {last} 9:00");
  r.address = "10.0.0.5:7000";
  EXPECT_EQ(summary_line(r, Source::Company, std::nullopt),
            "Company computers · 10.0.0.5:7000 · Last connected Today {last} 9:00");
  r.os = OperatingSystem::Linux;
  r.last_used.clear();
  EXPECT_EQ(summary_line(r, Source::Company, std::string("Acme")), "Acme · Linux · 10.0.0.5:7000");
  auto saved = row("saved:x", "X", false, "", St::SavedAddress);
  EXPECT_EQ(summary_line(saved, Source::Personal, std::nullopt), "Saved addresses");
  EXPECT_EQ(os_name(OperatingSystem::Unknown), "Unknown");
}

// The page drawn headless: clicks and double-clicks on its rows.
struct Page {
  kit::Harness h{i18n::kEnglish, 1.0f, ImVec2(1160, 760)};
  State state;
  std::vector<Row> personal_rows = personal();
  std::vector<Row> company_rows;
  std::optional<std::string> scope;
  std::string host, port;
  Outcome last;
  // The lambda holds `this`, so a Page has to stay where it was built: the body of a copy would go
  // on drawing the members of the Page it was copied from.
  std::function<void()> body = [this] {
    last = draw(state, scope, personal_rows, {}, std::nullopt, company_rows, host, port, "");
  };
  // Reads the positions recorded by the latest draw. An undrawn id marks the test as failed but
  // returns (0, 0), and the caller goes on; ASSERT cannot be used here because it returns no
  // value.
  ImVec2 centre(const std::string& id) const {
    for (const auto& [drawn, at] : state.drawn_rows) {
      if (drawn == id) return at;
    }
    ADD_FAILURE() << id << " was not drawn";
    return {};
  }
  // Two clicks in a row: the second frame of the second click sees the double-click.
  Outcome double_click(const std::string& id) {
    const ImVec2 at = centre(id);
    // `last` is overwritten in every frame and a click takes several, so the launch is kept from
    // the frame that reports it. Without a launch the result is an empty Outcome.
    std::optional<Outcome> launch;
    auto watch = [&] {
      body();
      if (last.launch) launch = last;
    };
    h.click(at, watch);
    h.click(at, watch);
    return launch.value_or(Outcome{});
  }
};

TEST(ComputersView, DoubleClickRequestsALaunchOnlyForARowWithADial) {
  Page p;
  p.h.frame(p.body);
  p.h.frame(p.body);
  const auto launched = p.double_click("saved:10.0.0.5:7000");
  ASSERT_TRUE(launched.launch);
  EXPECT_EQ(launched.launch->first, "Office");
  EXPECT_EQ(launched.launch->second, (Dial{Dial::Address{"10.0.0.5:7000", std::string(64, 'a')}}));
  // A row without a dial is selected, nothing more.
  const auto none = p.double_click("saved:gone");
  EXPECT_FALSE(none.launch);
  EXPECT_EQ(p.state.selected_id, "saved:gone");

  // A company row: the Team dial.
  auto team = row("team:w1:h1", "Desk", true);
  team.dial = Dial{Dial::Team{"w1", "h1"}};
  p.company_rows = {team};
  p.scope = "w1";
  // The recorded positions still belong to the personal rows. The page has to be drawn in the new
  // scope before the company row can be found.
  p.h.frame(p.body);
  p.h.frame(p.body);
  const auto team_launch = p.double_click("team:w1:h1");
  ASSERT_TRUE(team_launch.launch);
  EXPECT_EQ(team_launch.launch->second, (Dial{Dial::Team{"w1", "h1"}}));
}

}  // namespace
}  // namespace qz_launcher::computers_view

namespace qz_launcher::computers_view {
namespace {

TEST(ComputersView, TheAddAddressFormSendsItsTextsAndStaysOpen) {
  Page p;
  p.personal_rows.clear();
  p.h.frame(p.body);  // the first frame is a change of scope, which closes the form
  p.state.add_address = true;
  // The spaces are deliberate: the request has to come out trimmed, while the field keeps the text
  // exactly as typed.
  p.host = " 10.0.0.5 ";
  p.port = "7000";
  p.h.frame(p.body);
  p.h.frame(p.body);
  // Guards the click below: with no position recorded for the button it would land in the corner
  // of the page, and the test would fail for an unclear reason.
  ASSERT_GT(p.state.targets.connect.y, 0.0f);
  std::optional<std::string> probe;
  p.h.click(p.state.targets.connect, [&] {
    p.body();
    if (p.last.probe) probe = p.last.probe;
  });
  EXPECT_EQ(probe, "10.0.0.5:7000");
  EXPECT_TRUE(p.state.add_address);
  EXPECT_EQ(p.host, " 10.0.0.5 ");
}

}  // namespace
}  // namespace qz_launcher::computers_view

namespace qz_launcher::computers_view {
namespace {

// The identity line of rows as the list builders make them: the pinned fingerprint as data, the
// directory's name after translation, and a registration the website manages speaking for
// itself whether or not it can be dialled now.
TEST(ComputersView, IdentityLineOfEachKindOfRow) {
  using qz_stream::connections::Connection;
  const std::string fp(64, 'c');
  const auto saved = [](std::string name, std::optional<std::string> host, std::optional<std::string> address,
                        std::optional<std::string> pin) {
    Connection c{std::move(name)};
    c.host = std::move(host);
    c.address = std::move(address);
    c.fingerprint = std::move(pin);
    return c;
  };
  // The second argument lists what the directory announces now. "away" is not in it, so plain[3]
  // has a directory name but no dial.
  const auto plain = qz_stream::launcher::rows(
      {saved("Desk", "desk-{host}", std::nullopt, std::nullopt), saved("Pinned", std::nullopt, "10.0.0.5:7000", fp),
       saved("Fresh", std::nullopt, "10.0.0.6:7000", std::nullopt), saved("Away", "away", std::nullopt, std::nullopt)},
      {{"desk-{host}", "192.0.2.1:7000"}});
  qz_signal::login::RegisteredHost online{"h1", "Studio", std::string("studio"), true};
  qz_signal::login::RegisteredHost offline{"h2", "Attic", std::nullopt, false};
  const auto registered = qz_stream::launcher::registered_rows({}, {online, offline});
  account_effects::TeamHost team_host;
  team_host.id = "t-host";
  team_host.name = "Lab";
  team_host.status = account_effects::TeamHost::Status::Online;
  team_host.control = true;
  team_host.can_join = true;
  // Only the id and the status differ from the online host, so the absent dial of team[1] comes
  // from its being offline.
  auto away = team_host;
  away.id = "t-away";
  away.status = account_effects::TeamHost::Status::Offline;
  const auto team = qz_stream::launcher::team_rows("w1", {team_host, away}, 0);
  // The cases below depend on these facts. If a builder changed which rows get a dial, the test
  // stops here instead of comparing texts for the wrong kind of row.
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_FALSE(plain[3].dial) << "not announced now";
  ASSERT_EQ(registered.size(), 2u);
  ASSERT_EQ(team.size(), 2u);
  ASSERT_TRUE(team[0].dial);
  ASSERT_FALSE(team[1].dial);

  constexpr ImU32 kBodyGrey = IM_COL32(0x55, 0x55, 0x53, 255);
  // Expected only for the address that has no pin; every other identity line uses the body grey.
  constexpr ImU32 kMutedGrey = IM_COL32(0x72, 0x72, 0x6F, 255);
  struct Case {
    // Refers into plain, registered and team, so those vectors must not change while the cases are
    // in use.
    const Row& row;
    i18n::Language language;
    std::string text;
    bool monospace;
    ImU32 colour;
  } cases[] = {
      // The name is put in after translation, so braces in it stay as they are.
      {plain[0], i18n::kEnglish, "directory resolves “desk-{host}”", false, kBodyGrey},
      {plain[0], i18n::kKorean, "디렉터리가 “desk-{host}”를 찾습니다", false, kBodyGrey},
      {plain[1], i18n::kEnglish, fp, true, kBodyGrey},
      {plain[1], i18n::kJapanese, fp, true, kBodyGrey},
      {plain[2], i18n::kEnglish, "No pinned certificate — never connected", false, kMutedGrey},
      // A saved name the directory does not announce now is still the directory's to resolve.
      {plain[3], i18n::kEnglish, "directory resolves “away”", false, kBodyGrey},
      {registered[0], i18n::kEnglish, "Directory identity is checked when connected", false, kBodyGrey},
      {registered[1], i18n::kEnglish, "Host registration is managed on the website", false, kBodyGrey},
      {team[0], i18n::kEnglish, "Company identity is resolved when connected", false, kBodyGrey},
      // An offline company host cannot be joined now, but the company still vouches for it.
      {team[1], i18n::kEnglish, "Company identity is resolved when connected", false, kBodyGrey},
  };
  for (const auto& c : cases) {
    // The language is global and the line is translated when it is asked for, so it has to be set
    // before identity_line is called.
    i18n::set_language(c.language);
    const auto line = identity_line(c.row);
    EXPECT_EQ(line.text, c.text) << c.row.id;
    EXPECT_EQ(line.monospace, c.monospace) << c.row.id;
    EXPECT_EQ(line.colour, c.colour) << c.row.id;
    EXPECT_EQ(line.size, c.monospace ? 10.5f : 11.5f) << c.row.id;
  }
  // Puts the global language back for later tests. The loop uses EXPECT, not ASSERT, so this line
  // is reached even after a mismatch.
  i18n::set_language(i18n::kEnglish);

  // A hand-edited address dial with an empty pin has nothing pinned either.
  Row bare = plain[1];
  // The rest of the "Pinned" row stays as it was, so the empty pin in the dial alone has to change
  // the line.
  bare.dial = Dial{Dial::Address{"10.0.0.5:7000", ""}};
  EXPECT_EQ(identity_line(bare).text, "No pinned certificate — never connected");
}

}  // namespace
}  // namespace qz_launcher::computers_view
