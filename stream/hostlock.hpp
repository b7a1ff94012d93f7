// Where a running host keeps its state and how the other programs find it.
//
// The host session directory holds the host's session file, identity, screen-cast restore
// tokens and its private exchange directories with the launcher: `runtime` inside an isolated
// profile (QUENZEL_PROFILE_DIR), else the ordinary session directory, `quenzel` under
// XDG_DATA_HOME or under `.local/share` in the home directory. The capture lock
// ("capture.lock", the serving host's process id) always lies in the ordinary session directory,
// so that two profiles of one user still see each other's host. Paths are computed once per
// process; nothing here creates a directory except hold().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/configdir.hpp"

namespace qz_stream::hostlock {

inline constexpr std::string_view kCaptureLockName = "capture.lock";

// The ordinary session directory from the two variables' values (none: unset). An empty or
// relative XDG_DATA_HOME is passed over and a relative HOME gives none: a place that follows
// the working directory would let two hosts each hold a lock of their own.
std::optional<std::filesystem::path> ordinary_dir_for(const std::optional<std::filesystem::path>& xdg_data_home,
                                                      const std::optional<std::filesystem::path>& home);

// The pure rule: an unusable profile root gives none; an isolated root gives `<root>/runtime`;
// otherwise the ordinary session directory.
std::optional<std::filesystem::path> session_dir_for(const configdir::ProfileRoot& root,
                                                     const std::optional<std::filesystem::path>& xdg_data_home,
                                                     const std::optional<std::filesystem::path>& home);

// The rule applied to this process's environment as it is now.
std::optional<std::filesystem::path> session_dir_from(const configdir::ProfileRoot& root);

// The process's host session directory, resolved on the first call and the same afterwards.
std::optional<std::filesystem::path> session_dir();
// The ordinary session directory of this process (resolved once).
std::optional<std::filesystem::path> session_dir_name();
// capture.lock in the ordinary session directory, or none without one.
std::optional<std::filesystem::path> lock_path();

// A capture lock's text: a signed 32-bit decimal number with an optional sign, white space
// around it. None for anything else; the caller decides what a number below 1 means.
std::optional<std::int32_t> parse_lock_pid(std::string_view text);

// Writes `text` as the file `name` in `dir` for the other programs of this user to read: a
// private temporary beside it, mode 0644 whatever the umask, then a rename over the name, so
// that a link planted at the name is replaced rather than followed, and a reader sees the old
// file or the new one whole. Errors are thrown (the temporary is removed).
void publish_in(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// hold_in creates `dir` and publishes this host's id as capture.lock there; release_in deletes
// the file only while it still holds `pid`. Errors are thrown.
void hold_in(const std::filesystem::path& dir, int pid);
bool release_in(const std::filesystem::path& dir, int pid);
// The same at lock_path() for this process; without one nothing happens. Neither fails: hold
// says once on standard error that the lock could not be written and the host goes on without
// it; it remembers that this process wrote the lock, and release (safe from a signal watcher)
// acts only then.
void hold();
void release() noexcept;

// What process `pid` is to the files that name a host of this user.
enum class ProcessCheck {
  Gone,        // no such process, or one that has ended (its parent may not have reaped it)
  NotAHost,    // another user's process, or one whose program can be read and is not qz-host
  Host,        // a qz-host of this user
  CannotTell,  // this user's, its program unreadable (not dumpable, or started under a wrapper)
};
ProcessCheck check_process(std::int32_t pid);
// Whether `pid` may be the host a file names: a host, or a process of this user that cannot be
// told from one. Only what is certainly no host lets a reader remove a host's files.
bool may_be_host(std::int32_t pid);

// ---- session files ----
// `session-{}.json` (the media port) in the host session directory names a running host for the
// launcher. Every ending of the host removes its own; a reader removes one whose host is gone
// (a host killed outright leaves its file behind).

inline constexpr std::size_t kMaxSessionFileBytes = 4096;

// "session-{port}.json".
std::string session_file_name(std::uint16_t port);
// Publishes `text` as this process's session file `name` in `dir` (publish_in) and remembers
// it, so that withdraw_session_file removes it. Errors are thrown.
void publish_session_file(const std::filesystem::path& dir, std::string_view name, std::string_view text);
// Removes the session file this process published, while its name still names the file it
// wrote (a later host on the same port may have replaced it). Never throws; safe to call more
// than once and from the stop paths.
void withdraw_session_file() noexcept;

struct SessionFileEntry {
  std::uint16_t port = 0;
  std::int32_t pid = 0;
  std::filesystem::path path;
};
// The session files in `dir` whose host is alive (its pid may be a qz-host of this user, or is
// this process), in port order. A file whose process is gone, or whose pid now names a readable
// other program or another user's process, is removed (only while its name still names the file that was
// read); a file that is not one (a link, a folder, another user's, malformed, oversized) is
// passed over and left alone.
std::vector<SessionFileEntry> live_session_files(const std::filesystem::path& dir);

// The live host named by the lock at `path`: none for a missing, unreadable, linked, oversized
// or malformed lock, a number below 1 or this process's own id. A lock whose process is gone, or
// is certainly no qz-host of this user (the number reused by a readable other program, or by
// another user's process), is removed; one whose program cannot be read stays and counts as live, but only while `path` still names the file that was read (a host
// publishes its lock by rename, so a fresh lock may have taken the name meanwhile).
std::optional<std::int32_t> live_pid_at(const std::filesystem::path& path);
std::optional<std::int32_t> live_pid();

// Whether process `pid` is a qz-host of this user that had started by the time the lock at
// `path` was last written (one second of slack for /proc's start time resolution). Only such a
// process may be asked to stop: a recycled number may name anything.
bool is_lock_owner_host(std::int32_t pid, const std::filesystem::path& path);

// Asks the host `pid` to stop (SIGTERM, never anything stronger) and waits up to `timeout` for
// it to let go of the lock, polling every 50 ms. True once `pid` no longer holds the lock (also
// at once when it never did); false when it still does, or when `pid` is not proved to be the
// host that wrote the lock, in which case nothing is sent.
bool stop_expected_pid_at(const std::filesystem::path& path, std::int32_t pid, std::chrono::milliseconds timeout);
bool stop_expected_pid(std::int32_t pid, std::chrono::milliseconds timeout);

}  // namespace qz_stream::hostlock
