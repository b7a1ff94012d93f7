#include "launcher/host/host_effects.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qz_launcher::host_effects {

bool personal_logout_may_stop_legacy_host_in(const qz_stream::configdir::ProfileRoot& root,
                                             const std::optional<std::filesystem::path>& config_dir) {
  if (!root.is_none() || !config_dir) return false;
  struct stat st {};
  const auto path = *config_dir / "managed-host.json";
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool personal_logout_may_stop_legacy_host() {
  return personal_logout_may_stop_legacy_host_in(qz_stream::configdir::profile_root(), qz_stream::configdir::dir());
}

}  // namespace qz_launcher::host_effects
