#include "host/persistent/file_sharing.hpp"

#include "base/log.hpp"

namespace qz_host::linux_persistent::persistent {

std::optional<std::string> file_root_from_args(const std::vector<std::string>& args) {
  std::optional<std::string> root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--file-root") continue;
    if (i + 1 < args.size()) {
      root = args[i + 1];
    } else {
      root.reset();
    }
  }
  return root;
}

bool configure_file_sharing(const std::optional<qz_stream::persistent_authorization::ParticipantLeaseView>& lease,
                            const std::vector<std::string>& host_args, const char* home,
                            const std::function<void(const std::string&)>& line) {
  if (!lease || !lease->is_live_team_owner()) return false;
  if (!file_root_from_args(host_args) || home == nullptr) return false;
  if (line) {
    line(kFileSharingDisabled);
  } else {
    qz_base::log::warn(kFileSharingDisabled);
  }
  return false;
}

}  // namespace qz_host::linux_persistent::persistent
