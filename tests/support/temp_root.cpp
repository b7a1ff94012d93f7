/*
 * Opens a test's folder as a file-transfer root whose relative paths the kernel resolves from one
 * directory descriptor. A new file starts without a name, held together with its parent directory,
 * and gets its name only at commit, once the guard agrees. An object at the end installs this
 * opener when built and clears it when destroyed.
 */
#include "tests/support/temp_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_test {

namespace {

namespace ft = qz_stream::file_transfer_fs;

// The kernel refuses a symbolic link in any component, an absolute path and a ".." that climbs
// above `dir`. openat2 fails on a non-zero mode without O_CREAT or O_TMPFILE, so plain opens leave
// it at 0. The caller owns the returned descriptor.
int open_beneath(int dir, const std::string& relative, std::uint64_t flags, mode_t mode = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd < 0) throw qz_base::IoError::last();
  return static_cast<int>(fd);
}

// Cuts at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", while "c.txt" gives "." so that the
// root itself is opened as the parent.
std::pair<std::string, std::string> split(std::string_view relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(relative)};
  return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

class Pending final : public ft::PendingFile {
 public:
  Pending(ft::Fd dir, std::string name, ft::Fd file) : dir_(std::move(dir)), name_(std::move(name)), file_(std::move(file)) {}
  int fd() const override { return file_.get(); }
  void commit_with_guard(const ft::Guard& guard) override {
    if (!guard()) throw qz_base::Error("publishing refused: guard failed");
    if (::fsync(file_.get()) != 0) throw qz_base::IoError::last();
    const std::string proc = fmt::format("/proc/self/fd/{}", file_.get());
    // linkat never replaces an existing entry, so a destination created after create_pending
    // looked still ends in an error.
    if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) throw qz_base::Error("destination already exists");
      throw qz_base::IoError::last();
    }
  }

 private:
  ft::Fd dir_;
  std::string name_;
  ft::Fd file_;
};

class TempRoot final : public ft::FileRoot {
 public:
  TempRoot(std::string path, ft::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  const std::string& path() const override { return path_; }
  int fd() const override { return fd_.get(); }
  ft::Fd open_regular(std::string_view relative) const override {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open; the type check below then
    // refuses it.
    ft::Fd f(open_beneath(fd_.get(), std::string(relative), O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw qz_base::IoError::last();
    if (!S_ISREG(st.st_mode)) throw qz_base::Error("only regular files can be transferred");
    return f;
  }
  void mkdir(std::string_view relative, mode_t mode) const override {
    const auto [parent, name] = split(relative);
    ft::Fd dir(open_beneath(fd_.get(), parent, O_RDONLY | O_DIRECTORY));
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0) throw qz_base::IoError::last();
  }
  std::unique_ptr<ft::PendingFile> create_pending(std::string_view relative) const override {
    const auto [parent, name] = split(relative);
    ft::Fd dir(open_beneath(fd_.get(), parent, O_RDONLY | O_DIRECTORY));
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      throw qz_base::Error("destination already exists");
    }
    // Made in the destination's directory because a hard link cannot cross filesystems. Without a
    // commit the file vanishes with its last descriptor.
    ft::Fd file(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file) throw qz_base::IoError::last();
    return std::make_unique<Pending>(std::move(dir), name, std::move(file));
  }

 private:
  std::string path_;
  ft::Fd fd_;
};

}  // namespace

std::shared_ptr<ft::FileRoot> open_temp_root(const std::string& path) {
  const std::string absolute = std::filesystem::absolute(path).string();
  ft::Fd fd(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw qz_base::IoError::last();
  return std::make_shared<TempRoot>(absolute, std::move(fd));
}

TempRoots::TempRoots() { ft::set_opener(open_temp_root); }
TempRoots::~TempRoots() { ft::set_opener(nullptr); }

}  // namespace qz_test
