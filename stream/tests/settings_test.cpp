/*
 * Checks the settings document from parsing to disk. `Conf` keeps a file as a list of lines,
 * either key and value or verbatim text, so that comments and unknown lines survive an edit.
 * `save` writes a temporary file and renames it over the target, and `save_changes` first reads
 * the file again and applies only the keys that differ from a baseline. The checked form runs a
 * caller's check on that merged result before anything is written. The file tests work in a fresh
 * directory and compare contents, names, modes and inodes to show what a save touched.
 */
#include "stream/settings.hpp"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tests/harness/process.hpp"

namespace {

using qz_stream::settings::Conf;
using qz_stream::settings::Line;
using std::filesystem::path;

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X characters in place, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qz-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write(const path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const path& p) {
    struct stat st {};
    // `lstat` describes the entry itself; `stat` would report on the target if a link stood there.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // A save renames a new file over the old one, so an unchanged inode number shows that no save
  // took place, even where the text would have been the same.
  static ino_t inode(const path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
  }
  // Names in the directory, sorted.
  std::vector<std::string> entries() const {
    // Directory iteration has no defined order, so the names are sorted before being compared with
    // a fixed list. Comparing the complete list also reveals a leftover temporary file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
  }

  path dir_;
};

// Runs `body` and returns the error it throws, with its type kept.
template <class F>
std::shared_ptr<const qz_base::Error> error_of(F&& body) {
  // Copying the caught reference by value would cut it down to the base class; `clone` is what
  // keeps the derived type. Without an error the result is null, and exceptions outside
  // `qz_base::Error` pass through and fail the test.
  try {
    body();
  } catch (const qz_base::Error& e) {
    return e.clone();
  }
  return nullptr;
}

TEST(SettingsParse, KeepsEveryLineAndWritesEntriesCanonically) {
  // Only entries are rewritten: "a=1" gains its spaces and "b=" becomes "b =" with no trailing
  // blank. "=x" has no key, so it is kept verbatim like a comment.
  const Conf conf = Conf::parse("a=1\n  # word\n\njunk\n=x\nb=\n");
  const std::vector<Line> expected = {
      Line::key_value("a", "1"),  Line::verbatim("  # word"), Line::verbatim(""),
      Line::verbatim("junk"),     Line::verbatim("=x"),       Line::key_value("b", ""),
  };
  EXPECT_EQ(conf.lines(), expected);
  EXPECT_EQ(conf.to_text(), "a = 1\n  # word\n\njunk\n=x\nb =\n");
}

TEST(SettingsParse, KeysValuesAndTrimming) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> value;
  };
  // The first `=` splits the line, so "k = v = w" gives the value "v = w". A `#` makes a comment
  // only at the start of the line, after any white space; later on it belongs to the value. Keys
  // are case-sensitive, and the last of several equal keys wins.
  const Case cases[] = {
      {"k = v = w", "k", "v = w"},
      {"k = v # c", "k", "v # c"},
      {"k=v", "k", "v"},
      {"  k \t=\t v  ", "k", "v"},
      {"k =", "k", ""},
      {"k", "k", std::nullopt},
      {"#k = v", "#k", std::nullopt},
      {"  # k = v", "k", std::nullopt},
      {" = v", "", std::nullopt},
      {"x = 1\ny = 2\nx = 3", "x", "3"},
      {"Name = 1\nname = 2", "Name", "1"},
      {"Name = 1\nname = 2", "name", "2"},
      {"a = 1\r\nb = 2\r\n", "a", "1"},
      // White space in the Unicode sense: no-break space, en quad, ideographic space.
      {"\u00a0k\u00a0=\u00a0v\u00a0", "k", "v"},
      {"\u3000k = v\u2000\u200a", "k", "v"},
      {"k = \u2028v\u0085", "k", "v"},
      // The byte order mark is not white space, so it stays part of the key.
      {"\ufeffk = v", "\ufeffk", "v"},
      {"\ufeffk = v", "k", std::nullopt},
      // Zero-width space is not white space either.
      {"k = v\u200b", "k", "v\u200b"},
  };
  for (const auto& c : cases) {
    const Conf conf = Conf::parse(c.text);
    EXPECT_EQ(conf.get(c.key), c.value) << c.text;
    // `has` must agree with `get`: "k =" is present with an empty value, whereas a bare "k" is no
    // entry at all.
    EXPECT_EQ(conf.has(c.key), c.value.has_value()) << c.text;
  }
}

