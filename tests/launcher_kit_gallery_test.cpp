// The launcher's kit in a real window: every widget in its states, in English, Korean and
// Japanese, drawn through the GPU presenter under Xvfb, with a screenshot per language. Every text
// drawn must have real glyphs (no fallback boxes).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "launcher/remote/page_controls.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/brand.hpp"
#include "launcher/shell/computer_icon.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/tab_icons.hpp"
#include "launcher/shell/widgets.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/window_shot.hpp"

namespace {

using namespace qz_launcher;
namespace ui = qz_launcher::ui_icons;
namespace fs = std::filesystem;
namespace shot = qz_test::shot;
using namespace std::chrono_literals;

// Every text the gallery shows, with the family and size it is drawn in.
struct Drawn {
  // Family and size together pick the font that the glyph check later asks about, so both must
  // match what the widget really draws with.
  fonts::Family family;
  float size;
  // Held after translation into the language current in that frame, not as the lookup key.
  std::string text;
};

// Draws one whole frame of the gallery and returns the texts it recorded. The list is built afresh
// on each call, so after a language change the next call replaces the old language's texts.
std::vector<Drawn> gallery(float ppp) {
  std::vector<Drawn> drawn;
  // Only records; it draws nothing. Each call has to be kept in step by hand with the widget
  // beside it: if a widget changes its font size or key and this entry does not, the check tests
  // the wrong font or text.
  auto keep = [&](fonts::Family f, float s, std::string_view key) { drawn.push_back({f, s, i18n::text(key)}); };
  ImGui::SetCursorScreenPos(ImVec2(24, 20));
  ImGui::BeginGroup();
  view_title("Edit connection", "The address this connection dials. Blank asks the directory for it by name.");
  keep(fonts::Family::Bold, 26, "Edit connection");
  field_label("ADDRESS (IP:PORT)");
  keep(fonts::Family::Semibold, 11, "ADDRESS (IP:PORT)");
  // Static because the field edits the string in place and this function runs again for each
  // frame.
  static std::string address = "192.0.2.10:7000";
  text_field("##address", address, "64 hex characters", 320);
  static std::string search;
  ImGui::PushItemWidth(320);
  ImGui::BeginChild("search", ImVec2(320, 40));
  large_text_input("##search", search, "Quick Search...");
  ImGui::EndChild();
  ImGui::PopItemWidth();
  ImGui::PushItemWidth(300);
  // The first element spells out std::tuple so that the braced ones after it convert to the same
  // type. SameLine also follows the last button, so the certificate button below continues this
  // row.
  for (auto [label, primary, danger] : {std::tuple{"Save", true, false}, {"취소", false, false}, {"Approve", false, true}}) {
    ui::ActionButton b(label);
    b.primary = primary;
    b.danger = danger;
    b.ui();
    keep(fonts::Family::Semibold, 13, label);
    ImGui::SameLine();
  }
  {
    ui::ActionButton b("Trust this certificate?");
    b.icon = ui::ActionIcon::Key;
    b.trailing = ui::ActionTrailing::Chevron;
    b.ui();
    keep(fonts::Family::Semibold, 13, "Trust this certificate?");
  }
  // The disabled scope covers the button and the first refresh button; the second refresh button
  // comes after it, which puts both states side by side.
  ImGui::BeginDisabled();
  ui::ActionButton("The certificate changed").ui();
  keep(fonts::Family::Semibold, 13, "The certificate changed");
  ImGui::SameLine();
  ui::refresh_button("none");
  ImGui::EndDisabled();
  ImGui::SameLine();
  ui::refresh_button("none");
  {
    ui::ActionButton b("Checking your spaces…");
    b.primary = true;
    b.accent = material::rgb(109, 76, 214, 200);
    b.icon = ui::ActionIcon::Users;
    b.ui();
    keep(fonts::Family::Semibold, 13, "Checking your spaces…");
  }
  ui::choice_button("Window Mode", true, 150);
  ImGui::SameLine();
  ui::choice_button("원격 연결", false, 150);
  ImGui::SameLine();
  ui::choice_button("Directory · {count} online", false, 90);  // shortened
  keep(fonts::Family::Semibold, 12.5f, "Window Mode");
  keep(fonts::Family::Semibold, 12.5f, "원격 연결");
  ImGui::EndGroup();

  // Switches in both states and disabled, at the right of a row.
  const ImVec2 row(24, 470);
  static bool on = true, off = false, locked = true;
  ui::toggle(row, ImVec2(row.x + 300, row.y + 44), "##on", on, "on");
  ui::toggle(ImVec2(row.x, row.y + 50), ImVec2(row.x + 300, row.y + 94), "##off", off, "off");
  ImGui::BeginDisabled();
  // Rows are 44 high and start 50 apart, leaving 6 between them: 470 to 514, 520 to 564 and 570 to
  // 614.
  ui::toggle(ImVec2(row.x, row.y + 100), ImVec2(row.x + 300, row.y + 144), "##locked", locked, "locked");
  ImGui::EndDisabled();

  // The right column: logo, computer marks, tab icons, the sign-in button and a card.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The draw list takes absolute screen positions and does not move the layout cursor, so the
  // marks below are placed by hand, 50 apart from x = 720.
  brand::paint_logo(draw, ImVec2(700, 20), ImVec2(1100, 110), ppp);
  float x = 720;
  for (auto kind : {computer_icon::ComputerKind::MacOs, computer_icon::ComputerKind::Linux,
                    computer_icon::ComputerKind::Windows, computer_icon::ComputerKind::Unknown}) {
    computer_icon::paint(draw, ppp, material::rgb(23, 23, 23), kind, x, 150, 27);
    x += 50;
  }
  x = 720;
  for (int t = 0; t < 5; ++t) {
    // The cast relies on the tabs being numbered 0 to 4 without gaps.
    paint_tab_icon(Tab(t), draw, IM_COL32(56, 89, 249, 255), x, 210);
    x += 50;
  }
  ImGui::SetCursorScreenPos(ImVec2(700, 250));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(380);
  ImGui::SetNextItemWidth(380);
  ImGui::BeginChild("sign-in", ImVec2(380, 40));
  google_login_button();
  ImGui::EndChild();
  keep(fonts::Family::Proportional, 14, "Continue with Google");
  card(ppp, [&] {
    ImGui::TextUnformatted(i18n::text("회사 컴퓨터 목록을 불러오는 중…").c_str());
    keep(fonts::Family::Proportional, 13, "회사 컴퓨터 목록을 불러오는 중…");
  });
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  // Closes the 300 width pushed before the action buttons; the pop above closes the sign-in
  // column's 380.
  ImGui::PopItemWidth();

  // The two language choosers, each name in its own script: the welcome screen's box (closed,
  // it shows the current name and notes all three) and the Settings list, held open.
  ImGui::SetCursorScreenPos(ImVec2(700, 420));
  (void)remote_view::first_run_language_box(nullptr);
  ImGui::SetCursorScreenPos(ImVec2(700, 470));
  ImGui::BeginGroup();
  ImGui::PushID("launcher-ui-language");
  // A popup's id is hashed with the ID stack, so the pushed ID must be the one the language row
  // uses, or a different popup would be opened. Asking on each frame where it is closed keeps the
  // list open for the screenshot.
  if (!ImGui::IsPopupOpen("popup")) ImGui::OpenPopup("popup");
  ImGui::PopID();
  static settings_view::SettingsState settings = settings_view::SettingsState::empty();
  settings_view::draw_language_row(settings, nullptr);
  ImGui::EndGroup();
  // Pushed directly instead of through keep, because these names are not translated: Korean and
  // Japanese glyphs are needed even while the language is English.
  for (const char* name : {"English", "한국어", "日本語"}) {
    drawn.push_back({fonts::Family::Proportional, 13, name});
    drawn.push_back({fonts::Family::Proportional, 13.5f, name});
    drawn.push_back({fonts::Family::Semibold, 13.5f, std::string("✓ ") + name});
  }
  drawn.push_back({fonts::Family::Proportional, 13.5f, settings_view::tr("System default")});
  return drawn;
}

// The event loop drives the test: the page callback refills the list of texts, and the frame
// callback waits for the fonts to settle, checks them, saves a picture and moves to the next
// language until it quits the loop.
TEST(LauncherKitGallery, EveryWidgetInEveryLanguageHasItsGlyphs) {
  if (auto missing = qz_test::Xvfb::missing()) GTEST_SKIP() << *missing;
  // Declared before the app so that the display outlives the window, as locals are destroyed in
  // reverse order.
  qz_test::Xvfb xvfb("1600x1000x24");
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("QUENZEL_PROFILE_DIR", "/nonexistent-profile", 1);
  App app;
  app.shell = std::make_unique<qz_gpu::shell::Shell>();
  app.wake_event = SDL_RegisterEvents(1);
  std::vector<i18n::Language> languages = {i18n::kEnglish, i18n::kKorean, i18n::kJapanese};
  std::size_t current = 0;
  int frames = 0;
  auto language_since = std::chrono::steady_clock::now();
  std::vector<Drawn> drawn;
  i18n::set_language(languages[0]);
  // The GUI state is read when the page is drawn, not here, where the loop has not started yet.
  app.page = [&] { drawn = gallery(app.gui_state->pixels_per_point); };
  app.on_frame = [&](App& a) {
    ++frames;
    // Nothing sends input, so each frame has to ask for the next one, including those that return
    // early below.
    a.window->request_redraw();
    // The first frames of a language add the characters its texts brought; then it settles. An
    // atlas whose rebuild drops what an earlier one held never settles: each rebuild asks for
    // another.
    if (fonts::needs_rebuild() || frames < 3) {
      // The limit runs per language. Quitting here leaves the count short, so the final
      // expectation fails too.
      if (std::chrono::steady_clock::now() - language_since > 30s) {
        ADD_FAILURE() << "language " << int(languages[current]) << ": the atlas was still growing after 30 s";
        a.quit();
      }
      return;
    }
    // This check can name the text at fault; the one after it does not depend on what was
    // recorded.
    for (const Drawn& d : drawn) {
      EXPECT_TRUE(fonts::covers(fonts::font(d.family, d.size), d.text))
          << "language " << int(languages[current]) << ": no glyph for a character of \"" << d.text << "\"";
    }
    for (char32_t c : fonts::missing_glyphs()) {
      ADD_FAILURE() << "language " << int(languages[current]) << ": no glyph for U+" << std::hex << std::uint32_t(c)
                    << std::dec;
    }
    shot::Connection x;
    auto w = shot::find_window(x, "Quenzel");
    if (w) {
      const auto name = "launcher-kit-" + std::string(i18n::language_code(languages[current])) + ".png";
      shot::write_png(shot::grab(x, *w), (fs::path(::testing::TempDir()) / name).string());
      std::printf("gallery screenshot: %s\n", (fs::path(::testing::TempDir()) / name).c_str());
    } else {
      // A missing window fails the test but does not stop it; the remaining languages are still
      // visited.
      ADD_FAILURE() << "no launcher window to read back";
    }
    // After the third language the index becomes 3, equal to the size, so this must return before
    // the list is indexed again.
    if (++current == languages.size()) {
      a.quit();
      return;
    }
    i18n::set_language(languages[current]);
    a.reinstall_fonts();
    // The counter is raised before it is tested, so frames 1 and 2 of a language are skipped and
    // the third is the earliest judged. That keeps texts recorded in the previous language from
    // being checked.
    frames = 0;
    language_since = std::chrono::steady_clock::now();
  };
  run_event_loop(app);
  // Catches a loop that ended before every language was judged, which would otherwise pass with no
  // failed check.
  EXPECT_EQ(current, languages.size());
}

}  // namespace
