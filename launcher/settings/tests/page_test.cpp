/*
 * Runs the settings page against files in a temporary folder and compares those files after each
 * choice. An Environment supplies the paths and the login functions, SettingsState::load builds
 * the state from it, and the row and page drawing functions act on that state inside a headless
 * harness. Clicks aim at positions worked out from the row layout, so each row is drawn once
 * before it is clicked. The display language is global to the process and is reset around each
 * test.
 */
#include "launcher/settings/page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_folder.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher::settings_view;
using std::filesystem::path;

class SettingsPage : public ::testing::Test {
 protected:
  // Other tests in the same process may have changed the language, and the checks here compare
  // English text.
  void SetUp() override {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  }
  // Runs after a failed assertion too, so Japanese does not leak into later tests.
  void TearDown() override {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  }
  // Paths point into the temporary folder and the login functions are stubs. The path lambdas
  // capture the fixture, so a state built from this must not outlive the test.
  Environment env() {
    Environment e;
    e.client_path = [this] { return dir_ / "config"; };
    e.host_path = [this] { return dir_ / "host.conf"; };
    e.login_status = [] { return qz_stream::login_item::LoginItemStatus::Disabled; };
    e.reconcile_login = [](bool, bool) { return std::optional<std::string>(); };
    return e;
  }
  qz_test::TempFolder folder_{"qz-settings-page"};
  path dir_ = folder_.path;
};

TEST_F(SettingsPage, ChoosingJapaneseSavesItAndTheNextTextIsJapanese) {
  auto state = SettingsState::load(env());
  const path prefs = dir_ / "launcher-ui.conf";
  ASSERT_TRUE(choose_language(state, "ja", prefs));
  EXPECT_NE(qz_test::file_text(prefs).find("language = ja\n"), std::string::npos);
  EXPECT_EQ(qz_launcher::i18n::preference(), qz_launcher::i18n::kJapanese);
  EXPECT_EQ(tr("Save report"), "レポートを保存");
  // A profile that cannot be written keeps the language and says so.
  const path blocked = dir_ / "file" / "launcher-ui.conf";
  // A regular file takes the place of the parent directory, so the preference file below it can be
  // neither created nor opened.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(choose_language(state, "ko", blocked));
  EXPECT_EQ(qz_launcher::i18n::preference(), qz_launcher::i18n::kJapanese);
  // The note is stored as its English text even though Japanese is the current language.
  EXPECT_EQ(state.status_note, "Could not save the display language. Please try again.");
  ASSERT_TRUE(choose_language(state, "ja", prefs));  // the same choice again clears the note
  EXPECT_FALSE(state.status_note.has_value());
}

