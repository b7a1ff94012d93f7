// qz-client: the viewer that shows and controls a remote host.
//
// Only the command-line frame exists so far: the program says what it will be and refuses to
// do anything it cannot do yet, so nobody mistakes it for a working build.
#include <cstdio>
#include <string_view>

#include "base/error.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: qz-client [--help]\n"
    "\n"
    "qz-client is the viewer that shows and controls a remote host.\n"
    "\n"
    "This build does not do that yet: its sessions, connections and options are still being\n"
    "built. Run with --help to see this text; any other invocation fails.\n";

}  // namespace

int main(int argc, char** argv) {
  return qz_base::run_main([&]() -> int {
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
      }
    }
    qz_base::fail("qz-client is not built yet in this version; see --help");
  });
}
