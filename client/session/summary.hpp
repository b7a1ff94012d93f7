// The report a viewer prints when a media phase ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "proto/assembler.hpp"

namespace qz_client::linux {

// The four summary lines (each ending in a line feed) for a run of `runtime`.
std::string client_summary_text(const qz_proto::assembler::Assembler& assembler, std::chrono::nanoseconds runtime,
                                std::uint64_t displayed, std::uint64_t longest_freeze, std::uint64_t seen,
                                std::uint64_t dropped);

// Prints client_summary_text for the time since `since` on standard output.
void print_client_summary(const qz_proto::assembler::Assembler& assembler, std::chrono::steady_clock::time_point since,
                          std::uint64_t displayed, std::uint64_t longest_freeze, std::uint64_t seen,
                          std::uint64_t dropped);

}  // namespace qz_client::linux
