// The recent support hosts and the lifecycle log: entries refreshed to the front with the
// user's name kept, at most 30, a damaged list left as it was, the installation pin; the log's
// bound and its private-file rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "stream/private_files.hpp"
#include "stream/support/launch.hpp"
#include "stream/support/recent.hpp"
#include "stream/support/tests/helpers.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace fs = std::filesystem;
using qz_test::message_of;

// Entries and pins are matched on this text as well as on the ID, so tests that expect a match
// must pass the same string.
constexpr std::string_view kBroker = "https://broker.test/";

// One byte repeated through the key makes keys easy to tell apart: key(1) and key(2) differ in
// each byte, so swapped arguments show up in a comparison.
qz_stream::support_auth::Key32 key(std::uint8_t fill) {
  qz_stream::support_auth::Key32 k{};
  k.fill(fill);
  return k;
}

// Binary mode keeps the bytes exact for the before-and-after comparisons. A file that cannot be
// opened also reads as an empty string, so existence has to be checked separately where it
// matters.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_list(const fs::path& dir, const std::vector<rt::RecentConnection>& list) {
  qz_stream::host_actions::write_private_json(dir, rt::kRecentName, list, rt::kMaxRecentBytes);
}

TEST(RecentSupportHosts, AMissingListIsEmptyAndTheFirstRecordMakesIt) {
  qz_test::TempFolder dir("qz-recent");
  EXPECT_TRUE(rt::read_recent_in(dir.path).empty());
  rt::record_recent_in(dir.path, kBroker, "123456789012", key(1), key(2), 1234);
  const auto list = rt::read_recent_in(dir.path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].public_id, "123456789012");
  EXPECT_EQ(list[0].name, "123456789012");
  EXPECT_EQ(list[0].last_connected_at, 1234u);
  EXPECT_EQ(list[0].installation_key, key(1));
  EXPECT_EQ(list[0].host_fingerprint, key(2));
  // Private, and "hidden" is left out while false.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / rt::kRecentName).c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits but keeps the set-id and sticky bits, so 0600 has
  // to match exactly: owner read and write, nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(dir.path / rt::kRecentName).find("hidden"), std::string::npos);
}

TEST(RecentSupportHosts, AReconnectionMovesTheEntryFirstKeepsTheNameAndShowsItAgain) {
  qz_test::TempFolder dir("qz-recent");
  // The second entry is the one to be reconnected: it is hidden and not in front, so the test can
  // see it move, keep its name and become visible. The others carry names that still need
  // cleaning, or the same ID elsewhere.
  write_list(dir.path, {
                           {"111111111111", "  Desk\x01 at home ", 10, std::string(kBroker), key(1), key(1), std::nullopt},
                           {"222222222222", "Laptop", 20, std::string(kBroker), key(2), key(2), true},
                           {"333333333333", "\x01\x02", 30, std::string(kBroker), key(3), key(3), std::nullopt},
                           // The same ID under another broker is another entry.
                           {"222222222222", "Elsewhere", 40, "https://other.test/", key(9), key(9), std::nullopt},
                       });
  // Matches on broker and ID together, so this replaces the second entry and the count stays 4.
  // The order becomes 222222222222, 111111111111, 333333333333, then the other broker's
  // 222222222222 at index 3.
  rt::record_recent_in(dir.path, kBroker, "222222222222", key(5), key(6), 99);
  auto list = rt::read_recent_in(dir.path);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].public_id, "222222222222");
  EXPECT_EQ(list[0].name, "Laptop");
  EXPECT_FALSE(list[0].is_hidden());
  EXPECT_EQ(list[0].last_connected_at, 99u);
  EXPECT_EQ(list[0].installation_key, key(5));
  EXPECT_EQ(list[0].host_fingerprint, key(6));
  EXPECT_EQ(list[3].name, "Elsewhere");

  // Two more reconnections put 333333333333 first and 111111111111 second. The latter's stored
  // name loses its control character and outer spaces on the way, giving "Desk at home".
  rt::record_recent_in(dir.path, kBroker, "111111111111", key(1), key(1), 100);
  rt::record_recent_in(dir.path, kBroker, "333333333333", key(3), key(3), 101);
  list = rt::read_recent_in(dir.path);
  EXPECT_EQ(list[1].name, "Desk at home");
  // A name with nothing left after sanitising falls back to the ID.
  EXPECT_EQ(list[0].name, "333333333333");
}

