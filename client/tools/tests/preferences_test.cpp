/*
 * Checks the stores that keep quality and video format choices per host, using real files,
 * permissions and processes. A store test makes a Profile, opens a Store on its config directory,
 * and compares either the bytes on disk or the message of the qz_base::Error that error_of
 * catches. Hosts are named by 64-character keys: key() makes simple ones, and the HostKey tests
 * derive them from a target's parts and a fingerprint. The remaining test covers how a preference
 * becomes a request and how the state tracks one that is pending.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "client/tools/quality_preferences.hpp"
#include "client/tools/video_format_preferences.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace qp = qz_stream::quality_preferences;
namespace vp = qz_stream::video_format_preferences;
namespace st = qz_stream::session_tools;
namespace fs = std::filesystem;

// Members initialise in the order they are declared, so folder must stay first: top and dir are
// built from its path. dir is only a name at this point; a test creates the directory itself or
// leaves that to the store's first set.
struct Profile {
  qz_test::TempFolder folder{"qz-prefs"};
  fs::path top = folder.path;
  fs::path dir = top / "config";
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Gives the message of the error thrown, or an empty string when f returns normally, so a call
// that wrongly succeeds cannot match an expected message. Other exception types pass through and
// fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  return "";
}

std::string key(char c) { return std::string(64, c); }

// These are the exact settings of the auto preset; the same record with 71 in place of 70 is
// refused further down as inconsistent. kCustom may carry values that belong to no preset.
const qp::Preference kAuto{st::Quality::auto_, {st::ColorQuality::true_color, 70, st::VideoStreaming::adaptive}};
const qp::Preference kCustom{st::Quality::custom, {st::ColorQuality::low, 5, st::VideoStreaming::enabled}};

TEST(QualityPreferences, TheFileHasItsExactLayout) {
  EXPECT_EQ(qp::Document{}.encode(), "{\n  \"version\": 1,\n  \"hosts\": {}\n}");
  Profile p;
  qp::Store store(p.dir);
  // Reading before the first save is not an error, although the directory does not exist yet.
  EXPECT_FALSE(store.get(key('a')));
  store.set(key('a'), kCustom);
  EXPECT_EQ(read(p.dir / "quality-preferences.json"),
            "{\n  \"version\": 1,\n  \"hosts\": {\n    \"" + key('a') +
                "\": {\n      \"preset\": \"custom\",\n      \"settings\": {\n        \"color\": \"low\",\n"
                "        \"quality\": 5,\n        \"streaming\": \"enabled\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(store.get(key('a')), kCustom);
  struct stat st {};
  ASSERT_EQ(::stat(p.dir.c_str(), &st), 0);
  // The mask leaves just the permission bits. The store has made the directory itself, open to its
  // owner alone, and the document and the lock file follow the same rule.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((p.dir / "quality-preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((p.dir / "quality-preferences.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Setting nullopt removes the host's entry but keeps the file, which then holds an empty
  // document.
  store.set(key('a'), std::nullopt);
  EXPECT_EQ(read(p.dir / "quality-preferences.json"), qp::Document{}.encode());
  for (const auto& e : fs::directory_iterator(p.dir)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  // A key written twice keeps its later value; either form of a record reads.
  EXPECT_EQ(qp::Document::decode(R"({"hosts":{")" + key('b') + R"(":["custom",["low",5,"enabled"]],")" + key('b') +
                                 R"(":{"preset":"auto","settings":{"color":"true_color","quality":70,"streaming":"adaptive"}}},"version":1})")
                .hosts.map.at(key('b')),
            kAuto);
}

TEST(QualityPreferences, BadFilesAndDirectoriesAreRefusedAndLeftAlone) {
  std::string hosts_1025;
  // Builds 1025 entries, one over the limit of 1024. The keys are the loop numbers as 64 hex
  // digits, so 10 becomes sixty-three zeros and an a, and each entry but the first gets a comma
  // before it.
  for (int i = 0; i < 1025; ++i) {
    hosts_1025 += fmt::format("{}\"{:064x}\":{{\"preset\":\"auto\",\"settings\":[\"true_color\",70,\"adaptive\"]}}",
                              i == 0 ? "" : ",", i);
  }
  // prepare spoils a directory that is otherwise acceptable; error is the message that both get
  // and set must then give.
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    const char* error;
  };
  // The oversized file is 262145 spaces, one byte more than 256 KiB. Its message differs from the
  // one for bad JSON, so the two refusals can be told apart.
  const Row rows[] = {
      {"version 2", [](const fs::path& d) { write(d / "quality-preferences.json", R"({"version":2,"hosts":{}})"); },
       "unsupported quality preferences version"},
      {"bad JSON", [](const fs::path& d) { write(d / "quality-preferences.json", "{"); }, "invalid quality preferences"},
      {"too large", [](const fs::path& d) { write(d / "quality-preferences.json", std::string(262145, ' ')); },
       "quality preferences file too large or invalid"},
      {"1025 hosts",
       [&](const fs::path& d) { write(d / "quality-preferences.json", R"({"version":1,"hosts":{)" + hosts_1025 + "}}"); },
       "too many quality preferences"},
      {"inconsistent preset",
       [](const fs::path& d) {
         // The preset says auto but the quality is 71 where auto has 70, so the record contradicts
         // itself.
         write(d / "quality-preferences.json", R"({"version":1,"hosts":{")" + key('c') +
                                                   R"(":{"preset":"auto","settings":["true_color",71,"adaptive"]}}})");
       },
       "inconsistent quality preset"},
      {"uppercase key",
       [](const fs::path& d) {
         // Apart from the uppercase letters in the key this is a valid document, so the case alone
         // causes the refusal.
         write(d / "quality-preferences.json", R"({"version":1,"hosts":{")" + key('C') +
                                                   R"(":{"preset":"auto","settings":["true_color",70,"adaptive"]}}})");
       },
       "invalid quality preference identity"},
      {"a link to a good document",
       [](const fs::path& d) {
         // The link leads to a valid document, which leaves the link itself as the only reason to
         // refuse.
         write(d / "good.json", R"({"version":1,"hosts":{}})");
         fs::create_symlink(d / "good.json", d / "quality-preferences.json");
       },
       "Too many levels of symbolic links (os error 40)"},
      {"group-writable directory", [](const fs::path& d) { fs::permissions(d, fs::perms(0775)); },
       "unsafe quality preferences directory ownership or permissions"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Profile p;
    fs::create_directory(p.dir);
    // The mode from create_directory depends on the umask; setting 0700 here makes sure that what
    // the row changes is the only thing wrong.
    fs::permissions(p.dir, fs::perms(0700));
    row.prepare(p.dir);
    // The row that only changes the directory's mode has no document, so there is nothing to
    // compare afterwards.
    const std::string before = fs::exists(p.dir / "quality-preferences.json") ? read(p.dir / "quality-preferences.json") : "";
    qp::Store store(p.dir);
    EXPECT_EQ(error_of([&] { (void)store.get(key('a')); }), row.error);
    // set has to fail as get does: replacing a document it cannot read would wipe out the other
    // hosts' choices.
    EXPECT_EQ(error_of([&] { store.set(key('a'), kAuto); }), row.error);
    if (fs::exists(p.dir / "quality-preferences.json")) {
      EXPECT_EQ(read(p.dir / "quality-preferences.json"), before);
    }
  }
  Profile linked;
  fs::create_directory(linked.top / "real", linked.top);
  fs::permissions(linked.top / "real", fs::perms(0700));
  // Now the directory itself is reached through a link. Its target has mode 0700, so the link is
  // what gets refused.
  fs::create_directory_symlink(linked.top / "real", linked.dir);
  EXPECT_EQ(error_of([&] { (void)qp::Store(linked.dir).get(key('a')); }), "unsafe quality preferences directory");
  // Only root can give a directory to another user, so the ownership check is skipped for everyone
  // else.
  if (::geteuid() == 0) {
    Profile foreign;
    fs::create_directory(foreign.dir);
    ASSERT_EQ(::chown(foreign.dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { qp::Store(foreign.dir).set(key('a'), kAuto); }),
              "unsafe quality preferences directory ownership or permissions");
  }
  // The message is about the preset although the directory is missing too, so the preference is
  // checked before the directory. The speed preset has quality 12, not 13.
  EXPECT_EQ(error_of([] { qp::Store("/nonexistent-qz").set(key('a'), qp::Preference{st::Quality::speed, {st::ColorQuality::high, 13, st::VideoStreaming::adaptive}}); }),
            "inconsistent quality preset");
}

TEST(QualityPreferences, TheHostLimitHoldsAtSaveTime) {
  Profile p;
  qp::Store store(p.dir);
  qp::Document doc;
  // Fills the document to exactly 1024 hosts in one write, which spares 1024 separate saves.
  for (int i = 0; i < 1024; ++i) doc.hosts.map[fmt::format("{:064x}", i)] = kAuto;
  fs::create_directory(p.dir);
  fs::permissions(p.dir, fs::perms(0700));
  write(p.dir / "quality-preferences.json", doc.encode());
  // Host 5 is already in the full document, so this replaces an entry and the count stays at 1024.
  store.set(fmt::format("{:064x}", 5), kCustom);
  const std::string full = read(p.dir / "quality-preferences.json");
  // key('f') is not among the numbers 0 to 1023, so it would be host 1025; the file must stay as
  // it was, byte for byte.
  EXPECT_EQ(error_of([&] { store.set(key('f'), kAuto); }), "too many quality preferences");
  EXPECT_EQ(read(p.dir / "quality-preferences.json"), full);
  // Removing still works at the limit and leaves 1024 - 1 = 1023 hosts.
  store.set(fmt::format("{:064x}", 5), std::nullopt);
  EXPECT_EQ(qp::Store::read_document(p.dir).hosts.map.size(), 1023u);
}

// One process holds the lock while the other saves: the other fails at once; an interrupted
// save (its write refused half-way) leaves the old file and no temporary.
TEST(QualityPreferences, TwoProcessesAndAnInterruptedSave) {
  Profile p;
  qp::Store store(p.dir);
  // This first save also creates the lock file, which the child below opens without O_CREAT.
  store.set(key('a'), kAuto);
  const std::string before = read(p.dir / "quality-preferences.json");
  // The two pipes keep the processes in step: ready tells the parent that the lock is held, and
  // release tells the child to exit. Without them the parent could save before the child has its
  // lock.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((p.dir / "quality-preferences.lock").c_str(), O_RDWR);
    // The child keeps the descriptor open, so the lock lasts until it exits.
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char c = locked ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // set must not wait for the lock. The child lets go only after the byte written on the next
  // line, so a waiting set would hang the test here.
  EXPECT_EQ(error_of([&] { store.set(key('b'), kAuto); }), "quality preferences are busy; try again");
  (void)!::write(release[1], &c, 1);
  int status = 0;
  // Once the child has been reaped its lock is gone, so the same save of key('b') can succeed
  // below.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(read(p.dir / "quality-preferences.json"), before);
  store.set(key('b'), kAuto);

  const std::string two = read(p.dir / "quality-preferences.json");
  const pid_t saver = ::fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. With the
    // signal ignored the write fails with an error instead, and the store gets to clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    // One 64-character key with its quotes is already longer than 64 bytes, so no document with a
    // host fits. The limit is set in the child, so the parent's own writes are not affected.
    const rlimit small{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The child reports through its exit status: 0 when the save threw as expected, 1 when it went
    // through.
    bool failed = false;
    try {
      store.set(key('c'), kCustom);
    } catch (const qz_base::Error&) {
      failed = true;
    }
    ::_exit(failed ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(saver, &status, 0), saver);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save went through";
  EXPECT_EQ(read(p.dir / "quality-preferences.json"), two);
  for (const auto& e : fs::directory_iterator(p.dir)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(release[0]);
  ::close(release[1]);
}

TEST(QualityPreferences, RequestsAndState) {
  const std::vector<std::string> v2 = {"set_quality_v2"};
  const std::vector<std::string> v1 = {"set_quality"};
  const std::vector<std::string> none;
  // A host with set_quality_v2 is sent the settings themselves; one with only set_quality gets the
  // preset and two plain numbers, 20 and 60 for auto.
  EXPECT_EQ(kAuto.request(v2), st::Request(st::action::SetQualityV2{st::Quality::auto_, kAuto.settings}));
  EXPECT_EQ(kAuto.request(v1), st::Request(st::action::SetQuality{st::Quality::auto_, 20, 60}));
  EXPECT_FALSE(kAuto.request(none));
  // There is no older request for a custom preference, so such a host is sent nothing.
  EXPECT_FALSE(kCustom.request(v1));
  // Quality 13 does not fit the speed preset, and an inconsistent preference makes no request even
  // for a host that takes settings.
  EXPECT_FALSE((qp::Preference{st::Quality::speed, {st::ColorQuality::high, 13, st::VideoStreaming::adaptive}}.request(v2)));

  qz_stream::quality_state::State s;
  // With no request pending a rejection is ignored, and the message stays empty.
  EXPECT_FALSE(s.reject_pending("no"));
  EXPECT_EQ(s.message, "");
  s.requested(st::action::SetQuality{st::Quality::speed, 8, 30}, true);
  EXPECT_EQ(s.pending, true);
  // The older request holds just the preset and the numbers 8 and 30, but the state keeps it as a
  // full preference with the settings of speed.
  EXPECT_EQ(s.pending_preference, (qp::Preference{st::Quality::speed, {st::ColorQuality::high, 12, st::VideoStreaming::adaptive}}));
  EXPECT_EQ(s.message, "호스트에 화질 변경을 요청하는 중입니다.");
  // Rejecting a pending request replaces the message and clears pending, so another request can
  // follow.
  EXPECT_EQ(s.reject_pending("failed"), true);
  EXPECT_EQ(s.message, "failed");
  EXPECT_FALSE(s.pending);
  st::Snapshot snap;
  snap.quality = st::Quality::custom;
  snap.quality_settings = kCustom.settings;
  // The draft starts from the settings the host reports; without a snapshot it falls back to the
  // state's own custom settings.
  EXPECT_EQ(s.draft(snap).settings, kCustom.settings);
  EXPECT_EQ(s.draft(std::nullopt).settings, s.custom);
}

TEST(PreferenceKeys, VectorsForEachKindOfTarget) {
  qp::Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(i);
  struct Row {
    std::vector<std::string> parts;
    const char* quality;
    const char* video;
  };
  // These fixed digests pin how keys are derived: if that changed, saved choices would sit under
  // keys that lookups no longer produce. The same parts also give different keys for quality and
  // for video format.
  const Row rows[] = {
      {{"direct", "127.0.0.1:9000"}, "900d291e0c31ae9f105501742ee0c8da12303af6f9375de83140fae448ab09fa",
       "0ffe2e95f6cb46782f6e4d1d1f1f3f8e1ff978c41056c5d3c2189b6a37050385"},
      {{"directory", "wss://dir.example:443", "", "desk-1"},
       "41c8f2ec3af04e584509b56b06bdfaf21a7641b30e42889f7f0a47e9fd84b634",
       "112f5f0ef7f42b1c599b0d1060a96f7fc278a1c104928541e87c1f2741593b47"},
      {{"team", "https://team.example", "ws-7", "host-9"},
       "447474d82cf5f4f902d564c9a48fb4514098e3408f2bc9669a5ab0104a08b903",
       "d12acd48c5200bdb8340d80a8f503b86ddf147807977aaa3377bcab98c232ade"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(qp::HostKey::authenticated(row.parts, fp).text, row.quality);
    EXPECT_EQ(vp::HostKey::authenticated(row.parts, fp).text, row.video);
  }
  // Both lists join to the text abc, yet their keys must differ, so the borders between parts
  // count.
  const std::vector<std::string> ab_c = {"ab", "c"};
  const std::vector<std::string> a_bc = {"a", "bc"};
  EXPECT_NE(qp::HostKey::authenticated(ab_c, fp), qp::HostKey::authenticated(a_bc, fp));
  qp::Fingerprint other = fp;
  // Flipping a single bit of the fingerprint gives another key, so a host with a different
  // fingerprint does not pick up this one's choice.
  other[0] ^= 1;
  EXPECT_NE(qp::HostKey::authenticated(ab_c, fp), qp::HostKey::authenticated(ab_c, other));
}

TEST(VideoFormatPreferences, SavedPerHostAndCheckedWhenRead) {
  Profile p;
  vp::Store store(p.dir);
  EXPECT_FALSE(store.get(key('a')));
  store.set(key('a'), st::VideoFormat::Yuv42210);
  // Each host has a file of its own here, with the key in its name, unlike the one shared document
  // for quality.
  EXPECT_EQ(read(p.dir / ("video-format-" + key('a') + ".json")), R"({"version":1,"format":"yuv42210"})");
  EXPECT_EQ(store.get(key('a')), st::VideoFormat::Yuv42210);
  for (const auto& e : fs::directory_iterator(p.dir)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  struct Row {
    std::string body;
    const char* error;
  };
  // The check is strict about fields: an extra one is refused just like a missing version. The
  // 1025 spaces are refused with the message about the file rather than the one about its
  // contents.
  const Row rows[] = {
      {R"({"version":2,"format":"auto"})", "unsupported video format preference version"},
      {R"({"version":1,"format":"auto","extra":0})", "invalid video format preference"},
      {R"({"format":"auto"})", "invalid video format preference"},
      {std::string(1025, ' '), "invalid video format preference file"},
  };
  for (const Row& row : rows) {
    write(p.dir / ("video-format-" + key('b') + ".json"), row.body);
    EXPECT_EQ(error_of([&] { (void)store.get(key('b')); }), row.error) << row.body;
  }
  // create_symlink fails if the name is taken, so the last bad file goes first. The link then
  // leads to host a's valid file, and only the link can be the cause of the refusal.
  fs::remove(p.dir / ("video-format-" + key('b') + ".json"));
  fs::create_symlink(p.dir / ("video-format-" + key('a') + ".json"), p.dir / ("video-format-" + key('b') + ".json"));
  EXPECT_EQ(error_of([&] { (void)store.get(key('b')); }), "Too many levels of symbolic links (os error 40)");
  // This comes last because the group-writable mode makes the store refuse the whole directory.
  fs::permissions(p.dir, fs::perms(0775));
  EXPECT_EQ(error_of([&] { store.set(key('a'), st::VideoFormat::Auto); }),
            "unsafe video format preferences directory ownership or permissions");
}

}  // namespace
