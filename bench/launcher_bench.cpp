// The launcher's own figures: start to first frame of the real program under Xvfb, the CPU a
// background pass costs (what each wake of a hidden launcher spends), the CPU of one frame of
// the welcome screen and of a tab (target under 4 ms median), one frame of the Computers page
// at 1,000 and 10,000 rows (targets under 1 ms and 5 ms), and the font atlas for
// English, Korean and Japanese at scale 1 and 2 (build time and texture memory).
//
//   qz-bench-launcher    (targets: first frame under 1 s, a wake under 0.5 ms, an atlas under
//                         300 ms and 32 MiB, no Settings frame over 50 ms while the sign-in
//                         service probe hangs)
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <functional>
#include <vector>
#include <filesystem>
#include <thread>

#include "launcher/host/unattended_setup_linux.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"
#ifdef QZ_BENCH_DIRECTORY_FAKE
#include "base/runtime.hpp"
#include "signal/transport.hpp"
#include "tests/fakes/directory.hpp"
#endif
#include "tests/support/window_shot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz_launcher;

fs::path launcher_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "qz-launcher";
}

// From spawning qz-launcher to its first frame on screen (the logo's card read back).
void BM_StartToFirstFrame(benchmark::State& state) {
  if (qz_test::Xvfb::missing()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  qz_test::Xvfb xvfb("1600x1000x24");
  qz_test::TempDir dir("qz-bench-launcher");
  // Past the welcome screen: the logo page is the first frame looked for.
  std::filesystem::create_directories(dir.path() / "profile" / "config");
  first_run::State consent;
  consent.eula_checked = consent.privacy_checked = true;
  consent.start_at(dir.path() / "profile" / "config" / "first-run-review.conf", first_run::now());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto child = qz_test::Child::spawn(
        {launcher_program().string()},
        {{"QUENZEL_PROFILE_DIR", (dir.path() / "profile").string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
         {"SDL_VIDEODRIVER", "x11"}},
        {}, dir.path() / "launcher.log");
    qz_test::shot::Connection x;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      if (auto w = qz_test::shot::find_window(x, "Quenzel")) {
        const auto image = qz_test::shot::grab(x, *w);
        // The logo's magenta card at the top of the sidebar.
        for (std::uint32_t py = 6; py < 56 && !shown; ++py) {
          for (std::uint32_t px = 0; px < 200 && !shown; ++px) {
            const auto p = image.at(px, py);
            shown = p.r > 180 && p.g < 100 && p.b > 100;
          }
        }
      }
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    child.stop();
    if (!shown) {
      state.SkipWithError("the launcher showed no frame");
      return;
    }
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One background pass of a launcher whose window is hidden: what each wake costs.
void BM_HiddenWake(benchmark::State& state) {
  App app;
  app.hidden_to_tray = false;
  double cpu = 0;
  for (auto _ : state) {
    const double before = thread_cpu_ms();
    app.process_background();
    cpu += thread_cpu_ms() - before;
  }
  state.counters["cpu_ms_per_wake"] = cpu / double(state.iterations());
}
BENCHMARK(BM_HiddenWake);

// One frame of `app` as the window loop runs it: the page drawn, then the frame's action taken.
std::function<void()> frame_of(App& app) {
  return [&app] {
    FrameRequests r;
    app.draw_frame(r);
    app.finish_frame(std::move(r));
  };
}

// The median CPU of one headless frame of `body`, after three that fill the font atlas with every
// character, as the counter "cpu_ms_median".
void frame_cpu_median(benchmark::State& state, kit::Harness& h, const std::function<void()>& body) {
  for (int i = 0; i < 3; ++i) h.frame(body);
  std::vector<double> cpu;
  for (auto _ : state) {
    const double before = thread_cpu_ms();
    h.frame(body);
    cpu.push_back(thread_cpu_ms() - before);
  }
  std::sort(cpu.begin(), cpu.end());
  state.counters["cpu_ms_median"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
}

// The CPU of one frame of the welcome screen (0) or of a tab whose page is a stand-in line (1),
// laid out and tessellated through the headless harness (the GPU's recording and presenting are
// not in it).
void BM_Frame(benchmark::State& state) {
  kit::Harness h(i18n::kKorean);
  App app;
  app.first_run.complete = state.range(0) == 1;
  app.tab = 3;
  auto body = frame_of(app);
  frame_cpu_median(state, h, body);
  state.SetLabel(state.range(0) == 1 ? "stand-in tab" : "welcome screen");
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(1);

// The CPU of one frame of the Computers tab as the launcher opens on it, at 1 or 2 pixels a point
// in the launcher's own window size: its list and detail panels are surfaces of up to a million
// pixels each, and what the surface caches keep decides whether a frame rasterises them again.
void BM_ComputersTabFrame(benchmark::State& state) {
  kit::Harness h(i18n::kEnglish, float(state.range(0)));
  App app;
  app.first_run.complete = true;
  app.tab = 1;
  auto body = frame_of(app);
  frame_cpu_median(state, h, body);
  state.SetLabel(std::to_string(state.range(0)) + " pixels a point");
}
BENCHMARK(BM_ComputersTabFrame)->Arg(1)->Arg(2);

// The Settings tab's frames (the background pass and the headless frame, wall time) while the
// sign-in service probe's tool hangs for 2 s each time it runs: the probe is on a worker, so no
// frame waits for it (target: none over 50 ms). Frames come every 16 ms; the launcher's clock
// moves 1 s a frame, so a probe is due every fifth frame and one is nearly always running.
void BM_SettingsFramesWhileTheServiceProbeHangs(benchmark::State& state) {
  kit::Harness h(i18n::kEnglish);
  qz_test::TempDir dir("qz-bench-probe");
  const auto tool = dir.path() / "systemctl";
  {
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  qz_base::ManualClock manual;
  App app;
  app.clock = &manual;
  app.first_run.complete = true;
  app.assume_window = true;
  app.tab = 4;
  app.session_preference = 2;  // nothing automatic
  std::atomic<int> probes{0};
  app.effects.service_status = [&] {
    unattended_setup_linux::System system;
    system.root_path = [](const fs::path&) {};  // the bench's own tool, not a protected one
    ++probes;
    try {
      unattended_setup_linux::bounded_output(system, tool, {});
    } catch (const std::exception&) {
    }
    return std::uint8_t(4);
  };
  auto body = frame_of(app);
  double worst = 0;
  for (auto _ : state) {
    for (int i = 0; i < 250; ++i) {
      const auto start = std::chrono::steady_clock::now();
      app.process_background();
      h.frame(body);
      worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      manual.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  }
  state.counters["worst_frame_ms"] = worst;
  state.counters["hanging_probes"] = probes.load();
}
BENCHMARK(BM_SettingsFramesWhileTheServiceProbeHangs)->Iterations(1)->Unit(benchmark::kMillisecond);
// The CPU of one frame of the Computers page with N rows (a quarter offline, a quarter saved
// addresses, half online with every tenth recently used), in the wide layout with every section
// open (targets: under 1 ms at 1,000 rows, under 5 ms at 10,000).
void BM_ComputersPage(benchmark::State& state) {
  kit::Harness h(i18n::kEnglish);
  std::vector<qz_stream::launcher::Row> rows;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    qz_stream::launcher::Row r;
    r.id = "announced:host-" + std::to_string(i);
    r.name = "Workstation " + std::to_string(i);
    r.detail = r.name;
    r.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7000";
    r.online = i % 4 < 2;
    r.status.state = i % 4 == 3 ? qz_stream::launcher::Status::State::SavedAddress
                     : r.online ? qz_stream::launcher::Status::State::Online
                                : qz_stream::launcher::Status::State::Offline;
    if (i % 10 == 0) r.last_used = "Today 9:00 AM";
    r.dial = qz_stream::launcher::Dial{qz_stream::launcher::Dial::Named{r.name}};
    rows.push_back(std::move(r));
  }
  computers_view::State page;
  std::string host, port;
  auto body = [&] { (void)computers_view::draw(page, std::nullopt, rows, {}, std::nullopt, {}, host, port, ""); };
  frame_cpu_median(state, h, body);
  state.SetLabel(std::to_string(state.range(0)) + " rows");
}
BENCHMARK(BM_ComputersPage)->Arg(1000)->Arg(10000);

// The font atlas of one language at one scale: build time and RGBA bytes.
void BM_FontAtlas(benchmark::State& state) {
  const auto language = static_cast<i18n::Language>(state.range(0));
  const float scale = float(state.range(1));
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  fonts::InstallReport report;
  for (auto _ : state) report = fonts::install_fonts(ImGui::GetIO(), language, scale);
  state.counters["build_ms"] = report.build_ms;
  state.counters["atlas_MiB"] = double(report.atlas_bytes) / (1024.0 * 1024.0);
  state.counters["glyphs"] = double(report.glyphs);
  state.SetLabel(std::string(i18n::language_code(language)) + " x" + std::to_string(int(scale)));
  fonts::release(ImGui::GetIO());
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_FontAtlas)
    ->ArgsProduct({{i18n::kEnglish, i18n::kKorean, i18n::kJapanese}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

#ifdef QZ_BENCH_DIRECTORY_FAKE
// A host registering with (then leaving) a self-hosted directory on loopback, to the new list in
// App.hosts: the directory's "changed" on the stream, the wake, the list question and its
// answer applied by the background pass.
void BM_StreamChangeToHostList(benchmark::State& state) {
  qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Quic);
  const auto settings = fs::temp_directory_path() / ("qz-bench-dsync-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(settings) << "signal = " << directory.address() << "\nsignal-fp = " << directory.fingerprint() << "\n";
  auto app = std::make_unique<App>();
  app->first_run.complete = true;
  app->client_settings_path = settings;
  app->effects.refresh_profile = [] {};
  app->sync_wake = [] {};
  const auto until = [&](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      app->process_background();
    }
    return done();
  };
  app->reconcile_directory_sync();
  if (!until([&] { return app->personal_source.live && !app->personal_source.in_flight; })) {
    state.SkipWithError("the stream did not go live");
    return;
  }
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench-host", .workers = 1});
  std::vector<double> ms;
  for (auto _ : state) {
    auto host = rt.block_on(qz_signal::transport::connect(directory.address(), directory.fingerprint(), std::nullopt));
    qz_signal::HostAnnounce announce;
    announce.name = "desk";
    announce.fingerprint = std::string(64, 'a');
    announce.media_port = 9000;
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(host.first.send(qz_signal::Request{announce}));
    if (!until([&] { return app->hosts.size() == 1; })) {
      state.SkipWithError("the host never showed");
      break;
    }
    const auto shown = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
    ms.push_back(std::chrono::duration<double, std::milli>(shown - start).count());
    rt.block_on(host.first.close());
    until([&] { return app->hosts.empty() && !app->personal_source.in_flight; });
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
  app.reset();
  fs::remove(settings);
}
BENCHMARK(BM_StreamChangeToHostList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
#endif

}  // namespace
