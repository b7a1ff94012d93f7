// The hot-key chords: the viewer's defaults and settings, matching against held modifiers, and
// the lenient reading, from tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "stream/hotkeys.hpp"

namespace {

namespace hk = qz_stream::hotkeys;

// The member order matters: `lines` is built before the sink whose callback appends to it, and
// outlives that sink on destruction. The callback captures `this`, so the object has to stay where
// it was built.
struct Lines {
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink{[this](bool, const std::string& l) { lines.push_back(l); }};
};

TEST(Hotkeys, DefaultsSettingsAndMatching) {
  Lines out;
  hk::Map map;
  // The four flags stand for Control, Alt, Shift and Command in that order, so this is
  // Alt+Command+D.
  EXPECT_EQ(map.get(hk::Slot::Disconnect), (hk::Chord{false, true, false, true, "KeyD"}));
  EXPECT_EQ(map.get(hk::Slot::SendCad), (hk::Chord{true, true, false, false, "Backspace"}));
  EXPECT_FALSE(map.get(hk::Slot::Ignore));
  EXPECT_EQ(std::get<std::optional<hk::Chord>>(hk::Chord::parse_checked(" ctrl + ALT + backspace ")),
            (hk::Chord{true, true, false, false, "Backspace"}));
  EXPECT_EQ(std::get<std::optional<hk::Chord>>(hk::Chord::parse_checked("cmd+1"))->key, "Digit1");
  EXPECT_EQ(std::get<std::optional<hk::Chord>>(hk::Chord::parse_checked("Win+Tab"))->key, "Tab");

  // Two keys in one chord make `set` return false and log one line, and the slot keeps the chord
  // it had.
  EXPECT_FALSE(map.set("hotkey-menu", "Ctrl+Q+W"));
  EXPECT_EQ(out.lines, std::vector<std::string>{"ignoring invalid hotkey-menu: a hotkey must contain exactly one key"});
  EXPECT_EQ(map.get(hk::Slot::Menu)->key, "KeyM");
  // "none" is a valid setting that clears the slot, unlike an invalid text, which leaves it alone.
  EXPECT_TRUE(map.set("hotkey-stats", "none"));
  EXPECT_FALSE(map.get(hk::Slot::Stats));
  // An unknown name is not reported as a failure: `set` returns true and the log still holds just
  // the one line from above.
  EXPECT_TRUE(map.set("hotkey-nosuch", "ctrl+a"));
  EXPECT_EQ(out.lines.size(), 1u);

  const auto menu = map.get(hk::Slot::Menu);  // Command+Shift+M
  struct Case {
    hk::Held held;
    const char* key;
    bool want;
  } cases[] = {
      {{true, false, true, false}, "KeyM", true},    // Control stands for Command
      {{false, false, true, true}, "KeyM", true},    // so does Super
      {{false, false, true, false}, "KeyM", false},  // neither
      {{true, false, false, false}, "KeyM", false},  // Shift missing
      {{true, true, true, false}, "KeyM", false},    // Alt extra
      {{true, false, true, false}, "KeyN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hk::matches(menu, c.key, c.held), c.want) << c.key;
  // When a chord names both Control and Command, neither can stand in for the other, so holding
  // Super alone or Control plus Super does not match here.
  const auto both = std::get<std::optional<hk::Chord>>(hk::Chord::parse_checked("ctrl+cmd+k"));
  EXPECT_FALSE(hk::matches(both, "KeyK", {true, false, false, true}));
  EXPECT_FALSE(hk::matches(both, "KeyK", {false, false, false, true}));
  // A slot without a chord matches nothing, even with no modifier held.
  EXPECT_FALSE(hk::matches(std::nullopt, "KeyK", {}));
}

TEST(Hotkeys, TheLenientReadingGivesNoChordForAnythingUnusable) {
  struct Case {
    const char* text;
    std::optional<hk::Chord> want;
  };
  const std::vector<Case> cases = {
      {"Ctrl+F1", hk::Chord{true, false, false, false, "F1"}},
      {" alt + shift + k ", hk::Chord{false, true, true, false, "KeyK"}},
      {"NONE", std::nullopt},
      {"None", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"Ctrl+Pause", std::nullopt},
      {"Ctrl+F13", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
      {"Ctrl+", std::nullopt},
  };
  // `parse` returns the optional directly, so "none" and a malformed text look the same to its
  // caller.
  for (const Case& c : cases) EXPECT_EQ(hk::Chord::parse(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
