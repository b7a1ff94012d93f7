// Helpers for tests that run inside network namespaces a test script made: the namespaces'
// names come in environment variables, and work that must happen in another namespace runs on a
// thread that joined it (sockets made there stay in it).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace qz_test::netns {

// The variable's value; none when it is unset or empty.
inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Runs `fn` on a thread that joined the named namespace and returns what it returns.
template <class F>
auto in_netns(const std::string& ns, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  qz_base::Thread joiner("qz-netns-join", [&] {
    const std::string path = "/var/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw qz_base::IoError::last().context("open " + path);
    const int rv = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rv != 0) throw qz_base::IoError::last().context("join " + path);
    out.emplace(fn());
  });
  joiner.join();  // rethrows what the body threw
  return std::move(*out);
}

}  // namespace qz_test::netns
