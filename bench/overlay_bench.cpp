// The viewer's overlay on the CPU, without a GPU: one overlay pass at 1920x1080 with the
// expanded bar, the status strip and the session menu open two levels deep (building the draw
// lists and the toolkit's render, what a frame costs before the draw lists go to the GPU), and
// building the glyph atlas of the overlay's texts at scale 1 and 2 (its size is reported).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "client/window/bar.hpp"

namespace {

using qz_client::client_overlay::OverlayFonts;
using qz_client::linux::OverlayInputs;
using qz_client::linux::OverlayPass;

struct Context {
  ImGuiContext* ctx = ImGui::CreateContext();
  OverlayFonts fonts{qz_client::linux::overlay_fixed_texts()};
  Context() {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsLight();
  }
  ~Context() { ImGui::DestroyContext(ctx); }
  bool build(float scale) {
    if (!fonts.build(*ImGui::GetIO().Fonts, scale)) return false;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    width = w;
    height = h;
    return true;
  }
  int width = 0, height = 0;
};

void BM_AtlasBuild(benchmark::State& state) {
  const float scale = static_cast<float>(state.range(0));
  Context c;
  for (auto _ : state) {
    if (!c.build(scale)) {
      state.SkipWithError("no Korean-capable system font (fonts-noto-cjk)");
      return;
    }
  }
  state.counters["glyphs"] = static_cast<double>(c.fonts.glyph_count());
  state.counters["atlas_w"] = c.width;
  state.counters["atlas_h"] = c.height;
}
BENCHMARK(BM_AtlasBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverlayPass(benchmark::State& state) {
  Context c;
  if (!c.build(1.0f)) {
    state.SkipWithError("no Korean-capable system font (fonts-noto-cjk)");
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {1920, 1080};
  io.DeltaTime = 1.0f / 60;
  OverlayPass pass(c.fonts);
  OverlayInputs in;
  in.bar_visible = true;
  in.expanded_bar = true;
  in.chrome.connected = true;
  in.chrome.status_row = true;
  in.chrome.display_count = 2;
  in.display_labels = {"전체 (모든 디스플레이)", "1920x1080"};
  in.host_name = "office-pc";
  in.status_fields = {"Decode 3.14ms", "Encode 2.00ms", "Network RTT 0.50ms", "Bitrate 12.50Mbps", "FPS 59.9",
                      "Software decode · H.265 4:2:0 8-bit · 1920×1080 · ⚠ Network congestion"};
  bool menu_open = true;
  // Open "보기" with the keyboard: the root panel and one child panel are drawn every frame.
  pass.press_key(qz_client::viewer_menu_ui::Key::Down);
  pass.press_key(qz_client::viewer_menu_ui::Key::Down);
  pass.press_key(qz_client::viewer_menu_ui::Key::Right);
  std::size_t vertices = 0;
  for (auto _ : state) {
    ImGui::NewFrame();
    auto actions = pass.build(in, menu_open);
    benchmark::DoNotOptimize(actions);
    ImGui::Render();
    vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
    if (!menu_open || c.fonts.stale()) {
      state.SkipWithError("the menu closed or a text lacked its glyphs");
      return;
    }
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_OverlayPass)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
