// qz-host: the host that shares this computer's screen with a viewer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/session/run.hpp"

int main(int argc, char** argv) {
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
