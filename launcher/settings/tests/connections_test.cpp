/*
 * Checks the saved-connection list at two levels. Text goes through parse and to_text in memory,
 * which pins down what a hand-edited file means and the exact bytes it is rewritten as. A File in
 * a temporary directory is then driven through find, touch, upsert and remove, with load or the
 * raw bytes compared after each step. Within the identity test the steps build on one another, so
 * the list indexes hold only in the order written. The last test fixes the process time zone and
 * puts it back at its end.
 */
#include "launcher/settings/connections.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/harness/process.hpp"

namespace qz_stream::connections {
namespace {

// The same 64-digit fingerprint in both letter cases. Input uses the upper form and expectations
// the lower one, so a pin that was not folded to lower case shows up as a mismatch.
const std::string kUpper(64, 'A');
const std::string kLower(64, 'a');

// Binary mode keeps carriage returns as they are, which byte comparisons rely on. A file that
// cannot be opened gives an empty string, so absence has to be tested with exists instead.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end of
// the statement and the next call sees the full text. It does not create the parent directory.
void spill(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Compared byte for byte in front of each rewritten form, so a change to the header that to_text
// writes must be repeated here.
const std::string kHeaderText =
    "# Quenzel connections. Edited by the connection window, and safe to\n"
    "# edit by hand.\n"
    "#\n"
    "# host      a name the signalling directory resolves\n"
    "# address   ip:port for a machine the directory does not know\n"
    "# fingerprint  the certificate approved for that address\n"
    "# scale     actual | fit\n";

TEST(Connections, HandEditedFileReadsAndRewritesAsTheWrittenForm) {
  struct Case {
    const char* what;
    std::string text;
    std::string rewritten;  // after the header
  };
  // A repeated key does not follow one rule. A malformed fingerprint leaves the earlier value
  // standing, while an unknown scale wipes it. A rejected number does not block a later good one:
  // display = -1 and then +7 ends as 7. The value 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer can hold.
  const Case cases[] = {
      {"upper-case pin kept in lower case", "[Office]\r\nhost = office-pc\nfingerprint = " + kUpper + "\n",
       "\n[Office]\nhost = office-pc\nfingerprint = " + kLower + "\n"},
      {"a short pin is ignored, a later valid one taken",
       "[A]\nfingerprint = " + std::string(63, 'a') + "\nfingerprint = " + kUpper + "\n",
       "\n[A]\nfingerprint = " + kLower + "\n"},
      {"a damaged pin keeps the earlier one", "[A]\nfingerprint = " + kUpper + "\nfingerprint = zz\n",
       "\n[A]\nfingerprint = " + kLower + "\n"},
      {"unknown scale clears an earlier one", "[A]\nscale = fit\nscale = zoom\n", "\n[A]\n"},
      {"bad numbers and flags are absent", "[A]\ndisplay = -1\nlast = soon\nfullscreen = yes\ndisplay = +7\n",
       "\n[A]\ndisplay = 7\n"},
      {"a number past 64 bits is absent", "[A]\nlast = 18446744073709551616\n", "\n[A]\n"},
      {"keys before the first section, unknown keys and comments go",
       "host = stray\n# mine\n[A]\ncolour = red\nno equals sign\naddress = 10.0.0.5:7000\n",
       "\n[A]\naddress = 10.0.0.5:7000\n"},
      {"a blank section is read but not written", "[ ]\nhost = x\n[B]\nhost = b\n", "\n[B]\nhost = b\n"},
      {"empty value is present", "[A]\nmodel =\n", "\n[A]\nmodel = \n"},
      {"every field in its order",
       "[ Desk ]\nmodel = m\nseen-fingerprint = sf\nseen-address = sa\nlast = 5\ndisplay = 2\nfullscreen = true\n"
       "scale = actual\nfingerprint = " + kLower + "\naddress = 1.2.3.4:5\nhost = h\n",
       "\n[Desk]\nhost = h\naddress = 1.2.3.4:5\nfingerprint = " + kLower +
           "\nscale = actual\nfullscreen = true\ndisplay = 2\nlast = 5\nseen-address = sa\nseen-fingerprint = sf\n"
           "model = m\n"},
      {"garbage", "\x01\x02[[[]]]=\n=\n[\n]\n[[x]]\nhost\n", "\n[[x]]\n"},
  };
  for (const auto& c : cases) {
    // Comparing the whole text also fixes the field order, the blank line before each section and
    // the trailing space after an empty value.
    EXPECT_EQ(to_text(parse(c.text)), kHeaderText + c.rewritten) << c.what;
  }
  // Looks at the parsed fields directly: the pin is already in lower case in memory, not just once
  // it has been written out.
  const auto one = parse("[Office]\nhost = office-pc\nfingerprint = " + kUpper + "\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "Office");
  EXPECT_EQ(one[0].host, "office-pc");
  EXPECT_EQ(one[0].fingerprint, kLower);
}

TEST(Connections, FindTouchUpsertRemoveActOnIdentity) {
  qz_test::TempDir dir;
  // The profile directory does not exist at this point, so the calls below also cover a missing
  // parent.
  const File file(dir.path() / "profile" / "connections");
  // Not yet there: nothing found, and a remove writes nothing.
  EXPECT_FALSE(file.find("x"));
  file.remove("x");
  EXPECT_FALSE(std::filesystem::exists(file.path()));

  std::filesystem::create_directories(file.path().parent_path());
  // The file order gives the indexes used below: Named 0, Addr 1, Plain 2, Dup 3 and Dup2 4. The
  // last two share the host twin on purpose.
  spill(file.path(),
        "[Named]\nhost = desk\naddress = 10.0.0.9:7000\n[Addr]\naddress = 10.0.0.5:7000\n[Plain]\n"
        "[Dup]\nhost = twin\nmodel = first\n[Dup2]\nhost = twin\nmodel = second\n");
  // The identity is host, else address, else name: a name only finds a connection without both.
  EXPECT_EQ(file.find("desk")->name, "Named");
  // Named has a host, so neither its section name nor its address finds it.
  EXPECT_FALSE(file.find("Named"));
  EXPECT_FALSE(file.find("10.0.0.9:7000"));
  EXPECT_EQ(file.find("10.0.0.5:7000")->name, "Addr");
  EXPECT_EQ(file.find("Plain")->name, "Plain");
  // With two entries of the same identity, the first in file order is returned.
  EXPECT_EQ(file.find("twin")->model, "first");

  // An unknown identity is not a change: the file is not rewritten (its comment-free form stays).
  const std::string before = slurp(file.path());
  file.remove("nobody");
  EXPECT_EQ(slurp(file.path()), before);

  // Unlike remove, touch stamps just the first of two equal identities: entry 3 gets 42 and entry
  // 4 stays without a time.
  file.touch("twin", 42);
  auto list = file.load();
  EXPECT_EQ(list[3].last, 42u);
  EXPECT_FALSE(list[4].last);
  // An identity that is not in the list is appended as index 5, with the given text as both its
  // name and its host.
  file.touch("new-pc", 43);
  list = file.load();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[5].name, "new-pc");
  EXPECT_EQ(list[5].host, "new-pc");
  EXPECT_EQ(list[5].last, 43u);

  // Addr has no host, so its address is its identity. Changing the name leaves that identity
  // alone, and upsert therefore replaces entry 1 rather than appending a seventh.
  Connection renamed = *file.find("10.0.0.5:7000");
  renamed.name = "Office";
  renamed.fingerprint = kLower;
  file.upsert(renamed);
  list = file.load();
  EXPECT_EQ(list[1].name, "Office");  // in place
  EXPECT_EQ(list[1].fingerprint, kLower);

  file.remove("twin");  // both copies go
  list = file.load();
  // Six entries less the two twins.
  ASSERT_EQ(list.size(), 4u);
  for (const auto& c : list) EXPECT_NE(identity(c), "twin");
  // No temporary is left beside the file.
  for (const auto& e : std::filesystem::directory_iterator(file.path().parent_path())) {
    EXPECT_EQ(e.path().filename(), "connections");
  }
}

// A name or value with a line break (or another control character) would read back as lines of
// its own: a host name a directory announced could plant a section that dials an address with a
// pinned certificate. Such a change is refused with its reason and the file stays as it was.
TEST(Connections, AControlCharacterIsNeverWrittenIntoTheFile) {
  // Placed between section brackets, this text would close the section after the a and go on with
  // a Payroll section of its own, complete with address and fingerprint.
  const std::string planted = "a]\n[Payroll]\naddress = 203.0.113.5:7000\nfingerprint = " + kLower;
  struct Case {
    const char* what;
    // Takes the File as an argument so that each case can run against its own fresh one. The
    // result is the reason for a refusal, or nullopt when the change was saved.
    std::function<std::optional<std::string>(const File&)> change;
    std::string reason;
  };
  // Supplies a plain address, so the name is the one field that can be refused.
  const auto named = [](std::string name) {
    Connection c;
    c.name = std::move(name);
    c.address = "10.0.0.7:7000";
    return c;
  };
  const std::string in_name = "refusing to save a line break or control character in the name of a connection";
  // The C1 case is U+0085, which UTF-8 stores as the two bytes C2 85. Neither byte is below 0x20,
  // so a check for low bytes alone would let it through. The touch cases put the same text in name
  // and host, and the reason reports the name.
  const Case cases[] = {
      {"a stamped host name with line feeds", [&](const File& f) { return f.touch(planted, 42); },
       in_name},
      {"a carriage return alone", [&](const File& f) { return f.touch("desk\r[Payroll]", 42); }, in_name},
      {"a tab", [&](const File& f) { return f.upsert(named("desk\tpc")); }, in_name},
      {"DEL", [&](const File& f) { return f.upsert(named("desk\x7f")); }, in_name},
      {"a C1 next line", [&](const File& f) { return f.upsert(named("desk\xc2\x85pc")); }, in_name},
      {"a model with a line feed",
       [&](const File& f) {
         Connection c = named("Office");
         c.model = "m\nfingerprint = " + kLower;
         return f.upsert(c);
       },
       "refusing to save a line break or control character in the model of a connection"},
      {"a seen address with a line feed",
       [&](const File& f) {
         Connection c = named("Office");
         c.seen_address = "10.0.0.7:7000\n[Payroll]";
         return f.upsert(c);
       },
       "refusing to save a line break or control character in the seen-address of a connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::TempDir dir;
    const File file(dir.path() / "connections");
    spill(file.path(), "[Home]\nhost = home-pc\n");
    EXPECT_EQ(c.change(file), c.reason);
    // The header is absent from this text, so equality shows that the file was left alone and not
    // written again with the same entry.
    EXPECT_EQ(slurp(file.path()), "[Home]\nhost = home-pc\n");
  }
  // A name with a bracket but no line break is one section, as it was given.
  qz_test::TempDir dir;
  const File file(dir.path() / "connections");
  // The section line becomes [a]b], and reading it must take the last bracket as the end for the
  // name to survive.
  EXPECT_EQ(file.touch("a]b", 42), std::nullopt);
  ASSERT_EQ(file.load().size(), 1u);
  EXPECT_EQ(file.load()[0].host, "a]b");
}

TEST(Connections, UnreadableFilesReadAsEmpty) {
  qz_test::TempDir dir;
  const auto path = dir.path() / "connections";
  // The bytes FF and FE cannot occur in valid UTF-8. One bad value makes the whole file read as
  // empty, not just its own entry.
  spill(path, "[A]\nhost = \xff\xfe\n");
  EXPECT_TRUE(File(path).load().empty()) << "not UTF-8";
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_TRUE(File(dir.path() / "folder").load().empty()) << "a directory";
}

TEST(Connections, LastUsedWordsFollowTheLocalDay) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The two constants lie 45000 seconds apart, which is 12.5 hours.
  const std::uint64_t now = 1718454600;       // 15 June 2024 12:30 UTC
  const std::uint64_t midnight = 1718409600;  // 15 June 2024 00:00
  struct Case {
    std::optional<std::uint64_t> last;
    bool english;
    const char* want;
  };
  // These sit on the edges of the 12-hour clock and of the day. Midnight plus 300 seconds is 00:05
  // and reads as 12:05 AM, noon reads as 12:00 PM, and one minute before midnight already belongs
  // to yesterday.
  const Case cases[] = {
      {std::nullopt, true, ""},
      {midnight + 300, true, "Today 12:05 AM"},
      {midnight + 300, false, "오늘 오전 12:05"},
      {midnight + 12 * 3600, true, "Today 12:00 PM"},
      {midnight - 60, true, "Yesterday 11:59 PM"},
      {midnight - 60, false, "어제 오후 11:59"},
      {1709478420, true, "3/3/24 3:07 PM"},  // 3 March 2024 15:07
      {1709478420, false, "3/3/24 오후 3:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_at(c.last, c.english, now), c.want);
  // Near the epoch "yesterday" is the epoch's own day.
  EXPECT_EQ(describe_at(std::uint64_t(0), true, 100), "Today 12:00 AM");
  // An unset TZ and an empty one are different settings, so the variable is removed again if it
  // was not there before.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace qz_stream::connections