TEST(SettingsParse, LineEndsAndRewrite) {
  struct Case {
    std::string text;
    std::size_t lines;
    std::string written;
  };
  // A final line feed ends a line and does not start another, so "a" and "a\n" both count one
  // line, and the missing line end is added on writing. A carriage return in the middle of a line
  // is ordinary text.
  const Case cases[] = {
      {"", 0, ""},
      {"\n", 1, "\n"},
      {"a", 1, "a\n"},
      {"a\n", 1, "a\n"},
      {"a\n\n", 2, "a\n\n"},
      {"a = 1\r\nb = 2\r\n", 2, "a = 1\nb = 2\n"},
      {"junk\r\n# c\r\n", 2, "junk\n# c\n"},
      {"a\rb\n", 1, "a\rb\n"},
      // A stray carriage return before the line end would vanish on the next read; it is
      // dropped at once so that the text is final after one rewrite.
      {"junk\r", 1, "junk\n"},
      {"junk\r\r\n", 1, "junk\n"},
  };
  for (const auto& c : cases) {
    const Conf conf = Conf::parse(c.text);
    EXPECT_EQ(conf.lines().size(), c.lines) << c.text;
    EXPECT_EQ(conf.to_text(), c.written) << c.text;
    // Parsing the written form and writing it again must change nothing, so repeated saves cannot
    // keep altering a file.
    EXPECT_EQ(Conf::parse(c.written).to_text(), c.written) << c.text;
  }
  EXPECT_EQ(Conf::parse("junk\r\n").lines(), std::vector<Line>{Line::verbatim("junk")});
}

TEST(SettingsEdit, SetAndRemove) {
  struct Case {
    std::string text;
    std::string op;  // "set" or "remove"
    std::string key, value;
    std::string expected;
  };
  // `set` puts the value where the key first stands and drops later duplicates: x = 1, y = 2, x =
  // 3 becomes x = 9, y = 2. A key that is not there yet goes after the last line, even behind
  // trailing comments and blanks. `remove` drops all entries with that exact key.
  const Case cases[] = {
      {"x = 1\ny = 2\nx = 3\n", "set", "x", "9", "x = 9\ny = 2\n"},
      {"x = 1\ny = 2\nx = 3\n", "remove", "x", "", "y = 2\n"},
      {"# top\ny = 2\nx = 3\n", "set", "x", "9", "# top\ny = 2\nx = 9\n"},
      {"a = 1\n# end\n\n", "set", "z", "5", "a = 1\n# end\n\nz = 5\n"},
      {"a = 1\n", "set", "k", "", "a = 1\nk =\n"},
      {"Name = 1\n", "set", "name", "2", "Name = 1\nname = 2\n"},
      {"Name = 1\nname = 2\n", "remove", "name", "", "Name = 1\n"},
      // Verbatim lines are never removed, also when they mention the key.
      {"x\n# x = 1\nx = 2\n", "remove", "x", "", "x\n# x = 1\n"},
      {"", "remove", "x", "", ""},
  };
  for (const auto& c : cases) {
    Conf conf = Conf::parse(c.text);
    if (c.op == "set") {
      conf.set(c.key, c.value);
      EXPECT_EQ(conf.get(c.key), c.value) << c.text;
    } else {
      conf.remove(c.key);
      EXPECT_FALSE(conf.has(c.key)) << c.text;
    }
    EXPECT_EQ(conf.to_text(), c.expected) << c.op << " " << c.key << " in " << c.text;
  }
}

TEST(SettingsEdit, CopiesAreIndependent) {
  Conf a = Conf::parse("k = 1\n");
  Conf b = a;
  b.set("k", "2");
  EXPECT_EQ(a.get("k"), "1");
  EXPECT_EQ(b.get("k"), "2");
}

