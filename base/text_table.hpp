// Reading the small line-and-column text tables of the kernel (/proc/net/route, /proc/net/udp,
// /proc/stat, ...): whole-file reads with a size bound, lines and blank-separated fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_base::text_table {

// Lines split at "\n" (one "\r" before it dropped); text after the last one only when not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of a line, separated by runs of white space.
std::vector<std::string_view> split_fields(std::string_view line);

// The whole file (kernel tables report no size, so it is read to its end); nullopt when it cannot
// be opened or read, or holds more than `max_bytes`.
std::optional<std::string> read_bounded(const char* path, std::size_t max_bytes);

}  // namespace qz_base::text_table
