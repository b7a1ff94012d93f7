// One headless frame of the launcher's Settings tab, as the user sees it while searching: the
// catalogue rebuilt, every entry matched, the matching rows laid out and drawn. The target is a
// frame under 2 ms with the search "host" (which matches the most rows).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "launcher/enrollment/company_card.hpp"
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

// The Host section with the company computer card: the registration form (two companies, the
// Computer Name row) or the accepted registration with its sign-in controls. The card reads only
// what the application holds, so its frame stays as cheap as the rest of the page.
void host_section_with_card(benchmark::State& bench, qz_launcher::enrollment::CompanyHostRegistration registration) {
  qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
  Fixture f;
  f.state->section = SettingsSection::Host;
  qz_launcher::audio_view::State audio(
      qz_launcher::audio_view::Jobs{[] { return std::vector<std::string>{}; }, [](const auto&) {}});
  qz_launcher::enrollment::CompanyHostEnrollmentState enrollment;
  qz_launcher::enrollment::CompanyCardInputs in;
  in.registration = registration;
  in.accepted_fingerprint = std::string(64, 'c');
  in.authority = std::string("https://quenzel.app/");
  in.memberships_loaded = true;
  in.offered = {{"ws-1", "Acme", false}, {"ws-2", "Globex", false}};
  PageInputs inputs;
  inputs.company_card = [&] { return qz_launcher::enrollment::draw_company_host_card(enrollment, *f.state, in); };
  qz_launcher::kit::Harness harness(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 3000));
  for (int i = 0; i < 3; ++i) harness.frame([&] { draw_settings(*f.state, audio, inputs); });
  for (auto _ : bench) {
    harness.frame([&] { draw_settings(*f.state, audio, inputs); });
  }
}
void BM_SettingsHostCardForm(benchmark::State& s) {
  host_section_with_card(s, qz_launcher::enrollment::CompanyHostRegistration::NotRegistered);
}
void BM_SettingsHostCardAccepted(benchmark::State& s) {
  host_section_with_card(s, qz_launcher::enrollment::CompanyHostRegistration::Accepted);
}

}  // namespace

BENCHMARK(BM_SettingsHostCardForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsHostCardAccepted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsFrameSearchHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsFrameAdvanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogMatchHost)->Unit(benchmark::kMicrosecond);
