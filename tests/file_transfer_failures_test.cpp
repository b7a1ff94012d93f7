// The viewer's file transfer against a scripted host, for every answer the host's own server
// never gives: each failure has its exact text, its diagnostic line, and leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "base/runtime.hpp"
#include "client/files/operations.hpp"
#include "client/files/transfer.hpp"
#include "client/files/tree.hpp"
#include "stream/file_transfer/tests/helpers.hpp"
#include "tests/support/scripted_file_host.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace stdfs = std::filesystem;
using qz_test::Script;
using qz_test::ScriptStep;

// Hashes the bytes in memory and returns the raw digest. The vector is sized to SHA-256's 32 bytes
// before the call because EVP_Digest writes straight into it; the length it reports in n is not
// needed afterwards.
std::vector<std::uint8_t> sha256(std::string_view data) {
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}
// Copies the characters as they are, with no length or terminator added, for steps that must put
// exact bytes on the stream.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Pastes the response in as finished JSON, without quoting or escaping, so callers must pass a
// complete JSON value. frame(kDone) yields {"version":1,"response":{"type":"done"}}; only the rows
// about versions pass another number.
ScriptStep frame(std::string_view response, int version = 1) {
  return ScriptStep::frame("{\"version\":" + std::to_string(version) + ",\"response\":" + std::string(response) + "}");
}
// Size 3 is the length of "abc", which is both the content sent to downloads and the source file
// of uploads. An upload answered with 4 therefore disagrees with its own file.
const std::string kReady3 = R"({"type":"ready","size":3})";
const std::string kDone = R"({"type":"done"})";
// A correct answer to listing the root, hence the empty path. Rows also send it where a listing is
// the wrong kind of answer, to mkdir and at the end of an upload.
const std::string kListing = R"({"type":"listing","listing":{"path":"","entries":[],"delete_supported":true}})";

// Selects the client call in run_op; a new value needs a case there, or the row would run nothing
// and fail with an empty message.
enum class Op { Download, Upload, List, Mkdir, Delete, TreeDownload };

