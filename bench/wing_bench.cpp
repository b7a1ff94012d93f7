// The host's control panel: drawing and converting it for the X server at scale 1 and 4 (the
// wing's target is under 2 ms a present at scale 1, upload excluded here: the X11 tests need a
// server), and the skip of an unchanged wing that keeps the idle loop cheap.
#include <benchmark/benchmark.h>

#include "stream/wing/pixels.hpp"
#include "stream/wing/style.hpp"

namespace {

namespace wing = qz_stream::wing;

struct Full {
  wing::WingView view;
  wing::LinuxFilesWing files;
  wing::LinuxBoardWing board;
  Full() {
    view.participant_count = 3;
    view.participants_expanded = true;
    files.expanded = true;
    files.available = true;
    files.rows = {{"quarterly-report.png", "1.2 MB", true}, {"notes.txt", "3 KB", false}};
    board.expanded = true;
    board.available = true;
    board.tool = 1;
  }
};

void render_and_convert(benchmark::State& state) {
  const Full f;
  const float scale = float(state.range(0));
  const wing::PixelLayout argb{0xFF0000, 0xFF00, 0xFF, 0xFF000000, 32, 32, 32, true};
  for (auto _ : state) {
    const wing::WingImage img = wing::render_with_linux_files(f.view, f.files, f.board, scale);
    auto converted = wing::convert_pixels(img.pixels, img.width, img.height, argb);
    auto runs = wing::shape_runs(img.pixels, img.width, img.height);
    benchmark::DoNotOptimize(converted.bytes.data());
    benchmark::DoNotOptimize(runs.data());
  }
  const auto [w, h] = wing::linux_file_dimensions(f.view, f.files, f.board, scale);
  state.counters["pixels"] = double(w) * h;
}
BENCHMARK(render_and_convert)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// What an idle turn of the loop does: compare the records with the last drawn ones.
void unchanged_wing_compare(benchmark::State& state) {
  const Full a, b;
  for (auto _ : state) {
    bool same = a.view == b.view && a.files == b.files && a.board == b.board;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(unchanged_wing_compare);

}  // namespace
