/*
 * Stores credentials as owner-only files on disk; apart from the descriptor a CredentialLock
 * holds, all shared state lives in the file system. A caller first takes CredentialLock::acquire
 * and keeps the result alive while it saves, forgets or marks, because those functions neither
 * take nor check the lock themselves. Saving trims the text, prepares the directory, checks the
 * target, writes a temporary file beside it and then renames or links that into place. Reading
 * opens first and checks the open descriptor, so the file checked is the file read. System call
 * failures surface mostly as IoError and refused paths as Error, and a temporary file is unlinked
 * before the exception leaves.
 */
#include "stream/account.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/parse.hpp"
#include "base/fd.hpp"
#include "base/full_write.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace qz_stream::account {

namespace {

using qz_base::Error;
using qz_base::IoError;

constexpr std::size_t kMaxCredentialBytes = 16384;
constexpr int kTemporaryNameAttempts = 32;

using qz_base::Fd;

// Wipes a buffer that held a credential when it goes.
// The path as lstat must see it: a trailing slash would make the kernel follow a final link.
std::string lstat_name(const std::filesystem::path& path) {
  // "store//" becomes "store", while "/" stays as it is because the loop stops at one character.
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

[[noreturn]] void owned_by_another(std::string_view what) { throw Error(fmt::format("{} is owned by another user", what)); }

// The random part of a temporary name: a 64-bit number in lowercase hex, without leading zeros
// or as exactly 16 digits.
std::string random_suffix(bool fixed_width = false) {
  const std::uint64_t value = qz_base::random_u64();
  return fixed_width ? fmt::format("{:016x}", value) : fmt::format("{:x}", value);
}

// Flushes the directory entry, which the fsync of the file itself does not cover. This is best
// effort: the new file is already in place, so a failure here is not reported.
void fsync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// With stem "host-token", process 4242 and random value 255 the name is ".host-token.tmp-4242-ff",
// or it ends in "-00000000000000ff" with fixed width.
std::string temporary_name(std::string_view stem, bool fixed_width) {
  return fmt::format(".{}.tmp-{}-{}", stem, static_cast<long long>(::getpid()), random_suffix(fixed_width));
}

// mkdir -p with `mode` for every directory it makes.
void make_directories(const std::filesystem::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return;
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  // stat follows links here, so a link to a directory counts as an existing directory. Anything
  // else at the path ends in the EEXIST error.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    // Ends the recursion: a bare relative name has an empty parent, and the root is its own
    // parent.
    if (!parent.empty() && parent != dir) {
      make_directories(parent, mode);
      if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return;
      // The directory may exist by now, made by another process or by the recursion itself: for
      // "a/b/" the parent path is "a/b", so the recursive call has already made it.
      if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      throw IoError::last();
    }
  }
  throw IoError::from_errno(err);
}


std::filesystem::path write_private_temporary(const std::filesystem::path& dir, std::string_view content,
                                              const PrivateTemporary& how) {
  std::filesystem::path tmp;
  int raw = -1;
  // Only a name that is already taken leads to another attempt; any other open error throws at
  // once, since a new name would not cure it.
  for (int attempt = 0; attempt < kTemporaryNameAttempts && raw < 0; ++attempt) {
    tmp = dir / how.name();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) {
      if (how.create_context.empty()) throw IoError::last();
      throw Error(how.create_context, IoError::last());
    }
  }
  if (raw < 0) throw Error(how.exhausted);
  Fd fd(raw);
  try {
    // The creation mode passed through the umask; the file's mode is exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) throw IoError::last();
    qz_base::write_fully(fd.get(), content);
    if (::fsync(fd.get()) != 0) throw IoError::last();
    // Closed inside the try, so an error reported by the close also removes the file instead of
    // returning its path.
    fd.close_checked();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  return tmp;
}

std::string_view credential_file_name(Role role) {
  switch (role) {
    case Role::Host: return "host-token";
    case Role::Viewer: return "viewer-token";
  }
  // Reached only by a value outside the enumerators.
  return "viewer-token";
}

bool credential_store_busy(const std::exception& error) {
  const auto* e = dynamic_cast<const qz_base::Error*>(&error);
  // An exception that is not a qz_base::Error gives a null pointer here and counts as not busy.
  return e != nullptr && qz_base::has<CredentialStoreBusy>(*e);
}

bool validate_private_file(const std::filesystem::path& path, bool allow_loose_permissions) {
  struct stat st {};
  if (::lstat(lstat_name(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw IoError::last();
  }
  if (S_ISLNK(st.st_mode)) throw Error("credential path is a symlink");
  if (!S_ISREG(st.st_mode)) throw Error("credential path is not a regular file");
  if (st.st_uid != ::geteuid()) owned_by_another("credential file");
  // The mask covers group and other bits only: 0640 & 077 is 040 and is refused, while 0600 and
  // 0400 both pass.
  if ((st.st_mode & 077) != 0 && !allow_loose_permissions) throw Error("credential file permissions are not private");
  return true;
}

// There is no link check because fstat describes the opened file itself; the opener must refuse a
// final link with O_NOFOLLOW, as read_token_at does.
void validate_open_private_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError::last();
  if (!S_ISREG(st.st_mode)) throw Error("credential path is not a regular file");
  if (st.st_uid != ::geteuid()) owned_by_another("credential file");
  if ((st.st_mode & 077) != 0) throw Error("credential file permissions are not private");
}

void validate_directory_if_present(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(lstat_name(dir).c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw IoError::last();
  }
  if (S_ISLNK(st.st_mode)) throw Error("credential directory is a symlink");
  if (!S_ISDIR(st.st_mode)) throw Error("credential directory is not a directory");
  if (st.st_uid != ::geteuid()) owned_by_another("credential directory");
  // Only write bits matter here: 0755 passes, 0775 & 022 is 020 and is refused.
  if ((st.st_mode & 022) != 0) throw Error("credential directory is writable by another user");
}

void prepare_private_directory(const std::filesystem::path& dir, const PrivateDirectory& how) {
  const std::string name = lstat_name(dir);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    // Only a missing path is created. A link, even a dangling one, is found by lstat and left for
    // the open below to refuse.
    if (errno != ENOENT) throw IoError::last();
    make_directories(dir, 0700);
  }
  // Checked and changed through one descriptor, so what is checked is what is changed.
  const int raw = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno != ELOOP && errno != ENOTDIR) throw IoError::last();
    // The kernel answers ENOTDIR for a link as well; what sits there tells them apart.
    const bool link = ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    throw Error(how.what + (link ? " is a symlink" : " is not a directory"));
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) throw IoError::last();
  if (st.st_uid != ::geteuid()) owned_by_another(how.what);
  // The mask keeps the setuid, setgid and sticky bits, so 01700 is not taken for 0700 and is reset
  // too.
  const unsigned bits = st.st_mode & 07777;
  if ((bits & 022) != 0 && !how.tighten_writable) throw Error(fmt::format("{} is writable by another user", how.what));
  if (bits == 0700) return;
  if (::fchmod(fd.get(), 0700) != 0) throw IoError::last();
  // An old mode of 0755 is reported, since 0755 & 077 is 055; 0500 is changed to 0700 without a
  // report, because it let nobody else in.
  if ((bits & 077) != 0 && how.tightened) how.tightened(bits);
}