struct Row {
  const char* name;
  Op op;
  // The steps the host plays, in order, whatever the viewer asked for.
  Script script;
  // The value "finished early" is a marker and not a text to compare: for it the test only looks
  // for "finished" somewhere in the error chain.
  std::string message;  // the outermost message
  // Three words separated by spaces, so "payload true early_eof" is checked as stage=payload
  // ready_seen=true and failure=early_eof. Null skips the check of diagnostic lines.
  const char* diagnostic = nullptr;  // "stage ready_seen failure" of a download's line
  // The host stalls: the test runs out the viewer's 30 s on the manual clock, of its first wait
  // (nothing was answered) or of its last (everything but the end was sent).
  enum { None, FirstWait, LastWait } needs_time = None;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure reports;
// without it a Row would be shown as a dump of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Builds the table when the suite is registered. Names become part of the test names, so each must
// be unique and hold only letters, digits and underscores.
std::vector<Row> rows() {
  const auto good = sha256("abc");
  auto bad = good;
  // One flipped bit keeps the digest at 32 bytes, so the reply has the right shape and only the
  // comparison with the content can fail.
  bad[0] ^= 1;
  // Payload and digest go out back to back in one step: 3 bytes of "abc" and 32 of digest, 35 in
  // all, with no frame around them.
  auto content = [](std::vector<std::uint8_t> digest) {
    std::vector<std::uint8_t> b = bytes("abc");
    b.insert(b.end(), digest.begin(), digest.end());
    return ScriptStep::raw(b);
  };
  // The length is big-endian: 1 * 65536 + 1. Its row stalls right after these four bytes and does
  // not move the clock, so it passes only if the viewer refuses the length without waiting for a
  // body.
  std::vector<std::uint8_t> long_len{0, 1, 0, 1};  // 65537
  std::vector<std::uint8_t> zero_len{0, 0, 0, 0};
  // Versions 0 and 2 carry a well-formed error "x", yet the version's text is expected, so the
  // version is judged before the response. Version 256, which no longer fits in eight bits, counts
  // as a malformed frame instead. In ready_above_limit the size is 2^36 + 1, one byte over 64 GiB:
  // the diagnostic already has ready_seen=true while the stage is still response. Later stages
  // follow what was sent: payload when only "ab" of three bytes came, digest once the content was
  // complete.
  return {
      {"version0_error", Op::Download, {frame(R"({"type":"error","message":"x"})", 0), ScriptStep::finish()},
       "unsupported file transfer protocol version", "response false other"},
      {"version2_error", Op::Download, {frame(R"({"type":"error","message":"x"})", 2), ScriptStep::finish()},
       "unsupported file transfer protocol version", "response false other"},
      {"version256", Op::Download, {frame(kReady3, 256), ScriptStep::finish()}, "invalid file transfer control frame",
       "response false other"},
      {"length0", Op::Download, {ScriptStep::raw(zero_len), ScriptStep::finish()},
       "invalid file transfer control frame length", "response false other"},
      {"length65537", Op::Download, {ScriptStep::raw(long_len), ScriptStep::stall()},
       "invalid file transfer control frame length", "response false other"},
      {"unknown_type", Op::Download, {frame(R"({"type":"moved"})"), ScriptStep::finish()},
       "invalid file transfer control frame", "response false other"},
      {"host_error", Op::Download, {frame(R"({"type":"error","message":"open source file"})"), ScriptStep::finish()},
       "open source file", "response false other"},
      {"done_for_get", Op::Download, {frame(kDone), ScriptStep::finish()}, "unexpected download response",
       "response false other"},
      {"ready_above_limit", Op::Download, {frame(R"({"type":"ready","size":68719476737})"), ScriptStep::finish()},
       "unexpected download response", "response true other"},
      {"wrong_digest", Op::Download, {frame(kReady3), content(bad), ScriptStep::finish()},
       "download integrity check failed", "digest true other"},
      {"byte_after_digest", Op::Download, {frame(kReady3), content(good), ScriptStep::raw({0}), ScriptStep::finish()},
       "unexpected trailing file transfer response data", "digest true other"},
      {"early_end", Op::Download, {frame(kReady3), ScriptStep::raw(bytes("ab")), ScriptStep::finish()},
       "finished early", "payload true early_eof"},
      {"ended_before_frame", Op::Download, {ScriptStep::finish()}, "finished early", "response false early_eof"},
      {"silent", Op::Download, {ScriptStep::stall()}, "file transfer timed out", "response false timeout", Row::FirstWait},
      {"never_ends", Op::Download, {frame(kReady3), content(good), ScriptStep::stall()},
       "file transfer response timed out", "digest true timeout", Row::LastWait},
      {"upload_other_size", Op::Upload, {frame(R"({"type":"ready","size":4})"), ScriptStep::finish()},
       "unexpected upload response"},
      {"upload_integrity", Op::Upload,
       {frame(kReady3), ScriptStep::read_to_end(), frame(R"({"type":"error","message":"upload integrity check failed"})"),
        ScriptStep::finish()},
       "upload integrity check failed"},
      {"upload_listing_at_end", Op::Upload,
       {frame(kReady3), ScriptStep::read_to_end(), frame(kListing), ScriptStep::finish()},
       "unexpected upload completion response"},
      {"upload_trailing", Op::Upload,
       {frame(kReady3), ScriptStep::read_to_end(), frame(kDone), ScriptStep::raw({0}), ScriptStep::finish()},
       "unexpected trailing file transfer response data"},
      {"list_done", Op::List, {frame(kDone), ScriptStep::finish()}, "unexpected file listing response"},
      {"list_trailing", Op::List, {frame(kListing), ScriptStep::raw({0}), ScriptStep::finish()},
       "unexpected trailing file transfer response data"},
      {"list_never_ends", Op::List, {frame(kListing), ScriptStep::stall()}, "file transfer response timed out",
       nullptr, Row::LastWait},
      {"mkdir_listing", Op::Mkdir, {frame(kListing), ScriptStep::finish()}, "unexpected directory creation response"},
      {"mkdir_trailing", Op::Mkdir, {frame(kDone), ScriptStep::raw({0}), ScriptStep::finish()},
       "unexpected trailing file transfer response data"},
      {"delete_unsupported", Op::Delete,
       {frame(R"({"type":"listing","listing":{"path":"","entries":[{"name":"f","directory":false,"size":1,"delete_token":"t"}]}})"),
        ScriptStep::finish()},
       "remote host does not support file deletion"},
      {"tree_repeated_name", Op::TreeDownload,
       {frame(R"({"type":"listing","listing":{"path":"t","entries":[{"name":"a","directory":false,"size":1},{"name":"a","directory":false,"size":1}]}})"),
        ScriptStep::finish()},
       "directory listing contains an invalid or duplicate entry name"},
      {"tree_slash", Op::TreeDownload,
       {frame(R"({"type":"listing","listing":{"path":"t","entries":[{"name":"a/b","directory":false,"size":1}]}})"),
        ScriptStep::finish()},
       "directory listing contains an invalid or duplicate entry name"},
      {"tree_dotdot", Op::TreeDownload,
       {frame(R"({"type":"listing","listing":{"path":"t","entries":[{"name":"..","directory":true,"size":0}]}})"),
        ScriptStep::finish()},
       "invalid relative file path"},
      {"tree_other_path", Op::TreeDownload,
       {frame(R"({"type":"listing","listing":{"path":"u","entries":[]}})"), ScriptStep::finish()},
       "directory listing returned an unexpected path"},
  };
}

// Runs one row against a fresh host, clock and diagnostic budget. The transfer code reports
// through hooks reached by free functions; here they fill the fields under mutex_, and the test
// thread waits on those fields to learn how far the viewer has got.
class ScriptedHost : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // A budget of its own keeps the lines of earlier rows from using up the allowance, which would
    // leave a later row without the line it expects.
    ft::transfer_hooks().budget = &budget_;
    ft::transfer_hooks().diagnostic_line = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    // Called from the transfer's side just before it waits for a response. The count changes under
    // the mutex the test waits with, so a call made before the test starts waiting is still seen.
    ft::exchange_hooks().before_response_wait = [this] {
      std::lock_guard lock(mutex_);
      ++response_waits_;
      hook_waits_.notify_all();
    };
    ft::exchange_hooks().before_eof_wait = [this] {
      std::lock_guard lock(mutex_);
      eof_wait_started_ = true;
      hook_waits_.notify_all();
    };
    // Connecting finishes before the test body runs, because the body takes host_.viewer() at
    // once.
    rt_.block_on(host_.connect());
  }
  // The hooks capture this, so they are cleared only after the runtime has been shut down and no
  // longer runs transfers that could call them. Clearing them also keeps them from pointing at a
  // destroyed fixture in the next test.
  void TearDown() override {
    host_.close();
    (void)rt_.shutdown(std::chrono::seconds(5));
    ft::transfer_hooks() = {};
    ft::exchange_hooks() = {};
  }

  qz_test::TempDir local_{"qz-ft-scripted"};
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  // Built from the runtime's handle, so it must stay declared after rt_; it is then also destroyed
  // before it.
  qz_test::ScriptedFileHost host_{rt_.handle()};
  // Moves only when a test advances it. Rows with needs_time None can therefore not pass or fail
  // through a timeout of the viewer's.
  qz_base::ManualClock clock_;
  ft::DownloadDiagnosticBudget budget_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::condition_variable hook_waits_;
  bool eof_wait_started_ = false;
  int response_waits_ = 0;
};

