// The host's saved settings as command-line arguments: each "key = value" line of host.conf
// becomes "--key" and, when the value is not empty, the value; the last file-root pair comes last.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz_stream::hostconf {

// The conversion of one file's text.
std::vector<std::string> args_from_text(std::string_view text);
// host.conf of the profile directory; no directory or no readable UTF-8 file gives nothing.
std::vector<std::string> as_args();

}  // namespace qz_stream::hostconf
