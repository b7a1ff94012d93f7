// The viewer's file transfer over loopback QUIC against the loopback test host, which serves
// tag-10 streams with the host's own server over a folder of the test's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "client/files/operations.hpp"
#include "client/files/transfer.hpp"
#include "client/files/tree.hpp"
#include "host/files/server.hpp"
#include "stream/file_transfer/tests/helpers.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/loopback_host.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace stdfs = std::filesystem;
using qz_test::files::first_difference;
using qz_test::files::names_in;
using qz_test::files::no_temporaries;
using qz_test::files::random_bytes;
using qz_test::files::regular_files;
using qz_test::files::read_file;
using qz_test::files::sha256sum;
using qz_test::files::write_file;
using qz_test::files::write_gibibyte;
using qz_test::files::write_thousand_files;

// A new, unset flag for each call, so cancelling one transfer cannot affect another. It is shared
// so that a progress callback can hold the same flag as the transfer.
std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// Connects a viewer to a real host in the same process. shared_ is the folder the host serves and
// local_ the viewer's side, so tests arrange and check both ends directly on disk.
class ViewerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    qz_test::LoopbackHostOptions options;
    options.pictures = false;
    // Remote paths are relative to this folder: "a/b" in a request means shared_/a/b.
    options.file_root = shared_.path().string();
    host_ = std::make_unique<qz_test::LoopbackHost>(options);
    qz_test::Banner banner{host_->port(), qz_base::parse_hex_array<32>(host_->fingerprint_hex())};
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that lives until block_on returns.
    auto body = [&]() -> asio::awaitable<void> {
      link_ = co_await qz_test::connect_viewer(banner);
      control_ = co_await qz_test::open_control(link_);
    };
    rt_.block_on(body());
  }
  // The link is closed while the runtime can still work on it, and the hooks are reset last, so
  // that one test's budget, line sink or step callback does not carry over into the next.
  void TearDown() override {
    link_.connection.close(0, "done");
    link_.endpoint.close(0, "done");
    (void)rt_.shutdown(std::chrono::seconds(5));
    ft::transfer_hooks() = {};
    ft::server_hooks() = {};
  }
  qz_net::quic::Connection conn() const { return link_.connection; }

  // The outermost message of what `op` fails with ("" on success), and the whole chain.
  template <class T>
  std::string failure(asio::awaitable<T> op) {
    // Runs the operation to its end on the test's thread and discards its value. Errors of other
    // types are not caught and fail the test.
    try {
      rt_.block_on(std::move(op));
    } catch (const qz_base::Error& e) {
      // Written only on failure: after a success chain_ still holds the text of the last failure,
      // so it is meaningful only next to a non-empty result.
      chain_ = e.chain();
      return e.message();
    }
    return "";
  }

  qz_test::TempDir shared_{"qz-ft-host"};
  qz_test::TempDir local_{"qz-ft-viewer"};
  std::unique_ptr<qz_test::LoopbackHost> host_;
  // Declared before the link and control stream, which are therefore destroyed first.
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  qz_test::ViewerLink link_;
  qz_net::quic::BiStream control_;
  std::string chain_;
};

// Deletion needs the token from a listing, and the token stands for the entry as it was listed.
// The test walks through a stale token, a fresh one and an empty one.
TEST_F(ViewerFiles, ListsCreatesAndDeletesWithAFreshToken) {
  write_file(shared_.path() / "a/b/c.txt", "abc");
  const auto top = rt_.block_on(ft::list(conn(), ""));
  // Only "a" is expected although c.txt lies two levels down: a listing covers one folder.
  ASSERT_EQ(top.entries.size(), 1u);
  EXPECT_EQ(top.entries[0].name, "a");
  EXPECT_TRUE(top.delete_supported);

  EXPECT_EQ(failure(ft::mkdir(conn(), "a/new")), "");
  EXPECT_TRUE(stdfs::is_directory(shared_.path() / "a/new"));
  // The empty path names the root, which may be listed but not created. A ".." component is
  // refused even where, as in a/../x, the result would stay inside the root.
  EXPECT_EQ(failure(ft::mkdir(conn(), "")), "invalid relative file path");
  EXPECT_EQ(failure(ft::mkdir(conn(), "a/../x")), "invalid relative file path");

  const auto listing = rt_.block_on(ft::list(conn(), "a/b"));
  ASSERT_EQ(listing.entries.size(), 1u);
  // Copied out as the token of the old file, to be used after the content has changed.
  const std::string token = *listing.entries[0].delete_token;
  // The file is replaced by another of the same name: the token the person saw is stale.
  write_file(shared_.path() / "a/b/c.txt", "other content");
  EXPECT_EQ(failure(ft::delete_entry(conn(), "a/b/c.txt", token)), "entry changed; refresh the directory before deleting");
  EXPECT_TRUE(stdfs::exists(shared_.path() / "a/b/c.txt"));
  const auto fresh = rt_.block_on(ft::list(conn(), "a/b"));
  // Listing again gives a token for the new content, and with it the same request succeeds.
  EXPECT_EQ(failure(ft::delete_entry(conn(), "a/b/c.txt", *fresh.entries[0].delete_token)), "");
  EXPECT_FALSE(stdfs::exists(shared_.path() / "a/b/c.txt"));
  // The file is gone by now and the token is empty; the answer is still the text that asks for a
  // refresh.
  EXPECT_EQ(failure(ft::delete_entry(conn(), "a/b/c.txt", "")), "entry changed; refresh the directory before deleting");
}

