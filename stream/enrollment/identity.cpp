/*
 * Prepares the host side of an enrollment: it refuses to go on while a host process is live, loads
 * or creates the identity and draws the credential. Files are opened first and then judged by
 * fstat on the open descriptor, so the checks apply to the very file that is read. Reads are
 * bounded and ask for one byte more than allowed, which exposes a file that grew after its size
 * was checked. A new identity is published through write_private_no_replace, so two runs cannot
 * overwrite each other's key.
 */
#include "stream/enrollment/identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/parse.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "stream/configdir.hpp"
#include "stream/enrollment/files.hpp"
#include "stream/enrollment/options.hpp"
#include "stream/managed/run_guard.hpp"
#include "stream/hostlock.hpp"
#include "stream/managed/capture_lock.hpp"

namespace qz_stream::team_enrollment {

namespace {

using qz_base::Error;
using qz_base::IoError;

using qz_base::Fd;

// Up to `limit` bytes of an open file.
std::string read_up_to(int fd, std::size_t limit) {
  // The buffer is allocated at full size and cut to what arrived. The loop is needed because read
  // may return fewer bytes than asked; zero means end of file, and EINTR is simply retried. A
  // result of exactly `limit` bytes does not show that the file ended there.
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::last();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Opens `path` read-only (never through a link, never blocking on a FIFO) for a bounded read.
Fd open_checked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("open {}", path.string()), IoError::last());
  return Fd(fd);
}

// The process id in a capture lock, read by the host's own lock rule (a signed 32-bit decimal
// number with white space around it); anything below 1 is refused. The errors are enrollment's own.
int parse_capture_pid(std::string_view text) {
  // One outer message serves each kind of bad content, with the detail, where there is one,
  // attached as the cause.
  constexpr std::string_view kInvalid = "capture lock contains an invalid process id";
  if (!qz_base::utf8::is_valid(text)) throw Error(std::string(kInvalid), Error("the lock is not UTF-8"));
  const auto pid = hostlock::parse_lock_pid(text);
  if (!pid) throw Error(std::string(kInvalid), Error("not a 32-bit decimal number"));
  // Zero and negative numbers parse as decimal, but kill(2) reads them as process groups and not
  // as one process.
  if (*pid < 1) throw Error(std::string(kInvalid));
  return *pid;
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) { return qz_base::to_hex(bytes); }

// The returned text is itself the secret, and it is the caller's to wipe.
std::string generate_credential() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return less than asked, so the loop runs until all 32 bytes
  // are filled.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Wiped before the throw, since the partly filled buffer would otherwise stay on the stack.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      qz_base::fail("generate Team credential");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text = hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

qz_net::Identity load_or_create_host_identity(const std::filesystem::path& path) {
  validate_identity_path_shape(path);
  const auto dir = path.parent_path();
  if (dir.empty()) qz_base::fail("--identity-path must have a parent directory");
  // Runs before the path is looked at, so both the load and the create branch work in a directory
  // that passed the check.
  prepare_private_directory(dir);
  struct stat st {};
  // lstat also sees a dangling link, which therefore counts as existing and is then refused by the
  // open, not replaced by a new identity.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Error(fmt::format("inspect {}", path.string()), IoError::last());
    qz_net::Identity identity = qz_base::with_context("generate host identity", [] { return qz_net::Identity::generate(); });
    std::string pem = identity.to_pem();
    // Declared after pem and so destroyed before it, while the string still exists; this also
    // holds when the write throws.
    const qz_base::WipeOnExit wipe(pem);
    // If another process creates the path after the lstat, this throws and the identity just
    // generated is dropped, so the identity returned is the one on disk.
    write_private_no_replace(dir, path, pem);
    return identity;
  }
  const Fd fd = open_checked(path);
  // Overwrites the lstat result, which described the name and not the opened file.
  if (::fstat(fd.get(), &st) != 0) throw IoError::last();
  if (!S_ISREG(st.st_mode) || st.st_size > 65536) qz_base::fail("{} must be a bounded regular file", path.string());
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    qz_base::fail("{} must be owned by this user and mode 0600 or stricter", path.string());
  }
  // One byte above the limit of 65536: a file that grew after fstat yields 65537 bytes and fails
  // the check below.
  std::string pem = read_up_to(fd.get(), 65537);
  const qz_base::WipeOnExit wipe(pem);
  if (pem.size() > 65536) qz_base::fail("{} is too large", path.string());
  if (!qz_base::utf8::is_valid(pem)) {
    throw Error("host identity is not UTF-8 PEM", Error("the file is not valid UTF-8"));
  }
  return qz_base::with_contextf([&] { return qz_net::Identity::from_pem(pem); }, "parse existing host identity {}",
                                path.string());
}

// Two locks are looked at: the profile's own, when there is a profile directory, and the one
// beside the identity, which may lie elsewhere. A profile lookup that ended in an error is thrown,
// whereas a profile without a path just skips the first check.
void ensure_host_is_stopped(const std::filesystem::path& identity_dir) {
  const configdir::ProfileRoot root = configdir::profile_root();
  if (const auto* error = root.error()) throw *error;
  if (root.path() != nullptr) team_host::ensure_capture_lock_clear();

  const auto lock = identity_dir / "capture.lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) {
    // No lock file means that no host is recorded for this directory.
    if (errno == ENOENT) return;
    throw Error(fmt::format("inspect {}", lock.string()), IoError::last());
  }
  const Fd fd = open_checked(lock);
  if (::fstat(fd.get(), &st) != 0) throw IoError::last();
  if (!S_ISREG(st.st_mode) || st.st_size > 32) qz_base::fail("{} must be a bounded regular file", lock.string());
  if (st.st_uid != ::geteuid()) qz_base::fail("{} must be owned by this user", lock.string());
  // The same one-byte margin as for the identity: 33 bytes read means more than the 32 allowed.
  const std::string text = read_up_to(fd.get(), 33);
  if (text.size() > 32) qz_base::fail("{} is too large", lock.string());
  const int pid = parse_capture_pid(text);
  // This process itself, or a process judged as every reader of the lock judges it.
  if (pid == ::getpid() || hostlock::may_be_host(pid)) {
    qz_base::fail("host process {} is running; stop it before Team enrollment", pid);
  }
}

}  // namespace qz_stream::team_enrollment
