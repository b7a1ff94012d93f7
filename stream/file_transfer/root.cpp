#include "stream/file_transfer/root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "net/stun.hpp"

namespace qz_stream::file_transfer_fs {

using qz_base::IoError;
using qz_base::IoKind;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The token's fixed label: 17 bytes, then a zero byte. Changing it invalidates listed tokens.
constexpr std::string_view kTokenLabel = "quenzel-delete-v1";
static_assert(kTokenLabel.size() == 17);

[[noreturn]] void os_fail() { throw IoError::last(); }

std::string os_text(int err) { return IoError::from_errno(err).what(); }

Fd open_dir_at(int at, const std::string& name) {
  if (name.find('\0') != std::string::npos) invalid_path();
  const int fd = ::openat(at, name.c_str(), kDirFlags);
  if (fd < 0) os_fail();
  return Fd(fd);
}

std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The folder of a relative path's parent and the path's last component.
struct ParentName {
  std::string parent_path;
  std::string name;
};
ParentName split_parent(std::string_view relative) {
  const auto parts = components(relative, false);
  return {join(parts, parts.size() - 1), std::string(parts.back())};
}

// The status of an entry without following a link; only regular files and folders.
struct stat target_stat(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) os_fail();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    throw IoError(IoKind::InvalidInput, "only regular files and empty directories can be deleted");
  }
  return st;
}

void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string temporary_name() {
  std::array<std::uint8_t, 8> bytes{};
  qz_net::stun::getrandom(bytes);  // the kernel's random source
  std::uint64_t value = 0;
  for (auto b : bytes) value = value << 8 | b;
  return fmt::format("{}{:016x}.tmp", kUploadPrefix, value);
}

