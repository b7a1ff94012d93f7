// A shared folder held by its descriptor, and every file operation below it.
//
// Every relative path is walked one component at a time from the held descriptor with
// no-follow, directory-only opens: no path text reaches the kernel whole, and no symbolic link,
// "..", absolute path or special file leads outside the folder. The identities (device, inode)
// of the folders on the way are recorded and compared again right before anything is published
// or deleted, so a folder renamed, replaced or moved in between fails the operation instead of
// redirecting it. Uploads are written to a hidden temporary next to the destination and
// published by a hard link, which never replaces an existing entry.
//
// All operations block; callers run them on blocking threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/file_transfer/protocol.hpp"

namespace qz_stream::file_transfer_fs {

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // A second descriptor of the same open file (close-on-exec).
  Fd duplicate() const;
  static Fd duplicate_of(int fd);
  // Gives up ownership (for a directory stream that closes it).
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
using Chain = std::vector<Identity>;

// The identity of an open descriptor (fstat), or its IoError.
Identity identity_of(int fd);

using Guard = std::function<bool()>;

class FileRoot;

namespace unix {

// A destination file under construction: a temporary next to it, removed when dropped
// unpublished.
class PendingFile {
 public:
  PendingFile(PendingFile&&) noexcept = default;
  // Not assignable: an assignment would leave the replaced temporary behind.
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // The temporary file, open for writing.
  int fd() const noexcept { return file_.get(); }
  const std::string& temporary_name() const noexcept { return temp_name_; }

  // Publishes the temporary under its final name, never replacing an entry, once the folders
  // above it are still the ones recorded at creation and `guard` still allows it.
  static void commit_with_guard(PendingFile pending, const Guard& guard);
  // The same without a guard: the viewer's downloads.
  static void commit(PendingFile pending);
  // Publishes over an existing regular file of the final name (renamed over it in one step);
  // only for a destination the person confirmed overwriting. Anything but a regular file there
  // is refused ("destination is not a regular file").
  static void commit_replacing(PendingFile pending);

 private:
  friend class qz_stream::file_transfer_fs::FileRoot;
  PendingFile() = default;
  void discard() noexcept;
  static void publish(PendingFile pending, const Guard* guard, bool replace);

  std::string root_path_;
  Chain base_chain_;
  Fd root_;
  std::string parent_path_;
  Chain parent_chain_;
  std::string temp_name_;
  std::string final_name_;
  Fd parent_;
  Fd file_;
  bool committed_ = false;
};

// The descriptor of `path` and the identities from the file-system root down to it, walked
// without following links.
std::pair<Fd, Chain> open_base_chain(const std::string& path);
// The descriptor of a relative folder below `root` and the identities from `root` down to it.
std::pair<Fd, Chain> directory_chain(int root, std::string_view relative);
// Removes `name` from the folder `dir` when it is a temporary that a transfer cut off by a
// crash left behind: a name of the temporary form, a regular file of `owner`, no link, and not
// held by a transfer still running in any process (a pending file keeps its temporary locked
// until it is published or removed). Anything else is left alone, quietly. Whether it went.
bool remove_stale_temporary(int dir, std::string_view name, uid_t owner);
// The change-detection value of an entry (64 hex digits).
std::string delete_token(const Identity& root, const Chain& folders, std::string_view token_path,
                         const struct stat& st);

}  // namespace unix

class FileRoot {
 public:
  // Opens the folder; a relative path is taken from the working directory.
  static FileRoot open(const std::string& path);

  FileRoot(FileRoot&&) noexcept = default;
  FileRoot& operator=(FileRoot&&) noexcept = default;

  const std::string& path() const noexcept { return path_; }
  const Chain& base_chain() const noexcept { return base_chain_; }
  Identity identity() const;
  // The held descriptor of the folder, owned by this root.
  int descriptor() const noexcept { return root_.get(); }

  // The folder's entries sorted by name bytes; at most 4096 (counting hidden ones).
  std::vector<Entry> list(std::string_view relative) const;
  // A read-only descriptor of a regular file.
  Fd open_regular(std::string_view relative) const;
  void mkdir(std::string_view relative) const;
  // The temporary of a new file; with `may_replace_file` an existing regular file of that name
  // is allowed (to be replaced by commit_replacing), anything else there is still refused.
  unix::PendingFile create_pending(std::string_view relative, bool may_replace_file = false) const;
  // Deletes a regular file or an empty folder whose token still equals `expected_token`.
  void delete_with_guard(std::string_view relative, std::string_view expected_token, const Guard& guard) const;

 private:
  FileRoot() = default;
  std::string path_;
  Chain base_chain_;
  Fd root_;
};

// Test hooks between two steps of an operation, where a test makes its races; empty outside
// tests.
struct RootHooks {
  // After create_pending has made the temporary file.
  std::function<void()> after_create_pending;
  // Before delete_with_guard re-checks the chain it recorded.
  std::function<void()> before_delete_recheck;
};
RootHooks& root_hooks();

}  // namespace qz_stream::file_transfer_fs
