// A test program's own profile directory: the profile root is read once a process, so a program
// that signs in or out declares one of these at namespace scope, before anything reads it, and
// nothing it saves reaches the real home. Removed when the program ends.
//
// With DataHome::Own the process also gets a data folder of its own (XDG_DATA_HOME), where the
// host's session files and capture lock live: tests that hold the capture lock, or start a
// registration that checks it, then neither see each other's lock nor the machine's when several
// run at once.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "stream/configdir.hpp"

namespace qz_test {

// The profile directory as the programs resolve it, made and private to its owner.
inline std::filesystem::path made_profile_dir() {
  const auto dir = *qz_stream::configdir::dir();
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

struct PrivateProfile {
  enum class DataHome { Shared, Own };
  explicit PrivateProfile(const char* prefix, DataHome data = DataHome::Shared) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    setenv("QUENZEL_PROFILE_DIR", templ.c_str(), 1);
    path = templ;
    if (data == DataHome::Own) {
      const std::string home = templ + "/data";
      if (::mkdir(home.c_str(), 0700) != 0) std::abort();
      setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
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
