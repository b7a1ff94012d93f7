// The private LAN of the support namespace tests and benchmark: two network namespaces joined by
// one veth pair, no route out, and the ways into them (a thread that joins one for good, or for
// one call).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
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

}  // namespace qz_test::support_netns
