// The file steps the viewer's per-host preference stores share: the profile directory's checks,
// bounded reads without following a link, and a replacement written through a fresh temporary
// file and a rename, flushed to the disk with its directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz_client::tools::private_store {

// The refusals of one store.
struct DirectoryTexts {
  const char* not_directory;   // the path is no directory itself (a link included)
  const char* unsafe;          // writable by group or others, or another owner
};

// One owned descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Whether the directory's status can be read, following links.
bool readable(const std::filesystem::path& dir);
// Creates the directory with mode 0700 (not its parents); an existing one is fine.
void create(const std::filesystem::path& dir);
// The directory itself, not followed: a directory of the effective user that group and others
// cannot write. Throws.
void check(const std::filesystem::path& dir, const DirectoryTexts& texts);

// Opens for reading without following a link and without blocking; none when it does not exist.
std::optional<File> open_existing(const std::filesystem::path& path);
// The open file's status: a regular file of at most `limit` bytes, else throws `invalid`.
void check_regular(const File& file, std::size_t limit, const char* invalid);
// At most limit + 1 bytes; more than `limit` throws `too_large`.
std::string read_bounded(const File& file, std::size_t limit, const char* too_large);

// Writes `bytes` to `dir`/"{prefix}{16 random hex digits}.tmp" (exclusive, 0600, no link
// followed), flushes it, renames it to `name` and flushes the directory. The temporary is removed
// when a step after its creation fails. Throws the system's error.
void replace(const std::filesystem::path& dir, std::string_view prefix, std::string_view name, std::string_view bytes);

// 16 lowercase hexadecimal digits of a fresh random 64-bit number.
std::string random_hex16();

}  // namespace qz_client::tools::private_store
