// The launcher's translations: the locale rule, the stored choice, placeholders and the
// catalogue's completeness.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/shell/i18n.hpp"
#include "tests/harness/process.hpp"

namespace {

using namespace qz_launcher::i18n;
using std::nullopt;
using O = std::optional<std::string>;

// An unset variable is nullopt. The first variable that is neither unset nor blank decides alone:
// "C" in LC_ALL gives English even though LANG names Korean. Only the part before the '.', '_',
// '-' or '@' is compared.
TEST(Translations, SystemLanguageFromTheLocale) {
  struct Case {
    O lc_all, lc_messages, lang;
    Language want;
  } cases[] = {
      {nullopt, nullopt, "ko_KR.UTF-8", kKorean},
      {nullopt, nullopt, "ja", kJapanese},
      {"C", nullopt, "ko_KR.UTF-8", kEnglish},        // LC_ALL first
      {"  ", "ja_JP", "ko_KR", kJapanese},             // a blank LC_ALL falls through
      {nullopt, nullopt, nullopt, kEnglish},
      {nullopt, nullopt, "KO-kr", kKorean},           // lower-cased, cut at '-'
      {nullopt, nullopt, "ko@euro", kKorean},
      {nullopt, nullopt, "kor_KR", kEnglish},         // exactly "ko"
      {nullopt, nullopt, ".UTF-8", kEnglish},         // an empty beginning
      {nullopt, " ja_JP.UTF-8 ", nullopt, kJapanese}, // trimmed
  };
  for (const auto& c : cases) {
    // An unset variable prints as "-", so a failure message tells it apart from a blank one.
    EXPECT_EQ(detect_system_language_from(c.lc_all, c.lc_messages, c.lang), c.want)
        << c.lc_all.value_or("-") << "|" << c.lc_messages.value_or("-") << "|" << c.lang.value_or("-");
  }
}

TEST(Translations, StoredChoice) {
  qz_test::TempDir dir("qz-i18n");
  const auto path = dir.path() / "launcher-ui.conf";
  struct Case {
    const char* text;
    Language want;
  } cases[] = {
      {"# Quenzel launcher UI preferences\nlanguage = ko\n", kKorean},
      {"language=ja", kJapanese},
      {"language = en\r\nlanguage = ja\r\n", kJapanese},  // the last line wins
      {"language = KO\n", kSystem},                       // codes are case-sensitive
      {"language = system\n", kSystem},
      {"lang = ko\n", kSystem},
      {"no equals sign\n", kSystem},
      {"\xff\xfe garbage = \x01\n", kSystem},
      {"  language   =   ja  \n", kJapanese},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_language opens the file. Binary mode keeps the \r\n and the stray bytes exactly as
    // written.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(load_language(path), c.want) << c.text;
  }
  EXPECT_EQ(load_language(dir.path() / "missing.conf"), kSystem);
  EXPECT_EQ(load_language(dir.path()), kSystem);  // a directory
}

TEST(Translations, SavedChoiceReadsBackAndReplacesTheFileWhole) {
  qz_test::TempDir dir("qz-i18n");
  // The test never creates "nested", so reading the choice back depends on save_language making
  // the parent directory.
  const auto path = dir.path() / "nested" / "launcher-ui.conf";
  save_language(path, kJapanese);
  EXPECT_EQ(load_language(path), kJapanese);
  save_language(path, kSystem);
  // The raw text is compared because load_language also answers kSystem for a missing or unusable
  // file, and would not show a leftover line from the first save.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# Quenzel launcher UI preferences\nlanguage = system\n");
  // The settings layer never writes through a link.
  const auto link = dir.path() / "link.conf";
  std::filesystem::create_symlink(path, link);
  EXPECT_ANY_THROW(save_language(link, kKorean));
  EXPECT_EQ(load_language(path), kSystem);
}

// Each "{}" takes the next number as its name, and named placeholders do not advance that count:
// in "{name}{}{name}" the middle one is still "0". A placeholder without an argument stays as
// written, and of two arguments with the same name the first is used.
TEST(Translations, FormatText) {
  struct Case {
    const char* templ;
    std::vector<Arg> args;
    const char* want;
  } cases[] = {
      {"{} of {}", {{"0", "3"}, {"1", "7"}}, "3 of 7"},
      {"Online · {count} connected", {{"count", "4"}}, "Online · 4 connected"},
      {"{{x}}", {}, "{x}}"},
      {"{missing} stays", {}, "{missing} stays"},
      {"open {", {}, "open {"},
      {"a } b }}", {}, "a } b }}"},
      {"{name}{}{name}", {{"name", "N"}, {"0", "z"}}, "NzN"},
      {"{}{}", {{"0", "a"}}, "a{}"},
      {"{name}", {{"name", "first"}, {"name", "second"}}, "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.templ, c.args), c.want) << c.templ;
}

TEST(Translations, LookupFollowsTheDisplayLanguage) {
  // The language is shared state that every later text() call reads, so each group of checks sets
  // its own first.
  set_language(kKorean);
  EXPECT_EQ(text("Remote connection"), "원격 연결");
  EXPECT_EQ(text("リモート接続"), "원격 연결");  // a Japanese text gives the row's Korean
  set_language(kJapanese);
  EXPECT_EQ(text("취소"), "キャンセル");
  // The template is looked up with {count} still in it and filled afterwards; "Directory · 3
  // online" would not match the row.
  EXPECT_EQ(format_text("Directory · {count} online", {{"count", "3"}}), "ディレクトリ · 3台オンライン");
  set_language(kEnglish);
  EXPECT_EQ(text("원격 연결"), "Remote connection");
  EXPECT_EQ(text("not in the catalogue"), "not in the catalogue");
  set_language(kSystem);
  // Comparing with system_language() instead of a fixed language lets this pass under whatever
  // locale the machine has.
  EXPECT_EQ(resolved(), system_language());
}

// Returns a set, so a translation may reorder or repeat placeholders but not drop, add or rename
// one. Only "{}" and names in lower-case letters count.
std::set<std::string> placeholders(const std::string& s) {
  std::set<std::string> out;
  static const std::regex re(R"(\{[a-z]*\})");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) out.insert(it->str());
  return out;
}

TEST(Catalogue, EveryRowIsCompleteAndKeepsItsPlaceholders) {
  // Stops here on an empty catalogue, since the loop below would then check nothing and pass.
  ASSERT_FALSE(rows().empty());
  for (const Row& r : rows()) {
    EXPECT_FALSE(r.en.empty()) << r.key;
    EXPECT_FALSE(r.ko.empty()) << r.key << ": no Korean";
    EXPECT_FALSE(r.ja.empty()) << r.key << ": no Japanese";
    EXPECT_TRUE(r.key == r.en || r.key == r.ko) << r.key << ": the key is neither its English nor its Korean";
    const auto want = placeholders(std::string(r.en));
    EXPECT_EQ(placeholders(std::string(r.ko)), want) << r.key;
    EXPECT_EQ(placeholders(std::string(r.ja)), want) << r.key;
  }
}

// Every text the launcher's code looks up is in the catalogue.
TEST(Catalogue, EveryKeyUsedInTheLauncherIsThere) {
  // Holds keys only. text() also finds a row by its other languages, but a literal in the source
  // has to be the key itself.
  std::set<std::string> keys;
  for (const Row& r : rows()) keys.insert(std::string(r.key));
  // Group 1 is the literal as spelled in the source, with escapes left undecoded. The leading
  // class keeps out longer names such as set_text( and other scopes, while \s* allows the literal
  // to start on the next line. A call whose argument is a variable is not matched.
  static const std::regex call(R"re((?:^|[^A-Za-z_:])(?:i18n::)?(?:text|format_text)\(\s*"((?:[^"\\]|\\.)*)")re");
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QZ_SOURCE_DIR "/launcher")) {
    const auto& p = entry.path();
    // The directory names are searched for in the whole path, QZ_SOURCE_DIR included.
    if (p.extension() != ".cpp" || p.string().find("/tests/") != std::string::npos ||
        p.string().find("/tools/") != std::string::npos) {
      continue;
    }
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    // The regex iterators point into this string, so it needs a name that outlives the loop.
    const std::string src = ss.str();
    for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
      ++seen;
      EXPECT_TRUE(keys.count((*it)[1].str())) << p.filename() << ": \"" << (*it)[1].str() << "\" is not in the catalogue";
    }
  }
  // Fails if the pattern or the path filter stops matching anything, which would otherwise look
  // like success.
  EXPECT_GT(seen, 0u);
}

}  // namespace