// The connection and path are taken by value because the coroutine goes on after the spawning
// expression has ended. The clock is a reference and has to outlive the task.
asio::awaitable<void> run_op(Op op, qz_net::quic::Connection c, std::string local, qz_base::Clock& clock) {
  // No cancel flag: every wait is then a plain one, on the step limit alone (cancellation has
  // tests of its own).
  const ft::CancelFlag cancel;
  // Results are dropped since each row expects an error. The destinations f and t do not exist
  // beforehand, so whatever a failed call leaves shows up beside src.
  switch (op) {
    case Op::Download: co_await ft::download(c, local + "/f", "f", cancel, nullptr, ft::DownloadOptions(), clock); break;
    case Op::Upload: co_await ft::upload(c, local + "/src", "src", cancel, nullptr, clock); break;
    case Op::List: (void)co_await ft::list(c, "", clock); break;
    case Op::Mkdir: co_await ft::mkdir(c, "m", clock); break;
    // Name and token match the entry in the delete_unsupported row's listing, so the refusal there
    // comes from the absent delete_supported and not from a missing entry or stale token.
    case Op::Delete: co_await ft::delete_entry(c, "f", "t", clock); break;
    case Op::TreeDownload: co_await ft::download_directory(c, "t", local + "/t", cancel, nullptr, clock); break;
  }
}

