// qz-team-enroll: enrols this computer as a Team host or viewer from a terminal. It prints the
// approval address and code, waits for an administrator's approval and saves managed-host.json
// or managed-viewer.json, which qz-host and qz-client read.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "team-enroll/cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (qz_team_enroll::wants_help(args)) {
    std::fwrite(qz_team_enroll::kUsage.data(), 1, qz_team_enroll::kUsage.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  try {
    auto options = qz_team_enroll::parse_args(args);
    const auto kind = options.kind;
    std::optional<qz_base::Runtime> rt;
    try {
      rt.emplace(qz_base::Runtime::multi_thread({.name = "qz-team-enroll", .workers = 2}));
    } catch (const std::exception& e) {
      throw qz_base::Error("Failed building the Runtime", qz_base::Error(e.what()));
    }
    const auto receipt = rt->block_on(qz_team_enroll::run(std::move(options)));
    const std::string line = qz_team_enroll::saved_line(kind, receipt.config_path.string()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
  } catch (const std::exception& e) {
    const std::string line = fmt::format("qz-team-enroll: {}\n", e.what());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
}
