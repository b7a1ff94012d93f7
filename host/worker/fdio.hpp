// Whole reads and writes on a socket descriptor, each waiting in poll() so that a caller can bound
// it with a deadline. The descriptor may be blocking or not; a partial frame left by a time-out
// puts the stream out of step, and the caller gives the connection up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.hpp"

namespace qz_host::worker::fdio {

using Deadline = std::optional<qz_base::Instant>;  // monotonic; none waits for ever

// Reads exactly `out.size()` bytes. End of stream: IoError UnexpectedEof; past the deadline:
// qz_base::TimedOut; other failures: the system error.
void read_exact(int fd, std::span<std::uint8_t> out, Deadline deadline = std::nullopt);
// Writes all of `bytes`. A write that takes nothing: IoError "write zero" (kind Other); past the
// deadline: qz_base::TimedOut.
void write_all(int fd, std::span<const std::uint8_t> bytes, Deadline deadline = std::nullopt);
// One write that does not wait: the bytes the socket took now (0 when it is not writable).
std::size_t write_now(int fd, std::span<const std::uint8_t> bytes);
void set_nonblocking(int fd);

}  // namespace qz_host::worker::fdio
