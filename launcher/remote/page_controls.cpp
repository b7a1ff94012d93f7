#include "launcher/remote/page_controls.hpp"

#include <imgui.h>

#include <array>
#include <utility>
#include <vector>

#include "launcher/shell/fonts.hpp"
#include "launcher/shell/theme.hpp"
#include "signal/login.hpp"

namespace qz_launcher::remote_view {

namespace {

ui_icons::Response link_row(bool enabled, std::string_view title, std::string_view hover, ui_icons::ActionIcon icon) {
  ImGui::BeginDisabled(!enabled);
  auto r = ui_icons::action_row(i18n::text(title), hover, icon, ui_icons::ActionTrailing::Arrow);
  ImGui::EndDisabled();
  // A greyed row reports no click, whatever the toolkit saw.
  if (!enabled) r.clicked = false;
  return r;
}

// A text as it stands, on one line.
void label(const std::string& text, ImU32 colour) {
  fonts::note_text(text);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, 12.5f));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

}  // namespace

ui_icons::Response account_link_row(bool enabled, std::string_view title, std::string_view hover,
                                    ui_icons::ActionIcon icon) {
  return link_row(enabled, title, hover, icon);
}

std::optional<i18n::Language> first_run_language_box(const std::function<void()>& reinstall_fonts) {
  // Each language by its own name, in every display language.
  constexpr std::array<std::pair<i18n::Language, const char*>, 3> kChoices{{
      {i18n::kKorean, "한국어"},
      {i18n::kEnglish, "English"},
      {i18n::kJapanese, "日本語"},
  }};
  const i18n::Language shown = i18n::resolved();
  const char* face = "English";
  for (const auto& [language, name] : kChoices) {
    if (language == shown) face = name;
  }
  for (const auto& choice : kChoices) fonts::note_text(choice.second);
  i18n::Language picked = shown;
  ImGui::SetNextItemWidth(112);
  if (ImGui::BeginCombo("##first-run-language", face)) {
    for (const auto& [language, name] : kChoices) {
      if (ImGui::Selectable(name, language == shown)) picked = language;
    }
    ImGui::EndCombo();
  }
  if (picked == shown) return std::nullopt;
  i18n::set_language(picked);
  if (reinstall_fonts) reinstall_fonts();
  return picked;
}

std::string download_page_url() { return qz_signal::login::hosted_origins().main_site + "/en/download"; }

void about_updates_body(std::optional<Action>& pending) {
  // The build's own facts: not translated.
  label(std::string("Quenzel 0.1.0 · linux · ") + kArchitecture, theme::kText);
  const char* kUpdates =
      "Update availability has not been checked automatically. Review official releases and installation instructions.";
  label(i18n::text(kUpdates), theme::kSecondary);
  if (ui_icons::action_row(i18n::text("공식 릴리스 확인"), "다운로드 페이지 열기", ui_icons::ActionIcon::Link,
                           ui_icons::ActionTrailing::Arrow)
          .clicked) {
    Action a(Action::Kind::OpenUrl);
    a.url = download_page_url();
    pending = std::move(a);
  }
}

}  // namespace qz_launcher::remote_view
