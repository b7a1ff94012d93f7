// The host's link options: the FEC mode (--fec) and the congestion profile (--congestion).
#pragma once

#include <cstdint>
#include <string_view>

namespace qz_stream::linkpolicy {

enum class Fec : std::uint8_t { Adaptive = 0, Fixed = 1, Off = 2 };
enum class Congestion : std::uint8_t { Sensitive = 0, Balanced = 1, Aggressive = 2 };

// "adaptive" (or empty), "fixed", "off" or "none"; otherwise qz_base::Error
// "--fec expects adaptive, fixed or off, got \"{}\"".
Fec fec_from_str(std::string_view text);
// "sensitive", "balanced" (or empty), "aggressive"; otherwise qz_base::Error
// "--congestion expects sensitive, balanced or aggressive, got {}".
Congestion congestion_from_str(std::string_view text);

}  // namespace qz_stream::linkpolicy
