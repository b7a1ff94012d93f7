// The host's shared folder as the File box uses it: a folder opened once, below which every file
// is reached one component at a time without following a link, and into which a new file is
// published without ever replacing an existing entry.
//
// Stand-in: the safe file root itself comes with the host file-transfer work. Until then
// FileRoot::open refuses with "host file root is not available in this build", so no File box
// exists in the programs; the File box is written against this interface and its tests run it
// over a test root of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qz_stream::file_transfer_fs {

// One owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // A second descriptor of the same open file; throws the system's error.
  Fd duplicate() const { return duplicate_of(fd_); }
  static Fd duplicate_of(int fd);

 private:
  int fd_ = -1;
};

// (device, inode) of an open folder or file.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
// fstat of `fd`; throws the system's error.
Identity identity_of(int fd);

using Guard = std::function<bool()>;

// A file being written below a folder, under a temporary name until it is published.
class PendingFile {
 public:
  virtual ~PendingFile() = default;
  virtual int fd() const = 0;
  // Publishes under the final name when `guard` still holds, never replacing an entry; throws.
  virtual void commit_with_guard(const Guard& guard) = 0;
};

class FileRoot {
 public:
  virtual ~FileRoot() = default;

  // Opens a folder as a root; throws.
  static std::shared_ptr<FileRoot> open(const std::string& path);

  // The folder's path text, as opened.
  virtual const std::string& path() const = 0;
  virtual int fd() const = 0;
  Identity identity() const { return identity_of(fd()); }
  // A regular file below the root, read-only, no link followed; throws
  // "only regular files can be transferred" for anything else.
  virtual Fd open_regular(std::string_view relative) const = 0;
  // A new folder below the root.
  virtual void mkdir(std::string_view relative, mode_t mode) const = 0;
  // A pending file for a destination below the root; "destination already exists" when taken.
  virtual std::unique_ptr<PendingFile> create_pending(std::string_view relative) const = 0;
};

// What FileRoot::open runs while the stand-in stands: tests install a root of their own; none
// restores the refusal.
using Opener = std::function<std::shared_ptr<FileRoot>(const std::string&)>;
void set_opener(Opener opener);

}  // namespace qz_stream::file_transfer_fs

namespace qz_stream::file_transfer_host {

// The configured shared folder of the persistent service, checked against the service user's
// home; throws. Stand-in: refuses like FileRoot::open.
std::shared_ptr<file_transfer_fs::FileRoot> open_service_root(const std::string& candidate, const std::string& home,
                                                              uid_t uid);

}  // namespace qz_stream::file_transfer_host
