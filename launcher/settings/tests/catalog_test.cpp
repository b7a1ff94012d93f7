/*
 * Checks the settings catalogue and the rules built on it: which rows exist, their section, group
 * and note, how search finds them, and when a group stays open. It also covers the name used to
 * register this computer with a company, the approval countdown and the choice of workspace. The
 * tests build the catalogue or start from `SettingsState::empty`, then set errors, drafts or
 * values directly, so no settings file is loaded.
 */
#include "launcher/settings/catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "launcher/settings/company_name.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher::settings_view;

class SettingsCatalog : public ::testing::Test {
 protected:
  void SetUp() override { qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish); }
};

// The key alone does not identify a row: "no-audio" exists once for the viewer and once for the
// host, so the first target decides. The result refers into `all`, which must outlive it. A
// missing row throws with its key, which fails the test with a readable reason.
const CatalogEntry& entry(const std::vector<CatalogEntry>& all, std::string_view key, SettingsTarget first) {
  for (const auto& e : all) {
    if (e.field->key == key && e.targets[0] == first) return e;
  }
  throw std::runtime_error("no entry " + std::string(key));
}

TEST_F(SettingsCatalog, HiddenFieldsNeverAppear) {
  const auto all = build_catalog();
  for (const auto& e : all) {
    EXPECT_FALSE(e.field->unavailable) << e.field->key;
    for (std::string_view hidden : {"capture", "log-input", "fullscreen", "no-overlay", "hotkey-stats"}) {
      EXPECT_NE(e.field->key, hidden);
    }
  }
}

TEST_F(SettingsCatalog, SearchingHostFindsEveryRowThatWritesHostConf) {
  const auto all = build_catalog();
  std::size_t host_rows = 0;
  for (const auto& e : all) {
    // Looks through the whole target list because the host can come second, as in the "signal"
    // row, which writes the client file first.
    const bool writes_host = std::find(e.targets.begin(), e.targets.end(), SettingsTarget::Host) != e.targets.end();
    if (writes_host) {
      ++host_rows;
      EXPECT_TRUE(catalog_matches(e, "host")) << e.field->key;
      // Mixed case, doubled spaces and spaces at the ends must not affect the match.
      EXPECT_TRUE(catalog_matches(e, "  HOST  configuration ")) << e.field->key;
    }
    if (e.section == SettingsSection::Host) {
      EXPECT_TRUE(catalog_matches(e, "access")) << e.field->key;
    }
  }
  // Keeps the loop above from passing on a catalogue with few or no host rows.
  EXPECT_GT(host_rows, 20u);
  // Network rows write both files and say so.
  const auto& signal = entry(all, "signal", SettingsTarget::Client);
  EXPECT_EQ(signal.targets, (std::vector<SettingsTarget>{SettingsTarget::Client, SettingsTarget::Host}));
  EXPECT_FALSE(catalog_matches(entry(all, "vsync", SettingsTarget::Client), "host"));
}

