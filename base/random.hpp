// Fresh random bytes from the system's random source (getrandom), for names of temporary files
// and folders and for identifiers that must not repeat.
#pragma once

#include <cstdint>
#include <span>

namespace qz_base {

// Fills `out` completely; throws IoError when the source fails.
void fill_random(std::span<unsigned char> out);
std::uint64_t random_u64();

}  // namespace qz_base