TEST_F(SettingsFiles, TryLoadAndLoad) {
  // The three malformed files cover different faults: bytes that never occur in UTF-8, an encoded
  // surrogate and an overlong form. A decoder that only looks at lead and continuation bytes would
  // accept the last two.
  write(dir_ / "good", "a = 1\n");
  write(dir_ / "bad-utf8", "a = \xff\xfe\n");
  write(dir_ / "surrogate", "a = \xed\xa0\x80\n");
  write(dir_ / "overlong", "a = \xc0\xaf\n");
  std::filesystem::create_directory(dir_ / "a-dir");
  write(dir_ / "file", "");
  struct Case {
    path p;
    bool fails;
    // `Other` here means that any error will do; only a different kind is compared below.
    qz_base::IoKind kind;
    std::string text;
  };
  // A file that does not exist, a missing parent directory and an empty path all give an empty
  // document without an error. A parent that is a regular file does not count as missing and
  // fails.
  const Case cases[] = {
      {dir_ / "good", false, {}, "a = 1\n"},
      {dir_ / "missing", false, {}, ""},
      {dir_ / "missing-dir" / "config", false, {}, ""},
      {path(), false, {}, ""},
      {dir_ / "bad-utf8", true, qz_base::IoKind::InvalidData, ""},
      {dir_ / "surrogate", true, qz_base::IoKind::InvalidData, ""},
      {dir_ / "overlong", true, qz_base::IoKind::InvalidData, ""},
      {dir_ / "a-dir", true, qz_base::IoKind::Other, ""},
      {dir_ / "file" / "config", true, qz_base::IoKind::Other, ""},
  };
  for (const auto& c : cases) {
    auto err = error_of([&] { EXPECT_EQ(Conf::try_load(c.p).to_text(), c.text) << c.p; });
    EXPECT_EQ(err != nullptr, c.fails) << c.p;
    if (err && c.kind != qz_base::IoKind::Other) {
      EXPECT_EQ(qz_base::io_kind(*err), c.kind) << c.p;
    }
    // `load` must not throw for these paths: where `try_load` fails, it returns an empty document,
    // which is why failing rows expect empty text.
    EXPECT_EQ(Conf::load(c.p).to_text(), c.text) << c.p;
  }
}

TEST_F(SettingsFiles, SaveCreatesMissingDirectoriesAndKeepsPermissionBits) {
  Conf conf = Conf::parse("# mine\na=1\n");
  // An entry set in memory and one parsed from text are written in the same form, so the reloaded
  // document equals a parse of the file.
  conf.set("b", "two words");

  const path fresh = dir_ / "new" / "deeper" / "host.conf";
  conf.save(fresh);
  EXPECT_EQ(read(fresh), "# mine\na = 1\nb = two words\n");
  EXPECT_EQ(Conf::try_load(fresh), Conf::parse(read(fresh)));

  for (unsigned bits : {0600u, 0640u, 0604u}) {
    const path p = dir_ / "keep";
    write(p, "old = 1\n");
    // The mode is set with `chmod` because the mode given at creation is cut down by the umask.
    // The save puts a new file in place, so the old bits survive only if they are carried over to
    // it.
    ASSERT_EQ(::chmod(p.c_str(), bits), 0);
    conf.save(p);
    EXPECT_EQ(read(p), conf.to_text());
    EXPECT_EQ(mode(p), bits) << std::oct << bits;
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"keep", "new"}));
}

TEST_F(SettingsFiles, SaveUsesATemporaryNameBesideTheFile) {
  struct Case {
    std::string name;
    std::string temporary;  // the temporary file's name before the nanoseconds
  };
  const std::string pid = std::to_string(::getpid());
  // A name without an extension gets ".conf" before the temporary suffix, so "config" gives
  // "config.conf.tmp-", while "state.json" keeps its own extension.
  const Case cases[] = {
      {"host.conf", "host.conf.tmp-" + pid + "-"},
      {"config", "config.conf.tmp-" + pid + "-"},
      {"launcher-ui.conf", "launcher-ui.conf.tmp-" + pid + "-"},
      {"state.json", "state.json.tmp-" + pid + "-"},
  };
  for (const auto& c : cases) {
    // A new watch for each case keeps events of the previous save out. It has to be in place
    // before the save, and it is non-blocking so that a save producing no events fails the test
    // instead of hanging it.
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_MOVED_FROM), 0);
    Conf::parse("k = v\n").save(dir_ / c.name);
    alignas(inotify_event) char buf[8192];
    const ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    ASSERT_GT(n, 0);
    std::vector<std::pair<uint32_t, std::string>> events;
    // Records vary in length: a fixed header is followed by `len` bytes of name, padded with
    // zeros. Each step must therefore add both parts to reach the next record.
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      events.emplace_back(ev->mask & (IN_CREATE | IN_MOVED_FROM), ev->len ? ev->name : "");
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    // Created under the temporary name, then renamed from it.
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].first, static_cast<uint32_t>(IN_CREATE));
    const std::string& tmp = events[0].second;
    // The name must start with the expected prefix and go on with at least one character, all of
    // them digits. The size test comes first so that a bare prefix does not pass.
    EXPECT_TRUE(tmp.size() > c.temporary.size() && tmp.compare(0, c.temporary.size(), c.temporary) == 0 &&
                tmp.find_first_not_of("0123456789", c.temporary.size()) == std::string::npos)
        << tmp;
    EXPECT_EQ(events[1].first, static_cast<uint32_t>(IN_MOVED_FROM));
    // The same name in both events ties the rename to the file that was created, and not to some
    // other one.
    EXPECT_EQ(events[1].second, events[0].second);
    EXPECT_EQ(read(dir_ / c.name), "k = v\n");
  }
}

