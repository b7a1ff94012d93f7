// Small file helpers of the file-transfer tests, beside the harness's temporary folder.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tests/harness/process.hpp"

namespace qz_test::files {

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `n` bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// No temporary of a transfer anywhere below `dir`.
inline bool no_temporaries(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quenzel-upload-")) return false;
  }
  return true;
}

// The digest `sha256sum` prints for a file: a check of our digests by another program.
inline std::string sha256sum(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::array<char, 65> hex{};
  const std::size_t n = std::fread(hex.data(), 1, 64, pipe);
  ::pclose(pipe);
  return std::string(hex.data(), n);
}

// A file of 1 GiB and 1,024 bytes in which no two MiB are alike.
inline void write_gibibyte(const std::filesystem::path& p) {
  std::ofstream out(p, std::ios::binary);
  const std::string block = random_bytes(1 << 20, 9);
  for (int i = 0; i < 1024; ++i) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.put(static_cast<char>(i));
  }
}

// A thousand files of 0 to 12,987 bytes in 70 nested folders below `dir`.
inline void write_thousand_files(const std::filesystem::path& dir) {
  for (int i = 0; i < 1000; ++i) {
    write_file(dir / std::to_string(i % 10) / std::to_string(i % 7) / ("f" + std::to_string(i)),
               random_bytes(static_cast<std::size_t>(i * 13), static_cast<unsigned>(i)));
  }
}

// The regular files below `dir`.
inline std::size_t regular_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// The first file below `original` whose copy below `copy` is missing or has other bytes, by its
// relative path; empty when every one is the same.
inline std::string first_difference(const std::filesystem::path& original, const std::filesystem::path& copy) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(original)) {
    if (!e.is_regular_file()) continue;
    const auto rel = std::filesystem::relative(e.path(), original);
    if (!std::filesystem::is_regular_file(copy / rel) || read_file(copy / rel) != read_file(e.path())) {
      return rel.string();
    }
  }
  return "";
}

// The outermost message of what `f` throws, or "" when it returns.
inline std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  return "";
}

}  // namespace qz_test::files
