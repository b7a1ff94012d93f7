// The file browser's per-turn cost: BrowserModel::poll with 128 transfer rows, a full job channel
// and an active transfer whose row it rewrites every turn (target: under 20 us). The model is
// bound to a live loopback QUIC connection; the bench holds the worker's ends of the channels.
// Also the cost of one frame of its canvas in that state (both panes with 128 rows, 128 queue
// rows, the transfer running), built headless into the toolkit's draw lists.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <fmt/format.h>

#include "client/files/canvas.hpp"
#include "client/files/model.hpp"
#include "tests/support/tools_peer.hpp"

namespace {

namespace vfb = qz_stream::viewer_file_browser;

// Both panes listed with 128 files, all of them queued and one running; the job channel full.
struct BusyBrowser {
  BusyBrowser() {
    auto [jobs_tx, rx] = qz_base::bounded_channel<vfb::Work>(vfb::kJobChannel);
    auto [events_tx, events_rx] = qz_base::unbounded_channel<vfb::Event>();
    jobs_rx = std::move(rx);
    const qz_base::Sender<vfb::Work> filler = jobs_tx;
    model = std::make_unique<vfb::BrowserModel>("/srv/local", std::move(jobs_tx), std::move(events_rx));
    model->bind(vfb::Session{viewer.connection, {1, 2, 3}, false});

    // Answer both listings with 128 files, then queue all of them.
    std::vector<vfb::Entry> entries;
    for (int i = 0; i < 128; ++i) entries.push_back(vfb::Entry{fmt::format("file-{:03}.bin", i), false, 1u << 20, 1, "t"});
    while (true) {
      auto r = jobs_rx.try_recv();
      if (r.status != qz_base::RecvStatus::Value) break;
      vfb::Event e;
      if (auto* l = std::get_if<vfb::work::ListLocal>(&*r.value)) {
        e.scope = vfb::scope::Local{l->path, l->generation};
        e.result = vfb::ResultData(vfb::result::Local{l->path, entries, l->generation});
      } else if (auto* rl = std::get_if<vfb::work::ListRemote>(&*r.value)) {
        e.session_key = rl->permit.key;
        e.revoke = rl->permit.revoke;
        e.scope = vfb::scope::Remote{rl->path, rl->generation};
        e.result = vfb::ResultData(vfb::result::Remote{{rl->path, entries, true}, rl->generation});
      }
      (void)events_tx.send(std::move(e));
    }
    model->poll();
    for (std::size_t i = 0; i < entries.size(); ++i) model->local_selection.insert(i);
    model->enqueue_intent(model->selection_intent(vfb::Side::Local));
    while (filler.try_send(vfb::work::ListLocal{0, "/"}).sent()) {
    }
  }
  bool ready() const { return model->active && model->rows.size() == 128; }

  qz_test::ScriptedToolsPeer peer{[](const std::string&) { return qz_test::Script{}; }};
  qz_test::ToolsViewer viewer{peer.address(), peer.fingerprint()};
  qz_base::Receiver<vfb::Work> jobs_rx;
  std::unique_ptr<vfb::BrowserModel> model;
};

void BM_PollBusyModel(benchmark::State& state) {
  BusyBrowser b;
  if (!b.ready()) {
    state.SkipWithError("the model did not reach 128 rows with an active transfer");
    return;
  }
  std::uint64_t done = 0;
  for (auto _ : state) {
    done += 4096;
    b.model->active->progress->store(done, std::uint64_t{1} << 30);
    benchmark::DoNotOptimize(b.model->poll());
  }
  state.counters["rows"] = static_cast<double>(b.model->rows.size());
}
BENCHMARK(BM_PollBusyModel)->Unit(benchmark::kMicrosecond);

// Textures are handles only; no glyphs are added.
struct NoHost : vfb::DrawHost {
  void* create_texture(std::uint32_t, std::uint32_t, const std::vector<std::uint8_t>&, const std::string&) override {
    return reinterpret_cast<void*>(1);
  }
  void want_text(std::string_view) override {}
};

void BM_CanvasFrame(benchmark::State& state) {
  BusyBrowser b;
  for (std::size_t i = 0; i < 128; ++i) b.model->remote_entries.push_back(b.model->local_entries[i]);
  if (!b.ready()) {
    state.SkipWithError("the model did not reach 128 rows with an active transfer");
    return;
  }
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = {1000, 700};
  io.DeltaTime = 1.0f / 60;
  io.Fonts->AddFontDefault();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  NoHost host;
  std::uint64_t done = 0;
  for (auto _ : state) {
    done += 4096;
    b.model->active->progress->store(done, std::uint64_t{1} << 30);
    ImGui::NewFrame();
    vfb::draw_browser(*b.model, "host", host);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["vertices"] = static_cast<double>(ImGui::GetDrawData()->TotalVtxCount);
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_CanvasFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
