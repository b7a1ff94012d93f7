// One headless frame of the launcher's Settings tab, as the user sees it while searching: the
// catalogue rebuilt, every entry matched, the matching rows laid out and drawn. The target is a
// frame under 2 ms with the search "host" (which matches the most rows).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "launcher/settings/page.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher::settings_view;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/qz-bench-settings-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "host.conf") << "# by hand\nfps = 30\nname = studio\n";
    Environment e;
    e.client_path = [d = dir] { return d / "config"; };
    e.host_path = [d = dir] { return d / "host.conf"; };
    e.login_status = [] { return qz_stream::login_item::LoginItemStatus::Disabled; };
    e.reconcile_login = [](bool, bool) { return std::optional<std::string>(); };
    state = std::make_unique<SettingsState>(SettingsState::load(e));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<SettingsState> state;
};

void frame_with_search(benchmark::State& bench, const char* search, SettingsSection section) {
  qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  Fixture f;
  f.state->search = search;
  f.state->section = section;
  qz_launcher::audio_view::State audio(
      qz_launcher::audio_view::Jobs{[] { return std::vector<std::string>{}; }, [](const auto&) {}});
  qz_launcher::kit::Harness harness;
  // The first frames build the glyphs the page uses; they are not what the user waits for.
  for (int i = 0; i < 3; ++i) harness.frame([&] { draw_settings(*f.state, audio, PageInputs{}); });
  for (auto _ : bench) {
    harness.frame([&] { draw_settings(*f.state, audio, PageInputs{}); });
  }
}

void BM_SettingsFrameSearchHost(benchmark::State& s) { frame_with_search(s, "host", SettingsSection::General); }
void BM_SettingsFrameAdvanced(benchmark::State& s) { frame_with_search(s, "", SettingsSection::Advanced); }
void BM_CatalogMatchHost(benchmark::State& s) {
  qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  for (auto _ : s) {
    std::size_t n = 0;
    for (const auto& e : build_catalog()) n += catalog_matches(e, "host");
    benchmark::DoNotOptimize(n);
  }
}

}  // namespace

BENCHMARK(BM_SettingsFrameSearchHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsFrameAdvanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogMatchHost)->Unit(benchmark::kMicrosecond);
