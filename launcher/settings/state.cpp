/*
 * Loads and saves the two settings files and keeps the Open at Login status and its note in step
 * with them. Loading goes through `reload_target`, which either replaces the saved copy or records
 * a load error. An edit goes through `write_and_save`, which reads the files afresh instead of
 * relying on the copies in memory. `sync_open_at_login` and the reloads both read the login status
 * and share `failed_change_status_`, so a reload does not wipe out the reason of a failed change.
 */
#include "launcher/settings/state.hpp"

#include "base/error.hpp"
#include "launcher/shell/i18n.hpp"

namespace qz_launcher::settings_view {

namespace {

using qz_stream::settings::Conf;

std::string fill3(std::string_view key, const std::string& a, const std::string& b, const std::string& c) {
  return i18n::format_text(key, {{"0", a}, {"1", b}, {"2", c}});
}

}  // namespace

std::string_view target_name(SettingsTarget target) {
  return target == SettingsTarget::Client ? "client configuration" : "host configuration";
}

SettingsState SettingsState::empty(Environment env) { return SettingsState(std::move(env)); }

SettingsState SettingsState::load(Environment env) {
  SettingsState s(std::move(env));
  s.reload_target(SettingsTarget::Client);
  s.reload_target(SettingsTarget::Host);
  s.refresh_open_at_login_status();
  return s;
}

std::filesystem::path SettingsState::path(SettingsTarget target) const {
  return target == SettingsTarget::Client ? env_.client_path() : env_.host_path();
}

std::string SettingsState::load_message(SettingsTarget target, const std::string& error) const {
  return fill3("Could not load {} ({}): {}", i18n::text(target_name(target)), path(target).string(), error);
}

// When the file cannot be loaded, `try_load` throws before `replace_saved` runs, so the previous
// copy stays in memory beside the recorded error. A later successful load clears that error.
void SettingsState::reload_target(SettingsTarget target) {
  try {
    replace_saved(target, Conf::try_load(path(target)));
    load_errors.erase(target);
  } catch (const std::exception& e) {
    load_errors[target] = load_message(target, e.what());
  }
}

void SettingsState::replace_saved(SettingsTarget target, Conf doc) {
  (target == SettingsTarget::Client ? client : host) = std::move(doc);
}

void SettingsState::reload_if_clean() {
  // Drafts alone hold the reload back; a field error or load error without a draft does not.
  if (!drafts.empty()) return;
  reload_target(SettingsTarget::Client);
  reload_target(SettingsTarget::Host);
  refresh_open_at_login_status();
}

std::pair<bool, bool> SettingsState::write_and_save(const qz_stream::settings::SettingField& field,
                                                    std::string_view value,
                                                    const std::vector<SettingsTarget>& targets) {
  notice.reset();
  const std::string key(field.key);
  struct Kept {
    SettingsTarget target;
    std::filesystem::path path;
    Conf fresh;
  };
  // Phase one: every file is read and the edit validated against it before anything is written.
  std::vector<Kept> kept;
  bool failed = false;
  for (const SettingsTarget target : targets) {
    const auto where = path(target);
    try {
      Conf fresh = Conf::try_load(where);
      load_errors.erase(target);
      if (auto message = qz_stream::settings::validate_edit(fresh, field, value)) {
        field_errors[{key, target}] = *message;
        failed = true;
      }
      // A refused edit is kept too, but `failed` ends the function before the list is used. The
      // loop goes on after a failure so that each target gets its own error.
      kept.push_back({target, where, std::move(fresh)});
    } catch (const std::exception& e) {
      const std::string message = load_message(target, e.what());
      load_errors[target] = message;
      field_errors[{key, target}] = message;
      failed = true;
    }
  }
  if (failed) return {false, false};
  // Phase two: each file gets only this edit, merged into what it holds now and checked again.
  bool client_written = false, host_written = false;
  const auto check = qz_stream::settings::message_check(
      [&field, value = std::string(value)](const Conf& merged) {
        return qz_stream::settings::validate_edit(merged, field, value);
      });
  for (Kept& k : kept) {
    // The edit is made on a copy because `k.fresh` must stay as it was read: the save takes it as
    // the base beside the edited document.
    Conf edited = k.fresh;
    qz_stream::settings::write(edited, field, value);
    // Each file's failure is caught separately and the loop goes on. If `config` is written and
    // `host.conf` then fails, the result is {true, false} and `config` keeps the edit.
    try {
      Conf written = edited.save_changes_checked(k.path, k.fresh, check);
      replace_saved(k.target, std::move(written));
      field_errors.erase({key, k.target});
      (k.target == SettingsTarget::Client ? client_written : host_written) = true;
    } catch (const std::exception& e) {
      const auto* ours = dynamic_cast<const qz_base::Error*>(&e);
      // An InvalidInput error is shown beside the row with its own text. Other failures name the
      // file and also become the page's notice.
      if (ours && qz_base::is_io_kind(*ours, qz_base::IoKind::InvalidInput)) {
        field_errors[{key, k.target}] = e.what();
      } else {
        const std::string message =
            fill3("Could not save {} ({}): {}", i18n::text(target_name(k.target)), k.path.string(), e.what());
        field_errors[{key, k.target}] = message;
        notice = message;
      }
    }
  }
  return {client_written, host_written};
}

void SettingsState::sync_open_at_login(bool client_written) {
  if (auto error = env_.reconcile_login(client_written, client.has("auto-start"))) {
    login_note = i18n::format_text("Open at Login could not be updated: {}", {{"0", *error}});
    login_status = env_.login_status();
    failed_change_status_ = login_status;
    return;
  }
  if (client_written) {
    // Cleared before the refresh: if the status still equalled the one remembered from the
    // failure, the refresh would return early and leave the old reason on show after a success.
    failed_change_status_.reset();
    refresh_open_at_login_status();
  }
}

void SettingsState::refresh_open_at_login_status() {
  login_status = env_.login_status();
  // The page reloads before every frame it draws: a failed change's reason would be gone before
  // anyone saw it. It stays while the entry is as the failure left it.
  if (failed_change_status_ == login_status) return;
  failed_change_status_.reset();
  if (*login_status == qz_stream::login_item::LoginItemStatus::Unavailable) {
    login_note = "Open at Login is unavailable in this desktop session.";
  } else {
    login_note.reset();
  }
}

}  // namespace qz_launcher::settings_view
