/*
 * Owns file descriptors and opens shared folders through one process-wide opener, which set_opener
 * must install before FileRoot::open or open_service_root can succeed.
 */
#include "host/files/root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <mutex>

#include "base/error.hpp"

namespace qz_stream::file_transfer_fs {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd Fd::duplicate_of(int fd) {
  // Close-on-exec is set in the same call, so a program started by another thread meanwhile cannot
  // inherit the copy.
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) throw qz_base::IoError::last();
  return Fd(d);
}

Identity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw qz_base::IoError::last();
  return {st.st_dev, st.st_ino};
}

namespace {

std::mutex opener_mutex;
Opener installed;

}  // namespace

std::shared_ptr<FileRoot> FileRoot::open(const std::string& path) {
  Opener opener;
  {
    // Only the copy happens under the lock; the opener runs after its release, so it may itself
    // call set_opener without deadlocking.
    std::lock_guard lock(opener_mutex);
    opener = installed;
  }
  if (!opener) throw qz_base::Error("host file root is not available in this build");
  return opener(path);
}

void set_opener(Opener opener) {
  std::lock_guard lock(opener_mutex);
  installed = std::move(opener);
}

}  // namespace qz_stream::file_transfer_fs

namespace qz_stream::file_transfer_host {

std::shared_ptr<file_transfer_fs::FileRoot> open_service_root(const std::string& candidate, const std::string&,
                                                              uid_t) {
  return file_transfer_fs::FileRoot::open(candidate);
}

}  // namespace qz_stream::file_transfer_host
