// The settings catalogue's hot-key check, which reads chords with the viewer's own parser: a
// chord the viewer would read differently from the page (or refuse) is caught here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/hotkeys.hpp"
#include "stream/setting_catalogue.hpp"

namespace {

using namespace qz_stream::settings;

const SettingField& hotkey(std::string_view key) {
  for (const auto& f : hotkey_fields()) {
    if (f.key == key) return f;
  }
  throw std::runtime_error("no hot key " + std::string(key));
}

TEST(HotkeySettings, DefaultChordsParseAndDifferFromEachOther) {
  for (const auto& f : hotkey_fields()) {
    EXPECT_EQ(validate_edit(Conf{}, f, ""), std::nullopt) << f.key;
  }
}

TEST(HotkeySettings, DuplicatesAndParseErrors) {
  struct Case {
    std::string saved;
    std::string key;
    std::string value;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      // the default of a key with no entry counts
      {"", "hotkey-menu", "Command+Alt+D", "hotkey duplicates Disconnect"},
      {"hotkey-disconnect = none\n", "hotkey-menu", "Command+Alt+D", std::nullopt},
      // emptied: checked as its own default chord
      {"hotkey-menu = Command+Alt+D\n", "hotkey-disconnect", "", "hotkey duplicates Toggle Status Bar"},
      {"", "hotkey-kick-all", "Ctrl+F1", "hotkey duplicates Accept All"},
      {"", "hotkey-menu", "none", std::nullopt},
      // a saved chord that does not parse is skipped, not compared
      {"hotkey-disconnect = Ctrl+Nope\n", "hotkey-menu", "Command+Alt+D", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_edit(Conf::parse(c.saved), hotkey(c.key), c.value), c.message) << c.key << "=" << c.value;
  }
  // An unknown key gets the parser's own message, whatever it says.
  const auto own = std::get<std::string>(qz_stream::hotkeys::Chord::parse_checked("Ctrl+Nope"));
  EXPECT_EQ(validate_edit(Conf{}, hotkey("hotkey-menu"), "Ctrl+Nope"), own);
}

}  // namespace
