// qz-host: the host that shares this computer's screen with a viewer.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stream/host_run.hpp"

int main(int argc, char** argv) {
  return qz_base::run_main([&]() -> int {
    std::vector<std::string> args(argv + 1, argv + argc);
    return qz_host::main(std::move(args));
  });
}