TEST_F(SettingsFiles, SaveRefusesASymbolicLink) {
  write(dir_ / "target", "t = 1\n");
  // One link has a target and the other does not. A test that follows links would see no file at
  // the dangling one, so the save has to look at the link itself.
  const path cases[] = {dir_ / "link", dir_ / "dangling"};
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const auto& p : cases) {
    auto err = error_of([&] { Conf::parse("a = 1\n").save(p); });
    ASSERT_TRUE(err) << p;
    EXPECT_STREQ(err->what(), "refusing to replace a settings symlink");
    EXPECT_EQ(qz_base::io_kind(*err), qz_base::IoKind::InvalidInput);
    EXPECT_TRUE(std::filesystem::is_symlink(p));
  }
  // The refusal must also leave the link's target unwritten and create nothing at the dangling
  // destination.
  EXPECT_EQ(read(dir_ / "target"), "t = 1\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "link", "target"}));
}

TEST_F(SettingsFiles, FailedSaveLeavesTheOldFileAndNoTemporary) {
  const path file = dir_ / "host.conf";
  const std::string old_text = "keep = me\n";
  struct Case {
    std::string label;
    // The edits go through `set`, which accepts all of these; it is `save` that refuses them. An
    // invalid entry can thus exist in memory but does not reach the file.
    std::function<void(Conf&)> edit;
    std::string message;  // empty: any error
  };
  const Case cases[] = {
      // A line feed would split the entry and plant a key the user never set.
      {"value with a line feed", [](Conf& c) { c.set("name", "x\nno-upnp = 1"); },
       "refusing to save a line feed in the value of name"},
      {"key with =", [](Conf& c) { c.set("a=b", "c"); }, "refusing to save an invalid settings key"},
      {"empty key", [](Conf& c) { c.set("", "c"); }, "refusing to save an invalid settings key"},
      {"key with a line feed", [](Conf& c) { c.set("a\nb", "c"); }, "refusing to save an invalid settings key"},
      {"key with outer space", [](Conf& c) { c.set(" a", "c"); }, "refusing to save an invalid settings key"},
      {"key read as a comment", [](Conf& c) { c.set("#a", "c"); }, "refusing to save an invalid settings key"},
      {"value not UTF-8", [](Conf& c) { c.set("a", "\xff"); }, "refusing to save settings that are not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The old file is written again for each case, so one failure cannot influence the next.
    write(file, old_text);
    Conf conf = Conf::parse("b = 1\n");
    c.edit(conf);
    auto err = error_of([&] { conf.save(file); });
    ASSERT_TRUE(err) << c.label;
    EXPECT_EQ(err->message(), c.message) << c.label;
    EXPECT_EQ(qz_base::io_kind(*err), qz_base::IoKind::InvalidInput) << c.label;
    EXPECT_EQ(read(file), old_text) << c.label;
    EXPECT_EQ(entries(), std::vector<std::string>{"host.conf"}) << c.label;
  }

  // Failures of the file system: the target is a directory that cannot be replaced, or the
  // parent is a file.
  std::filesystem::remove(file);
  std::filesystem::create_directories(dir_ / "busy" / "inside");
  write(dir_ / "plain", "p\n");
  // A directory with contents cannot be replaced by renaming a file over it, so the first path can
  // fail late, after a temporary file exists. The list of names below shows whether one was left.
  const path fs_cases[] = {dir_ / "busy", dir_ / "plain" / "config"};
  for (const auto& p : fs_cases) {
    auto err = error_of([&] { Conf::parse("a = 1\n").save(p); });
    ASSERT_TRUE(err) << p;
    // Only the presence of an `IoError` is checked, not the text, since it comes from the
    // operating system.
    EXPECT_TRUE(qz_base::has<qz_base::IoError>(*err)) << p;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "busy" / "inside"));
  EXPECT_EQ(read(dir_ / "plain"), "p\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"busy", "plain"}));

  // A write that fails after the temporary file was made (files may not grow past a few
  // bytes in the child) leaves the old file and no temporary.
  write(dir_ / "plain", "p\n");
  // The size limit applies to the whole process, so it is set in a child and the test runner keeps
  // its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Four bytes are fewer than the 22 this document needs. With SIGXFSZ ignored, the write beyond
    // the limit returns an error; the signal's default action would kill the child before the save
    // could clean up.
    const struct rlimit limit = {4, 4};
    // The exit status tells the parent what happened: 0 for the expected I/O error, 1 for no error
    // or a different one, 2 if the limit could not be set. `_exit` ends the child at once, so it
    // does not return into the test runner or remove the shared directory in TearDown.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto e = error_of([&] { Conf::parse("long = enough to fail\n").save(dir_ / "plain"); });
    ::_exit(e && qz_base::has<qz_base::IoError>(*e) ? 0 : 1);
  }
  const int status = qz_test::reap_bounded(pid, "the saving child to end");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read(dir_ / "plain"), "p\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"busy", "plain"}));

  // The empty path (an unusable profile variable) writes nothing anywhere.
  auto err = error_of([] { Conf::parse("a = 1\n").save(path()); });
  ASSERT_TRUE(err);
  EXPECT_EQ(qz_base::io_kind(*err), qz_base::IoKind::NotFound);
}

