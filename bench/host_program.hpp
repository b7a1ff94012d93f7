// qz-host run by a benchmark: the program beside the benchmark in the build's bin folder, with the
// tests' process harness and loopback viewer.
#pragma once

#include <filesystem>
#include <string>

namespace qz_bench {
inline std::string host_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qz-host").string();
}
}  // namespace qz_bench

#define QZ_HOST_BIN qz_bench::host_binary()
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