// The temporary form: the prefix, 16 lowercase hexadecimal digits, ".tmp".
bool temporary_form(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  if (name.size() != kUploadPrefix.size() + kDigits + 4 || !name.starts_with(kUploadPrefix) ||
      !name.ends_with(".tmp")) {
    return false;
  }
  const auto digits = name.substr(kUploadPrefix.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool same_entry(int dir, const char* name, int fd) {
  struct stat there {}, held {};
  return ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

// Locks a temporary just made, for as long as its descriptor is open: a host starting in the
// meantime leaves it alone. False when the name is lost to such a host (it locked the file
// first, or removed it before the lock was ours): the caller draws another name. A file system
// without locks gives none to anybody, so nothing there is ever taken for stale.
bool hold_temporary(int dir, const std::string& name, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return true;
    if (same_entry(dir, name.c_str(), fd)) (void)::unlinkat(dir, name.c_str(), 0);
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

[[noreturn]] void entry_changed() {
  throw IoError(IoKind::InvalidInput, "entry changed; refresh the directory before deleting");
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd Fd::duplicate() const { return duplicate_of(fd_); }

Fd Fd::duplicate_of(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) os_fail();
  return Fd(copy);
}

Identity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) os_fail();
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

RootHooks& root_hooks() {
  static RootHooks hooks;
  return hooks;
}

namespace {

[[noreturn]] void not_regular_destination() {
  throw IoError(IoKind::InvalidInput, "destination is not a regular file");
}

}  // namespace

namespace unix {

std::pair<Fd, Chain> open_base_chain(const std::string& path) {
  Fd current = open_dir_at(AT_FDCWD, !path.empty() && path.front() == '/' ? "/" : ".");
  Chain chain{identity_of(current.get())};
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") invalid_path();
    current = open_dir_at(current.get(), piece);
    chain.push_back(identity_of(current.get()));
  }
  return {std::move(current), std::move(chain)};
}

std::pair<Fd, Chain> directory_chain(int root, std::string_view relative) {
  Fd current = open_dir_at(root, ".");
  Chain chain{identity_of(current.get())};
  for (auto piece : components(relative, true)) {
    current = open_dir_at(current.get(), std::string(piece));
    chain.push_back(identity_of(current.get()));
  }
  return {std::move(current), std::move(chain)};
}

std::string delete_token(const Identity& root, const Chain& folders, std::string_view token_path,
                         const struct stat& st) {
  std::string input(kTokenLabel);
  input.push_back('\0');
  put_be64(input, root.device);
  put_be64(input, root.inode);
  for (const auto& id : folders) {
    put_be64(input, id.device);
    put_be64(input, id.inode);
  }
  input += token_path;
  input.push_back('\0');
  input += fmt::format("{}:{}:{}:{}:{}:{}:{}:{}:{}", static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint32_t>(st.st_mode),
                       static_cast<std::uint64_t>(st.st_nlink), static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                       static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  // Fetched once: a listing computes one token per entry, and an implicit fetch per digest
  // costs more than the digest.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (!sha256 || EVP_Digest(input.data(), input.size(), digest.data(), &length, sha256, nullptr) != 1 ||
      length != 32) {
    throw qz_base::Error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

bool remove_stale_temporary(int dir, std::string_view name, uid_t owner) {
  if (!temporary_form(name)) return false;
  const std::string text(name);
  const int raw = ::openat(dir, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return false;
  Fd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) return false;
  // A running transfer holds the lock; ours lasts until the name is gone, so no transfer can
  // take the name over in between.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!same_entry(dir, text.c_str(), file.get())) return false;
  return ::unlinkat(dir, text.c_str(), 0) == 0;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  if (!committed_ && parent_ && !temp_name_.empty()) (void)::unlinkat(parent_.get(), temp_name_.c_str(), 0);
  temp_name_.clear();
}

void PendingFile::publish(PendingFile p, const Guard* guard, bool replace) {
  if (::fsync(p.file_.get()) != 0) os_fail();
  // The folders are walked again from "/" and from the root: a folder renamed away (the walk
  // fails) or replaced (another identity) both mean the destination is no longer where it was.
  auto changed = []() -> void { throw IoError(IoKind::InvalidInput, "destination directory changed before publish"); };
  std::pair<Fd, Chain> base, parent;
  try {
    base = open_base_chain(p.root_path_);
    parent = directory_chain(p.root_.get(), p.parent_path_);
  } catch (const IoError&) {
    changed();
  }
  if (identity_of(base.first.get()) != identity_of(p.root_.get())) changed();
  if (base.second != p.base_chain_) changed();
  if (parent.second != p.parent_chain_) changed();
  if (identity_of(parent.first.get()) != identity_of(p.parent_.get())) changed();
  if (guard && !(*guard)()) throw IoError(IoKind::PermissionDenied, "file sharing grant revoked before publish");
  const int dir = p.parent_.get();
  if (replace) {
    // Only a file the person agreed to overwrite: whatever else took its name stays. The rename
    // swaps the checked file in whole; no reader ever sees a mixture.
    struct stat st {};
    if (::fstatat(dir, p.final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      not_regular_destination();
    }
    if (::renameat(dir, p.temp_name_.c_str(), dir, p.final_name_.c_str()) != 0) os_fail();
  } else {
    if (::linkat(dir, p.temp_name_.c_str(), dir, p.final_name_.c_str(), 0) != 0) os_fail();
    if (::unlinkat(dir, p.temp_name_.c_str(), 0) != 0) {
      throw IoError(IoKind::Other, "destination published, but temporary cleanup failed: " + os_text(errno));
    }
  }
  p.committed_ = true;
  if (::fsync(dir) != 0) {
    throw IoError(IoKind::Other, "destination published, but directory sync failed: " + os_text(errno));
  }
}

void PendingFile::commit_with_guard(PendingFile pending, const Guard& guard) { publish(std::move(pending), &guard, false); }

void PendingFile::commit(PendingFile pending) { publish(std::move(pending), nullptr, false); }

void PendingFile::commit_replacing(PendingFile pending) { publish(std::move(pending), nullptr, true); }

}  // namespace unix

FileRoot FileRoot::open(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw IoError(ec);
    absolute = (cwd / path).string();
  }
  auto [fd, chain] = unix::open_base_chain(absolute);
  FileRoot root;
  root.path_ = std::move(absolute);
  root.base_chain_ = std::move(chain);
  root.root_ = std::move(fd);
  return root;
}

Identity FileRoot::identity() const { return identity_of(root_.get()); }

std::vector<Entry> FileRoot::list(std::string_view relative) const {
  auto [folder, chain] = unix::directory_chain(root_.get(), relative);
  const Identity root_id = identity();
  Fd copy = folder.duplicate();
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) os_fail();
  (void)copy.release();  // the stream owns the duplicate from here on
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<Entry> out;
  std::size_t counted = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) os_fail();
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (++counted > file_transfer::kMaxEntries) throw IoError(IoKind::InvalidData, "directory has too many entries");
    if (!qz_base::utf8::is_valid(name) || name.starts_with(kUploadPrefix)) continue;
    struct stat st {};
    if (::fstatat(folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    Entry entry;
    entry.name = std::string(name);
    entry.directory = is_dir;
    entry.size = !is_dir && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (st.st_mtim.tv_sec >= 0) entry.modified_unix_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const std::string token_path = relative.empty() ? entry.name : fmt::format("{}/{}", relative, entry.name);
    entry.delete_token = unix::delete_token(root_id, chain, token_path, st);
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Fd FileRoot::open_regular(std::string_view relative) const {
  const auto [parent_path, name] = split_parent(relative);
  auto parent = unix::directory_chain(root_.get(), parent_path).first;
  const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) os_fail();
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) os_fail();
  if (!S_ISREG(st.st_mode)) throw IoError(IoKind::InvalidInput, "only regular files can be transferred");
  return file;
}

void FileRoot::mkdir(std::string_view relative) const {
  const auto [parent_path, name] = split_parent(relative);
  auto parent = unix::directory_chain(root_.get(), parent_path).first;
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) os_fail();
  if (::fsync(parent.get()) != 0) os_fail();
}

unix::PendingFile FileRoot::create_pending(std::string_view relative, bool may_replace_file) const {
  auto [parent_path, name] = split_parent(relative);
  auto [parent, chain] = unix::directory_chain(root_.get(), parent_path);
  unix::PendingFile p;
  p.root_ = root_.duplicate();
  p.root_path_ = path_;
  p.base_chain_ = base_chain_;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!may_replace_file) throw IoError(IoKind::AlreadyExists, "destination already exists");
    if (!S_ISREG(st.st_mode)) not_regular_destination();
  } else if (errno != ENOENT) {
    // Only "no such entry" means the name is free: a name too long for the folder, or a folder
    // that cannot be searched, would otherwise be read whole and then refused at publishing.
    os_fail();
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temporary_name();
    const int fd = ::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      os_fail();
    }
    Fd file(fd);
    if (!hold_temporary(parent.get(), temp, file.get())) continue;
    p.file_ = std::move(file);
    p.temp_name_ = std::move(temp);
    p.final_name_ = std::move(name);
    p.parent_path_ = std::move(parent_path);
    p.parent_chain_ = std::move(chain);
    p.parent_ = std::move(parent);
    if (root_hooks().after_create_pending) root_hooks().after_create_pending();
    return p;
  }
  throw IoError(IoKind::AlreadyExists, "temporary name collision");
}

