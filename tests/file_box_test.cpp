// The File box over a temporary shared folder: copies that notice a source changing under them,
// the limits of offers and live File boxes, and saves that never replace a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/files/file_box.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/temp_root.hpp"

namespace {

namespace fb = qz_stream::linux_file_box;
namespace st = qz_stream::session_tools;
namespace fs = std::filesystem;

using Folder = qz_test::TempFolder;

// Replaces any existing content. The temporary stream closes at the end of the statement, so the
// full size is on disk when this returns.
void write_file(const fs::path& p, std::size_t bytes, char fill = 'x') {
  std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
}

// Returns an empty string when nothing is thrown, so comparing with "" asserts success. An
// exception not derived from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (auto* q = dynamic_cast<const qz_base::Error*>(&e)) return q->message();
    return e.what();
  }
  return "";
}

// An authority that runs `hook` on its n-th question: the File box asks before every block of
// a copy, so a test changes the source between two blocks without sleeping.
struct HookedAuthority {
  // Both members are shared pointers because the returned check copies them: a hook assigned after
  // the box was created still reaches it, and calls counts on from creation.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::function<void(int)>> hook = std::make_shared<std::function<void(int)>>();
  fb::Check check() const {
    return [calls = calls, hook = hook] {
      const int n = ++*calls;
      if (*hook) (*hook)(n);
      return true;
    };
  }
};

