// What `qz-host --help` prints: every option with one line, and where the saved settings live.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz_host::linux {

// The usage text; `settings_file` is the path of host.conf that this user's host reads.
std::string usage_text(std::string_view settings_file);

// True when the arguments ask for the usage: "--help" or "-h" as an option (not as the value of
// an option that takes one).
bool asks_for_help(const std::vector<std::string>& args);

}  // namespace qz_host::linux
