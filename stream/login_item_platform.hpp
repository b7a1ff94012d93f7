// The launcher's XDG autostart entry, `quenzel.desktop` in the user's autostart directory, which
// makes the desktop start the launcher hidden in the tray at login.
//
// The launcher only ever touches an entry it wrote itself: its entries carry the marker line
// "X-Quenzel-Autostart=true", and a file of the same name without it is left alone (reported as
// Unavailable, never replaced or removed). The entry is written to a private temporary file and
// renamed into place, so a failed write keeps the previous entry.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stream/configdir.hpp"

namespace qz_stream::login_item {

enum class LoginItemStatus {
  Enabled,      // an owned entry that the desktop runs
  Disabled,     // no entry, or an owned one the desktop was told to skip
  Unavailable,  // not knowable, or not ours to manage
};

}  // namespace qz_stream::login_item

namespace qz_stream::login_item_platform {

using login_item::LoginItemStatus;

// What the entry depends on, so that tests can give their own.
struct Context {
  configdir::ProfileRoot profile;              // an isolated profile may not change the desktop
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME, when set
  std::optional<std::string> home;             // HOME, when set
  // The running launcher's executable; throws qz_base::Error with the system's reason.
  std::function<std::filesystem::path()> launcher_path;
};
// This process's values (the launcher path from /proc/self/exe).
Context process_context();

// The path of the entry, or the error text.
std::variant<std::filesystem::path, std::string> autostart_path(const Context& context);
std::variant<std::filesystem::path, std::string> autostart_path();

// Whether a file's text carries the ownership marker.
bool is_owned(std::string_view text);

LoginItemStatus main_app_status(const Context& context);
LoginItemStatus main_app_status();

// Writes (true) or removes (false) the entry; the error text, or none on success.
std::optional<std::string> set_main_app_at_login(bool enable, const Context& context);
std::optional<std::string> set_main_app_at_login(bool enable);

// The entry's Exec value for a launcher path, quoted for the Exec key and escaped as a string
// value; the caller has checked that the path has no NUL, line feed or carriage return.
std::string exec_value(std::string_view launcher_path);

}  // namespace qz_stream::login_item_platform