TEST(RecentSupportHosts, TheThirtyFirstHostPushesTheOldestOut) {
  qz_test::TempFolder dir("qz-recent");
  // The IDs run from 000000000000 to 000000000030, so 31 records go in. The last one ends up in
  // front, and number 0, the longest unrefreshed, is dropped, which leaves number 1 at the back.
  for (int i = 0; i < 31; ++i) {
    rt::record_recent_in(dir.path, kBroker, fmt::format("{:012}", i), key(1), key(2), static_cast<std::uint64_t>(i));
  }
  const auto list = rt::read_recent_in(dir.path);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().public_id, fmt::format("{:012}", 30));
  EXPECT_EQ(list.back().public_id, fmt::format("{:012}", 1));
}

TEST(RecentSupportHosts, ADamagedListFailsTheRecordingAndStaysAsItWas) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::string entry_start = R"([{"public_id":"123456789012","name":"n","last_connected_at":1,"authority":"a",)";
  const std::vector<Case> cases = {
      {"not JSON", "[{"},
      {"no installation key", entry_start + R"("host_fingerprint":)" + qz_base::json::encode(key(2)) + "}]"},
      {"a repeated key", entry_start + R"("authority":"b","installation_key":[],"host_fingerprint":[]}])"},
  };
  for (const Case& c : cases) {
    qz_test::TempFolder dir("qz-recent");
    qz_stream::host_actions::write_private_file(dir.path, rt::kRecentName, c.text, rt::kMaxRecentBytes);
    EXPECT_NE(message_of([&] { rt::record_recent_in(dir.path, kBroker, "123456789012", key(1), key(2), 5); }), "")
        << c.what;
    // Recording has to read the list before it writes; starting afresh after a failed read would
    // throw away the installation keys that the pin check depends on.
    EXPECT_EQ(slurp(dir.path / rt::kRecentName), c.text) << c.what;
  }
  // An entry without "hidden" and with an unknown key reads as a visible entry.
  qz_test::TempFolder dir("qz-recent");
  std::string fine = qz_base::json::encode(std::vector<rt::RecentConnection>{
      {"123456789012", "n", 1, std::string(kBroker), key(1), key(2), std::nullopt}});
  // The encoded text ends in "}]", so two characters before the end is still inside the entry's
  // object, and the unknown key becomes its last member.
  fine.insert(fine.size() - 2, R"(,"colour":"blue")");
  qz_stream::host_actions::write_private_file(dir.path, rt::kRecentName, fine, rt::kMaxRecentBytes);
  const auto list = rt::read_recent_in(dir.path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].is_hidden());
}

TEST(RecentSupportHosts, TheInstallationPinHoldsForTheSameBrokerTextAndId) {
  qz_test::TempFolder dir("qz-recent");
  write_list(dir.path, {{"123456789012", "n", 1, std::string(kBroker), key(1), key(2), true}});
  struct Case {
    std::string_view authority;
    std::string_view id;
    std::uint8_t installation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kBroker, "123456789012", 1, ""},
      // Hidden entries pin too.
      {kBroker, "123456789012", 7, "support host identity changed; explicit identity review required"},
      {"https://broker.test/path", "123456789012", 7, ""},
      {kBroker, "210987654321", 7, ""},
  };
  // An empty expected error means the check returns quietly. Key 7 is accepted for another path or
  // another ID because no entry matches both, so there is no pin to compare with.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { rt::check_pinned_installation_in(dir.path, c.authority, c.id, key(c.installation)); }),
              c.error)
        << c.authority << " " << c.id;
  }
}

