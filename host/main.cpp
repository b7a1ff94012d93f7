// qz-host: the host that shares this computer's screen with a viewer.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/session/run.hpp"

int main(int argc, char** argv) {
  // A write to a connection whose other end has gone must fail as an error the host handles, not
  // end it without a word: the X server that has just ended (its client library writes with no
  // guard against the signal, so a server that ends between the library's wait and its write
  // would take the host with it), a helper's pipe. Children get the signal back as this process
  // was started with it.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = qz_base::run_main([&]() -> int {
    std::vector<std::string> args(argv + 1, argv + argc);
    return qz_host::main(std::move(args));
  });
  // The orderly shutdown has run by now; what the runtime and the drivers still hold (detached
  // tasks, a GPU driver's own state) ends with the process rather than in static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
