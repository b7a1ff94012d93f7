// Which folder a host shares for file transfer: `--file-root` (also from host.conf), else for
// the owner's own desktop host the Downloads folder that `user-dirs.dirs` names; for the
// unattended service a folder inside the enrolled user's home, checked again at every step.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "stream/file_transfer/root.hpp"
#include "host/files/server.hpp"

namespace qz_stream::download_directory {

// The Downloads folder of the user in HOME, as `user-dirs.dirs` (in XDG_CONFIG_HOME when that
// is absolute, else in HOME/.config) names it.
qz_stream::file_transfer_fs::FileRoot open();

// The folder the `XDG_DOWNLOAD_DIR` assignments of a `user-dirs.dirs` text name (the last one
// wins; any malformed one fails), before it is checked; `home` stands for "$HOME".
std::string configured_path(std::string_view text, const std::string& home);

}  // namespace qz_stream::download_directory

namespace qz_stream::file_transfer_host {

using qz_stream::file_transfer::SharedRoot;

// The ordinary host's shared folder, opened once at start-up; null for none. An unusable
// `--file-root` stops the host; an unusable Downloads folder is reported on standard error
// once and the host runs without file transfer.
SharedRoot open_configured(const std::optional<std::string>& file_root, bool real_desktop_capture,
                           bool owner_default);

// The unattended service's folder `path` inside the enrolled `home`, owned by `uid`.
SharedRoot open_service_root(const std::string& path, const std::string& home, uid_t uid);
// Whether `path` may be a service folder of `home` (text only, no file-system access).
bool service_path_valid(std::string_view path, std::string_view home);
// Whether `path` still names the folder of `identity` and is still trustworthy.
bool service_root_matches(const std::string& path, const std::string& home, uid_t uid,
                          const qz_stream::file_transfer_fs::Identity& identity);
qz_stream::file_transfer_fs::Identity service_root_identity(const SharedRoot& root);

// Removes the temporaries that uploads cut off by a crash (of this host or an earlier one) left
// below the shared folder `root`: only names of the temporary form, only regular files of the
// effective user that no running transfer of any process holds, no link followed, and only in
// folders of the effective user closed to others, at most 64 folders deep and 100,000 entries
// in all. Returns how many went.
// The sweep stays on the shared folder's own file system: a folder mounted below it is not
// entered.
std::size_t remove_stale_uploads(const qz_stream::file_transfer_fs::FileRoot& root);

// What sweeps one folder and says how many went: remove_stale_uploads, or a caller's own that
// does the same around it.
using UploadSweep = std::function<std::size_t(const qz_stream::file_transfer_fs::FileRoot&)>;

// `sweep` once per folder (by its identity) and process, on the blocking pool of `rt`: the
// first call for a folder starts the sweep and returns at once, later ones do nothing. For a
// host that opens its folder for each viewer, so that no viewer waits for a walk of up to
// 100,000 entries, nor repeats it, and a folder that hangs holds one blocking thread, not a
// runtime worker per viewer.
void sweep_once(const qz_base::RuntimeHandle& rt, SharedRoot root, UploadSweep sweep = remove_stale_uploads);

// The home folder the account database gives the effective user, which file transfer and the
// File box both serve from (HOME may say otherwise).
std::string enrolled_home();

}  // namespace qz_stream::file_transfer_host
