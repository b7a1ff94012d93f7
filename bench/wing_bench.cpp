// The host's control panel: drawing and converting it for the X server at scale 1 and 4 (the
// wing's target is under 2 ms a present at scale 1, upload excluded here: the X11 tests need a
// server), and the skip of an unchanged wing that keeps the idle loop cheap.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "base/clock.hpp"
#include "host/overlay/loop.hpp"
#include "host/tools/whiteboard.hpp"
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


// A whole idle turn of the panel's loop (target under 0.2 ms of CPU): the snapshot, the event
// drain, the File box refresh over no boxes, the paint model and the skip of an unchanged panel.
// The window is one that takes no events and draws nothing, so the turn's own cost is measured.
class StillWindow final : public qz_stream::linux_host_wing::WingWindow {
 public:
  void present(const wing::WingView&, const wing::LinuxFilesWing&, const wing::LinuxBoardWing&,
               const wing::WingRect&) override {
    mapped_ = true;
  }
  void publish(const qz_stream::linux_host_wing::Bounds&) override {}
  void hide() override { mapped_ = false; }
  void unpublish() override {}
  void raise() override {}
  bool mapped() const override { return mapped_; }
  std::pair<std::uint32_t, std::uint32_t> screen() const override { return {1920, 1080}; }
  std::vector<qz_stream::linux_host_wing::WingEvent> drain() override { return {}; }
  void set_focus(bool) override {}
  void request_clipboard() override {}
  std::optional<std::string> take_paste() override { return std::nullopt; }

 private:
  bool mapped_ = false;
};

void idle_loop_turn(benchmark::State& state) {
  namespace hw = qz_stream::linux_host_wing;
  qz_base::ManualClock clock;
  const hw::Snapshot shown{std::vector<hw::ParticipantKey>{{hw::kOwnedScope, 1, 1}, {hw::kOwnedScope, 1, 2}}, 1,
                           {0, 0, 1920, 1080}};
  hw::WingLoop loop(std::make_unique<StillWindow>(), [&] { return std::optional(shown); },
                    [](const hw::Snapshot&) { return false; }, false, true, clock,
                    hw::FileWingState(hw::FileDialog(), [] { return std::vector<std::shared_ptr<qz_stream::linux_file_box::SessionFiles>>{}; }));
  std::atomic<bool> stop{false};
  loop.turn(stop);  // the first turn draws
  for (auto _ : state) benchmark::DoNotOptimize(loop.turn(stop));
}
BENCHMARK(idle_loop_turn)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();


// A full board (256 strokes of 16 points each, 4096 in all) drawn for the overlay at 1080p and
// 4K (target under 50 ms at 4K), the showing excluded (it needs a server and a compositor).
void render_full_board(benchmark::State& state) {
  const std::uint32_t w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  std::vector<qz_stream::session_tools::Stroke> strokes(256);
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    auto& s = strokes[i];
    s.color = {0.12f, 0.38f, 0.94f, 1.0f};
    s.width = 6;
    for (int p = 0; p < 16; ++p) {
      s.points.push_back({float(i % 16) / 16 + float(p) / 300, float(i / 16) / 16 + float(p % 3) / 100});
    }
  }
  // The third argument 1: a server of the other byte order, so every drawn pixel is converted.
  qz_stream::whiteboard_x11::PixelLayout layout;
  layout.little_endian = state.range(2) == 0;
  for (auto _ : state) {
    auto image = qz_stream::whiteboard_x11::render_board({0, 0, w, h}, strokes, {}, layout);
    benchmark::DoNotOptimize(image.pixels.data());
  }
}
BENCHMARK(render_full_board)
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