// The launcher's edits: a removal hides (never deletes) every entry of the ID in whatever form
// it was typed, a name the display-name rule rejects becomes the ID, and a damaged or oversized
// list is never replaced by a half-edited one.
TEST(RecentSupportHosts, TheLauncherHidesAndNamesEntriesByTheirNormalId) {
  qz_test::TempFolder dir("qz-recent");
  // The first and third entries share an ID under different brokers, so one removal has to reach
  // both. The second holds an explicit false for the rewrite check below.
  write_list(dir.path, {{"111122223333", "desk", 3, std::string(kBroker), key(1), key(2), std::nullopt},
                        {"444455556666", "laptop", 2, std::string(kBroker), key(3), key(4), false},
                        {"111122223333", "other broker", 1, "https://b.test/", key(5), key(6), std::nullopt}});
  ASSERT_EQ(rt::recent_in(dir.path).size(), 3u);

  // The dashed form normalises to 111122223333. Unlike a recording, a removal goes by ID alone, so
  // entries 0 and 2 are both hidden.
  rt::remove_recent_in(dir.path, "1111-2222-3333");
  auto shown = rt::recent_in(dir.path);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].public_id, "444455556666");
  auto all = rt::read_recent_in(dir.path);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].is_hidden());
  EXPECT_TRUE(all[2].is_hidden());
  EXPECT_EQ(all[0].installation_key, key(1));
  // "hidden" is written only when true: the visible entry's "false" is dropped on the rewrite.
  EXPECT_EQ(slurp(dir.path / rt::kRecentName).find(R"("hidden":false)"), std::string::npos);

  // A removal of an unknown ID is no error and leaves the file byte for byte.
  const std::string before = slurp(dir.path / rt::kRecentName);
  rt::remove_recent_in(dir.path, "999999999999");
  EXPECT_EQ(slurp(dir.path / rt::kRecentName), before);

  struct Rename {
    const char* id;
    std::string name;
    std::string expected;
  };
  // The rows run in order on the same list. Spaces in the typed ID are dropped, outer spaces in
  // the name are trimmed, a name of only whitespace and control characters turns into the ID, and
  // 70 characters are cut to 64.
  const std::vector<Rename> renames = {
      {"4444 5555 6666", "  Front desk ", "Front desk"},
      {"444455556666", "\t\x01 ", "444455556666"},
      {"444455556666", std::string(70, 'x'), std::string(64, 'x')},
      // Hidden entries are named too, so a name survives the host's return to the list.
      {"111122223333", "Back office", "Back office"},
  };
  for (const Rename& r : renames) {
    rt::rename_recent_in(dir.path, r.id, r.name);
    for (const auto& e : rt::read_recent_in(dir.path)) {
      if (e.public_id == rt::normalize_id(r.id)) {
        EXPECT_EQ(e.name, r.expected) << r.id;
      }
    }
  }

  struct Refusal {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"rename of an ID not in the list", [&] { rt::rename_recent_in(dir.path, "999999999999", "x"); },
       "recent connection not found"},
      {"rename of 11 digits", [&] { rt::rename_recent_in(dir.path, "12345678901", "x"); }, "ID는 숫자 12자리입니다."},
      {"removal of an ID with letters", [&] { rt::remove_recent_in(dir.path, "1234567890ab"); },
       "ID는 숫자 12자리입니다."},
  };
  const std::string kept = slurp(dir.path / rt::kRecentName);
  for (const Refusal& r : refusals) {
    EXPECT_EQ(message_of(r.call), r.message) << r.what;
    EXPECT_EQ(slurp(dir.path / rt::kRecentName), kept) << r.what;
  }
}

TEST(RecentSupportHosts, AnUnreadableListShowsEmptyAndRefusesEdits) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The second text is an empty JSON array padded with kMaxRecentBytes spaces. With its two
  // brackets it is 2 bytes past the bound, so its size is the sole reason to refuse it.
  const std::vector<Case> cases = {
      {"not JSON", "[{"},
      {"over 32,768 bytes", "[" + std::string(rt::kMaxRecentBytes, ' ') + "]"},
  };
  for (const Case& c : cases) {
    qz_test::TempFolder dir("qz-recent");
    {
      std::ofstream out(dir.path / rt::kRecentName, std::ios::binary);
      out << c.text;
    }
    // The stream's mode depends on the umask. Setting 0600 keeps file permissions from being the
    // cause of the failures below.
    fs::permissions(dir.path / rt::kRecentName, fs::perms::owner_read | fs::perms::owner_write);
    // Showing the list turns a read failure into an empty result, while the edits below must raise
    // it: an edit based on that empty result would overwrite the user's file.
    EXPECT_TRUE(rt::recent_in(dir.path).empty()) << c.what;
    EXPECT_NE(message_of([&] { rt::remove_recent_in(dir.path, "111122223333"); }), "") << c.what;
    EXPECT_NE(message_of([&] { rt::rename_recent_in(dir.path, "111122223333", "n"); }), "") << c.what;
    EXPECT_EQ(slurp(dir.path / rt::kRecentName), c.text) << c.what;
  }
}

