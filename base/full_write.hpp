// Writing a whole buffer to a file descriptor, which one write call may do only in part.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/error.hpp"

namespace qz_base {

// Writes all of `data`, going on after short writes and interrupted calls; throws IoError.
inline void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::last();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qz_base
