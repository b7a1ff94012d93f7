// The private LAN of the support namespace tests and benchmark: two network namespaces joined by
// one veth pair, no route out, and the ways into them (a thread that joins one for good, or for
// one call).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qz_test::support_netns {

inline constexpr const char* kLanHost = "192.168.77.10";
inline constexpr const char* kLanViewer = "192.168.77.20";

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline bool all_ok(const std::vector<std::string>& commands) {
  for (const auto& c : commands) {
    if (run(c) != 0) return false;
  }
  return true;
}

// Namespaces `host` and `viewer` on 192.168.77.0/24; false when a step failed (the caller
// removes them either way).
inline bool make_private_lan(const std::string& host, const std::string& viewer) {
  const std::string h = "ip -n " + host + " ", v = "ip -n " + viewer + " ";
  return all_ok({"ip netns add " + host, "ip netns add " + viewer, h + "link set lo up", v + "link set lo up",
                 h + "link add qzsh type veth peer name qzsv netns " + viewer,
                 h + "addr add " + kLanHost + "/24 dev qzsh", v + "addr add " + kLanViewer + "/24 dev qzsv",
                 h + "link set qzsh up", v + "link set qzsv up"});
}

inline void remove_namespaces(const std::vector<std::string>& names) {
  for (const auto& n : names) run("ip netns del " + n);
}

// Moves this thread into the named namespace; sockets it makes afterwards (and threads it starts)
// are there.
inline void join_netns(const std::string& ns) {
  const int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (there < 0 || ::setns(there, CLONE_NEWNET) != 0) throw std::runtime_error("join " + ns);
  ::close(there);
}

// Runs `fn` on this thread inside the named namespace, then comes back. For coturn: its server
// asks to be killed when the thread that started it ends, so that thread must outlive it.
template <class F>
auto on_this_thread_in(const std::string& ns, F fn) -> decltype(fn()) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) throw std::runtime_error("open this thread's namespace");
  struct Back {
    int fd;
    ~Back() {
      (void)::setns(fd, CLONE_NEWNET);
      ::close(fd);
    }
  } back{home};
  join_netns(ns);
  return fn();
}

// 127.0.0.1:`port` in namespace `ns` carried to 127.0.0.1:`port` where this object was made:
// a viewer in its own namespace reaches the fake broker at the very authority the host uses
// (plain http is allowed only on loopback, and the viewer checks the host's broker origin).
class LoopbackBridge {
 public:
  LoopbackBridge(const std::string& ns, std::uint16_t port) : port_(port) {
    // Made on a thread of its own, so this thread never leaves its namespace.
    std::thread([&] {
      try {
        join_netns(ns);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in at = loopback(port_);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 16) != 0) {
          throw std::runtime_error("listen on 127.0.0.1 in " + ns);
        }
      } catch (...) {
        failed_ = std::current_exception();
      }
    }).join();
    if (failed_) std::rethrow_exception(failed_);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;
  ~LoopbackBridge() {
    // A shut-down socket wakes the threads blocked on it.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (const int fd : open_) ::close(fd);
    ::close(listener_);
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void accept_all() {
    for (;;) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(port_);
      std::lock_guard lock(mutex_);
      open_.push_back(in);
      if (out < 0) continue;
      open_.push_back(out);
      if (::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::shutdown(in, SHUT_RDWR);
        continue;
      }
      pumps_.emplace_back([in, out] { pump(in, out); });
      pumps_.emplace_back([in, out] { pump(out, in); });
    }
  }
  // Copies until end of stream, then passes the end on.
  static void pump(int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const ssize_t sent = ::send(to, buffer + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
        if (sent <= 0) return;
        at += sent;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t port_;
  int listener_ = -1;
  std::exception_ptr failed_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace qz_test::support_netns