TEST_F(SettingsCatalog, SectionsAndGroups) {
  const auto all = build_catalog();
  struct Case {
    std::string key;
    SettingsTarget target;
    SettingsSection section;
    std::string group;
  };
  using S = SettingsSection;
  using T = SettingsTarget;
  // The same key can land in different places by target: "no-audio" belongs to Connection
  // permissions for the viewer and to Hosting and access for the host. The loop also requires a
  // description for each group named here.
  const Case cases[] = {
      {"auto-start", T::Client, S::General, "Identity and startup"},
      {"no-trust-prompt", T::Client, S::Advanced, "Connection identity"},
      {"no-audio", T::Client, S::ConnectionDefaults, "Connection permissions"},
      {"hotkey-disconnect", T::Client, S::ConnectionDefaults, "Keyboard shortcuts"},
      {"gamepad-type", T::Client, S::ConnectionDefaults, "Game controllers"},
      {"no-gamepad", T::Client, S::ConnectionDefaults, "Game controllers"},
      {"audio-volume", T::Client, S::ConnectionDefaults, "Audio playback"},
      {"audio-codec", T::Client, S::Advanced, "Viewer compatibility"},
      {"window", T::Client, S::ConnectionDefaults, "Window and input"},
      {"fps", T::Host, S::Advanced, "Ordinary host video defaults"},
      {"no-audio", T::Host, S::Host, "Hosting and access"},
      {"port", T::Host, S::Advanced, "Network"},
      {"client-port", T::Client, S::Advanced, "Network"},
  };
  for (const auto& c : cases) {
    const auto& e = entry(all, c.key, c.target);
    EXPECT_EQ(e.section, c.section) << c.key;
    EXPECT_EQ(catalog_section(e), c.group) << c.key;
    EXPECT_FALSE(group_description(c.group).empty()) << c.group;
  }
  EXPECT_EQ(row_note(entry(all, "signal", T::Client)), "Viewer · next connection; ordinary host · restart.");
  EXPECT_EQ(row_note(entry(all, "port", T::Host)), "Ordinary host · restart.");
  EXPECT_EQ(row_note(entry(all, "client-port", T::Client)), "Viewer · next connection.");
  EXPECT_EQ(row_note(entry(all, "block-daisy-chain", T::Host)),
            "Launcher policy · next outward connection; no host restart needed.");
  // A row may have no note at all; the result is then empty.
  EXPECT_EQ(row_note(entry(all, "fps", T::Host)), "");
}

TEST_F(SettingsCatalog, WordSearch) {
  struct Case {
    std::string text, query;
    bool match;
  };
  // Each word of the query must occur in the text, in whatever order, so "RATE initial" matches
  // and "frame speed" does not, for want of "speed". A blank query matches any text. Case is
  // folded beyond ASCII, and Unicode spaces separate words: the no-break space in the text and the
  // em space in the query still match.
  const Case cases[] = {
      {"Initial Frame Rate", "frame", true},      {"Initial Frame Rate", "RATE initial", true},
      {"Initial Frame Rate", "frame speed", false}, {"anything", "   ", true},
      {"anything", "", true},                      {"ÉCRAN partagé", "écran", true},
      {"화면 기록", "기록", true},                 {"Stick\u00a0Deadzone", "stick\u2003deadzone", true},
  };
  for (const auto& c : cases) EXPECT_EQ(text_search_matches(c.text, c.query), c.match) << c.text << " / " << c.query;
  // The ideographic space counts as blank too, so this query does not start a search.
  EXPECT_FALSE(search_active(" \t\u3000"));
  EXPECT_TRUE(search_active(" host "));
  EXPECT_TRUE(text_search_matches(kAudioWords, "volume"));
  EXPECT_TRUE(text_search_matches(kAboutWords, "updates"));
  EXPECT_FALSE(text_search_matches(kAboutWords, "volume"));
}

TEST_F(SettingsCatalog, PendingEditsHoldTheirGroupOpen) {
  const auto all = build_catalog();
  struct Case {
    std::function<void(SettingsState&)> arrange;
    bool shortcuts, controllers;
  };
  // A draft or a field error opens the group its row belongs to. A client load error opens both
  // groups, since their rows are stored in the client file, while a host load error opens neither.
  // An active search opens both, even for a word such as "zz".
  const Case cases[] = {
      {[](SettingsState&) {}, false, false},
      {[](SettingsState& s) { s.drafts[{"hotkey-menu", SettingsTarget::Client}] = "Ctrl+M"; }, true, false},
      {[](SettingsState& s) { s.field_errors[{"gamepad-deadzone", SettingsTarget::Client}] = "x"; }, false, true},
      {[](SettingsState& s) { s.load_errors[SettingsTarget::Client] = "x"; }, true, true},
      {[](SettingsState& s) { s.load_errors[SettingsTarget::Host] = "x"; }, false, false},
      {[](SettingsState& s) { s.search = "zz"; }, true, true},
  };
  for (const auto& c : cases) {
    auto s = SettingsState::empty();
    c.arrange(s);
    EXPECT_EQ(group_held_open(s, "Keyboard shortcuts", all), c.shortcuts);
    EXPECT_EQ(group_held_open(s, "Game controllers", all), c.controllers);
  }
}

