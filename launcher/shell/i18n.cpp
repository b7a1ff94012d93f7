/*
 * Parses the embedded catalogue text into rows on first use, indexes the rows by key and by each
 * translation, and answers lookups in the display language. Both tables are heap objects that are
 * not deleted, so the string views in the index and in the rows stay valid until the process ends.
 * The choice and the resolved language are thread-local: set_language writes both, and a thread
 * that has not called it falls back to the system language. Loading or saving the preference file
 * leaves that state alone, so a caller has to pass the loaded value to set_language itself. A
 * formatted text is looked up first and has its placeholders filled afterwards.
 */
#include "launcher/shell/i18n.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::i18n {

namespace {

// launcher/shell/catalogue.tsv as written: one row a line, key, English, Korean and Japanese
// separated by tabs, "\\n" for a line feed and "\\t" for a tab; lines starting with '#' and
// empty lines are comments. The length comes from the array: measuring a text of over 256 KiB
// in a constant expression passes the compiler's loop limit.
constexpr char kTableText[] =
#include "launcher_catalogue.inc"
    ;
constexpr std::string_view kTable(kTableText, sizeof(kTableText) - 1);

// A backslash before a character other than n or t yields that character, so a doubled backslash
// gives one. A lone backslash at the end of the field is kept.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char c = field[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The rows hold views into the strings of texts. Short strings store their characters inside the
// string object, so growing or moving elements of texts after rows is filled would leave those
// views dangling.
struct Table {
  std::vector<std::array<std::string, 4>> texts;
  std::vector<Row> rows;
};

const Table& table() {
  // Initialising a function-local static makes concurrent first callers wait, so the text is
  // parsed once and read without a lock afterwards.
  static const Table* parsed = [] {
    auto* t = new Table();
    std::string_view rest = kTable;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.empty() || line.front() == '#') continue;
      std::array<std::string, 4> fields;
      std::string_view l = line;
      // A line with fewer than four columns leaves the missing fields empty, and anything after
      // the fourth column is dropped.
      for (std::size_t i = 0; i < 4; ++i) {
        const auto tab = l.find('\t');
        fields[i] = unescape(l.substr(0, tab));
        l = tab == std::string_view::npos ? std::string_view{} : l.substr(tab + 1);
      }
      t->texts.push_back(std::move(fields));
    }
    // Views only once the text vector no longer moves.
    for (const auto& f : t->texts) t->rows.push_back(Row{f[0], f[1], f[2], f[3]});
    return t;
  }();
  return *parsed;
}

struct Entry {
  std::string_view en, ko, ja;
};

// Maps the key and the three wordings of a row to the same entry, so a text that is already
// translated can be looked up again for another language.
const std::unordered_map<std::string_view, Entry>& catalogue() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, Entry>();
    m->reserve(table().rows.size() * 3);
    for (const Row& row : table().rows) {
      const Entry entry{row.en, row.ko, row.ja};
      // try_emplace leaves an existing entry alone, so the earlier row keeps a shared text. If two
      // rows both have the English "Open", looking up "Open" gives the first row's Korean.
      for (std::string_view text : {row.key, row.en, row.ko, row.ja}) m->try_emplace(text, entry);
    }
    return m;
  }();
  return *map;
}

thread_local Language t_preference = kSystem;
// Empty until this thread first calls resolved() or set_language().
thread_local std::optional<Language> t_resolved;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Keeps an unset variable apart from an empty one, and copies the value because a later change to
// the environment may overwrite the buffer getenv returns.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Values outside 1 to 3 become "system", a word load_language does not match and therefore reads
// back as kSystem.
std::string_view language_code(Language language) {
  switch (language) {
    case kEnglish: return "en";
    case kKorean: return "ko";
    case kJapanese: return "ja";
    default: return "system";
  }
}

std::span<const Row> rows() { return table().rows; }

Language detect_system_language_from(const std::optional<std::string>& lc_all,
                                     const std::optional<std::string>& lc_messages,
                                     const std::optional<std::string>& lang) {
  for (const auto* value : {&lc_all, &lc_messages, &lang}) {
    if (!*value) continue;
    std::string_view v = trim(**value);
    if (v.empty()) continue;
    // "ko_KR.UTF-8" is cut to "ko" and gives Korean; "C.UTF-8" is cut to "C" and ends up as
    // English.
    v = v.substr(0, v.find_first_of("-._@"));
    std::string lower(v);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "ko") return kKorean;
    if (lower == "ja") return kJapanese;
    // The first variable that is not blank decides, even for a language without a catalogue
    // column: LC_ALL=fr_FR with LANG=ko_KR gives English, not Korean.
    return kEnglish;
  }
  return kEnglish;
}

