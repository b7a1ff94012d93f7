// The host's side of a Team host enrollment: no host of this user may be running from the
// identity's directory, the host identity is loaded (or created once), and a fresh credential is
// drawn, of which only the SHA-256 ever leaves the computer.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "net/identity.hpp"

namespace qz_stream::team_enrollment {

// The identity at `path` (a private regular file of at most 65536 bytes, never through a link),
// or a new one published there without replacement when nothing exists at the path.
qz_net::Identity load_or_create_host_identity(const std::filesystem::path& path);

// Fails with "host process {} is running; stop it before Team enrollment" when "capture.lock"
// in `identity_dir` names a live process (a stale lock is left alone), or with the lock's own
// errors.
void ensure_host_is_stopped(const std::filesystem::path& identity_dir);

// 32 bytes of the operating system's random source as 64 lowercase hex characters.
std::string generate_credential();

// Lowercase hex, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace qz_stream::team_enrollment
