// A test program's own profile directory: the profile root is read once a process, so a program
// that signs in or out declares one of these at namespace scope, before anything reads it, and
// nothing it saves reaches the real home. Removed when the program ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qz_test {

struct PrivateProfile {
  explicit PrivateProfile(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    setenv("QUENZEL_PROFILE_DIR", templ.c_str(), 1);
    path = templ;
  }
  ~PrivateProfile() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  PrivateProfile(const PrivateProfile&) = delete;
  PrivateProfile& operator=(const PrivateProfile&) = delete;
  std::filesystem::path path;
};

}  // namespace qz_test
