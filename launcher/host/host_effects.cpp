#include "launcher/host/host_effects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "signal/transport.hpp"
#include "stream/hostconf.hpp"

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

bool host_args_are_hosted(const std::vector<std::string>& host_args) {
  const auto signal = std::find(host_args.begin(), host_args.end(), "--signal");
  return signal != host_args.end() && std::next(signal) != host_args.end() && qz_signal::transport::is_hosted(*std::next(signal));
}

bool configured_host_is_hosted() { return host_args_are_hosted(qz_stream::hostconf::as_args()); }

}  // namespace qz_launcher::host_effects