TEST_F(SettingsPage, EverySectionAndSearchDrawsHeadless) {
  // The comment line is there so that a rewrite which dropped it would be noticed.
  std::ofstream(dir_ / "host.conf") << "# mine\nfps = 30\n";
  auto state = SettingsState::load(env());
  // Both audio jobs are stubs: one returns an empty list and the other does nothing.
  qz_launcher::audio_view::State audio(
      qz_launcher::audio_view::Jobs{[] { return std::vector<std::string>{}; }, [](const auto&) {}});
  qz_launcher::kit::Harness harness;
  for (auto section : {SettingsSection::General, SettingsSection::ConnectionDefaults, SettingsSection::Host,
                       SettingsSection::Advanced}) {
    // One state goes through all 20 pairs of section and search, so leftovers from one drawing are
    // carried into the next. The last search text is meant to match nothing.
    for (std::string search : {"", "host", "volume", "updates", "zzzz-nothing"}) {
      state.section = section;
      state.search = search;
      std::optional<qz_launcher::Action> action;
      harness.frame([&] { action = draw_settings(state, audio, PageInputs{}); });
      EXPECT_FALSE(action.has_value());
    }
  }
  // Drawing saves nothing.
  EXPECT_EQ(qz_test::file_text(dir_ / "host.conf"), "# mine\nfps = 30\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
}

// Looks through the host fields first and then the account fields. An unknown key throws, so a
// misspelt one ends the test instead of drawing some other row.
const qz_stream::settings::SettingField& field(std::string_view key) {
  for (auto group : {qz_stream::settings::host_fields(), qz_stream::settings::account_fields()}) {
    for (const auto& f : group) {
      if (f.key == key) return f;
    }
  }
  throw std::runtime_error("no field");
}

// Where a row's control sits: the right column at the row's top, as the row lays it out.
struct RowGeometry {
  ImVec2 min, max;
  ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};
// Repeats the row's own arithmetic, and clicks miss if the two drift apart. At width 500 the
// control is 200 wide and the text 276, so with the gap of 24 it spans 300 to 500. At width 1000
// the cap of 240 applies and it spans 760 to 1000.
RowGeometry control_of(ImVec2 at, float width) {
  const float control = std::min(0.4f * width, 240.0f);
  const float text = width - control - 24;
  return {ImVec2(at.x + text + 24, at.y), ImVec2(at.x + text + 24 + control, at.y + 38)};
}

TEST_F(SettingsPage, RowsSaveWhatTheUserPicks) {
  std::ofstream(dir_ / "host.conf") << "# written by hand\nmystery = kept\n";
  qz_test::TempFolder xdg_folder("qz-settings-xdg");
  const path xdg = xdg_folder.path;
  Environment e = env();
  qz_stream::login_item_platform::Context login = qz_stream::login_item_platform::process_context();
  // The profile is emptied and the XDG directory redirected, so the autostart entry is written to
  // a temporary folder and not to the user's own configuration.
  login.profile = {};
  login.xdg_config_home = xdg.string();
  login.launcher_path = [] { return path("/opt/quenzel/bin/qz-launcher"); };
  // Status and reconcile each hold a copy of the same context, so the status is read from the
  // place where the entry was written.
  e.login_status = [login] { return qz_stream::login_item_platform::main_app_status(login); };
  e.reconcile_login = [login](bool saved, bool on) {
    return qz_stream::login_item::reconcile_main_app_at_login(true, saved, on, login);
  };
  auto state = SettingsState::load(e);
  qz_launcher::kit::Harness harness;

  // Initial Frame Rate: open the choice, then pick "30 fps", the second option under the current one.
  RowGeometry fps;
  // Records the row's position on each drawing. The cursor must be read before setting_row, which
  // moves it.
  auto fps_row = [&] {
    fps = control_of(ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x);
    setting_row(state, field("fps"), {SettingsTarget::Host}, "");
  };
  harness.frame(fps_row);
  harness.click(fps.centre(), fps_row);
  // The list was opened by the click before. This point is 36 pixels below the centre of the
  // control.
  harness.click(ImVec2(fps.centre().x, fps.centre().y + 36), fps_row);
  // The hand-written comment and the unknown key survive, and the new setting is added after them.
  EXPECT_EQ(qz_test::file_text(dir_ / "host.conf"), "# written by hand\nmystery = kept\nfps = 30\n");

  // Idle Kick Timer: type into the field and press Enter.
  RowGeometry idle;
  auto idle_row = [&] {
    idle = control_of(ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x);
    setting_row(state, field("idle-kick-timer"), {SettingsTarget::Host}, "");
  };
  harness.frame(idle_row);
  harness.click(idle.centre(), idle_row);
  ImGui::GetIO().AddInputCharacter('5');
  harness.frame(idle_row);
  // Typed text is held as a draft under its key and target, and reaches the file only with Enter.
  EXPECT_EQ(state.drafts.at({"idle-kick-timer", SettingsTarget::Host}), "5");
  harness.key(ImGuiKey_Enter, true);
  harness.frame(idle_row);
  // Press and release each get a frame of their own, so the page sees one complete key stroke.
  harness.key(ImGuiKey_Enter, false);
  harness.frame(idle_row);
  EXPECT_EQ(qz_test::file_text(dir_ / "host.conf"), "# written by hand\nmystery = kept\nfps = 30\nidle-kick-timer = 5\n");
  // The draft goes once its value is saved, and the field then shows the setting again.
  EXPECT_TRUE(state.drafts.empty());

  // Open at Login: flip the switch; the entry is written and the status reads Enabled.
  RowGeometry login_row;
  auto auto_start = [&] {
    login_row = control_of(ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x);
    setting_row(state, field("auto-start"), {SettingsTarget::Client}, "");
  };
  harness.frame(auto_start);
  // The switch sits at the right edge of the control column, so the click lands 20 pixels in from
  // that edge and not at the centre.
  harness.click(ImVec2(login_row.max.x - 20, login_row.centre().y), auto_start);
  // A flag that is on is written as its key with an empty value.
  EXPECT_EQ(qz_test::file_text(dir_ / "config"), "auto-start =\n");
  EXPECT_EQ(qz_test::file_text(xdg / "autostart" / "quenzel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quenzel\nExec=\"/opt/quenzel/bin/qz-launcher\" --background\n"
            "Terminal=false\nX-Quenzel-Autostart=true\n");
  EXPECT_EQ(login_status_text(state.login_status), "Enabled");
}

}  // namespace
