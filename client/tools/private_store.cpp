#include "client/tools/private_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random.hpp"

namespace qz_client::tools::private_store {

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool readable(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

void create(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw qz_base::IoError::last();
}

void check(const std::filesystem::path& dir, const DirectoryTexts& texts) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw qz_base::IoError::last();
  if (!S_ISDIR(st.st_mode)) throw qz_base::Error(texts.not_directory);
  if ((st.st_mode & 022) != 0 || st.st_uid != ::geteuid()) throw qz_base::Error(texts.unsafe);
}

std::optional<File> open_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw qz_base::IoError::last();
  }
  return File(fd);
}

void check_regular(const File& file, std::size_t limit, const char* invalid) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw qz_base::IoError::last();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) throw qz_base::Error(invalid);
}

std::string read_bounded(const File& file, std::size_t limit, const char* too_large) {
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) throw qz_base::Error(too_large);
  out.resize(got);
  return out;
}

std::string random_hex16() { return fmt::format("{:016x}", qz_base::random_u64()); }

void replace(const std::filesystem::path& dir, std::string_view prefix, std::string_view name, std::string_view bytes) {
  const std::filesystem::path temporary = dir / fmt::format("{}{}.tmp", prefix, random_hex16());
  File out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (out.get() < 0) throw qz_base::IoError::last();
  try {
    write_all(out.get(), bytes);
    if (::fsync(out.get()) != 0) throw qz_base::IoError::last();
    if (::rename(temporary.c_str(), (dir / std::string(name)).c_str()) != 0) throw qz_base::IoError::last();
    File folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) throw qz_base::IoError::last();
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace qz_client::tools::private_store
