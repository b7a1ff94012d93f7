// The questions desktop recovery asks while the host's desktop is gone: how much of the grace
// period is left, whether an error means the host's desktop is unavailable, and whether a failed
// reconnect is worth another try. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.hpp"

namespace qz_client::recovery {

inline constexpr std::chrono::seconds kGrace{60};
// The close code with which a host ends a connection when it has no desktop to capture.
inline constexpr std::uint64_t kDesktopUnavailableCode = 77;

// What is left of the 60 s that began at `start`; none once it ran out (exactly 0 included).
std::optional<std::chrono::nanoseconds> recovery_grace_remaining(std::chrono::steady_clock::time_point start,
                                                                 std::chrono::steady_clock::time_point now);
// True when the chain, outermost first, holds the host's "desktop unavailable": the connection
// layer's own error, or the peer's application close with code 77 (also under a stream error).
bool host_desktop_unavailable_error(const qz_base::Error& error);
// True for "no reachable host candidate" alone: not with a changed identity, a refused
// handshake or an unavailable desktop in the same chain.
bool retryable_recovery_connect_error(const qz_base::Error& error);

}  // namespace qz_client::recovery
