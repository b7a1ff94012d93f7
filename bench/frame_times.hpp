// What the whole-program benchmarks read back from the programs' frame-time files, and the
// percentiles they print.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qz_bench {

// Lines of whitespace-separated integers keyed by their first field.
inline std::map<std::uint64_t, std::vector<long long>> read_times(const std::filesystem::path& path) {
  std::map<std::uint64_t, std::vector<long long>> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    unsigned long long id = 0;
    if (!(fields >> id)) continue;
    std::vector<long long> values;
    for (long long v = 0; fields >> v;) values.push_back(v);
    out[id] = std::move(values);
  }
  return out;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace qz_bench
