// Whether a live host owns the capture lock ("capture.lock" in the ordinary session directory).
// The host, before it starts in a managed or Personal role, and a Team host enrollment both
// refuse while one does; the private-file checks and bounded reads they share are here too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stream/hostlock.hpp"

namespace qz_stream::team_host {

using hostlock::kCaptureLockName;

// The checks of an open file: 0 a regular file, 1 also owned by this user, 2 also mode 0600 or
// stricter.
void validate_regular(mode_t mode, uid_t owner, const std::filesystem::path& path, int level);
// At most `limit` bytes of `path`, opened without following a link and checked at `level`.
std::string read_regular_bounded(const std::filesystem::path& path, std::size_t limit, int level);

// The live process named by the capture lock at `path`, or none. Neither the caller's own id
// nor a stale lock is treated specially: the lock is only read.
std::optional<pid_t> capture_owner_at(const std::filesystem::path& path);
// The same for the lock in the host session directory; "capture lock path is unavailable"
// without one.
std::optional<pid_t> capture_owner();
// "host process {} is already running" when a live host owns the capture lock.
void ensure_capture_lock_clear();
void ensure_capture_lock_clear_at(const std::filesystem::path& path);

}  // namespace qz_stream::team_host
