// A test's shared folder, opened as the host opens one.
#pragma once

#include <memory>
#include <string>

#include "stream/file_transfer/root.hpp"

namespace qz_test {

inline std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> open_temp_root(const std::string& path) {
  return std::make_shared<const qz_stream::file_transfer_fs::FileRoot>(
      qz_stream::file_transfer_fs::FileRoot::open(path));
}

}  // namespace qz_test
