#include "launcher/settings/page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher::settings_view;
using std::filesystem::path;

std::string slurp(const path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
    char tmpl[] = "/tmp/qz-settings-page-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
    std::filesystem::remove_all(dir_);
  }
  Environment env() {
    Environment e;
    e.client_path = [this] { return dir_ / "config"; };
    e.host_path = [this] { return dir_ / "host.conf"; };
    e.login_status = [] { return qz_stream::login_item::LoginItemStatus::Disabled; };
    e.reconcile_login = [](bool, bool) { return std::optional<std::string>(); };
    return e;
  }
  path dir_;
};

TEST_F(SettingsPage, ChoosingJapaneseSavesItAndTheNextTextIsJapanese) {
  auto state = SettingsState::load(env());
  const path prefs = dir_ / "launcher-ui.conf";
  ASSERT_TRUE(choose_language(state, "ja", prefs));
  EXPECT_NE(slurp(prefs).find("language = ja\n"), std::string::npos);
  EXPECT_EQ(qz_launcher::i18n::preference(), qz_launcher::i18n::kJapanese);
  EXPECT_EQ(tr("Save report"), "レポートを保存");
  // A profile that cannot be written keeps the language and says so.
  const path blocked = dir_ / "file" / "launcher-ui.conf";
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(choose_language(state, "ko", blocked));
  EXPECT_EQ(qz_launcher::i18n::preference(), qz_launcher::i18n::kJapanese);
  EXPECT_EQ(state.status_note, "Could not save the display language. Please try again.");
  ASSERT_TRUE(choose_language(state, "ja", prefs));  // the same choice again clears the note
  EXPECT_FALSE(state.status_note.has_value());
}

TEST_F(SettingsPage, EverySectionAndSearchDrawsHeadless) {
  std::ofstream(dir_ / "host.conf") << "# mine\nfps = 30\n";
  auto state = SettingsState::load(env());
  qz_launcher::audio_view::State audio(
      qz_launcher::audio_view::Jobs{[] { return std::vector<std::string>{}; }, [](const auto&) {}});
  qz_launcher::kit::Harness harness;
  for (auto section : {SettingsSection::General, SettingsSection::ConnectionDefaults, SettingsSection::Host,
                       SettingsSection::Advanced}) {
    for (std::string search : {"", "host", "volume", "updates", "zzzz-nothing"}) {
      state.section = section;
      state.search = search;
      std::optional<qz_launcher::Action> action;
      harness.frame([&] { action = draw_settings(state, audio, PageInputs{}); });
      EXPECT_FALSE(action.has_value());
    }
  }
  // Drawing saves nothing.
  EXPECT_EQ(slurp(dir_ / "host.conf"), "# mine\nfps = 30\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
}

}  // namespace
