/*
 * Serialises managed host starts and enrollments with an advisory flock on a file in the state
 * directory. `acquire` picks the directory and, under a profile override, adds a second lock
 * beside the capture lock; `acquire_at` checks one directory and locks one file in it. The guard
 * owns the descriptor, and the second guard hangs off the first, so destroying the outer one lets
 * both go. The lock file stays on disk: its presence means nothing, only the held flock does.
 */
#include "stream/managed/run_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/account.hpp"
#include "stream/configdir.hpp"
#include "stream/hostlock.hpp"

namespace qz_stream::team_host {

using qz_base::Error;
using qz_base::IoError;

ManagedHostRunGuard ManagedHostRunGuard::acquire_at(const std::filesystem::path& state_dir) {
  struct stat st {};
  if (::lstat(state_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Error(fmt::format("inspect {}", state_dir.string()), IoError::last());
    account::make_directories(state_dir, 0700);
    if (::lstat(state_dir.c_str(), &st) != 0) throw IoError::last();
  }
  if (!S_ISDIR(st.st_mode)) qz_base::fail("managed host state directory must be a real directory");
  // Reading by others is tolerated here: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    qz_base::fail("managed host state directory must be owned by this user and not writable by group or others");
  }
  const auto path = state_dir / kRunLockName;
  // O_NOFOLLOW makes a link under the lock's name fail. O_CLOEXEC keeps programs started later
  // from inheriting the descriptor, and the lock with it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("open managed host run lock {}", path.string()), IoError::last());
  // From here the guard owns `fd`, so each throw below closes it.
  ManagedHostRunGuard guard(fd);
  if (::fstat(fd, &st) != 0) throw Error("lock managed host runtime", IoError::last());
  if (!S_ISREG(st.st_mode)) qz_base::fail("managed host run lock must be a regular file");
  if (st.st_uid != ::geteuid()) qz_base::fail("{} must be owned by this user", path.string());
  if ((st.st_mode & 077) != 0) qz_base::fail("{} must be mode 0600 or stricter", path.string());
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) qz_base::fail("another managed host startup or enrollment is already in progress");
    throw Error("lock managed host runtime", IoError::last());
  }
  return guard;
}

ManagedHostRunGuard ManagedHostRunGuard::acquire(const std::optional<std::filesystem::path>& state_dir) {
  const auto dir = state_dir ? state_dir : hostlock::session_dir();
  if (!dir) qz_base::fail("managed host state directory is unavailable");
  const configdir::ProfileRoot root = configdir::profile_root();
  if (const auto* error = root.error()) throw *error;
  if (root.path() == nullptr) return acquire_at(*dir);
  const auto lock = hostlock::lock_path();
  if (!lock) qz_base::fail("physical capture lock directory is unavailable");
  if (!lock->has_parent_path()) qz_base::fail("physical capture lock has no parent");
  ManagedHostRunGuard guard = acquire_at(*dir);
  // A directory given that is the capture lock's own is held once: a second lock of the same
  // file from this process would be refused as another start.
  std::error_code ec;
  // Also false when the comparison fails, such as for a parent that does not exist yet;
  // `acquire_at` then creates it.
  if (std::filesystem::equivalent(*dir, lock->parent_path(), ec)) return guard;
  // A failure here drops `guard`, which lets the first lock go.
  guard.shared_ = std::make_unique<ManagedHostRunGuard>(acquire_at(lock->parent_path()));
  return guard;
}

ManagedHostRunGuard::ManagedHostRunGuard(ManagedHostRunGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shared_(std::move(other.shared_)) {}

ManagedHostRunGuard& ManagedHostRunGuard::operator=(ManagedHostRunGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

// A second call, or one on a moved-from guard, finds `fd_` at -1 and does nothing. LOCK_UN comes
// before the close because a descriptor duplicated by a fork would otherwise keep the lock held.
void ManagedHostRunGuard::unlock() noexcept {
  shared_.reset();
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(std::exchange(fd_, -1));
}

ManagedHostRunGuard::~ManagedHostRunGuard() { unlock(); }

}  // namespace qz_stream::team_host
