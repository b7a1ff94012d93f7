#include "launcher/settings/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_folder.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher::settings_view;
using qz_stream::login_item::LoginItemStatus;
using std::filesystem::path;

const qz_stream::settings::SettingField& field(std::string_view key) {
  for (auto group : {qz_stream::settings::host_fields(), qz_stream::settings::client_fields(),
                     qz_stream::settings::account_fields(), qz_stream::settings::network_fields()}) {
    for (const auto& f : group) {
      if (f.key == key) return f;
    }
  }
  throw std::runtime_error("no field");
}

const std::vector<SettingsTarget> kBoth = {SettingsTarget::Client, SettingsTarget::Host};
const std::vector<SettingsTarget> kHostOnly = {SettingsTarget::Host};

class SettingsStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
    client_ = dir_ / "config";
    host_ = dir_ / "host.conf";
  }

  Environment env() {
    Environment e;
    e.client_path = [this] { return client_; };
    e.host_path = [this] { return host_; };
    e.login_status = [this] { return status_; };
    e.reconcile_login = [this](bool saved, bool on) -> std::optional<std::string> {
      reconciled_.push_back({saved, on});
      return reconcile_error_;
    };
    return e;
  }

  qz_test::TempFolder folder_{"qz-settings-state"};
  path dir_ = folder_.path, client_, host_;
  LoginItemStatus status_ = LoginItemStatus::Disabled;
  std::vector<std::pair<bool, bool>> reconciled_;
  std::optional<std::string> reconcile_error_;
};

TEST_F(SettingsStateTest, MissingFilesLoadEmptyAndAnEditKeepsHandWrittenLines) {
  qz_test::write_text(host_, "# my own note\nmystery = 1\n");
  auto s = SettingsState::load(env());
  EXPECT_TRUE(s.load_errors.empty());
  EXPECT_EQ(s.login_status, LoginItemStatus::Disabled);
  EXPECT_EQ(s.write_and_save(field("fps"), "30", kHostOnly), std::make_pair(false, true));
  EXPECT_EQ(qz_test::file_text(host_), "# my own note\nmystery = 1\nfps = 30\n");
  EXPECT_EQ(s.host.get("fps"), "30");
  EXPECT_FALSE(std::filesystem::exists(client_));
  // A hand edit made after loading survives the page's next save and reaches its baseline.
  qz_test::write_text(host_, qz_test::file_text(host_) + "port = 7100\n");
  EXPECT_EQ(s.write_and_save(field("fps"), "", kHostOnly), std::make_pair(false, true));
  EXPECT_EQ(qz_test::file_text(host_), "# my own note\nmystery = 1\nport = 7100\n");
  EXPECT_EQ(s.host.get("port"), "7100");
}