// Each row alters the source while it is being copied and expects its own error, an empty list and
// no regular file left in the share.
TEST(FileBox, ASourceChangedMidCopyPublishesNothing) {
  Folder shared;
  Folder home;
  const fs::path source = home.path / "report.bin";
  struct Row {
    const char* what;
    std::function<void()> change;
    const char* error;
  };
  // The three rows cover a smaller size, a larger size and an unchanged size with a new time. The
  // shrunk length has to stay below the three blocks written for each row.
  const Row rows[] = {
      {"shrunk", [&] { fs::resize_file(source, 70'000); }, "source shortened during copy"},
      {"grown", [&] { std::ofstream(source, std::ios::binary | std::ios::app) << "more"; }, "source grew during copy"},
      {"touched", [&] {
         // UTIME_OMIT leaves the access time alone, so only the modification time gives this
         // change away.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
       },
       "source changed during copy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Written again for each row, because the previous one altered its size or time.
    write_file(source, 3 * fb::kCopyBlock);
    HookedAuthority authority;
    auto box = fb::SessionFiles::create("key", qz_test::open_temp_root(shared.path), authority.check());
    // Creation asks once; the first block of the copy asks after the checks of the share.
    const int asked = *authority.calls;
    *authority.hook = [&, asked](int n) {
      // The offset counts the questions share_host_file asks before and during the copy. With one
      // asked at creation, the change happens on question 5; if the box asks more or fewer times
      // before copying, this number has to move with it.
      if (n == asked + 4) row.change();
    };
    EXPECT_EQ(error_of([&] { box->share_host_file(source.string()); }), row.error);
    EXPECT_TRUE(box->list().empty());
    // Only regular files count as published, so an empty folder left by the failed copy is
    // accepted.
    for (const auto& entry : fs::recursive_directory_iterator(shared.path)) {
      EXPECT_FALSE(entry.is_regular_file()) << "published " << entry.path();
    }
    *authority.hook = nullptr;
    // The folder is recreated at the same path, and the next row opens it anew with
    // open_temp_root.
    fs::remove_all(shared.path);
    fs::create_directory(shared.path);
  }
}

TEST(FileBox, HostShareIsACheckedCopyInAFreshFolder) {
  Folder shared;
  Folder home;
  // The 17 extra bytes make the copy end on a partial block.
  write_file(home.path / "notes.txt", 2 * fb::kCopyBlock + 17, 'n');
  auto box = fb::SessionFiles::create("key", qz_test::open_temp_root(shared.path), [] { return true; });
  const st::OfferedFile offered = box->share_host_file((home.path / "notes.txt").string());
  EXPECT_TRUE(offered.path.starts_with("file-box-host-"));
  // The length is 14 + 16 + 10 = 40 characters. Only the number of characters in the middle part
  // is checked, not what they are.
  EXPECT_EQ(offered.path.size(), std::string("file-box-host-").size() + 16 + std::string("/notes.txt").size());
  EXPECT_EQ(offered.size, 2 * fb::kCopyBlock + 17);
  EXPECT_EQ(fs::file_size(shared.path / offered.path), offered.size);
  const auto listed = box->list_for_wing();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first.sender, st::FileSender::host);
  EXPECT_EQ(listed[0].second, fb::kWaitingDownload);
  // A listed host copy still cannot be removed through the viewer's call; the two kinds of offer
  // are kept apart.
  EXPECT_EQ(error_of([&] { box->remove_viewer_offer(offered.path); }), "Offer is not in this session File box");
}

TEST(FileBox, OffersAndBoxesKeepTheirLimits) {
  Folder shared;
  std::vector<st::OfferedFile> files;
  // One file more than the limit of 64, each really one byte long to match its offer.
  for (int i = 0; i < 65; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_file(shared.path / name, 1);
    files.push_back({name, name, 1});
  }
  auto root = qz_test::open_temp_root(shared.path);
  auto box = fb::SessionFiles::create("key", root, [] { return true; });
  EXPECT_EQ(error_of([&] { box->offer_from_viewer(files); }), "too many offered files");
  // The duplicate lies within a single offer, so the box has to compare the new entries with each
  // other too.
  EXPECT_EQ(error_of([&] { box->offer_from_viewer({files[0], files[1], files[0]}); }),
            "Offered path is already in the File box");
  // The first entry is valid and the second fails, which shows that an offer is taken whole or not
  // at all.
  EXPECT_EQ(error_of([&] { box->offer_from_viewer({files[0], {"missing", "m", 1}}); }), "No such file or directory (os error 2)");
  EXPECT_TRUE(box->list().empty()) << "a failed offer adds nothing";
  // Exactly 64 fit, so the refused offers above used up no room. The next single file then meets
  // the limit on the box's total, which has a different message from the limit on one offer.
  box->offer_from_viewer(std::vector(files.begin(), files.begin() + 64));
  EXPECT_EQ(error_of([&] { box->offer_from_viewer({files[64]}); }), "File box contains 64 offers");
  EXPECT_EQ(box->list().size(), 64u);

  // Keys may be 1 to 256 characters long: empty and 257 are refused here, and the loop below
  // creates boxes with 256.
  EXPECT_EQ(error_of([&] { fb::SessionFiles::create("", root, [] { return true; }); }),
            "invalid File box participant key");
  EXPECT_EQ(error_of([&] { fb::SessionFiles::create(std::string(257, 'k'), root, [] { return true; }); }),
            "invalid File box participant key");
  // The authority is asked during creation already, so a session that has ended gets no box.
  EXPECT_EQ(error_of([&] { fb::SessionFiles::create("k", root, [] { return false; }); }),
            "session authority or root expired");
  // The box from above takes the first place, so the loop adds kMaxBoxes - 1 more. This count
  // relies on no other test's box still being alive.
  std::vector<std::shared_ptr<fb::SessionFiles>> boxes = {box};
  while (boxes.size() < fb::kMaxBoxes) boxes.push_back(fb::SessionFiles::create(std::string(256, 'k'), root, [] { return true; }));
  EXPECT_EQ(error_of([&] { fb::SessionFiles::create("k", root, [] { return true; }); }), "too many live File boxes");
  EXPECT_EQ(fb::live_sessions().size(), fb::kMaxBoxes);
  // Dropping the last pointer to a box frees its place, so the next creation succeeds.
  boxes.pop_back();
  EXPECT_EQ(error_of([&] { boxes.push_back(fb::SessionFiles::create("k", root, [] { return true; })); }), "");
}

TEST(FileBox, SavingNeverReplacesAFileAndNoticesATouch) {
  Folder shared;
  Folder target;
  write_file(shared.path / "up.bin", 100, 'u');
  write_file(target.path / "taken.bin", 3, 't');
  // Shared with the authority lambda, so the test can withdraw permission after the box exists.
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto box = fb::SessionFiles::create("key", qz_test::open_temp_root(shared.path), [live] { return live->load(); });
  box->offer_from_viewer({{"up.bin", "up.bin", 100}});

  EXPECT_EQ(error_of([&] { box->save_viewer_offer_matching("up.bin", std::nullopt, (target.path / "taken.bin").string()); }),
            "destination already exists");
  EXPECT_EQ(fs::file_size(target.path / "taken.bin"), 3u) << "the existing file is unchanged";
  EXPECT_EQ(box->list_for_wing()[0].second, fb::kWaitingSave);
  // The expected offer says 99 bytes where the box holds 100, so a matching path alone is not
  // enough once an expected offer is passed.
  EXPECT_EQ(error_of([&] {
              box->save_viewer_offer_matching("up.bin", st::OfferedFile{"up.bin", "up.bin", 99},
                                              (target.path / "new.bin").string());
            }),
            "viewer offer is not in this File box");

  box->save_viewer_offer_matching("up.bin", std::nullopt, (target.path / "new.bin").string());
  EXPECT_EQ(fs::file_size(target.path / "new.bin"), 100u);
  EXPECT_EQ(box->list_for_wing()[0].second, fb::kSaved);

  // The size stays 100 and only the modification time moves, so the refusal shows that the time is
  // compared as well. The file had been saved once already, which does not exempt it from the
  // check.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {99, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shared.path / "up.bin").c_str(), times, 0), 0);
  EXPECT_EQ(error_of([&] { box->save_viewer_offer_matching("up.bin", std::nullopt, (target.path / "again.bin").string()); }),
            "offered file changed");

  live->store(false);
  // Lost authority raises an error rather than returning an empty list, which a caller could take
  // for a box without offers.
  EXPECT_EQ(error_of([&] { (void)box->list(); }), "File box authority or shared root changed");
  // The emptiness test comes first to keep the index valid; the ended box must no longer be listed
  // as live, though this test still holds a pointer to it.
  EXPECT_TRUE(fb::live_sessions().empty() || fb::live_sessions()[0] != box);
}

TEST(FileBox, NamesAreChecked) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_EQ(error_of([&] { fb::valid_name(bad); }), "invalid file name") << bad;
  EXPECT_EQ(error_of([] { fb::valid_name(std::string(256, 'n')); }), "invalid file name");
  // 255 is the longest accepted length, one below the refused name above.
  EXPECT_EQ(error_of([] { fb::valid_name(std::string(255, 'n')); }), "");
  // The explicit length keeps the bytes after the NUL; without it the string would be just "a", a
  // valid name.
  EXPECT_EQ(error_of([] { fb::valid_name(std::string("a\0b", 3)); }), "invalid file name");
  // Offers and saves are shown to the host's user by name: nothing that shows as another name.
  for (const char* shown_otherwise : {"new\nline", "ctl-\x01\x1b[31mred", "invoice\u202egpj.exe", "tab\there",
                                      "nel\u0085", "\u2066isolated\u2069", "mark\u200f.txt"}) {
    EXPECT_EQ(error_of([&] { fb::valid_name(shown_otherwise); }), "invalid file name") << shown_otherwise;
  }
  // Hebrew letters and accents pass: the rule refuses invisible direction controls, not
  // right-to-left text itself.
  EXPECT_EQ(error_of([] { fb::valid_name("\u05d3\u05d5\u05d7 r\u00e9sum\u00e9.txt"); }), "");
}

}  // namespace
