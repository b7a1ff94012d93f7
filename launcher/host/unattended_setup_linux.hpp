// Remote access at the Linux sign-in screen: the launcher's side of the protected session
// service. It probes the service's state, tells whether the privileged setup program may be
// offered on this desktop, runs that program through the administrator prompt, and keeps the
// user's choice in "linux-session-setup-state".
//
// Everything the probes touch goes through one `System`: the root under which the fixed /etc
// and /usr places resolve, the protected-file check, the real and effective user ids with the
// password database, the launcher's own executable and the profile. Production uses
// `System::real()`; tests build a root-owned tree of scripted programs and point a System at it.
//
// Every probe fails closed: an unexpected owner, mode, link, size, exit status, property value
// or time-out gives "unavailable" or a refusal, and nothing is started. Every error thrown here
// is a qz_base::Error whose text is the sentence shown to the user; none carries a file's content.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/shell/host_child.hpp"

namespace qz_launcher::unattended_setup_linux {

// The numbers are the ones the launcher's state keeps.
enum class Preference : std::uint8_t { None = 0, Attempted = 1, Disabled = 2 };
enum class Status : std::uint8_t { NotInstalled = 0, Owned = 1, Disabled = 2, OtherUser = 3, Unavailable = 4 };

struct RealUser {
  uid_t uid = 0;
  std::string name;
};

struct Output {
  int wait_status = 0;
  std::string text;  // standard output
};

struct System {
  // The fixed places resolve under this root ("/" in production).
  std::filesystem::path root = "/";
  // Throws when the path is not a protected file (root-owned down from "/", no link, not
  // writable by group or others, directories down to a regular file).
  std::function<void(const std::filesystem::path&)> root_path;
  // The real and effective user ids.
  std::function<std::pair<uid_t, uid_t>()> ids;
  // The login name of a user id from the password database; none when there is none.
  std::function<std::optional<std::string>(uid_t)> login_name;
  // The running launcher's executable; none when it cannot be told.
  std::function<std::optional<std::filesystem::path>()> executable;
  // Whether a profile override is in use or its variable is unusable.
  std::function<bool()> isolated_profile;
  // The profile's configuration directory; none when there is none.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  // How long a probe program may run.
  std::chrono::milliseconds probe_limit{2000};

  // `absolute` (an absolute fixed place) under the root.
  std::filesystem::path at(std::string_view absolute) const;

  static System real();
};

std::filesystem::path state_path(const System& system);
Preference preference(const System& system);
void save_preference(const System& system, Preference value);
Status service_status(const System& system);
void helper_available(const System& system);
void supported_desktop(const System& system);
// The setup program, started through the administrator prompt.
qz_stream::team_host::ManagedHostChild launch(const System& system, bool enable);

Output bounded_output(const System& system, const std::filesystem::path& program,
                      const std::vector<std::string>& args);
std::string loginctl(const System& system, const std::vector<std::string>& args);
RealUser real_user(const System& system);
bool trusted_root_file(const System& system, const std::filesystem::path& path);
// The rest of the first line of `report` that begins with "{property}=", without its line end.
std::optional<std::string> systemctl_states(std::string_view report, std::string_view property);

}  // namespace qz_launcher::unattended_setup_linux