TEST_F(ViewerFiles, FilesGoDownAndUpWholeAndChecked) {
  // 196,625 bytes: three full pieces of 65,536 and a last one of 17, so the transfer has to handle
  // a short final piece.
  const std::string content = random_bytes(3 * 65'536 + 17, 1);
  write_file(shared_.path() / "big.bin", content);
  write_file(shared_.path() / "empty", "");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::mutex m;
  // The callback may run on another thread than the test's, hence the lock around the list.
  ft::Progress progress = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(m);
    seen.emplace_back(done, total);
  };
  const auto dest = (local_.path() / "big.bin").string();
  EXPECT_EQ(failure(ft::download(conn(), dest, "big.bin", flag(), progress)), "") << chain_;
  EXPECT_EQ(read_file(dest), content);
  ASSERT_FALSE(seen.empty());
  // Only the ends of the progress are fixed, 0 of the total first and the total of the total last;
  // how many reports lie between is left open.
  EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{content.size()}));
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "empty").string(), "empty", flag(), nullptr)), "");
  EXPECT_EQ(stdfs::file_size(local_.path() / "empty"), 0u);

  // An existing destination is left as it is, before anything is asked of the host.
  write_file(local_.path() / "keep", "mine");
  // The person sees the outermost message; the reason, that the destination exists, sits one level
  // down in the chain.
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "keep").string(), "big.bin", flag(), nullptr)),
            "create destination file");
  EXPECT_EQ(chain_, "create destination file: destination already exists");
  EXPECT_EQ(read_file(local_.path() / "keep"), "mine");

  stdfs::create_directory(shared_.path() / "up");
  // Uploads the copy that was just downloaded, so comparing the host's file with the original
  // content covers the round trip.
  EXPECT_EQ(failure(ft::upload(conn(), dest, "up/copy.bin", flag(), nullptr)), "") << chain_;
  EXPECT_EQ(read_file(shared_.path() / "up/copy.bin"), content);
  EXPECT_TRUE(no_temporaries(shared_.path()));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

// Content moves in batches of whole chunks handed between the transfer's thread and the
// runtime: sizes at and around those edges must still arrive byte for byte, both ways.
TEST_F(ViewerFiles, SizesAtChunkAndBatchEdgesGoDownAndUpWhole) {
  // One byte under, exactly at and one over a batch, then a batch followed by a full chunk and 5
  // bytes, and two batches followed by 7. The smallest two never fill a chunk.
  const std::vector<std::uint64_t> sizes = {
      1, ft::kChunk - 1, ft::kBatch - 1, ft::kBatch, ft::kBatch + 1, ft::kBatch + ft::kChunk + 5, 2 * ft::kBatch + 7};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Adds the size to any failure message in the loop, which would otherwise not tell which round
    // failed.
    SCOPED_TRACE(sizes[i]);
    const std::string name = "s" + std::to_string(i);
    const std::string content = random_bytes(sizes[i], static_cast<std::uint32_t>(10 + i));
    write_file(shared_.path() / name, content);
    const auto down = (local_.path() / name).string();
    EXPECT_EQ(failure(ft::download(conn(), down, name, flag(), nullptr)), "") << chain_;
    EXPECT_EQ(read_file(down), content);
    EXPECT_EQ(failure(ft::upload(conn(), down, "up-" + name, flag(), nullptr)), "") << chain_;
    EXPECT_EQ(read_file(shared_.path() / ("up-" + name)), content);
  }
  EXPECT_TRUE(no_temporaries(shared_.path()));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