TEST_P(ScriptedHost, FailsWithItsTextAndLeavesNothing) {
  const Row& row = GetParam();
  host_.set_script(row.script);
  // Written for every operation, not just uploads, so that the check of what is left over is the
  // same for all rows.
  qz_test::files::write_file(local_.path() / "src", "abc");
  // Spawned rather than run with block_on, because this thread has to move the clock while the
  // operation is waiting.
  auto task = rt_.spawn("op", run_op(row.op, host_.viewer(), local_.path().string(), clock_));
  if (row.needs_time == Row::FirstWait) {
    // Once the viewer waits for the host's first response: until then the request's writes may
    // still hold limits of their own on the clock, and moving it past one of them would leave the
    // response's limit, set afterwards, never reached.
    host_.wait_stalls(1);
    {
      // The 30 seconds here are real time and only keep a broken run from hanging; the viewer's
      // own limit runs on clock_.
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(hook_waits_.wait_for(lock, std::chrono::seconds(30), [&] { return response_waits_ > 0; }));
    }
    // The hook fires before the wait itself begins, so the limit may not be on the clock yet.
    // Advancing too early would let it be set from the later time and never expire.
    clock_.wait_for_sleepers(1);
    clock_.advance(std::chrono::seconds(30));
  } else if (row.needs_time == Row::LastWait) {
    // Once the viewer has begun its wait for the end and parked its limit.
    {
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(hook_waits_.wait_for(lock, std::chrono::seconds(30), [&] { return eof_wait_started_; }));
    }
    clock_.wait_for_sleepers(1);
    clock_.advance(std::chrono::seconds(30));
  }
  // If the operation succeeds both stay empty, which fails the row, as no row expects an empty
  // text.
  std::string message, chain;
  try {
    rt_.block_on(task.join());
  } catch (const qz_base::Error& e) {
    message = e.message();
    chain = e.chain();
  }
  // For the rows where the stream ends too soon the outermost text is not pinned down, only that
  // the cause is named somewhere in the chain.
  if (row.message == "finished early") {
    EXPECT_NE(chain.find("finished"), std::string::npos) << chain;
  } else {
    EXPECT_EQ(message, row.message) << chain;
  }
  if (row.diagnostic) {
    std::istringstream parts(row.diagnostic);
    std::string stage, ready, failure;
    parts >> stage >> ready >> failure;
    // Exactly one line per failed download: a second report of the same failure would be an error
    // too.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("stage=" + stage + " ready_seen=" + ready), std::string::npos) << lines_[0];
    // The space after the word makes it match whole, so "other" would not be satisfied by a longer
    // word that begins with it.
    EXPECT_NE(lines_[0].find("failure=" + failure + " "), std::string::npos) << lines_[0];
  }
  std::vector<std::string> left = qz_test::files::names_in(local_.path());
  // Comparing the full list catches a temporary file under any name as well as a partial
  // destination.
  EXPECT_EQ(left, std::vector<std::string>{"src"});
}

