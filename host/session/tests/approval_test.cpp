/*
 * Exercises the local approval gate at three levels: the plain rules for decisions, user labels
 * and snapshots, a running gate with its watcher, and the client that writes a decision for it. In
 * the gate tests a viewer's request waits as a coroutine on the fixture's runtime, the gate lists
 * it in a status file, and a decision file dropped in the same folder answers it. Decisions quote
 * the pid and nonce read from that status, so a test has to let the watcher publish a snapshot
 * before it writes one. Time comes from a manual clock, which makes ages such as 5000 and 5001 ms
 * exact, while watcher passes are counted and waited for.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "host/session/approval.hpp"
#include "stream/private_files.hpp"
#include "host/session/tests/test_peer.hpp"
#include "tests/fakes/approval_launcher.hpp"

namespace {

namespace ha = qz_stream::host_approval;
namespace fl = qz_test::approval;
using namespace std::chrono_literals;

// Zero-padded to 32 lower-case hex digits, so id_n(0xabc) is 29 zeros followed by "abc".
std::string id_n(int n) { return fmt::format("{:032x}", n); }

// The decision rules on their own, with the replay memory they share.
TEST(ApprovalDecision, AcceptTable) {
  const std::uint32_t pid = 4242;
  const std::string nonce = id_n(0xabc);
  const std::uint64_t now = 1'700'000'000'000;
  // A decision that passes each check. Every refused case below changes one field of it, so the
  // refusal can only come from that field.
  auto good = [&] {
    ha::Decision d;
    d.pid = pid;
    d.nonce = nonce;
    d.request_id = id_n(1);
    d.issued_ms = now;
    d.approve = true;
    d.ids = {id_n(100)};
    return d;
  };
  struct C {
    const char* what;
    std::function<void(ha::Decision&)> change;
    bool accepted;
  };
  // The cases sit on both sides of each limit: an age of 5000 ms passes and 5001 fails, eight ids
  // pass and nine fail. Request ids may be upper-case hex, but the nonce has to match as text:
  // "…ABC" is refused against "…abc" although both spell the same number.
  const std::vector<C> cases = {
      {"as written", [](ha::Decision&) {}, true},
      {"issued exactly 5000 ms ago", [&](ha::Decision& d) { d.issued_ms = now - 5000; }, true},
      {"upper-case hex ids", [&](ha::Decision& d) { d.ids = {"ABCDEF0123456789ABCDEF0123456789"}; }, true},
      {"eight ids", [&](ha::Decision& d) { d.ids = {id_n(1), id_n(2), id_n(3), id_n(4), id_n(5), id_n(6), id_n(7), id_n(8)}; }, true},
      {"version 2", [](ha::Decision& d) { d.version = 2; }, false},
      {"another pid", [](ha::Decision& d) { d.pid = 4243; }, false},
      {"another nonce", [](ha::Decision& d) { d.nonce = id_n(0xabd); }, false},
      {"nonce case differs", [&](ha::Decision& d) { d.nonce = "00000000000000000000000000000ABC"; }, false},
      {"request id too short", [](ha::Decision& d) { d.request_id = "abc"; }, false},
      {"issued 1 ms in the future", [&](ha::Decision& d) { d.issued_ms = now + 1; }, false},
      {"issued 5001 ms ago", [&](ha::Decision& d) { d.issued_ms = now - 5001; }, false},
      {"no ids", [](ha::Decision& d) { d.ids.clear(); }, false},
      {"nine ids", [&](ha::Decision& d) { d.ids = {id_n(1), id_n(2), id_n(3), id_n(4), id_n(5), id_n(6), id_n(7), id_n(8), id_n(9)}; }, false},
      {"repeated id", [&](ha::Decision& d) { d.ids = {id_n(1), id_n(1)}; }, false},
      {"an id not hex", [&](ha::Decision& d) { d.ids = {std::string(32, 'g')}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new memory for each case, because all of them reuse request id 1 and the second accepted
    // one would otherwise be refused as a replay.
    ha::ReplayMemory memory;
    auto d = good();
    c.change(d);
    EXPECT_EQ(ha::accept_decision(memory, d, pid, nonce, now), c.accepted);
    // A refused decision must leave no entry behind, or bad input could use up the memory's
    // limited room.
    EXPECT_EQ(memory.ids.size(), c.accepted ? 1u : 0u);
  }
}

TEST(ApprovalDecision, ReplayAndMemoryLimit) {
  const std::uint32_t pid = 7;
  const std::string nonce = id_n(9);
  std::uint64_t now = 1'000'000;
  ha::ReplayMemory memory;
  // Captures `now` by reference, so a decision built after the clock moves carries the new time
  // and is not stale itself.
  auto decision = [&](int n) {
    ha::Decision d;
    d.pid = pid;
    d.nonce = nonce;
    d.request_id = id_n(n);
    d.issued_ms = now;
    d.ids = {id_n(1000 + n)};
    return d;
  };
  ASSERT_TRUE(ha::accept_decision(memory, decision(1), pid, nonce, now));
  // At 4000 ms the decision is still young enough to pass the age check, so only the remembered
  // request id can refuse it.
  EXPECT_FALSE(ha::accept_decision(memory, decision(1), pid, nonce, now + 4000)) << "replay within 5 s";
  // 128 accepted within five seconds: the next one is ignored until the oldest expire.
  for (int n = 2; n <= 128; ++n) ASSERT_TRUE(ha::accept_decision(memory, decision(n), pid, nonce, now));
  // Decision 129 is fresh and has an unused id; it is refused purely because 128 entries are held.
  // Dropping the oldest entry to make room would let that one be replayed.
  EXPECT_FALSE(ha::accept_decision(memory, decision(129), pid, nonce, now));
  // One millisecond past the 5000 ms window, so all 128 entries expire together and the next
  // accepted decision leaves a memory of exactly one.
  now += 5001;
  EXPECT_TRUE(ha::accept_decision(memory, decision(129), pid, nonce, now));
  EXPECT_EQ(memory.ids.size(), 1u);
  EXPECT_TRUE(ha::accept_decision(memory, decision(1), pid, nonce, now)) << "remembered ids expire after 5 s";
}

// The length limit is 128 bytes. Text outside ASCII is allowed when it is valid UTF-8, as the
// three-byte character here shows. Refused are the empty label, 129 bytes, a newline, DEL, the
// control character U+0085 (valid UTF-8, but not printable) and a lone 0xff, which is not UTF-8 at
// all.
TEST(ApprovalIds, UserIdRule) {
  EXPECT_TRUE(ha::valid_user_id("Viewer at 127.0.0.1:5000"));
  EXPECT_TRUE(ha::valid_user_id(std::string(128, 'a')));
  EXPECT_TRUE(ha::valid_user_id("\xE3\x81\x82"));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a\nb"), std::string("a\x7f"),
                          std::string("\xC2\x85"), std::string("\xff")}) {
    EXPECT_FALSE(ha::valid_user_id(bad)) << bad;
  }
}

using qz_test::TestPeer;

// A gate in a private temporary directory, on a manual clock, with a count of watcher passes.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qz-approval-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only named here and not created: the gate makes the folder itself, and some tests put
    // something else in its place first.
    dir_ = root_ / "approval-actions";
  }
  void TearDown() override {
    // The gate goes before its folder, and before the fixture's members are destroyed: `mutex_`
    // and `cv_` are declared after `gate_` and would be destroyed first, while the gate's pass
    // callback still uses them.
    gate_.reset();
    std::filesystem::remove_all(root_);
  }

  // Returns the gate without storing it in `gate_`, so that a test can hold two gates on one
  // folder. The helpers below work on `gate_`, which the test has to set.
  std::shared_ptr<ha::Gate> start() {
    ha::GateOptions o;
    o.dir = dir_;
    o.clock = &clock_;
    o.on_pass = [this] {
      {
        // The lock covers just the count and is released before the notification, so a woken
        // waiter does not block on it at once.
        std::lock_guard lock(mutex_);
        ++passes_;
      }
      cv_.notify_all();
    };
    return ha::Gate::start(std::move(o));
  }
  // Waits until the watcher has run `n` more passes.
  void wait_passes(int n) {
    std::unique_lock lock(mutex_);
    // The target counts from the present: with 7 passes done and n = 2 it is 9. Tests that have
    // just changed the folder ask for two, since a pass already under way may have looked before
    // the change, and the second one starts after it.
    const int target = passes_ + n;
    qz_base::wait_bounded(cv_, lock, fmt::format("watcher pass {}", target), [&] { return passes_ >= target; },
                          [&] { return fmt::format("{} passes", passes_); });
  }
  void wait_pending(std::size_t n) {
    // A request is queued by a coroutine on another thread, so a test has to wait for the count
    // before it relies on the entry being there.
    qz_base::poll_bounded(
        fmt::format("{} approvals pending", n), [&] { return gate_->pending_count() == n; },
        [&] { return fmt::format("{} pending", gate_->pending_count()); });
  }
  // The status file once the watcher has refreshed it.
  fl::Snapshot refreshed() {
    // Moves the shared clock, so each call also uses up 500 ms of the waiting requests' time and
    // ages earlier snapshots and decisions by as much.
    clock_.advance(500ms);
    wait_passes(2);
    auto s = fl::read_status(dir_, gate_->pid());
    EXPECT_TRUE(s.has_value());
    // An empty snapshot stands in for a missing file: the check above has already failed the test,
    // and the caller can go on without reading an empty optional.
    return s.value_or(fl::Snapshot{});
  }
  qz_base::JoinHandle<bool> ask(std::shared_ptr<TestPeer> peer, std::string user = "Viewer at 127.0.0.1:4000") {
    // Starts the wait and returns at once; the handle yields the answer, or throws the error that
    // ended the wait. The permission "control" and the clipboard flag are what the status file is
    // later expected to show.
    return rt_.spawn("qz-ask", gate_->request(std::move(peer), std::move(user), "control", true));
  }
  // Decisions are stamped from the clock the gate reads, so one written now has an age of exactly
  // 0.
  std::uint64_t unix_now() const { return static_cast<std::uint64_t>(clock_.unix_ms()); }

  std::filesystem::path root_, dir_;
  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-gate-test", .workers = 2});
  std::shared_ptr<ha::Gate> gate_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int passes_ = 0;
};

TEST_F(GateTest, ApprovedAndRefusedRequestsAnswerTheirViewers) {
  gate_ = start();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto first = std::make_shared<TestPeer>();
  auto second = std::make_shared<TestPeer>();
  auto a = ask(first, "Viewer at 127.0.0.1:4000");
  auto b = ask(second, "Viewer at 127.0.0.1:4001");
  wait_pending(2);
  const auto snap = refreshed();
  EXPECT_EQ(snap.nonce, gate_->nonce());
  ASSERT_EQ(snap.pending.size(), 2u);
  EXPECT_LT(snap.pending[0].id, snap.pending[1].id) << "listed in ascending id order";
  EXPECT_EQ(snap.pending[0].permission, "control");
  EXPECT_TRUE(snap.pending[0].clipboard);
  // The list is sorted by id, which says nothing about who asked first, so the entries are told
  // apart by their labels. Both have to stay references: the next line compares the address of
  // `first_entry` with that of the first element, and a copy would never match.
  const auto& first_entry = snap.pending[0].user_id == "Viewer at 127.0.0.1:4000" ? snap.pending[0] : snap.pending[1];
  const auto& second_entry = &first_entry == &snap.pending[0] ? snap.pending[1] : snap.pending[0];

  // One decision naming a pending and an unknown request answers the pending one.
  fl::write_decision(dir_, snap, {.approve = true, .ids = {first_entry.id, id_n(77)}, .issued_ms = unix_now()});
  EXPECT_TRUE(rt_.block_on(a.join()));
  // Written only after the first answer has arrived, because a gate has a single decision file
  // name and a second file could replace one not yet read. The snapshot can be used again, as the
  // nonce stays the same while the gate lives.
  fl::write_decision(dir_, snap, {.approve = false, .ids = {second_entry.id}, .issued_ms = unix_now()});
  EXPECT_FALSE(rt_.block_on(b.join()));
  EXPECT_TRUE(refreshed().pending.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / fmt::format("request-{}.json", gate_->pid())));
}

TEST_F(GateTest, BadDecisionsChangeNothingAndAreRemoved) {
  gate_ = start();
  auto peer = std::make_shared<TestPeer>();
  auto waiting = ask(peer);
  wait_pending(1);
  const auto snap = refreshed();
  ASSERT_EQ(snap.pending.size(), 1u);
  const std::string id = snap.pending[0].id;
  // The clock stands still from here to the end of the loop, so the ages in the table stay exact
  // and the replayed request id stays within its 5 s.
  const std::uint64_t now = unix_now();
  // A decision accepted for an unknown request, so that its request id can be replayed.
  const std::string used = fl::write_decision(dir_, snap, {.ids = {id_n(5)}, .issued_ms = now});
  // The decision has to be consumed before the table runs; otherwise its request id would not yet
  // be remembered and the replay case would test nothing.
  wait_passes(2);
  struct C {
    const char* what;
    fl::Decision d;
  };
  // Nearly all cases name the request that is really waiting, so accepting one by mistake would
  // answer the viewer and show in the pending count.
  const std::vector<C> cases = {
      {"group-readable file", {.ids = {id}, .issued_ms = now, .mode = 0640}},
      {"larger than 2048 bytes", {.ids = {id}, .issued_ms = now, .pad_to = 2049}},
      {"stale by 5001 ms", {.ids = {id}, .issued_ms = now - 5001}},
      {"issued in the future", {.ids = {id}, .issued_ms = now + 1}},
      {"replayed request id", {.ids = {id}, .issued_ms = now, .request_id = used}},
      {"no ids", {.ids = {}, .issued_ms = now}},
      {"nine ids", {.ids = {id, id_n(1), id_n(2), id_n(3), id_n(4), id_n(5), id_n(6), id_n(7), id_n(8)}, .issued_ms = now}},
      {"repeated id", {.ids = {id, id}, .issued_ms = now}},
      {"wrong pid", {.ids = {id}, .issued_ms = now, .pid = gate_->pid() + 1}},
      {"wrong nonce", {.ids = {id}, .issued_ms = now, .nonce = id_n(3)}},
      {"unknown field", {.ids = {id}, .issued_ms = now, .extra_field = "\"note\":1"}},
      {"not JSON", {.ids = {id}, .issued_ms = now, .extra_field = "\"x\":"}},
  };
  const auto request = dir_ / fmt::format("request-{}.json", gate_->pid());
  const auto processing = dir_ / fmt::format(".processing-{}.json", gate_->pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fl::write_decision(dir_, snap, c.d);
    // A refused decision has to be removed as well: if it stayed under either name, it could stand
    // in the way of the next one.
    wait_passes(2);
    EXPECT_FALSE(std::filesystem::exists(request));
    EXPECT_FALSE(std::filesystem::exists(processing));
    EXPECT_EQ(gate_->pending_count(), 1u);
    EXPECT_FALSE(waiting.is_finished());
  }
  // Ends the wait, which no decision has answered. The manual clock is not advanced any more, so
  // the join below would not be released by the timeout.
  peer->hang_up();
  EXPECT_THROW((void)rt_.block_on(waiting.join()), qz_base::Error);
}

// Whatever is planted at a decision's names (a folder with something in it, a link, a FIFO)
// is cleared without following it, so that neither name stays taken and the next decision
// still gets through.
TEST_F(GateTest, PlantedEntriesLeaveNoNameTakenAndADecisionStillGetsThrough) {
  gate_ = start();
  auto peer = std::make_shared<TestPeer>();
  auto waiting = ask(peer);
  wait_pending(1);
  const auto snap = refreshed();
  ASSERT_EQ(snap.pending.size(), 1u);
  const auto request = dir_ / fmt::format("request-{}.json", gate_->pid());
  const auto processing = dir_ / fmt::format(".processing-{}.json", gate_->pid());
  // Lies beside the exchange folder, not in it, and serves as the target of the planted link. The
  // file inside shows afterwards whether clearing the link reached through to it.
  const auto outside = root_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "kept") << "kept\n";
  // The folder is given contents because a plain remove only deletes an empty one.
  const auto full_folder = [](const std::filesystem::path& at) {
    std::filesystem::create_directories(at / "inner");
    std::ofstream(at / "inner" / "file") << "x\n";
  };
  struct C {
    const char* what;
    std::function<void()> plant;
  };
  // The cases run one after another against the same gate, so each must leave both names free for
  // the next. A FIFO is included because opening one for reading normally blocks until a writer
  // comes, which would stall the watcher and let the wait for its passes run out.
  const std::vector<C> cases = {
      {"a folder with things in it at the decision's name", [&] { full_folder(request); }},
      {"a folder with things in it at the name a decision is handled under", [&] { full_folder(processing); }},
      {"both at once", [&] { full_folder(request); full_folder(processing); }},
      {"a link to a folder", [&] { std::filesystem::create_directory_symlink(outside, request); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(request.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    wait_passes(2);
    // symlink_status looks at the entry itself. A plain exists() follows links and would report a
    // dangling one as absent although the name is still taken.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(request)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(processing)));
    EXPECT_EQ(gate_->pending_count(), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(outside / "kept")) << "the link was followed";
  fl::write_decision(dir_, snap, {.approve = true, .ids = {snap.pending[0].id}, .issued_ms = unix_now()});
  EXPECT_TRUE(rt_.block_on(waiting.join()));
}

TEST_F(GateTest, RequestRefusalsAndWaitEnds) {
  gate_ = start();
  // Refused before anything is queued.
  auto closed = std::make_shared<TestPeer>();
  closed->hang_up();
  // Gives the error text of a request. "accepted" only means that it ended without an error,
  // whichever answer it got.
  auto refusal = [&](std::shared_ptr<TestPeer> peer, std::string user, std::string permission) -> std::string {
    try {
      (void)rt_.block_on(gate_->request(std::move(peer), std::move(user), std::move(permission), false));
    } catch (const qz_base::Error& e) {
      return e.what();
    }
    return "accepted";
  };
  // Each of these three calls has one thing wrong with it, so the message shows which check
  // refused it.
  EXPECT_EQ(refusal(std::make_shared<TestPeer>(), "v", "admin"), "invalid requested permission");
  EXPECT_EQ(refusal(closed, "v", "view"), "viewer already disconnected");
  EXPECT_EQ(refusal(std::make_shared<TestPeer>(), "bad\nlabel", "view"), "invalid authenticated viewer label");

  // Eight wait; the ninth is refused while they do.
  std::vector<std::shared_ptr<TestPeer>> peers;
  std::vector<qz_base::JoinHandle<bool>> eight;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_shared<TestPeer>());
    // All eight use the same label and still count as eight entries: requests are not merged by
    // user.
    eight.push_back(ask(peers.back()));
  }
  wait_pending(8);
  EXPECT_EQ(refusal(std::make_shared<TestPeer>(), "ninth", "view"), "local approval queue is full");

  // A viewer that leaves gets the disconnect error and its entry is gone from the next status.
  peers[0]->hang_up();
  try {
    (void)rt_.block_on(eight[0].join());
    ADD_FAILURE() << "a disconnected viewer was answered";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "viewer disconnected while awaiting local approval");
  }
  // Refreshing also moves the clock by 500 ms, so the seven left have waited half a second when
  // the minute below is added; 60.5 s is past the limit for each of them.
  EXPECT_EQ(refreshed().pending.size(), 7u);

  // Sixty seconds without an answer.
  clock_.advance(60s);
  for (int i = 1; i < 8; ++i) {
    try {
      (void)rt_.block_on(eight[i].join());
      ADD_FAILURE() << "answered without a decision";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "local approval timed out");
    }
  }
  // Timed-out requests must leave the queue too, or they would keep counting towards the limit of
  // eight.
  EXPECT_EQ(gate_->pending_count(), 0u);
}

TEST_F(GateTest, ANewerGateTakesOverAndReleaseKeepsItsStatusFile) {
  auto older = start();
  // The helpers go through `gate_`, so the older gate is held twice and both references have to be
  // dropped before it is released.
  gate_ = older;
  auto peer = std::make_shared<TestPeer>();
  auto waiting = ask(peer);
  wait_pending(1);
  // Both gates run in one process and share the folder, so their pid and their file names are the
  // same; only the nonce tells them apart.
  auto newer = start();
  // The older gate answers its waiting viewer with false and takes no new request.
  EXPECT_FALSE(rt_.block_on(waiting.join()));
  try {
    (void)rt_.block_on(older->request(std::make_shared<TestPeer>(), "v", "view", false));
    ADD_FAILURE() << "an inactive gate queued a request";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "local approval gate is no longer active");
  }
  gate_.reset();
  older.reset();
  // Releasing the older gate must not delete the status file by name alone, since that name now
  // belongs to the newer one. The nonce check below confirms whose file it is.
  auto status = fl::read_status(dir_, newer->pid());
  ASSERT_TRUE(status.has_value()) << "the newer gate's status file stays";
  EXPECT_EQ(status->nonce, newer->nonce());

  // Releasing the newer gate with a request pending answers it with false and removes its file.
  gate_ = newer;
  auto last = ask(std::make_shared<TestPeer>());
  wait_pending(1);
  gate_.reset();
  newer.reset();
  EXPECT_FALSE(rt_.block_on(last.join()));
  // The gate is gone and cannot be asked for its pid, so the name is built from the process's own.
  EXPECT_FALSE(std::filesystem::exists(dir_ / fmt::format("status-{}.json", ::getpid())));
}

}  // namespace

// What can stand where the exchange folder belongs; the start fails with the reason and leaves
// nothing running (a failed start used to release a gate it had not finished making).
TEST_F(GateTest, AnUnusableFolderFailsTheStartWithItsReason) {
  struct C {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
    bool needs_root;
  };
  const std::vector<C> cases = {
      {"a plain file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; }, "unsafe runtime directory",
       false},
      {"a folder others may enter", [](const std::filesystem::path& p) {
         // The mode is set outright by chmod, because the one create_directory gives is narrowed
         // by the umask.
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0755);
       }, "runtime directory is not private and owned", false},
      {"another user's folder", [](const std::filesystem::path& p) {
         // The mode is the private one, so ownership is the only thing left to refuse.
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0700);
         if (::chown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       }, "runtime directory is not private and owned", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives a folder away
    // Clears what the previous case put there, so that `make` can create its own entry under the
    // same name.
    std::filesystem::remove_all(dir_);
    c.make(dir_);
    try {
      gate_ = start();
      ADD_FAILURE() << "the gate started";
    } catch (const qz_base::Error& e) {
      // Compares the whole chain of messages, so an extra layer of context around the reason would
      // fail the case too.
      EXPECT_EQ(e.chain(), c.error);
    }
    // A start that throws never reaches the assignment, so the pointer stays empty for the next
    // case.
    EXPECT_EQ(gate_, nullptr);
  }
}

namespace {

// The same idea for the client's plain calls: the error's message, or "accepted" when `f` returns
// normally.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  return "accepted";
}

// The launcher's decision through its own client: read, decided, consumed by this gate; after a
// restart (a new nonce) the old snapshot is refused.
TEST_F(GateTest, TheLaunchersDecisionIsConsumedAndARestartRefusesTheOldSnapshot) {
  gate_ = start();
  // The pid, the folder and the time are looked up on each call through `gate_` and the fixture,
  // so the same channel goes on working after the gate is replaced below.
  const ha::Channel channel{[this] { return std::optional<std::int32_t>(static_cast<std::int32_t>(gate_->pid())); },
                            [this] { return dir_; }, [this] { return unix_now(); }};
  auto peer = std::make_shared<TestPeer>();
  auto waiting = ask(peer);
  wait_pending(1);
  (void)refreshed();
  const ha::Status shown = ha::read_pending(channel);
  ASSERT_EQ(shown.pending.size(), 1u);
  // An id given twice and an id that was not in the snapshot are both turned down by the client,
  // and the request stays open for the real decision that follows.
  EXPECT_EQ(refusal_of([&] { ha::decide_selected(shown, {shown.pending[0].id, shown.pending[0].id}, true, channel); }),
            "select one or more distinct requests from the displayed snapshot");
  EXPECT_EQ(refusal_of([&] { ha::decide_selected(shown, {id_n(5)}, true, channel); }),
            "select one or more distinct requests from the displayed snapshot");
  ha::decide_all(shown, true, channel);
  EXPECT_TRUE(rt_.block_on(waiting.join()));
  EXPECT_TRUE(refreshed().pending.empty());

  // The old gate is released before the new one starts, which makes this a restart and not a
  // takeover.
  gate_.reset();
  gate_ = start();
  (void)refreshed();
  // The snapshot is 1000 ms old by now, after two more refreshes, and so within the 3000 ms a
  // snapshot may age. The pid is unchanged as well, so it is the new nonce that gives the host
  // away as another one.
  EXPECT_EQ(refusal_of([&] { ha::decide_all(shown, false, channel); }), "approval host changed");
  EXPECT_FALSE(std::filesystem::exists(ha::request_path(dir_, gate_->pid()))) << "nothing written";
  // The new gate has nothing waiting, so deciding "all" selects no request and is refused like an
  // empty selection.
  EXPECT_EQ(refusal_of([&] { ha::decide_all(ha::read_pending(channel), true, channel); }),
            "select one or more distinct requests from the displayed snapshot");
}

TEST(ApprovalClient, SnapshotsShownOnlyWhileFreshAndWellFormed) {
  const std::uint64_t now = 1'700'000'000'000;
  const std::uint32_t pid = 4242;
  auto entry = [](int i) { return ha::PendingEntry{id_n(i), "Viewer at 10.0.0.1:4000", "control", true, 0}; };
  // A valid snapshot with two requests. The cases below add to those two: entries 3 to 8 make the
  // permitted eight, and 3 to 9 make nine.
  auto base = [&] {
    ha::Status s;
    s.pid = pid;
    s.nonce = id_n(99);
    s.updated_ms = now;
    s.pending = {entry(1), entry(2)};
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(ha::Status&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"fresh", [](auto&) {}, true},
      {"3000 ms old", [&](auto& s) { s.updated_ms = now - 3000; }, true},
      {"3001 ms old", [&](auto& s) { s.updated_ms = now - 3001; }, false},
      {"1 ms ahead", [&](auto& s) { s.updated_ms = now + 1; }, false},
      {"another host", [](auto& s) { s.pid = 1; }, false},
      {"9 requests", [&](auto& s) { for (int i = 3; i <= 9; ++i) s.pending.push_back(entry(i)); }, false},
      {"8 requests", [&](auto& s) { for (int i = 3; i <= 8; ++i) s.pending.push_back(entry(i)); }, true},
      {"a repeated id", [&](auto& s) { s.pending[1].id = s.pending[0].id; }, false},
      {"an empty user", [](auto& s) { s.pending[0].user_id = ""; }, false},
      {"a 129-byte user", [](auto& s) { s.pending[0].user_id = std::string(129, 'u'); }, false},
      {"a tab in the user", [](auto& s) { s.pending[0].user_id = "a\tb"; }, false},
      {"permission admin", [](auto& s) { s.pending[0].permission = "admin"; }, false},
      {"permission view", [](auto& s) { s.pending[0].permission = "view"; }, true},
  };
  for (const Case& c : cases) {
    ha::Status s = base();
    c.change(s);
    EXPECT_EQ(ha::valid_at(s, pid, now), c.valid) << c.name;
  }

  // A request whose expiry the host changed since it was shown is not decided.
  char tmpl[] = "/tmp/qz-approval-client-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // No gate runs here. The channel gives a fixed pid and time, and the status file is written by
  // hand, so a decision file stays where the client puts it and can be checked.
  const ha::Channel channel{[] { return std::optional<std::int32_t>(4242); }, [&] { return dir; }, [&] { return now; }};
  const ha::Status shown = base();
  // Differs from the snapshot shown only in the first request's expiry; pid, nonce and ids agree,
  // so nothing else can cause the refusal.
  ha::Status live = base();
  live.pending[0].expires_at_ms = 5;
  qz_stream::host_actions::write_private_json(dir, ha::status_name(pid), live, ha::kStatusMaxBytes);
  EXPECT_EQ(refusal_of([&] { ha::decide_selected(shown, {shown.pending[0].id}, true, channel); }),
            "selected request expired or changed; refresh before deciding");
  // The comparison is made per selected request: the second one is unchanged and can be decided
  // although the first is not as it was shown.
  EXPECT_EQ(refusal_of([&] { ha::decide_selected(shown, {shown.pending[1].id}, true, channel); }), "accepted");
  EXPECT_TRUE(std::filesystem::exists(ha::request_path(dir, pid)));
  // This test has no fixture, so it removes its temporary folder itself.
  std::filesystem::remove_all(dir);
}

}  // namespace