// chmod follows a final link, so the path must be checked first, as save_token_in_mode does.
void set_private_permissions(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw IoError::last();
}

CredentialLock CredentialLock::acquire(const std::filesystem::path& dir) {
  prepare_private_directory(dir);
  const auto path = dir / ".credential.lock";
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0) throw IoError::last();
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw IoError::last();
  if (!S_ISREG(st.st_mode)) throw Error("credential lock is not a regular file");
  if (st.st_uid != ::geteuid()) owned_by_another("credential lock");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) throw IoError::last();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw CredentialStoreBusy();
    throw IoError::last();
  }
  // Hands the descriptor over without closing it; closing it here would drop the lock just taken.
  return CredentialLock(fd.release());
}

CredentialLock::CredentialLock(CredentialLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CredentialLock& CredentialLock::operator=(CredentialLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock this object already holds before taking over the other one.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CredentialLock::~CredentialLock() { release(); }

// The lock file stays on disk. If it were unlinked, one process could hold the old file while
// another locks a new one of the same name. The -1 makes a repeated or moved-from release do
// nothing.
void CredentialLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> read_token_at(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this path, which the check below then
  // refuses.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw IoError::last();
  }
  Fd fd(raw);
  validate_open_private_file(fd.get());

  // One byte past the limit tells a full-size file from a larger one.
  std::string buf(kMaxCredentialBytes + 1, '\0');
  const qz_base::WipeOnExit wipe(buf);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::last();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Counted before trimming, so surrounding white space uses up the limit: 16384 bytes pass, 16385
  // fail.
  if (got > kMaxCredentialBytes) throw Error("credential file is unexpectedly large");
  const std::string_view content(buf.data(), got);
  if (!qz_base::utf8::is_valid(content)) {
    throw IoError(qz_base::IoKind::InvalidData, "credential file is not valid UTF-8");
  }
  const std::string_view token = qz_base::utf8::trim(content);
  if (token.empty()) return std::nullopt;
  // The view points into the buffer about to be wiped, so the caller gets a copy of its own, which
  // this function does not wipe.
  return std::string(token);
}

std::filesystem::path save_token_in_mode(const std::filesystem::path& dir, Role role, std::string_view credential,
                                         bool replace) {
  const std::string_view token = qz_base::utf8::trim(credential);
  if (token.empty()) throw Error("refusing to save an empty credential");
  prepare_private_directory(dir);

  const std::string_view file_name = credential_file_name(role);
  const auto target = dir / file_name;
  // Loose permissions are tolerated only in replace mode. Links, foreign files and non-regular
  // files are refused in both modes.
  if (validate_private_file(target, replace)) {
    if (!replace) throw Error("a newer role credential already exists");
    set_private_permissions(target);
  }

  std::string content;
  const qz_base::WipeOnExit wipe(content);
  // Reserving room for the line feed as well avoids a reallocation, which would leave a copy of
  // the credential in freed memory that the wipe does not reach.
  content.reserve(token.size() + 1);
  content.append(token);
  content.push_back('\n');
  const PrivateTemporary how{.name = [&] { return temporary_name(file_name); },
                             .exhausted = "could not allocate a credential file"};
  const std::filesystem::path tmp = write_private_temporary(dir, content, how);
  try {
    if (replace) {
      // The temporary file is in the same directory, so the rename stays on one file system and
      // swaps the name in one step.
      if (::rename(tmp.c_str(), target.c_str()) != 0) throw IoError::last();
    } else {
      // A link never replaces: a credential that appeared meanwhile wins.
      if (::link(tmp.c_str(), target.c_str()) != 0) throw IoError::last();
      if (::unlink(tmp.c_str()) != 0) throw IoError::last();
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  fsync_directory(dir);
  return target;
}

void write_private_marker(const std::filesystem::path& dir, const std::filesystem::path& marker) {
  // An existing marker must pass the strict check; one with loose permissions throws instead of
  // counting as present.
  if (validate_private_file(marker, false)) return;

  const auto tmp = dir / temporary_name("credential-marker");
  const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) throw IoError::last();
  Fd fd(raw);
  try {
    if (::fchmod(fd.get(), 0600) != 0) throw IoError::last();
    qz_base::write_fully(fd.get(), "logged out\n");
    if (::fsync(fd.get()) != 0) throw IoError::last();
    fd.close_checked();
    if (::link(tmp.c_str(), marker.c_str()) != 0) {
      if (errno != EEXIST) throw IoError::last();
      // Someone else wrote it first; that is the outcome we wanted, if it is sound.
      if (!validate_private_file(marker, false)) throw Error("logout marker disappeared");
    }
    // Runs whether the link was made or another marker won, so the temporary name goes in both
    // cases.
    if (::unlink(tmp.c_str()) != 0) throw IoError::last();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void forget_token_at(const std::filesystem::path& path) {
  if (!validate_private_file(path, false)) return;
  // A file that vanished between the check and the unlink is as good as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw IoError::last();
}

// Nothing is trimmed here, so a token with and without its final line feed gives two different
// digests.
std::string credential_sha256(std::string_view credential) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(credential.data(), credential.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    throw Error("SHA-256 failed");
  }
  return qz_base::to_hex(std::span<const std::uint8_t>(digest));
}

}  // namespace qz_stream::account
