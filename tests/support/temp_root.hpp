// A file root over a test folder, for the File box and the tools host while the host's own
// file root is not part of this build: every path is resolved below the folder without
// following a link (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), a pending file is an
// unnamed temporary published with linkat, which never replaces an entry.
#pragma once

#include <memory>
#include <string>

#include "host/files/root.hpp"

namespace qz_test {

std::shared_ptr<qz_stream::file_transfer_fs::FileRoot> open_temp_root(const std::string& path);

// Installs open_temp_root as FileRoot::open for the life of the object.
struct TempRoots {
  TempRoots();
  ~TempRoots();
};

}  // namespace qz_test
