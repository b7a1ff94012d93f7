// A temporary folder for the file-transfer tests, removed with its contents, and small file
// helpers.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qz_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real folder name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload puts a failed removal into ec, which is dropped, so the destructor
    // does not throw for it.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would share path_, and the first of the two to be destroyed would delete the folder
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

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
  // directory_iterator gives its entries in no specified order; sorting lets a test compare the
  // result with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// The outermost message of what `f` throws, or "" when it returns.
inline std::string failure(const std::function<void()>& f) {
  try {
    // Exceptions other than qz_base::Error pass through to the caller.
    f();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  return "";
}

}  // namespace qz_test
