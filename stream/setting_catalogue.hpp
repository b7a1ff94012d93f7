// The known settings of the viewer (`config`) and the host (`host.conf`): one static catalogue
// that the launcher's settings page draws its rows from, with the four small operations every row
// needs (`read`, `write`, `choices`, `choice_label`) and the one validation that runs on every edit
// before it is saved (`validate_edit`, used as the check of Conf::save_changes_checked).
//
// Labels, option labels, hints and help texts are the launcher's translation keys; the page shows
// them through its catalogue, never as stored here.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "stream/settings.hpp"

namespace qz_stream::settings {

enum class SettingKind { Toggle, Choice, Text };

struct SettingChoice {
  std::string_view value;  // empty: the key is removed, and this option is the default
  std::string_view label;
};

struct SettingField {
  SettingKind kind = SettingKind::Text;
  // Toggles: the key's presence means Off (the keys beginning with "no-").
  bool inverted = false;
  // Toggles: Off is offered before On.
  bool off_first = false;
  std::string_view on_label = "On";
  std::string_view off_label = "Off";
  std::span<const SettingChoice> choices;
  std::string_view hint;
  std::string_view key;
  std::string_view label;
  std::string_view help;
  // Not available on this platform: every edit is refused.
  bool unavailable = false;
};

// The six groups, in page order within each.
std::span<const SettingField> host_fields();     // host.conf
std::span<const SettingField> client_fields();   // config
std::span<const SettingField> hotkey_fields();   // config
std::span<const SettingField> account_fields();  // config
std::span<const SettingField> gamepad_fields();  // config
// signal, signal-fp and no-upnp go to both files; port, congestion and fec to host.conf;
// client-port to config.
std::span<const SettingField> network_fields();

// Which files a network field is stored in.
bool network_field_in_host(const SettingField& field);
bool network_field_in_client(const SettingField& field);

// The page value: "" for a toggle that is On, "off" for Off; a choice's value; a text.
std::string read(const Conf& doc, const SettingField& field);
// Stores a page value into `doc` (in memory; saving is the caller's).
void write(Conf& doc, const SettingField& field, std::string_view value);

struct OwnedChoice {
  std::string value;
  std::string label;
  bool operator==(const OwnedChoice&) const = default;
};
// The options to offer: a toggle's two (Off first when off_first), a choice's list, none for text.
std::vector<OwnedChoice> choices(const SettingField& field);
// The label shown for `value` (a saved value outside a choice's list gets a readable label).
std::string choice_label(const SettingField& field, std::string_view value);

// Whether editing `field` to `value` is acceptable; `doc` is the document that will be saved
// (the current file with this edit applied). Returns the message of the first failed rule.
std::optional<std::string> validate_edit(const Conf& doc, const SettingField& field, std::string_view value);

// The hot-key chord as the duplicate check compares it: modifiers and one key.
struct ChordKeys {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool command = false;
  std::string key;
  bool operator==(const ChordKeys&) const = default;
};
// A chord, no chord ("none" or empty), or the parser's error text.
using ChordParse = std::variant<std::optional<ChordKeys>, std::string>;

}  // namespace qz_stream::settings
