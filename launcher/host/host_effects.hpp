// Small decisions of the launcher's host control that other parts of the launcher ask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stream/configdir.hpp"

namespace qz_launcher::host_effects {

// Whether a personal sign-out may stop a running host: only in the ordinary profile, and only
// while this computer holds no company host registration ("managed-host.json" is looked up
// without following a link; anything there, or a lookup that fails otherwise, says no).
bool personal_logout_may_stop_legacy_host();
bool personal_logout_may_stop_legacy_host_in(const qz_stream::configdir::ProfileRoot& root,
                                             const std::optional<std::filesystem::path>& config_dir);

// Whether the host settings point the host at the hosted directory: the value after the first
// "--signal" of the host arguments (none when "--signal" is missing or last) names it.
bool configured_host_is_hosted();
bool host_args_are_hosted(const std::vector<std::string>& host_args);

}  // namespace qz_launcher::host_effects