// Confirmation lets a download replace an existing file, but not a folder or a symbolic link.
TEST_F(ViewerFiles, AConfirmedOverwriteReplacesOnlyARegularFile) {
  write_file(shared_.path() / "f", "new");
  write_file(local_.path() / "f", "old");
  const auto dest = (local_.path() / "f").string();
  EXPECT_EQ(failure(ft::download(conn(), dest, "f", flag(), nullptr, {.replace_confirmed = true})), "") << chain_;
  EXPECT_EQ(read_file(dest), "new");
  stdfs::create_directory(local_.path() / "dir");
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "dir").string(), "f", flag(), nullptr,
                                 {.replace_confirmed = true})),
            "create destination file");
  EXPECT_EQ(chain_, "create destination file: destination is not a regular file");
  stdfs::create_symlink(dest, local_.path() / "link");
  // The link leads to a regular file that could itself be replaced, so the refusal shows that the
  // link is judged and not its target. It must still be a link afterwards.
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "link").string(), "f", flag(), nullptr,
                                 {.replace_confirmed = true})),
            "create destination file");
  EXPECT_TRUE(stdfs::is_symlink(local_.path() / "link"));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

// Changes the viewer's side from inside the progress callback, which puts each change at a known
// point of the transfer.
TEST_F(ViewerFiles, LocalChangesDuringATransferFailItAndPublishNothing) {
  write_file(shared_.path() / "f", random_bytes(2 * 65'536, 2));
  stdfs::create_directory(local_.path() / "in");
  // The destination's folder is moved away and replaced once the content is in.
  ft::Progress swap = [&](std::uint64_t done, std::uint64_t total) {
    // The first report is 0 of 131,072 and does nothing; the swap waits for the last one, when the
    // content is in but the file has not been published. The test on total keeps a report of 0 of
    // 0 from triggering it.
    if (done == total && total > 0) {
      stdfs::rename(local_.path() / "in", local_.path() / "moved");
      stdfs::create_directory(local_.path() / "in");
    }
  };
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "in/f").string(), "f", flag(), swap)),
            "publish destination file");
  EXPECT_EQ(chain_, "publish destination file: destination directory changed before publish");
  EXPECT_TRUE(stdfs::is_empty(local_.path() / "in"));
  // The folder that was moved away must be empty as well: the unpublished file is cleaned up where
  // it really is, not only under the old path.
  EXPECT_TRUE(stdfs::is_empty(local_.path() / "moved"));

  write_file(local_.path() / "src", random_bytes(3 * 65'536, 3));
  ft::Progress cut = [&](std::uint64_t done, std::uint64_t) {
    // After the first 65,536 of 196,608 bytes the source is cut to 65,546, so it ends long before
    // the size the upload began with.
    if (done == 65'536) stdfs::resize_file(local_.path() / "src", 65'536 + 10);
  };
  EXPECT_EQ(failure(ft::upload(conn(), (local_.path() / "src").string(), "src", flag(), cut)),
            "source file changed during upload");
  // The host received part of the content and must not show it under the final name.
  EXPECT_FALSE(stdfs::exists(shared_.path() / "src"));
}

// Waits for the host's serving steps to end, as the server reports them.
struct StepsEnded {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex; the host's hook raises it and the test waits for it.
  int ended = 0;
  // Returns false if fewer than n steps have ended after 30 seconds. Comparing with >= lets
  // further steps finish without upsetting the wait, and steps that ended before the call count
  // too.
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= n; });
  }
};

TEST_F(ViewerFiles, ACancelledDownloadFreesTheHostsSlot) {
  // Held by shared_ptr and captured by value, because the hook stays installed until TearDown and
  // may be called after the test body has returned.
  auto steps = std::make_shared<StepsEnded>();
  ft::server_hooks().after_step = [steps] {
    std::lock_guard lock(steps->mutex);
    ++steps->ended;
    steps->changed.notify_all();
  };
  // Far more than the stream's flow-control windows hold: the host is still sending when the
  // viewer gives up.
  write_file(shared_.path() / "huge", random_bytes(64u << 20, 4));
  auto cancel = flag();
  // Raises the flag from within the transfer once 65,536 bytes have arrived, so the cancellation
  // falls in the middle of the content and not before it.
  ft::Progress stop = [cancel](std::uint64_t done, std::uint64_t) {
    if (done >= 65'536) cancel->store(true);
  };
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "huge").string(), "huge", cancel, stop)),
            "file transfer cancelled");
  EXPECT_FALSE(stdfs::exists(local_.path() / "huge"));
  EXPECT_TRUE(no_temporaries(local_.path()));
  // The host's step ends without sending the rest of the 64 MiB.
  EXPECT_TRUE(steps->wait_for(1));
}

