// The launcher's end of the attended control socket for tests: blocking frames on a Unix stream
// socket, connected by this process or, as root, by a child running as the given user (the host
// checks the credentials of the process that connected).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "stream/support/attended_frames.hpp"

namespace qz_test {

class LauncherDouble {
 public:
  explicit LauncherDouble(const std::filesystem::path& socket_path) : fd_(connect_to(socket_path)) {
    if (fd_ < 0) throw std::runtime_error("connect");
    limit_reads();
  }
  // Connected by a child process running as `uid`, which hands the socket back.
  LauncherDouble(const std::filesystem::path& socket_path, uid_t uid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = connect_to(socket_path);
      ::_exit(fd >= 0 && pass_fd(pair[1], fd) ? 0 : 3);
    }
    ::close(pair[1]);
    fd_ = take_fd(pair[0]);
    ::close(pair[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (fd_ < 0) throw std::runtime_error("the launcher double could not connect");
    limit_reads();
  }
  ~LauncherDouble() { close(); }
  LauncherDouble(const LauncherDouble&) = delete;
  LauncherDouble& operator=(const LauncherDouble&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& json) {
    const auto frame = qz_stream::support_runtime::attended_frame(json);
    (void)!::write(fd_, frame.data(), frame.size());
  }
  void send_raw(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  // The next frame's body; "eof" when the host closed the stream.
  std::string read() {
    std::uint8_t head[4];
    if (!exact(head, 4)) return "eof";
    const std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) | head[3];
    std::string body(n, '\0');
    if (!exact(reinterpret_cast<std::uint8_t*>(body.data()), n)) return "eof";
    return body;
  }

 private:
  static int connect_to(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // One byte with the descriptor attached, or the descriptor taken from such a message.
  struct Message {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    Message() {
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = space;
      m.msg_controllen = sizeof space;
    }
  };
  static bool pass_fd(int via, int fd) {
    Message msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(via, &msg.m, 0) == 1;
  }
  static int take_fd(int via) {
    Message msg;
    if (::recvmsg(via, &msg.m, 0) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }
  void limit_reads() {
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const auto got = ::recv(fd_, p, n, 0);
      // The host's peer checks run the desktop query; its exit signal may interrupt this wait.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace qz_test
