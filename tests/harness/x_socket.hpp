// A connection to the local X server of a display number, made as X clients make it: its
// abstract socket name first, then its file in /tmp/.X11-unix.
//
// The file alone is not enough: a server that ends closes its abstract socket before it removes
// its file, so a server that starts on the same number in between binds both and then loses its
// file to the one that ends. Clients go on reaching it by the abstract name; a test's proxy that
// knew only the file would find no server there.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace qz_test {

// The connected socket, or -1 when neither name answers.
inline int connect_x_socket(int number) {
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace qz_test
