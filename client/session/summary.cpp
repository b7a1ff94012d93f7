#include "client/session/summary.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

namespace qz_client::linux {

std::string client_summary_text(const qz_proto::assembler::Assembler& assembler, std::chrono::nanoseconds runtime,
                                std::uint64_t displayed, std::uint64_t longest_freeze, std::uint64_t seen,
                                std::uint64_t dropped) {
  const double secs = static_cast<double>(runtime.count()) / 1e9;
  const double avg = static_cast<double>(displayed) / std::max(secs, 1.0);
  const double share = seen != 0 ? 100.0 * static_cast<double>(dropped) / static_cast<double>(seen) : 0.0;
  std::string out = "=== client summary ===\n";
  out += fmt::format("runtime {:.0f}s | displayed {} frames ({:.1f} fps avg) | longest freeze {} frames\n", secs,
                     displayed, avg, longest_freeze);
  out += fmt::format("packets: seen {}, dropped-by-impairment {} ({:.2f}%)\n", seen, dropped, share);
  out += fmt::format("assembler: delivered {} | fec-recovered {} | abandoned {} | evicted {}\n", assembler.delivered(),
                     assembler.repaired(), assembler.abandoned(), assembler.evicted());
  return out;
}

void print_client_summary(const qz_proto::assembler::Assembler& assembler, std::chrono::steady_clock::time_point since,
                          std::uint64_t displayed, std::uint64_t longest_freeze, std::uint64_t seen,
                          std::uint64_t dropped) {
  const auto text = client_summary_text(assembler, std::chrono::steady_clock::now() - since, displayed,
                                        longest_freeze, seen, dropped);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qz_client::linux
