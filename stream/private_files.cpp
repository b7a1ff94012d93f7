/*
 * Keeps small files and directories private to the current user. A directory is made inside a base
 * that others cannot write and is then checked itself; a file is replaced whole, through a
 * temporary and a rename; a read verifies type, owner, mode and size on the opened descriptor. Ids
 * are 16 random bytes in hex, which also keep the names of temporaries apart.
 */
#include "stream/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random.hpp"
#include "stream/hostlock.hpp"

namespace qz_stream::host_actions {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool private_regular(const struct stat& st, std::size_t max_bytes) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes;
}

bool owned_private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

std::string random_id() {
  unsigned char bytes[16];
  try {
    qz_base::fill_random(bytes);
  } catch (const qz_base::Error&) {
    throw qz_base::Error("OS random source unavailable");
  }
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Looser than what `random_id` produces: upper-case digits pass too, so two ids that differ only
// in case are both valid but not equal as strings.
bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::filesystem::path directory_named(std::string_view name) {
  auto dir = hostlock::session_dir();
  if (!dir) throw qz_base::Error("host runtime directory unavailable");
  return *dir / name;
}

void check_owned_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw qz_base::IoError::last();
  if (!S_ISDIR(st.st_mode)) throw qz_base::Error("unsafe runtime directory");
  if (!owned_private(st)) throw qz_base::Error("runtime directory is not private and owned");
}

namespace {

void check_dir_name(std::string_view name) {
  bool plain = !name.empty();
  // No '/', '.' or digit gets through, so the result is one component directly under the base,
  // never "..".
  for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || c == '-');
  if (!plain) throw qz_base::Error("invalid private directory name");
}

}  // namespace

std::filesystem::path ensure_private_dir_in(const std::filesystem::path& base, std::string_view name) {
  check_dir_name(name);
  const std::filesystem::path path = base / name;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) throw qz_base::IoError(ec);
  struct stat parent {};
  if (::lstat(base.c_str(), &parent) != 0) throw qz_base::IoError::last();
  if (!S_ISDIR(parent.st_mode)) throw qz_base::Error("unsafe runtime directory");
  // The base may be readable by others (0755 passes), as long as they cannot replace its entries;
  // the directory made inside it must give them no access at all.
  if (parent.st_uid != ::geteuid() || (parent.st_mode & 022) != 0) {
    throw qz_base::Error("runtime directory is not private and owned");
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw qz_base::IoError::last();
  check_owned_dir(path);
  return path;
}

std::filesystem::path ensure_private_dir_named(std::string_view name) {
  check_dir_name(name);
  auto dir = hostlock::session_dir();
  if (!dir) throw qz_base::Error("host runtime directory unavailable");
  return ensure_private_dir_in(*dir, name);
}

void write_private_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                        std::size_t max_bytes) {
  if (bytes.size() > max_bytes) throw qz_base::Error("local action file too large");
  const std::filesystem::path temp = dir / fmt::format(".action-{}.tmp", random_id());
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw qz_base::IoError::last();
  // The argument is built from errno before the body runs, so the unlink cannot overwrite the
  // error that is reported.
  auto failed = [&](qz_base::IoError e) {
    ::unlink(temp.c_str());
    throw e;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed(qz_base::IoError::last());
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not come to point at a file
  // whose contents are still unwritten.
  if (::fsync(out.fd) != 0) failed(qz_base::IoError::last());
  // Ownership leaves `out` first, so its destructor does not close the same number a second time.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) failed(qz_base::IoError::last());
  if (::rename(temp.c_str(), (dir / name).c_str()) != 0) failed(qz_base::IoError::last());
}

std::string read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw qz_base::IoError::last();
  if (!private_regular(st, max_bytes)) throw qz_base::Error("unsafe local action file");
  if (!owned_private(st)) throw qz_base::Error("local action file is not private and owned");
  // The path may have changed since the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
  // from stalling the open, and the fstat below judges the file really opened.
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) throw qz_base::IoError::last();
  struct stat again {};
  if (::fstat(in.fd, &again) != 0 || !private_regular(again, max_bytes) || !owned_private(again)) {
    throw qz_base::Error("local action file is not private, owned, and bounded");
  }
  // One byte more than allowed, so a file that grew after the check is noticed: with a bound of
  // 10, an 11th byte makes `got` 11 and the read is refused.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(in.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw qz_base::IoError::last();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) throw qz_base::Error("local action file too large");
  text.resize(got);
  return text;
}

}  // namespace qz_stream::host_actions