TEST(SupportLifecycleLog, LinesAreBoundedAndAFullLogStartsAgain) {
  qz_test::TempFolder dir("qz-lifecycle");
  const fs::path log = dir.path / rt::kLifecycleName;
  EXPECT_EQ(rt::append_lifecycle_line(dir.path, "{\"a\":1}\n"), std::nullopt);
  EXPECT_EQ(rt::append_lifecycle_line(dir.path, "{\"a\":2}\n"), std::nullopt);
  EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"a\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An empty record, one without its newline, and one of 1025 bytes. The newline counts towards
  // the limit, so 1023 characters plus the newline, 1024 bytes, is the longest accepted line.
  for (const std::string& bad : {std::string(), std::string("no newline"), std::string(1024, 'x') + "\n"}) {
    EXPECT_EQ(rt::append_lifecycle_line(dir.path, bad), "invalid lifecycle record");
  }
  EXPECT_EQ(rt::append_lifecycle_line(dir.path, std::string(1023, 'x') + "\n"), std::nullopt);

  // Stretches the log from 1040 bytes to 262100 without writing that much. The next line of 100
  // bytes would bring it to 262200, over the bound, so the log is emptied first and then holds
  // that line alone.
  ASSERT_EQ(::truncate(log.c_str(), 262100), 0);
  const std::string line = std::string(99, 'y') + "\n";
  EXPECT_EQ(rt::append_lifecycle_line(dir.path, line), std::nullopt);
  EXPECT_EQ(slurp(log), line);
}

TEST(SupportLifecycleLog, OnlyAPrivateSingleLinkFileIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& log)> arrange;
  };
  // A link could send the writes into another file, and mode 0644 would let other users read them.
  // The files start empty, so a stray write shows.
  const std::vector<Case> cases = {
      {"a symbolic link", [](const fs::path& dir, const fs::path& log) {
         std::ofstream(dir / "elsewhere") << "";
         fs::create_symlink(dir / "elsewhere", log);
       }},
      {"mode 0644", [](const fs::path&, const fs::path& log) {
         std::ofstream(log) << "";
         ::chmod(log.c_str(), 0644);
       }},
      {"a second hard link", [](const fs::path& dir, const fs::path& log) {
         // The chmod after creation sets the exact mode whatever the umask, so the second link is
         // the one thing wrong with this file.
         std::ofstream(log) << "";
         ::chmod(log.c_str(), 0600);
         fs::create_hard_link(log, dir / "other-name");
       }},
      {"a directory", [](const fs::path&, const fs::path& log) { fs::create_directory(log); }},
  };
  for (const Case& c : cases) {
    qz_test::TempFolder dir("qz-lifecycle");
    const fs::path log = dir.path / rt::kLifecycleName;
    c.arrange(dir.path, log);
    EXPECT_NE(rt::append_lifecycle_line(dir.path, "{\"a\":1}\n"), std::nullopt) << c.what;
    // is_regular_file follows symbolic links, so the link case is checked here through its target
    // too; the directory is skipped because it has no content to read.
    if (fs::is_regular_file(log)) {
      EXPECT_EQ(slurp(log), "") << c.what;
    }
    if (fs::exists(dir.path / "elsewhere")) {
      EXPECT_EQ(slurp(dir.path / "elsewhere"), "") << c.what;
    }
  }
  // A directory open to others is refused as well.
  qz_test::TempFolder dir("qz-lifecycle");
  ::chmod(dir.path.c_str(), 0750);
  EXPECT_EQ(rt::append_lifecycle_line(dir.path, "{\"a\":1}\n"), "lifecycle file is not private and owned");
}

}  // namespace
