// Session tools: one inspect exchange on a loopback QUIC connection against the interactive
// host's per-viewer bridge with its real executor (target: p50 under 2 ms; p50 and p99 printed as
// counters), and reading and checking the largest whiteboard a viewer may send (256 strokes,
// 4,096 points, 32 texts of 8,192 bytes in all; target: under 5 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/session/foreground_tools.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/support/tools_peer.hpp"

namespace {

namespace st = qz_stream::session_tools;
namespace act = qz_stream::session_tools::action;

// The server, connection and viewer are set up once, so the samples hold only the exchange: each
// iteration blocks until its reply or failure arrives and keeps its own time, since percentiles
// need the single samples and not the library's mean.
void BM_LoopbackInspect(benchmark::State& state) {
  auto tools = std::make_shared<qz_host::linux::tools::ForegroundTools>(
      "ordinary:1", [] { return true; }, std::make_shared<qz_host::linux::tools::Participants>());
  qz_test::ToolsServer server([&](qz_net::quic::Connection, qz_net::quic::BiStream s) -> boost::asio::awaitable<void> {
    tools->serve(server.runtime(), std::move(s));
    co_return;
  });
  qz_test::ToolsViewer viewer(server.address(), server.fingerprint());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    st::Diagnosed r = viewer.runtime.block_on(st::request_inspect_diagnosed(viewer.connection));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!std::holds_alternative<st::Reply>(r)) {
      state.SkipWithError(std::get<st::RequestFailure>(r).error.what());
      break;
    }
  }
  // Without a sample, size() - 1 below would wrap around and the indexing would read past the end.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // For 2000 sorted samples this is index 1980, which leaves 20 samples from there up; p50 is
  // index 1000. A single sample gives index 0 for both.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_LoopbackInspect)->Unit(benchmark::kMillisecond)->Iterations(2000);

// The counts multiply out to the limits: 256 strokes of 16 points make 4,096, and 32 texts of 256
// one-byte letters make 8,192 bytes.
std::string largest_board() {
  act::WhiteboardV2 board{true, {}, {}};
  for (int s = 0; s < 256; ++s) {
    st::Stroke stroke;
    stroke.color = {0.25f, 0.5f, 0.75f, 1};
    stroke.width = 3.5f;
    for (int p = 0; p < 16; ++p) {
      // The small offsets give the coordinates longer decimal fractions, yet both stay below 1:
      // the largest x is 255/256 + 0.000123, about 0.9962.
      stroke.points.push_back({static_cast<float>(s) / 256.0f + 0.000123f, static_cast<float>(p) / 16.0f + 0.000456f});
    }
    // Odd strokes keep the default style, so the board mixes both forms.
    if (s % 2 == 0) stroke.style = st::StrokeStyle{std::nullopt, true};
    board.strokes.push_back(std::move(stroke));
  }
  for (int t = 0; t < 32; ++t) {
    board.texts.push_back({{0.5f, static_cast<float>(t) / 32.0f}, std::string(256, 'a' + t % 26), {1, 1, 1, 1}, 24, t % 2 == 0});
  }
  return st::Request(board).to_json();
}

// The JSON is built once outside the loop, so only parsing and validating are timed.
void BM_DecodeAndValidateLargestBoard(benchmark::State& state) {
  const std::string json = largest_board();
  for (auto _ : state) {
    st::Request r = st::Request::from_json(json);
    r.validate();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodeAndValidateLargestBoard)->Unit(benchmark::kMillisecond);

}  // namespace
