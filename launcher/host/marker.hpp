// Whether a program file carries a fixed marker, searched as the file streams past: the launcher
// checks up to 1 GiB of program before each start and never holds more than one piece of it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz_stream::team_host {

inline constexpr std::size_t kMarkerPiece = 65536;

enum class MarkerScan { found, missing, too_long };

// Reads `fd` from its current place to its end in pieces of at most 64 KiB, stopping as soon
// as `marker` (at most 4096 bytes) has been seen, also across two pieces. More than `max_bytes`
// read without finding it: too_long. An interrupted read is repeated; another read error is
// thrown as the system's error.
MarkerScan scan_for_marker(int fd, std::string_view marker, std::uint64_t max_bytes);

}  // namespace qz_stream::team_host