TEST_F(SettingsCatalog, CompanyRegistrationName) {
  using qz_stream::settings::Conf;
  // A saved name wins over the computer's own name passed as the second argument. An empty name or
  // one with a control character gives no result rather than a cleaned-up name.
  EXPECT_EQ(resolved_company_computer_name(Conf{}, "studio"), "studio");
  EXPECT_EQ(resolved_company_computer_name(Conf::parse("name = Office PC\n"), "studio"), "Office PC");
  EXPECT_EQ(resolved_company_computer_name(Conf{}, ""), std::nullopt);
  EXPECT_EQ(resolved_company_computer_name(Conf{}, "bad\x01name"), std::nullopt);

  auto state = SettingsState::empty();
  struct Case {
    std::function<void(SettingsState&)> arrange;
    std::string expected;
  };
  // Each refusal has its own message, so the user learns whether to fix the file, save the draft
  // or correct the name. A draft blocks registration even when its text is valid, because it is
  // not saved yet. A trailing space or 129 characters makes a saved name invalid; with nothing
  // set, the fallback "studio" is used.
  const Case cases[] = {
      {[](SettingsState& s) { s.load_errors[SettingsTarget::Host] = "x"; },
       "Computer Name could not be loaded. Fix the Host settings error first."},
      {[](SettingsState& s) { s.drafts[{"name", SettingsTarget::Host}] = "valid"; },
       "Save Computer Name before registering this computer."},
      {[](SettingsState& s) { s.field_errors[{"name", SettingsTarget::Host}] = "x"; },
       "Fix the Computer Name error before registering this computer."},
      {[](SettingsState& s) { s.host.set("name", "trailing "); },
       "Enter a valid Computer Name before registering this computer."},
      {[](SettingsState& s) { s.host.set("name", std::string(129, 'n')); },
       "Enter a valid Computer Name before registering this computer."},
      {[](SettingsState&) {}, "studio"},
  };
  for (const auto& c : cases) {
    auto s = SettingsState::empty();
    c.arrange(s);
    // Holds either the name to register or a refusal; both are reduced to text so that one table
    // covers the two outcomes.
    const auto got = company_host_registration_name(s, "studio");
    const std::string text = std::holds_alternative<std::string>(got) ? std::get<std::string>(got)
                                                                       : std::get<RegistrationRefused>(got).message;
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(SettingsCatalog, ApprovalWindowAndWorkspaceChoice) {
  // Part minutes round up: 59,999 ms reads as 1 minute and 60,001 ms as 2. An expiry equal to the
  // current time has already expired.
  EXPECT_EQ(company_request_expiry_label(59'999, 0), "Approval window: about 1 minute remaining.");
  EXPECT_EQ(company_request_expiry_label(60'001, 0), "Approval window: about 2 minutes remaining.");
  EXPECT_EQ(company_request_expiry_label(5, 5), "The registration request has expired. Cancel and request again.");
  // The true difference does not fit in a signed 64-bit integer. The expected number is the whole
  // part of INT64_MAX / 60000, so the remaining time is capped instead of wrapping to a negative
  // value.
  EXPECT_EQ(company_request_expiry_label(INT64_MAX, INT64_MIN), "Approval window: about 153722867280912 minutes remaining.");

  struct Case {
    std::optional<std::string> selected;
    std::vector<std::string> listed;
    std::optional<std::string> after;
  };
  // A selection that is still listed stays. Otherwise a single listed workspace is chosen, even in
  // place of another one, as "a" becomes "b". With several to choose from, or none, the selection
  // is cleared and the choice is left to the user.
  const Case cases[] = {
      {"a", {"b"}, "b"},        {std::nullopt, {"b"}, "b"},    {std::nullopt, {"a", "b"}, std::nullopt},
      {"a", {"a", "b"}, "a"},   {"c", {"a", "b"}, std::nullopt}, {"a", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The function changes its argument in place, so it gets a copy of the constant case.
    auto selected = c.selected;
    reconcile_company_workspace(selected, c.listed);
    EXPECT_EQ(selected, c.after);
  }
}

}  // namespace
