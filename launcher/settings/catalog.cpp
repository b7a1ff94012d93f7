/*
 * Places each setting in a section and a group of the Settings page and answers the page's word
 * search. build_catalog turns the catalogue's field lists into entries that point at the original
 * fields. catalog_section then derives a group name from an entry's section, key and targets, and
 * group_description looks its text up by that same name. Search folds both the query and the
 * searched text through lower, so the two sides compare alike. Apart from constant tables nothing
 * is kept between calls.
 */
#include "launcher/settings/catalog.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "launcher/shell/i18n.hpp"

namespace qz_launcher::settings_view {

namespace {

using qz_stream::settings::SettingField;

bool one_of(std::string_view key, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Lower case for the scripts the launcher's texts and settings use; scripts without case
// (Hangul, kana, CJK) pass unchanged.
char32_t to_lower(char32_t c) {
  // The ranges are tried in order, and a character that none of them takes is returned unchanged.
  if (c >= 'A' && c <= 'Z') return c + 32;
  // U+00D7, the multiplication sign, sits among the Latin-1 capitals and has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // The lower case of U+0178 lies back in Latin-1. This must come before the next range, which
  // would treat the even code as a capital and return U+0179.
  if (c == 0x178) return 0xFF;
  // The five excluded characters do not form a pair with the code point after them.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs upper/lower as even/odd, except in two runs that start odd.
    const bool odd_run = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // U+0100 is even and outside the odd runs, so it becomes U+0101. U+0141 is odd and inside the
    // first run, so it becomes U+0142, which is even there and passes unchanged.
    if (odd_run ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  // U+03A2 is an unassigned gap in the Greek capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This Cyrillic block lies before the basic capitals but its lower case lies after theirs, hence
  // the larger step: U+0401 becomes U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin
  return c;
}

// Picks one to four bytes by the size of the code point: U+00E9 becomes C3 A9. The value is not
// checked here, so callers must pass a decoded code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lower(std::string_view text) {
  std::string out;
  // Each mapping in to_lower keeps its character's encoded length, so the input size is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (n == 0) {
      // Copying one undecodable byte keeps the loop moving and lets damaged text still match
      // itself byte for byte.
      out += text[i++];
      continue;
    }
    append_utf8(out, to_lower(cp));
    i += n;
  }
  return out;
}

// The query's words, split at Unicode white space.
std::vector<std::string> words(std::string_view query) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < query.size();) {
    char32_t cp = 0;
    std::size_t n = qz_base::utf8::decode(query, i, cp);
    // An undecodable byte counts as a one-byte character that is not white space, so it joins the
    // current word instead of ending it or stalling the loop.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (qz_base::utf8::is_white_space(cp)) {
      // Runs of spaces leave `current` empty and add no word: "  Audio  Out " gives "audio" and
      // "out".
      if (!current.empty()) out.push_back(lower(current));
      current.clear();
    } else {
      current.append(query.substr(i, n));
    }
    i += n;
  }
  if (!current.empty()) out.push_back(lower(current));
  return out;
}

}  // namespace

const std::vector<SectionText>& sections() {
  // section_text uses the enumerator's value as an index, so these rows must stay in the order of
  // SettingsSection, with one row for each value.
  static const std::vector<SectionText> list = {
      {SettingsSection::General, "General", "Set this computer’s name and startup options.", "General"},
      {SettingsSection::ConnectionDefaults, "Connection defaults",
       "Set full screen and status bar in the viewer’s View menu.", "Connection defaults"},
      {SettingsSection::Host, "Host", "Set registration, hosting and access options for this computer.",
       "This computer access (Host)"},
      {SettingsSection::Advanced, "Advanced", "Set network, video and compatibility options.", "Advanced"},
  };
  return list;
}

const SectionText& section_text(SettingsSection section) { return sections()[static_cast<std::size_t>(section)]; }

bool visible_field(const SettingField& field) {
  return !field.unavailable && !one_of(field.key, {"capture", "log-input", "fullscreen", "no-overlay", "hotkey-stats"});
}

std::vector<CatalogEntry> build_catalog() {
  namespace st = qz_stream::settings;
  using T = SettingsTarget;
  using S = SettingsSection;
  std::vector<CatalogEntry> out;
  // Keeps the address of `f`, so the loops below must bind references to the catalogue's own
  // fields. A copy would dangle and would also fail the address comparison in is_network.
  auto add = [&](const SettingField& f, std::vector<T> targets, S section) {
    if (visible_field(f)) out.push_back({&f, std::move(targets), section});
  };
  for (const auto& f : st::account_fields()) add(f, {T::Client}, f.key == "no-trust-prompt" ? S::Advanced : S::General);
  for (const auto& f : st::client_fields()) {
    const bool advanced = one_of(f.key, {"vsync", "decoder", "no-hevc", "renderer", "audio-codec", "no-overlay-warnings"});
    add(f, {T::Client}, advanced ? S::Advanced : S::ConnectionDefaults);
  }
  for (const auto& f : st::host_fields()) {
    // A host key missing from this list goes to the Host section, so a new video setting has to be
    // added here to appear under Advanced.
    const bool advanced = one_of(f.key, {"fps", "mbps", "codec", "chroma", "encoder", "show-cursor", "encode-height",
                                         "adaptive-scale", "no-prestart-displays"});
    add(f, {T::Host}, advanced ? S::Advanced : S::Host);
  }
  for (const auto& f : st::network_fields()) {
    std::vector<T> targets;
    // Client is pushed first because row_note looks at targets[0] when there is a single target
    // and expects at least one.
    if (st::network_field_in_client(f)) targets.push_back(T::Client);
    if (st::network_field_in_host(f)) targets.push_back(T::Host);
    add(f, targets, S::Advanced);
  }
  for (const auto& f : st::hotkey_fields()) add(f, {T::Client}, S::ConnectionDefaults);
  for (const auto& f : st::gamepad_fields()) add(f, {T::Client}, S::ConnectionDefaults);
  return out;
}