// Empty folders and empty files carry no content, so they are lost if a copy only follows the
// data; both directions are checked for them.
TEST_F(ViewerFiles, TreesGoBothWaysWithEmptyFoldersAndEmptyFiles) {
  write_file(shared_.path() / "t/a.txt", "a");
  write_file(shared_.path() / "t/zero", "");
  write_file(shared_.path() / "t/sub/deeper/b.bin", random_bytes(70'000, 5));
  stdfs::create_directories(shared_.path() / "t/empty");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ft::Progress progress = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  EXPECT_EQ(failure(ft::download_directory(conn(), "t", (local_.path() / "t").string(), flag(), progress)), "")
      << chain_;
  EXPECT_EQ(read_file(local_.path() / "t/a.txt"), "a");
  EXPECT_EQ(stdfs::file_size(local_.path() / "t/zero"), 0u);
  EXPECT_EQ(read_file(local_.path() / "t/sub/deeper/b.bin"), read_file(shared_.path() / "t/sub/deeper/b.bin"));
  EXPECT_TRUE(stdfs::is_directory(local_.path() / "t/empty"));
  ASSERT_FALSE(seen.empty());
  // The total covers the whole tree and is known at the first report: 1 byte in a.txt, 0 in zero
  // and 70,000 in b.bin make 70,001.
  EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{70'001}));
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{70'001}, std::uint64_t{70'001}));

  EXPECT_EQ(failure(ft::upload_directory(conn(), (local_.path() / "t").string(), "back", flag(), nullptr)), "")
      << chain_;
  // Uploads the downloaded tree under a new name, so the host can be compared with its own
  // original.
  EXPECT_EQ(names_in(shared_.path() / "back"), names_in(shared_.path() / "t"));
  EXPECT_EQ(read_file(shared_.path() / "back/sub/deeper/b.bin"), read_file(shared_.path() / "t/sub/deeper/b.bin"));
  EXPECT_TRUE(stdfs::is_directory(shared_.path() / "back/empty"));
  EXPECT_EQ(stdfs::file_size(shared_.path() / "back/zero"), 0u);

  // An existing local destination folder: nothing is written into it.
  EXPECT_EQ(failure(ft::download_directory(conn(), "t", (local_.path() / "t").string(), flag(), nullptr)),
            "create destination directory; a partial copy may remain");
}

// Checks the depth limit on both sides of its edge, and that the deeper tree is turned down while
// planning, before a destination folder is made.
TEST_F(ViewerFiles, DepthSixtyFourCopiesAndSixtyFiveIsRefusedBeforeAnything) {
  stdfs::path deep = shared_.path() / "d";
  for (int i = 0; i < 63; ++i) deep /= "x";
  write_file(deep / "f", "leaf");  // d/ + 63 folders + f: 64 components below d
  EXPECT_EQ(failure(ft::download_directory(conn(), "d", (local_.path() / "d").string(), flag(), nullptr)), "")
      << chain_;
  stdfs::path copied = local_.path() / "d";
  for (int i = 0; i < 63; ++i) copied /= "x";
  EXPECT_EQ(read_file(copied / "f"), "leaf");

  // Turns the last "x" level into a parent of another one: 64 folders and the file g give 65
  // components below d, one too many.
  stdfs::create_directory(deep / "x");
  write_file(deep / "x" / "g", "too deep");
  EXPECT_EQ(failure(ft::download_directory(conn(), "d", (local_.path() / "d2").string(), flag(), nullptr)),
            "directory exceeds transfer depth limit");
  EXPECT_FALSE(stdfs::exists(local_.path() / "d2"));
  // The upload reads the host's folder directly as its local source, since the download of the
  // deeper tree was refused and left no local copy of it.
  EXPECT_EQ(failure(ft::upload_directory(conn(), (shared_.path() / "d").string(), "d3", flag(), nullptr)),
            "directory exceeds transfer depth limit");
  EXPECT_FALSE(stdfs::exists(shared_.path() / "d3"));
}

// The plan fixes each file's size before copying begins. A file that no longer matches stops the
// copy, but files already finished are kept, unlike in a single download.
TEST_F(ViewerFiles, AHostFileGrowingAfterThePlanFailsTheTreeAndKeepsWhatWasCopied) {
  write_file(shared_.path() / "g/1-first", "first");
  write_file(shared_.path() / "g/2-grows", "grows");
  // Right after planning, before any copy.
  ft::Progress grow = [&](std::uint64_t done, std::uint64_t) {
    // The first report has done at 0 and comes after planning, so 2-grows was planned with 5 bytes
    // and has 9 when its turn comes.
    if (done == 0) std::ofstream(shared_.path() / "g/2-grows", std::ios::app) << "more";
  };
  EXPECT_EQ(failure(ft::download_directory(conn(), "g", (local_.path() / "g").string(), flag(), grow)),
            "directory download failed; a partial copy may remain");
  EXPECT_EQ(chain_, "directory download failed; a partial copy may remain: source file changed during directory download");
  // This relies on 1-first being copied before 2-grows. The file that failed leaves neither a
  // partial copy nor a temporary one.
  EXPECT_EQ(read_file(local_.path() / "g/1-first"), "first");
  EXPECT_FALSE(stdfs::exists(local_.path() / "g/2-grows"));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

// Both bounds belong to the budget object: a number of lines, and a span of time measured on the
// transfer's clock.
TEST_F(ViewerFiles, DiagnosticLinesStopAtThirtyAndAfterTenMinutes) {
  std::vector<std::string> lines;
  std::mutex m;
  ft::DownloadDiagnosticBudget budget;
  ft::transfer_hooks().budget = &budget;
  ft::transfer_hooks().diagnostic_line = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  };
  qz_base::ManualClock clock;
  // The clock stands still for all 31 failures, so only the count can stop the lines. The last
  // download still fails with its usual text; just its line is dropped.
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "x").string(), "missing", flag(), nullptr, {}, clock)),
              "open source file");
  }
  EXPECT_EQ(lines.size(), 30u);
  // The host refused before any ready response, so ready_seen is false and no payload was counted.
  // The line includes its own newline.
  EXPECT_EQ(lines.front(),
            "file_transfer_download_diagnostic stage=response ready_seen=false payload_bytes=0 failure=other "
            "cancel_requested=false\n");

  // A new budget with none of its lines used, so that the silence below can only come from the
  // time.
  ft::DownloadDiagnosticBudget later;
  ft::transfer_hooks().budget = &later;
  lines.clear();
  write_file(shared_.path() / "ok", "ok");
  // The budget was built without a clock, so a download is run at the present time before the
  // clock moves. It succeeds and prints nothing, which leaves the count untouched.
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "ok").string(), "ok", flag(), nullptr, {}, clock)), "");
  EXPECT_TRUE(lines.empty());
  clock.advance(std::chrono::seconds(600));
  // After 600 seconds the failure is still reported to the caller as before, but no longer as a
  // diagnostic line.
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "y").string(), "missing", flag(), nullptr, {}, clock)),
            "open source file");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(stdfs::exists(local_.path() / "x"));
}

