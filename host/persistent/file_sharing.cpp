#include "host/persistent/file_sharing.hpp"

#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/files/shared_folder.hpp"

namespace qz_host::linux_persistent::persistent {

namespace pa = qz_stream::persistent_authorization;
namespace fth = qz_stream::file_transfer_host;
namespace fs = qz_stream::file_transfer_fs;

namespace {

std::string cause_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const qz_base::Error*>(&e)) return error->chain();
  return e.what();
}

// Everything a check reads is immutable or a cell read atomically: it runs on the file
// server's blocking threads, several at once.
struct Sharing {
  std::string path, home;
  fs::Identity identity;
  uid_t uid = 0;
  pa::ParticipantLeaseView lease;
  DesktopGuardFactory desktop_guard;
  qz_base::WatchReceiver<bool> revoked;
  std::function<bool()> connection_open;

  bool standing() const { return !revoked.get() && connection_open() && lease.is_live_team_owner(); }

  std::optional<std::function<bool()>> provide(const std::shared_ptr<const Sharing>& self) const {
    if (revoked.get() || !connection_open() || !lease.is_live_team_owner()) return std::nullopt;
    std::function<bool()> desktop;
    try {
      desktop = desktop_guard();
    } catch (const std::exception&) {
      return std::nullopt;  // no enrolled desktop now: no access, nothing to say
    }
    if (!desktop) return std::nullopt;
    std::function<bool()> check = [self, desktop = std::move(desktop)] {
      return desktop() && self->standing() && fth::service_root_matches(self->path, self->home, self->uid, self->identity);
    };
    if (!check()) return std::nullopt;
    return check;
  }
};

void say(const FileSharingInputs& in, const std::string& text) {
  if (in.line) {
    in.line(text);
  } else {
    qz_base::log::warn(text);
  }
}

}  // namespace

std::optional<std::string> file_root_from_args(const std::vector<std::string>& args) {
  std::optional<std::string> root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--file-root") continue;
    if (i + 1 < args.size()) {
      root = args[i + 1];
    } else {
      root.reset();
    }
  }
  return root;
}

boost::asio::awaitable<std::optional<FileSharing>> configure_file_sharing(FileSharingInputs in) {
  if (!in.lease || !in.lease->is_live_team_owner()) co_return std::nullopt;
  const auto path = file_root_from_args(in.host_args);
  if (!path || in.home == nullptr) co_return std::nullopt;
  if (!in.desktop_guard || !in.connection_open || !in.enrolled_home) co_return std::nullopt;
  // The account lookup and the folder's checks walk the file system (a network home, a folder
  // below a mount that no longer answers may hang): on the blocking pool, never on a worker.
  struct Opened {
    std::string home;
    std::shared_ptr<const fs::FileRoot> root;
    std::string failure;
  };
  auto open = [&in, &path]() -> Opened {
    Opened out;
    try {
      out.home = in.enrolled_home();
      out.root = fth::open_service_root(*path, out.home, in.uid);
    } catch (const std::exception& e) {
      out.failure = cause_of(e);
    }
    return out;
  };
  Opened opened = co_await qz_base::spawn_blocking(std::move(open));
  if (!opened.failure.empty()) {
    say(in, "Linux file sharing disabled: " + opened.failure);
    co_return std::nullopt;
  }
  if (!opened.root) co_return std::nullopt;
  std::shared_ptr<const fs::FileRoot> root = std::move(opened.root);
  // Off this worker and once for all viewers of the folder: the walk may be long, and a folder
  // below it may hang.
  if (in.runtime) {
    fth::sweep_once(*in.runtime, root, in.sweep ? in.sweep : fth::UploadSweep(fth::remove_stale_uploads));
  }
  fs::Identity identity{};
  try {
    identity = fth::service_root_identity(root);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  auto sharing = std::make_shared<const Sharing>(Sharing{*path, std::move(opened.home), identity, in.uid, *in.lease,
                                                         in.desktop_guard, in.revoked, in.connection_open});
  FileSharing out;
  out.root = std::move(root);
  out.access = [sharing]() { return sharing->provide(sharing); };
  co_return out;
}

}  // namespace qz_host::linux_persistent::persistent
