// Checks on the viewer's settings that the launcher's settings page applies before it writes
// them.
#pragma once

#include <string_view>

namespace qz_stream::clientconf {

// A certificate fingerprint as the settings hold it: exactly 64 bytes, each a hexadecimal digit
// of either case (a multi-byte character never counts as one).
bool valid_fingerprint(std::string_view text);

}  // namespace qz_stream::clientconf
