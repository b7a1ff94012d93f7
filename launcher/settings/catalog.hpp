// The Settings page's view of the setting catalogue: which section and group each setting is
// shown in, which files it writes, and the word search across names, help texts, keys, sections
// and file names. Rebuilt from the constant catalogue on every frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/settings/state.hpp"
#include "stream/setting_catalogue.hpp"

namespace qz_launcher::settings_view {

struct CatalogEntry {
  const qz_stream::settings::SettingField* field = nullptr;
  std::vector<SettingsTarget> targets;  // with two, Client first
  SettingsSection section = SettingsSection::General;
};

struct SectionText {
  SettingsSection section;
  std::string_view title;        // catalogue key
  std::string_view description;  // catalogue key
  std::string_view internal;     // untranslated; a search word and part of group identities
};
const std::vector<SectionText>& sections();
const SectionText& section_text(SettingsSection section);

// The words that find the audio card and the About block.
inline constexpr std::string_view kAudioWords =
    "local audio output device speakers system default playback volume audio-output-device audio-volume refresh "
    "outputs test speakers tone";
inline constexpr std::string_view kAboutWords =
    "about updates version operating system official releases download install";

// Fields the page never lists: unavailable ones and those the viewer's own menu sets.
bool visible_field(const qz_stream::settings::SettingField& field);
// Every listed setting with its targets and section, in page order.
std::vector<CatalogEntry> build_catalog();
// The group an entry is shown under (a catalogue key).
std::string_view catalog_section(const CatalogEntry& entry);
// The description line at the top of a group (a catalogue key).
std::string_view group_description(std::string_view group);
// The destination line a row adds to its help text, or empty.
std::string_view row_note(const CatalogEntry& entry);
bool catalog_matches(const CatalogEntry& entry, std::string_view search);
// True when every white-space separated word of `query` occurs in the lower-cased `text`.
bool text_search_matches(std::string_view text, std::string_view query);
// Whether the search text holds anything but white space.
bool search_active(std::string_view search);

}  // namespace qz_launcher::settings_view