// The same paths as the small tests, at a size and a number of files where flow control and the
// reuse of streams matter.
TEST_F(ViewerFiles, AGibibyteAndAThousandFileTreeGoDownAndUp) {
  write_gibibyte(shared_.path() / "big");
  write_thousand_files(shared_.path() / "tree");
  // Each transfer takes what the machine's pace makes it (under the sanitizers on a loaded
  // machine a gibibyte takes minutes); one that stands still fails by itself, on the transfer's
  // own 30 s limit on a step, well within this bound.
  const qz_base::LongStep whole_transfer(std::chrono::seconds(600));
  EXPECT_EQ(failure(ft::download(conn(), (local_.path() / "big").string(), "big", flag(), nullptr)), "") << chain_;
  // Compares digests, so that two gibibyte files need not be held in memory as strings.
  EXPECT_EQ(sha256sum(local_.path() / "big"), sha256sum(shared_.path() / "big"));
  EXPECT_EQ(failure(ft::upload(conn(), (local_.path() / "big").string(), "big-back", flag(), nullptr)), "") << chain_;
  EXPECT_EQ(sha256sum(shared_.path() / "big-back"), sha256sum(shared_.path() / "big"));

  EXPECT_EQ(failure(ft::download_directory(conn(), "tree", (local_.path() / "tree").string(), flag(), nullptr)), "")
      << chain_;
  EXPECT_EQ(failure(ft::upload_directory(conn(), (local_.path() / "tree").string(), "tree-back", flag(), nullptr)), "")
      << chain_;
  // Makes sure the comparisons below run over a full tree, since two empty folders would also show
  // no difference.
  EXPECT_EQ(regular_files(shared_.path() / "tree"), 1000u);
  EXPECT_EQ(first_difference(shared_.path() / "tree", local_.path() / "tree"), "");
  // Compares the original with the copy that went down and up again, so a fault in either
  // direction would show here.
  EXPECT_EQ(first_difference(shared_.path() / "tree", shared_.path() / "tree-back"), "");
  EXPECT_TRUE(no_temporaries(shared_.path()));
  EXPECT_TRUE(no_temporaries(local_.path()));
}

}  // namespace
