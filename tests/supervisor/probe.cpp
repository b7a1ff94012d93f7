// qz-test-route-probe: a test-only program that attaches to the root link the way the persistent
// host does (Broker::from_environment) and prints the route state after every change, with the
// number of sockets it has open, until the link ends.
#include <cstdio>
#include <filesystem>

#include "host/worker/route.hpp"

namespace {

// The sockets among the open descriptors: the link's own and those that came with its datagrams
// (a sanitizer's runtime may open files of its own at any time; they do not count).
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

}  // namespace

int main() {
  namespace ipc = qz_stream::linux_session_ipc;
  std::shared_ptr<ipc::Broker> broker;
  try {
    broker = ipc::Broker::from_environment();
  } catch (const std::exception& e) {
    std::printf("attach failed: %s\n", e.what());
    return 1;
  }
  std::printf("attached fds=%zu\n", open_descriptors());
  std::fflush(stdout);
  auto serial = broker->route_serial;
  for (;;) {
    const bool more = serial.changed_blocking();
    std::string line;
    bool closed = false;
    {
      std::lock_guard lock(*broker->routes_mutex);
      const auto& s = *broker->routes;
      closed = s.closed;
      if (closed) {
        line = "closed serial=" + std::to_string(s.serial) + " end=" + s.end_reason;
      } else {
        char buf[256];
        std::snprintf(buf, sizeof buf, "state serial=%llu route=%llu worker=%u previous=%u lease=%llu expired=%d streams=%d",
                      static_cast<unsigned long long>(s.serial), static_cast<unsigned long long>(s.route),
                      s.worker ? s.worker->pid : 0, s.previous_worker ? s.previous_worker->pid : 0,
                      static_cast<unsigned long long>(s.lease ? s.lease->deadline_ms : 0), s.expired ? 1 : 0,
                      s.worker_streams ? 1 : 0);
        line = buf;
      }
    }
    if (closed) {
      // The reader closes its socket before it lets go of the watch.
      while (serial.changed_blocking()) {
      }
    }
    std::printf("%s fds=%zu\n", line.c_str(), open_descriptors());
    std::fflush(stdout);
    if (closed || !more) return 0;
  }
}
