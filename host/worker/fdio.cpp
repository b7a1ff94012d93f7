#include "host/worker/fdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"

namespace qz_host::worker::fdio {

namespace {

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto now = qz_base::default_clock().now();
      if (now >= *deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::max<long long>(1, std::min<long long>(left + 1, 1 << 30)));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last();
    }
    if (r > 0) return true;
  }
}

}  // namespace

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw qz_base::IoError::last();
}

void read_exact(int fd, std::span<std::uint8_t> out, Deadline deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw qz_base::IoError(qz_base::IoKind::UnexpectedEof, "unexpected end of file");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw qz_base::IoError::last();
    if (!wait_ready(fd, POLLIN, deadline)) throw qz_base::TimedOut();
  }
}

std::size_t write_now(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (n == 0 && !bytes.empty()) throw qz_base::IoError(qz_base::IoKind::Other, "write zero");
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw qz_base::IoError::last();
  }
}

void write_all(int fd, std::span<const std::uint8_t> bytes, Deadline deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = write_now(fd, bytes.subspan(done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (!wait_ready(fd, POLLOUT, deadline)) throw qz_base::TimedOut();
  }
}

}  // namespace qz_host::worker::fdio
