// File sharing for persistent viewers. Only a live Team owner may ever get it, and only with a
// file root in the saved host settings and HOME set; the persistent host does not serve file
// transfer streams yet, so for such a viewer this says so on standard error once and installs
// nothing. Viewers that could never have it (support viewers, non-owners, no root) get no line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/persistent/lease_set.hpp"

namespace qz_host::linux_persistent::persistent {

// The value after the last "--file-root" of the saved settings' arguments; none when the last
// one has nothing after it, or there is none.
std::optional<std::string> file_root_from_args(const std::vector<std::string>& args);

inline constexpr const char* kFileSharingDisabled =
    "Linux file sharing disabled: the persistent host does not serve file transfer yet";

// Always false (no file sharing installed). `lease` is absent for support viewers; `home` is
// HOME, null when unset. The line goes to `line` (standard error when empty).
bool configure_file_sharing(const std::optional<qz_stream::persistent_authorization::ParticipantLeaseView>& lease,
                            const std::vector<std::string>& host_args, const char* home,
                            const std::function<void(const std::string&)>& line = {});

}  // namespace qz_host::linux_persistent::persistent
