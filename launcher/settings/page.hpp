// The Settings tab: the four sections, the search across every setting, the rows with their
// editors, the display-language row and the cards around the catalogue. Every save goes through
// SettingsState::write_and_save.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "launcher/settings/audio_view.hpp"
#include "launcher/settings/catalog.hpp"
#include "launcher/settings/state.hpp"
#include "launcher/shell/frame.hpp"

namespace qz_launcher::settings_view {

// The catalogue text for a text the settings hold in English: the row whose English wording it
// is, else the text itself.
std::string tr(std::string_view english);

struct SelectOption {
  std::string value;
  std::string label;  // translated
};
// The drop-down choice control over `rect`; the value picked in this frame, or none.
std::optional<std::string> select(const char* id, ImVec2 min, ImVec2 max, std::string_view current,
                                  const std::vector<SelectOption>& options, std::string_view current_label);

// The two-column label and control layout (one column below 540 units); the control's rectangle.
std::pair<ImVec2, ImVec2> labeled_control_row(std::string_view label);

// One setting: its label, help, notes, errors and editor; saves edits.
void setting_row(SettingsState& state, const qz_stream::settings::SettingField& field,
                 const std::vector<SettingsTarget>& targets, std::string_view note);

// What the application hands to the page for its cards.
struct PageInputs {
  bool show_initial_setup = false;
  bool show_personal_hosting = false;
  bool personal_busy = false;
  bool personal_running = false;
  bool personal_registered = false;
  std::optional<std::string> personal_status;
  // This computer's entry in the account's inventory: online (true), offline; none when unknown.
  std::optional<bool> personal_inventory;
  // The company computer card, drawn in the Host section (nothing there without it); the action
  // it chose, which replaces the page's own.
  std::function<std::optional<Action>()> company_card;
  // The application reinstalls its fonts and redraws after the display language changed.
  std::function<void()> language_changed;
};

// The whole page; the action it asks the application to perform.
std::optional<Action> draw_settings(SettingsState& state, audio_view::State& audio, const PageInputs& inputs);
// The matching entries of the selected section (all sections while searching).
void draw_catalog(SettingsState& state, audio_view::State& audio, std::optional<Action>& action);
// Saves a display-language choice ("system", "en", "ko", "ja") into `preferences` and switches
// the language; on failure the language stays and the row's note says so. True when switched.
bool choose_language(SettingsState& state, std::string_view value, const std::filesystem::path& preferences);
// Whether a collapsible group is shown open whatever its remembered state: while searching, or
// while one of its entries has a draft, a field error or a load error in one of its files.
bool group_held_open(const SettingsState& state, std::string_view group, const std::vector<CatalogEntry>& entries);
// The display-language row of the Language card.
void draw_language_row(SettingsState& state, const std::function<void()>& language_changed);

// "Enabled", "Disabled" or "Unavailable" (also before the first reading).
std::string_view login_status_text(const std::optional<qz_stream::login_item::LoginItemStatus>& status);

}  // namespace qz_launcher::settings_view
