// Every launcher text in English, Korean or Japanese.
//
// Code asks for a text by its source wording (the key: the English or the Korean text of its
// catalogue row) and gets the wording of the display language; a text the catalogue does not
// hold is shown as it is. The display language follows the user's saved choice in
// `launcher-ui.conf`, or the locale ("system"). The catalogue is kept as a reviewable UTF-8 table
// (launcher/shell/catalogue.tsv) that the build turns into code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qz_launcher::i18n {

// 0 system, 1 English, 2 Korean, 3 Japanese.
using Language = std::uint8_t;
inline constexpr Language kSystem = 0, kEnglish = 1, kKorean = 2, kJapanese = 3;

// "system", "en", "ko", "ja".
std::string_view language_code(Language language);

struct Row {
  std::string_view key, en, ko, ja;
};
// The catalogue's rows in their order (the earliest row that introduces a text wins).
std::span<const Row> rows();

// The language the locale asks for: the first of LC_ALL, LC_MESSAGES, LANG that is not blank,
// cut at the first '-', '.', '_' or '@' and lower-cased; "ko" Korean, "ja" Japanese, else English.
Language detect_system_language_from(const std::optional<std::string>& lc_all,
                                     const std::optional<std::string>& lc_messages,
                                     const std::optional<std::string>& lang);
Language detect_system_language();
// The process's system language, detected once.
Language system_language();

// `launcher-ui.conf` beside the viewer settings file.
std::filesystem::path preferences_path();
// The stored choice; 0 for a missing, unreadable or malformed file.
Language load_language(const std::filesystem::path& path);
Language load_language();
// Writes the choice through a temporary file and a rename; throws what prevented it.
void save_language(const std::filesystem::path& path, Language language);
void save_language(Language language);

// This thread's choice and display language (the main thread follows the user; any other
// thread shows the system language).
Language preference();
Language resolved();
// Sets the choice and the display language (the system language for 0). The caller re-installs
// the fonts for the new language and asks for a new frame.
void set_language(Language language);

// The catalogue text for the display language, or the key itself.
std::string text(std::string_view key);
// The same for an explicit display language (1 to 3).
std::string text_in(std::string_view key, Language language);

using Arg = std::pair<std::string_view, std::string_view>;
// Translates the key, then fills "{name}" from the argument of that name and "{}" from the
// arguments named "0", "1", ... in turn; "{{" is one '{'; anything unmatched stays as written.
std::string format_text(std::string_view key, std::span<const Arg> args);
std::string format_text(std::string_view key, std::initializer_list<Arg> args);
// The filling alone, on an already translated template.
std::string fill_placeholders(std::string_view templ, std::span<const Arg> args);

}  // namespace qz_launcher::i18n