// The generator replaces GoogleTest's index with the row's name, giving tests that end in /silent
// or /wrong_digest and can be picked by filter.
INSTANTIATE_TEST_SUITE_P(Rows, ScriptedHost, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds listings straight into a plan, with no host, since these sizes and counts could not be
// served from real files.
TEST(TreePlanChecks, BoundsAreCheckedBeforeAnythingIsCreated) {
  using qz_stream::file_transfer_fs::Entry;
  auto file = [](std::string name, std::uint64_t size) { return Entry{std::move(name), false, size, {}, {}}; };
  // Returns the error's text, or "" if the listing was accepted. The default path "t" equals the
  // path in each listing used here, so the check for an unexpected path stays out of the way.
  auto fail_of = [](ft::TreePlan& plan, const ft::Listing& l, std::string_view rel = "", std::string_view path = "t") {
    try {
      plan.add_listing(rel, path, l, nullptr);
    } catch (const qz_base::Error& e) {
      return e.message();
    }
    return std::string();
  };
  ft::TreePlan plan;
  // 2^36 + 1 bytes, one more than 64 GiB.
  EXPECT_EQ(fail_of(plan, {"t", {file("a", 68'719'476'737)}, false}), "file exceeds transfer limit");
  plan = {};
  // Adding 2 to UINT64_MAX - 1 wraps to 0, which would look like a tiny total if the sum were
  // compared with the limit after adding.
  plan.total_bytes = UINT64_MAX - 1;
  EXPECT_EQ(fail_of(plan, {"t", {file("a", 2)}, false}), "directory size exceeds transfer limit");
  plan = {};
  plan.entries.resize(ft::kTreeEntriesMax);
  EXPECT_EQ(fail_of(plan, {"t", {file("a", 1)}, false}), "directory exceeds transfer entry limit");
  plan = {};
  // One place is left and one file is added, so the plan ends exactly at the maximum, which is
  // still allowed.
  plan.entries.resize(ft::kTreeEntriesMax - 1);
  EXPECT_EQ(fail_of(plan, {"t", {file("a", 1)}, false}), "");
  ft::Listing many{"t", {}, false};
  // Distinct names and zero sizes rule out the duplicate and size checks, leaving the number of
  // entries in a single listing as the reason.
  for (int i = 0; i < 4097; ++i) many.entries.push_back(file("f" + std::to_string(i), 0));
  plan = {};
  EXPECT_EQ(fail_of(plan, many), "directory has too many entries");
}

// The clock moves by one poll interval only, so the wait must end through the flag; the expected
// text tells a cancellation from a timeout.
TEST(Cancellation, AFlagSetWhileTheHostStallsEndsTheWaitAfterOnePoll) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  qz_test::ScriptedFileHost host(rt.handle());
  rt.block_on(host.connect());
  host.set_script({ScriptStep::stall()});
  qz_base::ManualClock clock;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  qz_test::TempDir local("qz-ft-cancel");
  auto task = rt.spawn("op", ft::download(host.viewer(), (local.path() / "f").string(), "f", cancel, nullptr, {}, clock));
  host.wait_stalls(1);
  // The step limit and the cancel poll are parked.
  clock.wait_for_sleepers(2);
  // Set before the clock moves, so the poll that wakes finds it. In the other order the poll could
  // go back to sleep on a clock nobody advances again, and the join would not return.
  cancel->store(true);
  clock.advance(ft::kCancelPoll);
  std::string message;
  try {
    rt.block_on(task.join());
  } catch (const qz_base::Error& e) {
    message = e.message();
  }
  EXPECT_EQ(message, "file transfer cancelled");
  EXPECT_TRUE(stdfs::is_empty(local.path()));
  host.close();
  (void)rt.shutdown(std::chrono::seconds(5));
}

TEST(Cancellation, ASetFlagStopsATransferAtItsFirstCheck) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  qz_test::ScriptedFileHost host(rt.handle());
  rt.block_on(host.connect());
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  qz_test::TempDir local("qz-ft-cancel");
  std::string message;
  try {
    rt.block_on(ft::download(host.viewer(), (local.path() / "f").string(), "f", cancel, nullptr));
  } catch (const qz_base::Error& e) {
    message = e.message();
  }
  EXPECT_EQ(message, "file transfer cancelled");
  // The flag was up from the start, so the transfer must stop before any request reaches the host.
  EXPECT_TRUE(host.requests().empty());
  host.close();
  (void)rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
