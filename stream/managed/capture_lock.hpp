// Whether a live host owns the capture lock ("capture.lock" in the ordinary session directory).
// The host, before it starts in a managed or Personal role, and a Team host enrollment both
// refuse while one does; the private-file checks and bounded reads they share are here too, and
// the two fixed texts by which the launcher recognises a host program that handles its role
// arguments before anything else.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stream/hostlock.hpp"

namespace qz_stream::team_host {

using hostlock::kCaptureLockName;

// What `qz-host --managed-host-capabilities` prints (then a line feed); the launcher compares it.
inline constexpr std::string_view kCapabilityToken = "quenzel-managed-host-capabilities-v1";
static_assert(kCapabilityToken.size() == 36);
// 58 printable bytes and a zero, carried verbatim in the host program's read-only data: the
// launcher looks for all 59 in the program file before it starts a host.
inline constexpr char kBuildMarker[] = "QUENZEL-HOST-ROLE-ARGS-FAIL-CLOSED:managed-before-platform";
static_assert(sizeof(kBuildMarker) == 59);

// The checks of an open file: 0 a regular file, 1 also owned by this user, 2 also mode 0600 or
// stricter.
void validate_regular(mode_t mode, uid_t owner, const std::filesystem::path& path, int level);
// At most `limit` bytes of `path`, opened without following a link and checked at `level`.
std::string read_regular_bounded(const std::filesystem::path& path, std::size_t limit, int level);

// The SHA-256 digest of a company host registration file (a private file of this user, at most
// 65,536 bytes), by which a registration check knows that the file did not change meanwhile.
std::array<std::uint8_t, 32> registration_snapshot(const std::filesystem::path& path);

// The live host named by the capture lock at `path`, or none: this process, or a process that
// may be a qz-host of this user (hostlock::may_be_host). A stale lock is not removed: the lock
// is only read.
std::optional<pid_t> capture_owner_at(const std::filesystem::path& path);
// The same for the lock in the host session directory; "capture lock path is unavailable"
// without one.
std::optional<pid_t> capture_owner();
// "host process {} is already running" when a live host owns the capture lock.
void ensure_capture_lock_clear();
void ensure_capture_lock_clear_at(const std::filesystem::path& path);

}  // namespace qz_stream::team_host