namespace {
bool is_network(const SettingField& field) {
  for (const auto& f : qz_stream::settings::network_fields()) {
    // Compares addresses, not keys, so a field of another list with the same key does not count as
    // a network field.
    if (&f == &field) return true;
  }
  return false;
}
}  // namespace

std::string_view catalog_section(const CatalogEntry& entry) {
  const std::string_view key = entry.field->key;
  switch (entry.section) {
    case SettingsSection::General:
      return "Identity and startup";
    case SettingsSection::ConnectionDefaults:
      // Must come before the "audio" test below: "no-audio" contains that word and would otherwise
      // land under "Audio playback".
      if (one_of(key, {"no-clipboard", "no-input", "no-audio"})) return "Connection permissions";
      if (key.starts_with("hotkey-")) return "Keyboard shortcuts";
      if (key.find("gamepad") != std::string_view::npos) return "Game controllers";
      if (key.find("audio") != std::string_view::npos) return "Audio playback";
      return "Window and input";
    case SettingsSection::Host:
      return "Hosting and access";
    case SettingsSection::Advanced:
      // Tested before the targets, since a network field that applies to the host alone would
      // otherwise be grouped with the video defaults.
      if (is_network(*entry.field)) return "Network";
      if (entry.targets.size() == 1 && entry.targets[0] == SettingsTarget::Host) return "Ordinary host video defaults";
      if (key == "no-trust-prompt") return "Connection identity";
      return "Viewer compatibility";
  }
  return "Identity and startup";
}

std::string_view group_description(std::string_view group) {
  // The names must equal the strings catalog_section returns, letter for letter; a group that is
  // not found gets an empty description.
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"Identity and startup",
       "Open at Login updates registration when saved. Automatic hosting applies when the launcher next opens."},
      {"Window and input", "Defaults for new connections."},
      {"Connection permissions",
       "Defaults for new connections. Toggle permitted features from the viewer menu; enabling an excluded feature "
       "requires reconnecting."},
      {"Audio playback", "Output device and volume apply to the next connection or audio start."},
      {"Keyboard shortcuts",
       "Session shortcuts apply to new connections. Accept All and Kick All apply on the next launcher key press."},
      {"Game controllers", "Defaults for new connections."},
      {"Hosting and access", "Restart the ordinary host to apply changes. Configure unattended hosting separately."},
      {"Network", "Each row shows its destination and when it applies."},
      {"Ordinary host video defaults",
       "Initial sending defaults for this computer. Restart the ordinary host to apply changes. During a connection, "
       "change supported sending quality settings from the viewer menu. Unattended hosting is configured separately."},
      {"Connection identity", "Applies to new viewer connections."},
      {"Viewer compatibility", "Applies to new viewer connections."},
  };
  for (const auto& [name, text] : table) {
    if (name == group) return text;
  }
  return {};
}

std::string_view row_note(const CatalogEntry& entry) {
  // Checked ahead of the network test so that this key gets its own note whichever list holds it.
  if (entry.field->key == "block-daisy-chain") return "Launcher policy · next outward connection; no host restart needed.";
  if (!is_network(*entry.field)) return {};
  if (entry.targets.size() == 2) return "Viewer · next connection; ordinary host · restart.";
  return entry.targets[0] == SettingsTarget::Client ? "Viewer · next connection." : "Ordinary host · restart.";
}

bool catalog_matches(const CatalogEntry& entry, std::string_view search) {
  const SettingField& f = *entry.field;
  const SectionText& s = section_text(entry.section);
  // Joins the translated and the untranslated texts, so a setting is found by its words in either
  // language. The spaces keep the end of one text and the start of the next from forming a false
  // match.
  std::string text = i18n::text(f.label) + " " + i18n::text(f.help) + " " + i18n::text(s.title) + " " +
                     std::string(s.internal) + " " + std::string(f.label) + " " + std::string(f.help) + " " +
                     std::string(f.key);
  for (const auto target : entry.targets) {
    text += " " + i18n::text(target_name(target)) + " " + std::string(target_name(target));
  }
  return text_search_matches(text, search);
}

bool text_search_matches(std::string_view text, std::string_view query) {
  const auto list = words(query);
  if (list.empty()) return true;
  const std::string haystack = lower(text);
  // Words match as substrings and in any order, so "vol audio" finds "Audio volume".
  return std::all_of(list.begin(), list.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
}

// Uses the same split as the search, so a query that matches everything for want of words also
// counts as inactive.
bool search_active(std::string_view search) { return !words(search).empty(); }

}  // namespace qz_launcher::settings_view