void FileRoot::delete_with_guard(std::string_view relative, std::string_view expected_token,
                                 const Guard& guard) const {
  const auto [parent_path, name] = split_parent(relative);
  auto [parent, chain] = unix::directory_chain(root_.get(), parent_path);
  const Identity root_id = identity();
  const struct stat first = target_stat(parent.get(), name);
  if (unix::delete_token(root_id, chain, relative, first) != expected_token) entry_changed();
  if (root_hooks().before_delete_recheck) root_hooks().before_delete_recheck();
  auto base = unix::open_base_chain(path_);
  if (identity_of(base.first.get()) != root_id || base.second != base_chain_) entry_changed();
  if (unix::directory_chain(root_.get(), parent_path).second != chain) entry_changed();
  const struct stat again = target_stat(parent.get(), name);
  if (unix::delete_token(root_id, chain, relative, again) != expected_token) entry_changed();
  if (!guard()) throw IoError(IoKind::PermissionDenied, "file sharing grant revoked before delete");
  if (::unlinkat(parent.get(), name.c_str(), S_ISDIR(again.st_mode) ? AT_REMOVEDIR : 0) != 0) os_fail();
  if (::fsync(parent.get()) != 0) {
    throw IoError(IoKind::Other, "entry deleted, but directory sync failed: " + os_text(errno));
  }
}

}  // namespace qz_stream::file_transfer_fs
