// Private files that the host exchanges with the launcher of the same user: private directories
// inside the host session directory, bounded reads with owner and mode checks, atomic private
// writes, fresh random identifiers and the wall-clock millisecond stamp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qz_stream::host_actions {

// 32 lowercase hexadecimal digits from 16 bytes of the system random source; "OS random source
// unavailable" when it fails.
std::string random_id();

// Exactly 32 characters, each a hexadecimal digit of either case.
bool valid_id(std::string_view text);

// Wall-clock Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();

// The host session directory joined with `name`, or "host runtime directory unavailable".
std::filesystem::path directory_named(std::string_view name);

// The private directory `name` (lowercase letters and "-") inside the host session directory:
// created 0700 when missing (its parents as needed), and checked to be a directory of this user
// without group or other permission bits, as is its parent (no group or other write).
std::filesystem::path ensure_private_dir_named(std::string_view name);
// The same inside `base` instead of the host session directory.
std::filesystem::path ensure_private_dir_in(const std::filesystem::path& base, std::string_view name);

// A directory of this user, not a link, with no group or other permission bits.
void check_owned_dir(const std::filesystem::path& path);

// `bytes` written to `dir`/`name` through an exclusive `.action-{id}.tmp` of mode 0600, flushed
// to the disk and renamed over the name: a reader sees the old file or the new one whole. Longer
// than `max_bytes`: "local action file too large" and nothing is written. The temporary is
// removed on any failure.
void write_private_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                        std::size_t max_bytes);

// The whole of a private file of at most `max_bytes`: a regular file of this user with no group
// or other permission bits, looked at without following a link, then opened without following
// one and checked again on the open descriptor. A missing file is an I/O error of kind
// "not found".
std::string read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

template <class T>
void write_private_json(const std::filesystem::path& dir, std::string_view name, const T& value,
                        std::size_t max_bytes) {
  write_private_file(dir, name, qz_base::json::encode(value), max_bytes);
}

template <class T>
T read_private_json(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string text = read_private_file(path, max_bytes);
  try {
    return qz_base::json::decode<T>(text, {.max_bytes = max_bytes});
  } catch (const qz_base::json::Error& e) {
    throw qz_base::IoError(qz_base::IoKind::InvalidData, e.what());
  }
}

}  // namespace qz_stream::host_actions
