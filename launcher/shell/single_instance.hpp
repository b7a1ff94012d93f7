// One launcher per profile directory. The first launcher holds an advisory lock on
// `launcher.lock` and listens on a private Unix socket; a later launcher that finds the lock taken
// connects to that socket (the connection alone is the request to show the window) and exits.
//
// The socket lives in a directory only this user can enter: XDG_RUNTIME_DIR when it is a real
// directory of ours with mode 0700 and short enough for a socket address, else a folder
// /tmp/quenzel-launcher-{euid}-XXXXXX that the first launcher makes under a random name (so no
// other user can make it first) and records in the profile (`launcher-socket-dir`), where a
// second launcher finds it again; a record that does not name a real 0700 directory of ours of
// that form is replaced by a new folder. When no such folder can be had, the launcher starts
// without the activation socket and says so once on standard error; `launcher.lock` still keeps
// one launcher per profile. The listener answers only peers of our own user (SO_PEERCRED); a
// second launcher connects only to a socket file of ours. So another user can neither raise our
// window, nor learn that a launcher runs, nor keep one from starting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "launcher/shell/launcher_menu.hpp"

namespace qz_launcher::single_instance::platform {

using ActionSender = qz_base::UnboundedSender<qz_stream::launcher_menu::Action>;
// Called after each request is queued, so that the window thread looks at once.
using Wake = std::function<void()>;

// "quenzel-launcher-{euid}-{16 hex digits of SHA-256 of the profile path}.sock".
std::string socket_file_name(uid_t euid, const std::filesystem::path& profile_dir);

// The record in the profile of the fallback socket folder.
inline constexpr const char* kSocketFolderRecord = "launcher-socket-dir";

// The directory the socket goes in: the runtime directory when usable, else the fallback folder
// below `tmp` that `profile_dir` records. With `create` (the launcher that holds the lock) a
// missing or unusable record is replaced by a new folder; without, or when that fails, throws
// qz_base::Error saying why there is none.
std::filesystem::path socket_directory(uid_t euid, const std::optional<std::string>& runtime_dir,
                                       std::size_t file_name_bytes, const std::filesystem::path& profile_dir,
                                       bool create, const std::filesystem::path& tmp = "/tmp");

// Held for the whole run: the lock, the listening socket and its thread. Dropping it stops the
// listener (within about 100 ms), removes the socket file (and the fallback folder it was in,
// when that is empty now) and unlocks the lock file.
class Guard {
 public:
  Guard() = default;  // inert: no profile directory, no protection
  // `listen_fd` -1: the lock alone, without the activation socket (and without a listener).
  // `own_folder`: the socket's folder is the fallback folder, removed with the socket.
  Guard(std::optional<std::filesystem::path> socket_path, int lock_fd, int listen_fd, ActionSender sender,
        Wake wake = {}, bool own_folder = false);
  ~Guard();
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;

  const std::optional<std::filesystem::path>& socket_path() const noexcept { return socket_path_; }

 private:
  std::optional<std::filesystem::path> socket_path_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread listener_;
  int lock_fd_ = -1;
  bool own_folder_ = false;
};

struct AnotherInstanceSignalled {};
using Outcome = std::variant<Guard, AnotherInstanceSignalled>;

// Takes the profile's lock and starts the listener, or signals the launcher that holds it.
// `profile_dir` is the profile's configuration directory (none: no protection, an inert guard).
// Errors: "create {}", "open {}", "lock {}", "remove {}", "bind {}"; the lock is released before
// any of them is thrown. Without a socket directory the lock holder starts without the socket
// (one line on standard error) and a second launcher exits without signalling.
// `tmp` is where the fallback socket directory is made.
Outcome acquire(const std::optional<std::filesystem::path>& profile_dir, ActionSender sender,
                const std::filesystem::path& tmp = "/tmp", Wake wake = {});
// The same for the process's own profile directory and environment.
Outcome acquire(ActionSender sender, Wake wake = {});

}  // namespace qz_launcher::single_instance::platform