TEST_F(SettingsFiles, SaveChangesMergesOnlyChangedKeys) {
  struct Case {
    std::string label;
    std::optional<std::string> file;  // the file as another program left it; nullopt: missing
    std::string baseline;
    std::string edited;
    std::string expected;  // the file afterwards, and the returned document's text
    bool writes;
  };
  // A key counts as edited when `edited` and `baseline` disagree; the rest comes from the file.
  // With a = 5, b = 6 on disk, a baseline of a = 1, b = 1 and an edit of a = 1, b = 2, only b has
  // changed, so the result is a = 5, b = 2.
  const Case cases[] = {
      {"nothing edited writes nothing, even when the file differs", "a = 1\nhand = 7\n", "a = 2\n", "a = 2\n",
       "a = 1\nhand = 7\n", false},
      {"a key added elsewhere survives", "a = 1\nz = 3\n# hand comment\n", "a = 1\n", "a = 2\n",
       "a = 2\nz = 3\n# hand comment\n", true},
      {"untouched keys keep the file's value", "a = 5\nb = 6\n", "a = 1\nb = 1\n", "a = 1\nb = 2\n",
       "a = 5\nb = 2\n", true},
      {"a key dropped from the edit is removed", "a = 1\nb = 1\nb = 1\n", "a = 1\nb = 1\n", "a = 1\n",
       "a = 1\n", true},
      {"a new key is appended", "# c\n", "", "n = 1\n", "# c\nn = 1\n", true},
      {"the edit wins for a key both changed", "a = other\n", "a = 1\n", "a = mine\n", "a = mine\n", true},
      {"an empty value is a change", "a = 1\n", "a = 1\n", "a =\n", "a =\n", true},
      {"duplicates collapse where the key first stood", "x = 1\ny = 2\nx = 3\n", "x = 3\n", "x = 4\n",
       "x = 4\ny = 2\n", true},
      {"a missing file is created", std::nullopt, "", "a = 1\n", "a = 1\n", true},
  };
  for (const auto& c : cases) {
    const path p = dir_ / "launcher.conf";
    std::filesystem::remove(p);
    if (c.file) write(p, *c.file);
    const ino_t before = c.file ? inode(p) : 0;
    // The object holds the edited text and the argument is the state the edit began from; swapping
    // the two would undo the user's change.
    const Conf result = Conf::parse(c.edited).save_changes(p, Conf::parse(c.baseline));
    EXPECT_EQ(result.to_text(), c.expected) << c.label;
    if (c.writes || c.file) {
      EXPECT_EQ(read(p), c.expected) << c.label;
    }
    // A row that writes nothing must supply a file, because its text and inode are compared here.
    if (!c.writes) {
      EXPECT_EQ(inode(p), before) << c.label;
      EXPECT_EQ(read(p), *c.file) << c.label;
    }
  }
}