TEST_F(SettingsStateTest, ATwoFileEditThatFailsInEitherFileWritesNeither) {
  struct Case {
    std::string name;
    std::string client_text, host_text;
    std::string value;
    bool host_unreadable;
    std::string error_in;  // "client" or "host"
  };
  const std::vector<Case> cases = {
      {"invalid for the host's saved partner", "", "", std::string(63, 'a'), false, "both"},
      {"host.conf unreadable", "a = 1\n", "", std::string(64, 'a'), true, "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::write_text(client_, c.client_text);
    std::filesystem::remove_all(host_);
    if (c.host_unreadable) {
      std::filesystem::create_directory(host_);  // a directory reads as an error
    } else {
      qz_test::write_text(host_, c.host_text);
    }
    auto s = SettingsState::load(env());
    s.field_errors.clear();
    EXPECT_EQ(s.write_and_save(field("signal-fp"), c.value, kBoth), std::make_pair(false, false));
    EXPECT_EQ(qz_test::file_text(client_), c.client_text);
    if (!c.host_unreadable) {
      EXPECT_EQ(qz_test::file_text(host_), c.host_text);
    }
    const bool host_error = s.field_errors.count({"signal-fp", SettingsTarget::Host}) > 0;
    EXPECT_TRUE(host_error);
    if (c.host_unreadable) {
      EXPECT_TRUE(s.field_errors.at({"signal-fp", SettingsTarget::Host}).starts_with("Could not load host configuration ("));
      EXPECT_TRUE(s.load_errors.count(SettingsTarget::Host));
    } else {
      EXPECT_EQ(s.field_errors.at({"signal-fp", SettingsTarget::Host}), "fingerprint must be exactly 64 hexadecimal characters");
    }
  }
}

TEST_F(SettingsStateTest, ALaterWriteFailureLeavesTheEarlierFileWritten) {
  // The temporary file beside a name this long cannot be created, so the save fails after the
  // file read (as missing) and validated.
  host_ = dir_ / (std::string(245, 'h') + ".conf");
  auto s = SettingsState::load(env());
  EXPECT_EQ(s.write_and_save(field("signal"), "127.0.0.1:7000", kBoth), std::make_pair(true, false));
  EXPECT_EQ(qz_test::file_text(client_), "signal = 127.0.0.1:7000\n");
  EXPECT_EQ(s.client.get("signal"), "127.0.0.1:7000");
  ASSERT_TRUE(s.notice.has_value());
  EXPECT_TRUE(s.notice->starts_with("Could not save host configuration (" + host_.string() + "): ")) << *s.notice;
  EXPECT_EQ(s.field_errors.at({"signal", SettingsTarget::Host}), *s.notice);
  EXPECT_FALSE(s.field_errors.count({"signal", SettingsTarget::Client}));
  // The next save clears the page notice first.
  host_ = dir_ / "host.conf";
  EXPECT_EQ(s.write_and_save(field("signal"), "127.0.0.1:7001", kBoth), std::make_pair(true, true));
  EXPECT_FALSE(s.notice.has_value());
  EXPECT_TRUE(s.field_errors.empty());
}

TEST_F(SettingsStateTest, ReloadIfCleanWaitsForDrafts) {
  auto s = SettingsState::load(env());
  qz_test::write_text(client_, "window = 800x600\n");
  s.drafts[{"window", SettingsTarget::Client}] = "1024x";
  s.reload_if_clean();
  EXPECT_FALSE(s.client.has("window"));
  s.drafts.clear();
  s.reload_if_clean();
  EXPECT_EQ(s.client.get("window"), "800x600");
}

TEST_F(SettingsStateTest, OpenAtLoginFollowsTheSavedPreference) {
  auto s = SettingsState::load(env());
  const auto written = s.write_and_save(field("auto-start"), "", {SettingsTarget::Client});
  EXPECT_TRUE(written.first);
  status_ = LoginItemStatus::Enabled;
  s.sync_open_at_login(written.first);
  EXPECT_EQ(reconciled_, (std::vector<std::pair<bool, bool>>{{true, true}}));
  EXPECT_EQ(s.login_status, LoginItemStatus::Enabled);
  EXPECT_FALSE(s.login_note.has_value());

  reconcile_error_ = "XDG_CONFIG_HOME must be an absolute path.";
  s.sync_open_at_login(true);
  EXPECT_EQ(s.login_note, "Open at Login could not be updated: XDG_CONFIG_HOME must be an absolute path.");
  // The reload before the next frame reads the same status: the reason stays to be drawn.
  s.reload_if_clean();
  EXPECT_EQ(s.login_note, "Open at Login could not be updated: XDG_CONFIG_HOME must be an absolute path.");

  // The status moves: the note is the new status's.
  status_ = LoginItemStatus::Unavailable;
  s.refresh_open_at_login_status();
  EXPECT_EQ(s.login_note, "Open at Login is unavailable in this desktop session.");
}

TEST_F(SettingsStateTest, OpenAtLoginWithAnUnwritableConfigLeavesTheDesktopEntryAlone) {
  // With the real entry writer: a `config` that cannot be read keeps the save from happening,
  // and the entry is only touched after a successful save.
  qz_test::TempFolder xdg_folder("qz-settings-xdg");
  const path xdg = xdg_folder.path;
  Environment e = env();
  e.reconcile_login = [&](bool saved, bool on) {
    auto ctx = qz_stream::login_item_platform::process_context();
    ctx.profile = {};
    ctx.xdg_config_home = xdg.string();
    return qz_stream::login_item::reconcile_main_app_at_login(true, saved, on, ctx);
  };
  std::filesystem::create_directory(client_);
  auto s = SettingsState::load(e);
  const auto written = s.write_and_save(field("auto-start"), "", {SettingsTarget::Client});
  EXPECT_FALSE(written.first);
  s.sync_open_at_login(written.first);
  EXPECT_FALSE(std::filesystem::exists(xdg / "autostart" / "quenzel.desktop"));
  std::filesystem::remove(client_);
  const auto again = s.write_and_save(field("auto-start"), "", {SettingsTarget::Client});
  ASSERT_TRUE(again.first);
  s.sync_open_at_login(again.first);
  EXPECT_TRUE(std::filesystem::exists(xdg / "autostart" / "quenzel.desktop"));
}

}  // namespace
