// The host session directory: where the host keeps its session file, its lock, its identity,
// the screen-cast restore tokens and its private exchange directories with the launcher.
// `runtime` inside an isolated profile (QUENZEL_PROFILE_DIR), else `quenzel` under
// XDG_DATA_HOME, or under `.local/share` in the home directory. Only the path is computed here;
// nothing is created.
#pragma once

#include <filesystem>
#include <optional>

#include "stream/configdir.hpp"

namespace qz_stream::hostlock {

// The pure rule: an unusable profile root gives none; an isolated root gives `<root>/runtime`;
// otherwise `<xdg_data_home>/quenzel`, or `<home>/.local/share/quenzel`, or none without either.
std::optional<std::filesystem::path> session_dir_for(const configdir::ProfileRoot& root,
                                                     const std::optional<std::filesystem::path>& xdg_data_home,
                                                     const std::optional<std::filesystem::path>& home);

// The rule applied to this process's environment (XDG_DATA_HOME and HOME read on every call).
std::optional<std::filesystem::path> session_dir_from(const configdir::ProfileRoot& root);

// The process's host session directory, resolved on the first call and the same afterwards.
std::optional<std::filesystem::path> session_dir();

}  // namespace qz_stream::hostlock