TEST_F(SettingsFiles, SaveChangesReadErrorWritesNothing) {
  const path p = dir_ / "config";
  write(p, "a = \xff\n");
  // The merge has to use the strict read. If an unreadable file were taken as empty, saving would
  // replace its contents with just the edited keys.
  auto err = error_of([&] { Conf::parse("a = 2\n").save_changes(p, Conf()); });
  ASSERT_TRUE(err);
  EXPECT_EQ(qz_base::io_kind(*err), qz_base::IoKind::InvalidData);
  EXPECT_EQ(read(p), "a = \xff\n");
}

// An error type of the test's own, so that finding it again proves the exception thrown by a check
// was passed on and not rewrapped as another type.
class Refused : public qz_base::ErrorType<Refused> {
 public:
  Refused() : ErrorType("attended preference is malformed") {}
};

TEST_F(SettingsFiles, CheckedSaveRunsTheCheckOnTheMergedDocument) {
  const path p = dir_ / "host.conf";
  struct Case {
    std::string label;
    std::string baseline, edited;
    Conf::Check check;
    std::string message;  // empty: the check passes
    bool typed;           // the check's own error type arrives unchanged
  };
  // `message_check` turns a function returning an optional message into a check that throws: a
  // message becomes an InvalidInput error with that text, and no message lets the save go on.
  const auto refuse_port = qz_stream::settings::message_check([](const Conf& merged) -> std::optional<std::string> {
    if (merged.get("port") == "0") return "port must be between 1 and 65535";
    return std::nullopt;
  });
  // The last case edits nothing, yet the check still runs and refuses because of `hand = 1`, which
  // stands only in the file. Skipping the check when no key changed would miss a problem already
  // on disk.
  const Case cases[] = {
      {"validation message becomes invalid input", "port = 7000\n", "port = 0\n", refuse_port,
       "port must be between 1 and 65535", false},
      {"validation passes", "port = 7000\n", "port = 7001\n", refuse_port, "", false},
      {"typed errors pass through", "", "attended = x\n", [](const Conf&) { throw Refused(); },
       "attended preference is malformed", true},
      {"the check runs when nothing changed", "port = 7000\n", "port = 7000\n",
       [](const Conf& merged) {
         if (merged.get("hand") == "1") throw Refused();
       },
       "attended preference is malformed", true},
  };
  for (const auto& c : cases) {
    const std::string on_disk = "# hand\nport = 7000\nhand = 1\n";
    write(p, on_disk);
    std::optional<Conf> seen;
    const Conf::Check spy = [&](const Conf& merged) {
      // The document is recorded before the real check is called, since that check may throw and
      // the copy is needed afterwards.
      seen = merged;
      c.check(merged);
    };
    std::optional<Conf> result;
    // `result` is assigned only if the call returns, so it stays empty when the check refuses; the
    // code below reads it only on the passing path.
    auto err = error_of([&] { result = Conf::parse(c.edited).save_changes_checked(p, Conf::parse(c.baseline), spy); });
    ASSERT_TRUE(seen) << c.label;
    // The check sees the file merged with the edit, not the edit alone.
    EXPECT_EQ(seen->get("hand"), "1") << c.label;
    if (c.message.empty()) {
      ASSERT_FALSE(err) << c.label << ": " << err->what();
      EXPECT_EQ(read(p), result->to_text()) << c.label;
      EXPECT_EQ(result->get("port"), Conf::parse(c.edited).get("port")) << c.label;
    } else {
      ASSERT_TRUE(err) << c.label;
      EXPECT_STREQ(err->what(), c.message.c_str()) << c.label;
      if (c.typed) {
        EXPECT_TRUE(qz_base::has<Refused>(*err)) << c.label;
      } else {
        EXPECT_EQ(qz_base::io_kind(*err), qz_base::IoKind::InvalidInput) << c.label;
      }
      // The check runs before the write, so a refusal leaves the file exactly as it was, including
      // the hand-written comment.
      EXPECT_EQ(read(p), on_disk) << c.label;
    }
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"host.conf"});
}

}  // namespace
