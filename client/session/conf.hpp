// The viewer's saved settings as command-line arguments, and one short label for a failed
// connection that the window shows to the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qz_stream::clientconf {

// "key = value" lines to arguments: "--key" and, when the value is not empty, the value. Blank
// lines, "#" comments, lines without "=" or with an empty key, "audio-volume",
// "audio-output-device" and an empty "display-name" are skipped.
std::vector<std::string> parse(std::string_view text);

// parse() of the profile's "config" file; a missing profile, a missing or unreadable file or text
// that is not UTF-8 gives no arguments.
std::vector<std::string> as_args();

// One of five labels for a connection failure; the host-desktop one carries the host's reason
// when its close gave one.
std::string connection_failure_label(const qz_base::Error& error);

}  // namespace qz_stream::clientconf
