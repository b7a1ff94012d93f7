#include "stream/managed/capture_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "stream/managed/policy.hpp"
#include "stream/hostlock.hpp"

namespace qz_stream::team_host {

namespace {

[[noreturn]] void fail_os(std::string context) { throw qz_base::Error(std::move(context), qz_base::IoError::last()); }

std::filesystem::path standard_lock_path() {
  const auto path = hostlock::lock_path();
  if (!path) qz_base::fail("capture lock path is unavailable");
  return *path;
}

}  // namespace

void validate_regular(mode_t mode, uid_t owner, const std::filesystem::path& path, int level) {
  if (!S_ISREG(mode)) qz_base::fail("{} must be a regular file", path.string());
  if (level == 0) return;
  if (owner != ::geteuid()) qz_base::fail("{} must be owned by this user", path.string());
  if (level >= 2 && (mode & 077) != 0) qz_base::fail("{} must be mode 0600 or stricter", path.string());
}

std::string read_regular_bounded(const std::filesystem::path& path, std::size_t limit, int level) {
  managed_session::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) fail_os(fmt::format("open {}", path.string()));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail_os(fmt::format("inspect {}", path.string()));
  validate_regular(st.st_mode, st.st_uid, path, level);
  if (static_cast<std::uint64_t>(st.st_size) > limit) qz_base::fail("{} is too large", path.string());
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(file.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os(fmt::format("read {}", path.string()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) qz_base::fail("{} is too large", path.string());
  out.resize(got);
  return out;
}

std::array<std::uint8_t, 32> registration_snapshot(const std::filesystem::path& path) {
  std::string bytes = read_regular_bounded(path, 65536, 2);
  const qz_base::WipeOnExit wipe(bytes);
  std::array<std::uint8_t, 32> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::optional<pid_t> capture_owner_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_os(fmt::format("inspect {}", path.string()));
  }
  const std::string text = read_regular_bounded(path, 32, 1);
  const auto parsed = hostlock::parse_lock_pid(text);
  if (!parsed || *parsed <= 0) qz_base::fail("capture lock contains an invalid process id");
  const pid_t pid = *parsed;
  // This process itself is alive whatever its program; any other number is judged as every
  // reader of the lock judges it, so the launcher and the host agree: a process that is gone, of
  // another user, or whose readable program is no host owns nothing, and one whose program
  // cannot be read may be the host.
  if (pid == ::getpid()) return pid;
  return hostlock::may_be_host(pid) ? std::optional<pid_t>(pid) : std::nullopt;
}

std::optional<pid_t> capture_owner() { return capture_owner_at(standard_lock_path()); }

void ensure_capture_lock_clear_at(const std::filesystem::path& path) {
  if (const auto owner = capture_owner_at(path)) qz_base::fail("host process {} is already running", *owner);
}

void ensure_capture_lock_clear() { ensure_capture_lock_clear_at(standard_lock_path()); }

}  // namespace qz_stream::team_host