Language detect_system_language() { return detect_system_language_from(env("LC_ALL"), env("LC_MESSAGES"), env("LANG")); }

Language system_language() {
  // Cached for the whole process, so later changes to the environment have no effect.
  static const Language language = detect_system_language();
  return language;
}

std::filesystem::path preferences_path() {
  return qz_stream::settings::client_path().replace_filename("launcher-ui.conf");
}

Language load_language(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kSystem;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return kSystem;
  const std::string text = buffer.str();
  std::optional<std::string_view> value;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A later "language" line overwrites an earlier one, so the last one in the file counts.
    if (trim(line.substr(0, eq)) == "language") value = trim(line.substr(eq + 1));
  }
  // An empty optional compares unequal to every string, so a file without the key falls through to
  // kSystem. The comparison is case-sensitive: "EN" also means system.
  if (value == "en") return kEnglish;
  if (value == "ko") return kKorean;
  if (value == "ja") return kJapanese;
  return kSystem;
}

Language load_language() { return load_language(preferences_path()); }

void save_language(const std::filesystem::path& path, Language language) {
  std::error_code ec;
  // A bare file name has an empty parent path, for which there is no directory to create.
  if (!path.parent_path().empty()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw qz_base::IoError(ec).context("create " + path.parent_path().string());
  }
  // The document is built from this text alone, without loading a file that may already be at the
  // path.
  auto doc = qz_stream::settings::Conf::parse(
      std::string("# Quenzel launcher UI preferences\nlanguage = ") + std::string(language_code(language)) + "\n");
  doc.save(path);
}

void save_language(Language language) { save_language(preferences_path(), language); }

Language preference() { return t_preference; }

Language resolved() {
  if (!t_resolved) t_resolved = system_language();
  return *t_resolved;
}

// Writes both variables together so that resolved() cannot lag behind the choice. Other threads
// keep their own values.
void set_language(Language language) {
  t_preference = language;
  t_resolved = language == kSystem ? system_language() : language;
}

std::string text_in(std::string_view key, Language language) {
  const auto& map = catalogue();
  const auto it = map.find(key);
  if (it == map.end()) return std::string(key);
  switch (language) {
    case kKorean: return std::string(it->second.ko);
    case kJapanese: return std::string(it->second.ja);
    // kSystem and out-of-range values get the English text here; text() avoids that case by
    // passing the resolved language.
    default: return std::string(it->second.en);
  }
}

std::string text(std::string_view key) { return text_in(key, resolved()); }

// Copies the template piece by piece into a new string. Argument values are appended without being
// scanned again, so braces inside a value stay literal. "{} of {}" with "0" = "3" and "1" = "8"
// gives "3 of 8".
std::string fill_placeholders(std::string_view templ, std::span<const Arg> args) {
  std::string out;
  std::size_t positional = 0;
  std::size_t pos = 0;
  while (pos < templ.size()) {
    const auto open = templ.find('{', pos);
    if (open == std::string_view::npos) {
      out += templ.substr(pos);
      break;
    }
    out += templ.substr(pos, open - pos);
    // Only the opening brace has an escape; "}}" outside a placeholder is copied as two
    // characters.
    if (open + 1 < templ.size() && templ[open + 1] == '{') {
      out += '{';
      pos = open + 2;
      continue;
    }
    const auto close = templ.find('}', open + 1);
    if (close == std::string_view::npos) {
      out += templ.substr(open);
      break;
    }
    const std::string_view name = templ.substr(open + 1, close - open - 1);
    std::string wanted(name);
    // The counter advances for each "{}", matched or not, and named placeholders do not move it:
    // in "{} {name} {}" the last one asks for "1".
    if (name.empty()) wanted = std::to_string(positional++);
    const Arg* found = nullptr;
    for (const Arg& a : args) {
      if (a.first == wanted) {
        found = &a;
        break;
      }
    }
    if (found) {
      out += found->second;
    } else {
      out += templ.substr(open, close - open + 1);
    }
    pos = close + 1;
  }
  return out;
}

std::string format_text(std::string_view key, std::span<const Arg> args) { return fill_placeholders(text(key), args); }

std::string format_text(std::string_view key, std::initializer_list<Arg> args) {
  // The span points into the list's own array, which lives long enough for this call but must not
  // be stored.
  return format_text(key, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace qz_launcher::i18n
