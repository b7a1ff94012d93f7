// An owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.hpp"

namespace qz_base {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now, reporting the error that a deferred write may surface at close.
  void close_checked() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw IoError::last();
  }

 private:
  int fd_;
};

}  // namespace qz_base
