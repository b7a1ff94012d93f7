// The launcher's program-file marker search, run before every host or support start: a 1 GiB
// program (the largest the launcher accepts) read from the page cache, with the marker in its
// last bytes so that the whole file is searched. Reports the time per search and the growth of
// the process's peak resident memory over the searches (the search holds one 64 KiB piece).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/host/marker.hpp"
#include "launcher/host/program.hpp"
#include "stream/managed/capture_lock.hpp"

namespace {

namespace th = qz_stream::team_host;

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 1 GiB of varied bytes (no accidental marker) ending in the marker, written once and read once
// so that the searches measured come from the page cache.
std::filesystem::path make_program() {
  static const std::filesystem::path path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "qz-bench-marker-XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) std::abort();
    const std::string_view marker(th::kBuildMarker, sizeof th::kBuildMarker);
    std::vector<char> chunk(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : chunk) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    const std::uint64_t total = th::kMaxHostProgram;
    for (std::uint64_t written = 0; written < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - written));
      std::vector<char> piece(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (written + n == total) std::copy(marker.begin(), marker.end(), piece.end() - static_cast<std::ptrdiff_t>(marker.size()));
      if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) std::abort();
      written += n;
    }
    ::lseek(fd, 0, SEEK_SET);
    (void)th::scan_for_marker(fd, marker, total);
    ::close(fd);
    static const std::string kept = templ;
    std::atexit([] { ::unlink(kept.c_str()); });
    return std::filesystem::path(templ);
  }();
  return path;
}

void BM_MarkerSearch1GiB(benchmark::State& state) {
  const auto path = make_program();
  const std::string_view marker(th::kBuildMarker, sizeof th::kBuildMarker);
  const long before = peak_kib();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto found = th::scan_for_marker(fd, marker, th::kMaxHostProgram);
    ::close(fd);
    if (found != th::MarkerScan::found) state.SkipWithError("marker not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(th::kMaxHostProgram));
  state.counters["peak_growth_KiB"] = static_cast<double>(peak_kib() - before);
}
BENCHMARK(BM_MarkerSearch1GiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
