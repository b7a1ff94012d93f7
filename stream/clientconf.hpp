// Checks on the viewer's settings that the setting catalogue applies to an edit before the
// launcher's settings page writes it.
#pragma once

#include <string_view>

namespace qz_stream::clientconf {

// A certificate fingerprint as the settings hold it: exactly 64 bytes, each a hexadecimal digit
// of either case (a multi-byte character never counts as one).
bool valid_fingerprint(std::string_view text);

}  // namespace qz_stream::clientconf
