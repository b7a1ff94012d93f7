/*
 * Runs the shared-folder operations against a real temporary folder, and checks both the error
 * text and what is left on disk. Most tests build a tree, open a FileRoot on it, and then change
 * the tree behind its back through std::filesystem or system calls. Uploads go from create_pending
 * through writes to the descriptor to a commit that consumes the pending file; deletions carry a
 * token taken from an earlier listing. Races are made by changing the tree between two calls or,
 * inside a single deletion, through a process-wide hook that has to be cleared afterwards. The
 * expected system messages carry Linux error numbers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "stream/file_transfer/root.hpp"
#include "stream/file_transfer/tests/helpers.hpp"

namespace {

namespace fs = qz_stream::file_transfer_fs;
namespace stdfs = std::filesystem;
using qz_test::files::failure;
using qz_test::files::names_in;
using qz_test::files::read_file;
using qz_test::TempDir;
using qz_test::files::write_file;





// The guard for tests in which permission is not the point: it allows every publish or delete.
const auto always = [] { return true; };

TEST(FileRoot, ListingShowsFilesAndFoldersOnlySortedByBytes) {
  TempDir t;
  write_file(t.path() / "b.txt", "hello");
  write_file(t.path() / "A", "");
  stdfs::create_directory(t.path() / "sub");
  write_file(t.path() / "sub" / "inner", "x");
  // Has the form of an upload's temporary, so the listing must hide it although it is a regular
  // file.
  write_file(t.path() / ".quenzel-upload-0123456789abcdef.tmp", "partial");
  stdfs::create_symlink(t.path() / "b.txt", t.path() / "link");
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
  // The byte 0xff occurs in no valid UTF-8 text, so this name cannot be shown as text and is left
  // out of the listing.
  write_file(t.path() / std::string("bad\xff name"), "not UTF-8");
  write_file(t.path() / "old", "1");
  // The first element is the access time, left alone by UTIME_OMIT; the second sets the
  // modification time to 100 seconds before 1970.
  const timespec times[2] = {{0, UTIME_OMIT}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.path() / "old").c_str(), times, 0), 0);

  auto root = fs::FileRoot::open(t.path().string());
  const auto entries = root.list("");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Eight entries exist and four are shown: the temporary, the link, the pipe and the name that is
  // not UTF-8 are dropped without an error. The checks below index by this order.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b.txt", "old", "sub"}));
  EXPECT_EQ(entries[0].size, 0u);
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_TRUE(entries[1].modified_unix_secs.has_value());
  EXPECT_FALSE(entries[2].modified_unix_secs) << "a time before the epoch is absent";
  EXPECT_TRUE(entries[3].directory);
  // A folder reports size 0, not the size the file system keeps for the directory itself.
  EXPECT_EQ(entries[3].size, 0u);
  std::set<std::string> tokens;
  for (const auto& e : entries) {
    ASSERT_TRUE(e.delete_token);
    EXPECT_EQ(e.delete_token->size(), 64u);
    EXPECT_EQ(e.delete_token->find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(*e.delete_token);
  }
  // A set drops duplicates, so equal sizes mean that no two entries share a token.
  EXPECT_EQ(tokens.size(), entries.size());
  const auto inner = root.list("sub");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].name, "inner");
  // The token path of a nested entry is the folder path and the name: deleting it by that path
  // with the listed token works.
  root.delete_with_guard("sub/inner", *inner[0].delete_token, always);
  EXPECT_FALSE(stdfs::exists(t.path() / "sub" / "inner"));
}

// The limit applies to what the folder holds, not to what is shown. "over" has 4,000 hidden names,
// 96 numbered ones and "one-more": 4,097 entries, of which only 97 would be listed, and it is
// still refused. "full" has exactly 4,096 and passes.
TEST(FileRoot, ListingCountsEveryEntryUpTo4096) {
  TempDir t;
  stdfs::create_directory(t.path() / "full");
  stdfs::create_directory(t.path() / "over");
  for (int i = 0; i < 4096; ++i) {
    write_file(t.path() / "full" / std::to_string(i), "");
    // Mostly hidden: temporary names count though they are never shown.
    write_file(t.path() / "over" / (i < 4000 ? ".quenzel-upload-" + std::to_string(i) : std::to_string(i)), "");
  }
  write_file(t.path() / "over" / "one-more", "");
  auto root = fs::FileRoot::open(t.path().string());
  EXPECT_EQ(root.list("full").size(), 4096u);
  EXPECT_EQ(failure([&] { (void)root.list("over"); }), "directory has too many entries");
}

// Links are refused whether they lead inside or outside the folder, so the target plays no part.
// The message depends on where the link stands: as the last component of a file it gives error 40,
// where a folder is expected it gives error 20.
TEST(FileRoot, WalksRefuseLinksSpecialFilesAndEscapes) {
  TempDir t;
  stdfs::create_directory(t.path() / "shared");
  stdfs::create_directory(t.path() / "shared" / "dir");
  write_file(t.path() / "shared" / "dir" / "f", "content");
  write_file(t.path() / "outside", "secret");
  stdfs::create_directory_symlink(t.path() / "shared" / "dir", t.path() / "shared" / "inner-link");
  stdfs::create_symlink(t.path() / "shared" / "dir" / "f", t.path() / "shared" / "file-link");
  stdfs::create_symlink(t.path() / "outside", t.path() / "shared" / "out-link");
  // A plain read-only open of a pipe waits for a writer, so an open_regular that did that would
  // hang on this row instead of failing.
  ASSERT_EQ(::mkfifo((t.path() / "shared" / "pipe").c_str(), 0600), 0);
  auto root = fs::FileRoot::open((t.path() / "shared").string());
  struct C {
    std::string path;
    // Empty when the path opens.
    std::string error;
  };
  const std::vector<C> cases = {
      {"dir/f", ""},
      {"dir", "only regular files can be transferred"},
      {"pipe", "only regular files can be transferred"},
      {"file-link", "Too many levels of symbolic links (os error 40)"},
      {"out-link", "Too many levels of symbolic links (os error 40)"},
      // A link where a folder is expected meets the directory-only open.
      {"inner-link/f", "Not a directory (os error 20)"},
      {"../outside", "invalid relative file path"},
      {"/etc/passwd", "invalid relative file path"},
      {"", "invalid relative file path"},
      {"dir/./f", "invalid relative file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failure([&] { (void)root.open_regular(c.path); }), c.error);
  }
  {
    // A device node needs root to make.
    if (::mknod((t.path() / "shared" / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
      // Runs only when the device node could be made; without the privilege this block is skipped
      // and the test still passes.
      EXPECT_EQ(failure([&] { (void)root.open_regular("null"); }), "only regular files can be transferred");
      std::vector<std::string> names;
      for (const auto& e : root.list("")) names.push_back(e.name);
      // The listing leaves the device out without failing as a whole.
      EXPECT_EQ(std::count(names.begin(), names.end(), "null"), 0);
    }
  }
  EXPECT_EQ(failure([&] { (void)root.list("inner-link"); }), "Not a directory (os error 20)");
  // A root opened through a link fails.
  EXPECT_NE(failure([&] { (void)fs::FileRoot::open((t.path() / "shared" / "inner-link").string()); }), "");
  // The path with ".." names the same folder as the one opened above, yet it is refused for its
  // form and not resolved first.
  EXPECT_EQ(failure([&] { (void)fs::FileRoot::open((t.path() / "shared" / ".." / "shared").string()); }),
            "invalid relative file path");
}

TEST(FileRoot, MkdirAndUploadsNeverReplace) {
  TempDir t;
  write_file(t.path() / "taken", "old");
  auto root = fs::FileRoot::open(t.path().string());
  root.mkdir("new");
  EXPECT_TRUE(stdfs::is_directory(t.path() / "new"));
  // New folders are for their owner alone (0700). The mask keeps the nine permission bits, so a
  // set-group-ID bit inherited from the parent does not disturb the comparison.
  EXPECT_EQ(stdfs::status(t.path() / "new").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // An existing folder is an error, not a silent success.
  EXPECT_EQ(failure([&] { root.mkdir("new"); }), "File exists (os error 17)");

  EXPECT_EQ(failure([&] { (void)root.create_pending("taken"); }), "destination already exists");
  // The existing destination is noticed before a temporary is made, so a refused upload costs no
  // write to the folder.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"new", "taken"})) << "no temporary file was made";

  auto pending = root.create_pending("new/file");
  ASSERT_EQ(::write(pending.fd(), "data", 4), 4);
  // The 36 characters are the 16 of the prefix, 16 that vary and the 4 of ".tmp". The path rules
  // and the listing recognise temporaries by the same prefix.
  EXPECT_TRUE(pending.temporary_name().starts_with(".quenzel-upload-"));
  EXPECT_EQ(pending.temporary_name().size(), 16u + 16u + 4u);
  // The pending file is passed by value and is used up by the call, whether it publishes or
  // throws.
  fs::unix::PendingFile::commit_with_guard(std::move(pending), always);
  EXPECT_EQ(read_file(t.path() / "new" / "file"), "data");
  // Publishing links the file under its final name, so the temporary name has to be removed as
  // well; only one name may remain.
  EXPECT_EQ(names_in(t.path() / "new"), (std::vector<std::string>{"file"}));
}

// Each row changes something after the temporary exists and before the commit. The commit must
// then fail, remove its temporary and leave other people's files as they are.
TEST(FileRoot, PublishingFailsWithoutATraceWhenTheDestinationMoved) {
  struct C {
    const char* what;
    // Runs between create_pending and the commit, which is where another process could interfere.
    std::function<void(const TempDir&)> between;
    bool guard;
    std::string error;
    std::vector<std::string> left;  // in the destination folder afterwards (none: folder gone)
  };
  // When the parent is replaced, a folder named "d" exists again at commit time, so checking the
  // path for existence is not enough; its identity has to match the recorded one. When a file
  // appears under the final name, the folders still match and the hard link itself refuses with
  // error 17.
  const std::vector<C> cases = {
      {"parent renamed", [](const TempDir& t) { stdfs::rename(t.path() / "d", t.path() / "e"); }, true,
       "destination directory changed before publish", {}},
      {"parent replaced by another folder",
       [](const TempDir& t) {
         stdfs::rename(t.path() / "d", t.path() / "e");
         stdfs::create_directory(t.path() / "d");
       },
       true, "destination directory changed before publish", {}},
      {"root's own folder renamed above it",
       [](const TempDir& t) { stdfs::rename(t.path() / "d", t.path() / "e"); }, true,
       "destination directory changed before publish", {}},
      {"name appeared", [](const TempDir& t) { write_file(t.path() / "d" / "f", "theirs"); }, true,
       "File exists (os error 17)", {"f"}},
      {"guard false", [](const TempDir&) {}, false, "file sharing grant revoked before publish", {}},
  };
  // Every row gets its own folder and root, so a rename in one row cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    stdfs::create_directory(t.path() / "d");
    auto root = fs::FileRoot::open(t.path().string());
    auto pending = root.create_pending("d/f");
    ASSERT_EQ(::write(pending.fd(), "mine", 4), 4);
    c.between(t);
    const bool guard = c.guard;
    EXPECT_EQ(failure([&] { fs::unix::PendingFile::commit_with_guard(std::move(pending), [guard] { return guard; }); }),
              c.error);
    // After a plain rename "d" is gone and there is nothing to list; after a replacement it is the
    // new folder, which must be empty.
    if (stdfs::exists(t.path() / "d")) {
      EXPECT_EQ(names_in(t.path() / "d"), c.left) << "no temporary file, nothing replaced";
      if (!c.left.empty()) {
        EXPECT_EQ(read_file(t.path() / "d" / "f"), "theirs");
      }
    }
    // The temporary was made in the folder now called "e", where the old path no longer leads. A
    // cleanup that went by the path "d" would miss it and leave the temporary here.
    if (stdfs::exists(t.path() / "e")) {
      EXPECT_EQ(names_in(t.path() / "e"), std::vector<std::string>{}) << "the moved folder too";
    }
  }
  // A folder above the shared one renamed: the walk from "/" no longer reaches it.
  TempDir t;
  stdfs::create_directories(t.path() / "top" / "shared");
  auto root = fs::FileRoot::open((t.path() / "top" / "shared").string());
  auto pending = root.create_pending("f");
  stdfs::rename(t.path() / "top", t.path() / "moved");
  // The open descriptor still reaches the shared folder under its new name, so a link made through
  // it could succeed. Only the fresh walk along the recorded path shows the move.
  EXPECT_EQ(failure([&] { fs::unix::PendingFile::commit_with_guard(std::move(pending), always); }),
            "destination directory changed before publish");
  EXPECT_EQ(names_in(t.path() / "moved" / "shared"), std::vector<std::string>{});
}

TEST(FileRoot, DroppedPendingFileLeavesNothing) {
  TempDir t;
  auto root = fs::FileRoot::open(t.path().string());
  {
    auto pending = root.create_pending("f");
    // The one name is the temporary. Seeing it here gives the empty listing after the scope its
    // meaning: the destructor removed something that was there.
    EXPECT_EQ(names_in(t.path()).size(), 1u);
  }
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{});
}

// A token is valid for the state of the entry at the time of its listing, so each step takes a
// fresh one unless a stale one is the point.
TEST(FileRoot, DeletionNeedsTheListedToken) {
  TempDir t;
  write_file(t.path() / "f", "x");
  stdfs::create_directory(t.path() / "empty");
  stdfs::create_directory(t.path() / "full");
  write_file(t.path() / "full" / "g", "y");
  stdfs::create_symlink(t.path() / "f", t.path() / "link");
  auto root = fs::FileRoot::open(t.path().string());
  // Lists the folder again on every call and returns an empty string for a name the listing does
  // not show.
  auto token = [&](const std::string& name) {
    for (const auto& e : root.list("")) {
      if (e.name == name) return *e.delete_token;
    }
    return std::string();
  };

  // Touched after the listing: refused, and a fresh listing's token works.
  const auto old = token("f");
  // Only the modification time is set; size and content stay the same. That alone must make the
  // old token useless.
  const timespec later[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.path() / "f").c_str(), later, 0), 0);
  EXPECT_EQ(failure([&] { root.delete_with_guard("f", old, always); }),
            "entry changed; refresh the directory before deleting");
  EXPECT_TRUE(stdfs::exists(t.path() / "f"));
  // The token is current here, so the guard is the one reason for the refusal.
  EXPECT_EQ(failure([&] { root.delete_with_guard("f", token("f"), [] { return false; }); }),
            "file sharing grant revoked before delete");
  EXPECT_TRUE(stdfs::exists(t.path() / "f"));
  root.delete_with_guard("f", token("f"), always);
  EXPECT_FALSE(stdfs::exists(t.path() / "f"));

  // A correct token does not make the deletion recursive: the system refuses a folder that still
  // has entries, and "g" survives.
  EXPECT_EQ(failure([&] { root.delete_with_guard("full", token("full"), always); }),
            "Directory not empty (os error 39)");
  EXPECT_TRUE(stdfs::exists(t.path() / "full" / "g"));
  root.delete_with_guard("empty", token("empty"), always);
  EXPECT_FALSE(stdfs::exists(t.path() / "empty"));
  // Links do not appear in listings and so have no token to pass; the refusal is about the kind of
  // entry.
  EXPECT_EQ(failure([&] { root.delete_with_guard("link", std::string(64, '0'), always); }),
            "only regular files and empty directories can be deleted");
  // An empty path would name the shared folder itself, which list accepts but deletion does not.
  EXPECT_EQ(failure([&] { root.delete_with_guard("", "", always); }), "invalid relative file path");
}

TEST(FileRoot, DeletionRefusesAnEntryReplacedBetweenItsChecks) {
  TempDir t;
  stdfs::create_directory(t.path() / "d");
  write_file(t.path() / "d" / "f", "x");
  auto root = fs::FileRoot::open(t.path().string());
  // Taken while the original folder is in place, so the first token check passes and the deletion
  // gets as far as the hook.
  const auto token = *root.list("d").at(0).delete_token;
  // Between the first token check and the re-walk the folder is swapped for a look-alike.
  fs::root_hooks().before_delete_recheck = [&] {
    stdfs::rename(t.path() / "d", t.path() / "d-old");
    stdfs::create_directory(t.path() / "d");
    write_file(t.path() / "d" / "f", "x");
  };
  EXPECT_EQ(failure([&] { root.delete_with_guard("d/f", token, always); }),
            "entry changed; refresh the directory before deleting");
  // The hook outlives this test and refers to its local temporary folder, so it is cleared before
  // the folder goes away and before another test deletes something.
  fs::root_hooks().before_delete_recheck = nullptr;
  EXPECT_TRUE(stdfs::exists(t.path() / "d" / "f"));
  // Both files must survive: the look-alike at the path and the original that the token described.
  EXPECT_TRUE(stdfs::exists(t.path() / "d-old" / "f"));
}

}  // namespace
