// The host session directory: where the host keeps its session file, its lock, its identity and
// the screen-cast restore tokens. `runtime` inside an isolated profile (QUENZEL_PROFILE_DIR),
// else `quenzel` under XDG_DATA_HOME, or under `.local/share` in the home directory. Only the
// path is computed here; nothing is created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stream/configdir.hpp"
#include "stream/session_dir.hpp"

namespace qz_stream::hostlock {

// Makes `dir` the host session directory: it holds the host's private key, so it is a private
// directory of this user (created 0700; a link or another user's directory is refused). A
// looser mode is set to 0700 and `say` gets the line that says so.
void prepare_session_dir(const std::filesystem::path& dir, const std::function<void(const std::string&)>& say);

// Writes `text` as the file `name` in `dir` for the other programs of this user to read: a
// private temporary beside it, mode 0644 whatever the umask, then a rename over the name, so
// that a link planted at the name is replaced rather than followed, and a reader sees the old
// file or the new one whole. Errors are thrown (the temporary is removed).
void publish_in(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// "capture.lock" in `dir`: the process id of the host that captures this desktop, so that the
// launcher finds a live host. hold_in creates `dir` and writes the id (temporary file, then
// rename); release_in deletes the file only while it still holds `pid`. Errors are thrown.
void hold_in(const std::filesystem::path& dir, int pid);
bool release_in(const std::filesystem::path& dir, int pid);
// The same in session_dir() for this process; no session directory: nothing happens. hold
// remembers that this process wrote the lock; release (safe from a signal watcher) acts only
// then and never throws.
void hold();
void release() noexcept;

// The process-wide count of viewer sessions being served: the accept loop raises it when it
// hands a connection to a session and lowers it when that session ends. It never goes below zero,
// whatever an unbalanced caller does.
std::uint32_t sessions();
void session_started();
void session_ended();

}  // namespace qz_stream::hostlock
