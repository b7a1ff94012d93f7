// What the Settings tab keeps between frames: the last loaded copy of the viewer's `config` and
// the host's `host.conf`, the user's unsaved text edits, the errors shown beside rows and above
// the catalogue, the selected section, the search text and the Open at Login status, and the
// page's one write path (`write_and_save`): an edit is validated against every file of its row
// before any of them is written, so a two-file edit that fails in either file writes neither.
//
// Only the launcher's frame thread uses it; files are read and written synchronously.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream/login_item.hpp"
#include "stream/setting_catalogue.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::settings_view {

enum class SettingsTarget : std::uint8_t { Client = 0, Host = 1 };
enum class SettingsSection : std::uint8_t { General = 0, ConnectionDefaults = 1, Host = 2, Advanced = 3 };

// "client configuration" / "host configuration" (catalogue keys).
std::string_view target_name(SettingsTarget target);

using FieldKey = std::pair<std::string, SettingsTarget>;

// Where the two files are and how Open at Login is reached; the process's own by default, a
// test's temporary ones otherwise.
struct Environment {
  std::function<std::filesystem::path()> client_path = qz_stream::settings::client_path;
  std::function<std::filesystem::path()> host_path = qz_stream::settings::host_path;
  std::function<qz_stream::login_item::LoginItemStatus()> login_status = qz_stream::login_item::main_app_status;
  // Applies the saved preference: (saved, on) -> the error text or none.
  std::function<std::optional<std::string>(bool, bool)> reconcile_login = [](bool saved, bool on) {
    return qz_stream::login_item::reconcile_main_app_at_login(true, saved, on);
  };
};

class SettingsState {
 public:
  // Everything at its initial value, nothing loaded.
  static SettingsState empty(Environment env = {});
  // Both files and the Open at Login status, as at start-up.
  static SettingsState load(Environment env = {});

  void reload_target(SettingsTarget target);
  void replace_saved(SettingsTarget target, qz_stream::settings::Conf doc);
  // Reloads both files and the login status unless an unsaved edit exists.
  void reload_if_clean();
  // Validates `value` for `field` against every target's current file, then writes each one;
  // returns whether `config` and whether `host.conf` were written.
  std::pair<bool, bool> write_and_save(const qz_stream::settings::SettingField& field, std::string_view value,
                                       const std::vector<SettingsTarget>& targets);
  // After a save of the `auto-start` row: applies the saved preference to the desktop entry.
  void sync_open_at_login(bool client_written);
  // Re-reads the status and sets its note, except that a failed change's reason stays while the
  // status is what it was when the change failed.
  void refresh_open_at_login_status();

  const qz_stream::settings::Conf& saved(SettingsTarget target) const { return target == SettingsTarget::Client ? client : host; }
  std::filesystem::path path(SettingsTarget target) const;

  std::string search;
  SettingsSection section = SettingsSection::General;
  qz_stream::settings::Conf client;
  qz_stream::settings::Conf host;
  std::map<FieldKey, std::string> drafts;
  std::map<FieldKey, std::string> field_errors;
  std::map<SettingsTarget, std::string> load_errors;
  std::optional<std::string> notice;
  std::optional<std::string> status_note;
  std::optional<std::string> login_note;
  std::optional<qz_stream::login_item::LoginItemStatus> login_status;  // none: not read yet

 private:
  explicit SettingsState(Environment env) : env_(std::move(env)) {}
  std::string load_message(SettingsTarget target, const std::string& error) const;

  Environment env_;
  // The status read when applying the switch to the desktop failed: while the status stays so,
  // `login_note` keeps the failure's reason.
  std::optional<qz_stream::login_item::LoginItemStatus> failed_change_status_;
};

}  // namespace qz_launcher::settings_view
