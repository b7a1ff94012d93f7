// File sharing for persistent viewers. Only a live Team owner ever gets it, and only with a file
// root in the saved host settings that lies inside the enrolled user's home and is the user's
// own all the way up. What a capture gets is the opened folder and an access provider: each
// stream asks the provider, which yields a check only while the desktop, the capture, the
// connection and the owner's lease all still stand; the file server runs that check again before
// and after every step, and it also fails once the folder at the root path is another one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "host/persistent/lease_set.hpp"
#include "host/tools/bridge.hpp"
#include "stream/file_transfer/root.hpp"

namespace qz_host::linux_persistent::persistent {

// The value after the last "--file-root" of the saved settings' arguments; none when the last
// one has nothing after it, or there is none.
std::optional<std::string> file_root_from_args(const std::vector<std::string>& args);

// What a persistent capture holds once file sharing is configured for its viewer.
struct FileSharing {
  std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> root;
  qz_stream::linux_session_tools::FileTransferProvider access;
};

// The desktop's check (the broker's attended desktop guard); throws when there is no desktop.
using DesktopGuardFactory = std::function<std::function<bool()>()>;

struct FileSharingInputs {
  std::optional<qz_stream::persistent_authorization::ParticipantLeaseView> lease;  // absent for support viewers
  std::vector<std::string> host_args;  // the saved host settings as arguments
  const char* home = nullptr;          // HOME; null when unset
  // The enrolled user's home from the account database (file transfer and the File box serve
  // one folder, whatever HOME says); throws when the account has none.
  std::function<std::string()> enrolled_home;
  uid_t uid = 0;                                      // the process's effective user
  DesktopGuardFactory desktop_guard;                  // none: no desktop, no access
  qz_base::WatchReceiver<bool> revoked;               // the capture's
  std::function<bool()> connection_open;              // the viewer's connection still stands
  std::function<void(const std::string&)> line;       // standard error when empty
  // Whose blocking pool sweeps the opened folder of stale uploads, once per folder and process
  // (none: not swept), and what sweeps it (none: the uploads a crash cut off are removed).
  std::optional<qz_base::RuntimeHandle> runtime;
  std::function<std::size_t(const qz_stream::file_transfer_fs::FileRoot&)> sweep;
};

// None for every reason not to share files; only a folder that cannot be opened as a service
// root says so, with the line "Linux file sharing disabled: {cause}". The enrolled home's
// lookup and the folder's checks run on the runtime's blocking pool.
boost::asio::awaitable<std::optional<FileSharing>> configure_file_sharing(FileSharingInputs in);

}  // namespace qz_host::linux_persistent::persistent
