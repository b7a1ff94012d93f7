// A profile and data folder of this test process's own, for programs whose tests read the profile
// the launcher resolves once (QUENZEL_PROFILE_DIR, else the home folder's) and wipe its config
// folder, or hold the capture lock of the data folder (XDG_DATA_HOME). Several of a program's
// tests run at once, each in a process of its own: without this they would share, and clear, one
// folder (the user's own, when the variables are not set) and see each other's locks. Made before
// main, so before anything resolves either folder, and removed when the process exits.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qz_test {

struct OwnProfile {
  std::string path;
  OwnProfile() {
    char pattern[] = "/tmp/qz-test-profile-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
      path = made;
      ::setenv("QUENZEL_PROFILE_DIR", made, 1);
      const std::string data = path + "/data";
      if (::mkdir(data.c_str(), 0700) == 0) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
  }
  ~OwnProfile() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  OwnProfile(const OwnProfile&) = delete;
  OwnProfile& operator=(const OwnProfile&) = delete;
};

}  // namespace qz_test
