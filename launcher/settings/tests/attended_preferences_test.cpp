// The attended-support preferences in launcher.conf: defaults for a missing file, exact boolean
// values, the last line winning and collapsing on save, and saves that write only what changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "launcher/settings/attended_preferences.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace ap = qz_stream::attended_preferences;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(AttendedPreferences, AMissingFileIsTheDefaultsAndTheFirstSaveWritesBothKeys) {
  qz_test::TempFolder dir("qz-attended");
  const fs::path path = dir.path / ap::kFileName;
  auto [store, prefs] = ap::Store::at(path);
  EXPECT_EQ(prefs, (ap::Preferences{.enabled = true, .require_approval = false}));
  EXPECT_FALSE(fs::exists(path));
  store.save(false, true);
  EXPECT_EQ(slurp(path), "attended-enabled = false\nattended-require-approval = true\n");
  EXPECT_EQ(ap::Store::at(path).second, (ap::Preferences{.enabled = false, .require_approval = true}));
}

TEST(AttendedPreferences, OnlyTheExactWordsAreValuesAndAnInvalidOneNamesItsKey) {
  struct Case {
    std::string text;
    std::optional<ap::Preferences> prefs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"attended-enabled = false\n", ap::Preferences{false, false}, ""},
      {"attended-require-approval = true\n# a note\nother = 1\n", ap::Preferences{true, true}, ""},
      {"attended-enabled = true\nattended-enabled = false\n", ap::Preferences{false, false}, ""},
      {"attended-enabled = yes\n", std::nullopt, "invalid attended-enabled"},
      {"attended-enabled = True\n", std::nullopt, "invalid attended-enabled"},
      {"attended-require-approval = 1\n", std::nullopt, "invalid attended-require-approval"},
      {"attended-require-approval =\n", std::nullopt, "invalid attended-require-approval"},
  };
  for (const Case& c : cases) {
    qz_test::TempFolder dir("qz-attended");
    const fs::path path = dir.path / ap::kFileName;
    put(path, c.text);
    try {
      const auto loaded = ap::Store::at(path);
      EXPECT_EQ(std::optional(loaded.second), c.prefs) << c.text;
    } catch (const qz_base::Error& e) {
      EXPECT_FALSE(c.prefs) << c.text << ": " << e.what();
      EXPECT_EQ(e.message(), c.message) << c.text;
      EXPECT_TRUE(qz_base::is_io_kind(e, qz_base::IoKind::InvalidData)) << c.text;
    }
  }
}

TEST(AttendedPreferences, SavesWriteOnlyChangesAndCollapseRepeatedLines) {
  qz_test::TempFolder dir("qz-attended");
  const fs::path path = dir.path / ap::kFileName;
  put(path, "# launcher\nattended-enabled = true\nlanguage = en\nattended-enabled = false\n");
  auto [store, prefs] = ap::Store::at(path);
  EXPECT_FALSE(prefs.enabled);

  // A change collapses the two lines into one where the first stood.
  store.save(true, false);
  EXPECT_EQ(slurp(path), "# launcher\nattended-enabled = true\nlanguage = en\nattended-require-approval = false\n");

  // The same values again: nothing is written.
  // (A write replaces the file through a rename, which would give it another inode.)
  const std::string text = slurp(path);
  const ino_t inode = inode_of(path);
  store.save(true, false);
  EXPECT_EQ(slurp(path), text);
  EXPECT_EQ(inode_of(path), inode);

  // A key changed by hand meanwhile survives a save that did not change that preference.
  put(path, "# launcher\nattended-enabled = true\nlanguage = en\nattended-require-approval = true\n");
  store.save(false, false);
  EXPECT_EQ(slurp(path), "# launcher\nattended-enabled = false\nlanguage = en\nattended-require-approval = true\n");

  // A hand-made invalid value that this save would keep refuses the save; the file and the
  // store's baseline stay.
  put(path, "attended-require-approval = maybe\n");
  const ap::Store kept = store;
  try {
    store.save(true, true);
    ADD_FAILURE() << "saved over an invalid value";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "invalid attended-require-approval");
  }
  EXPECT_EQ(slurp(path), "attended-require-approval = maybe\n");
  EXPECT_EQ(store.document(), kept.document());
}

TEST(AttendedPreferences, AnUnreadableFileFailsTheLoad) {
  qz_test::TempFolder dir("qz-attended");
  const fs::path path = dir.path / ap::kFileName;
  fs::create_directory(path);
  EXPECT_THROW((void)ap::Store::at(path), qz_base::Error);
}

}  // namespace
