// The persistent host's session-tools path in process: the viewer's bridge, a session task and a
// desktop-session worker written from their rules (sequence numbers, capture epoch, participant
// key, 250 ms freshness on the boot clock), the worker executing with the real HostTools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/bounded_wait.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/tools/bridge.hpp"
#include "host/tools/host_tools.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/temp_root.hpp"

namespace {

namespace lst = qz_stream::linux_session_tools;
namespace st = qz_stream::session_tools;
namespace act = qz_stream::session_tools::action;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lst::ParticipantKey;

// The one participant key this fake task serves. A call carrying another key is refused in take().
constexpr ParticipantKey kOwner{1, 1, 1};

// The worker: one command at a time, fresh only within 250 ms of its sending, its busy mark
// cleared on every path.
struct FakeWorker {
  qz_base::Clock* clock = nullptr;
  std::shared_ptr<qz_stream::session_tools_linux::HostTools> tools;
  std::atomic<bool> allowed{true};
  std::atomic<bool> busy{false};
  // Epoch the reply carries in place of the command's; 0 keeps it.
  std::atomic<std::uint64_t> reply_epoch{0};

  // Runs on the thread that calls it, here the test's own. The reply repeats the command's id,
  // participant and epoch, because FakeSessionTask::reply() drops an answer in which one of them
  // differs from what is pending.
  lst::ToolReply handle(const lst::ToolCommand& c) {
    const std::uint64_t now = lst::boot_ms(*clock);
    // A command sent at 1000 has the deadline 1250: at 1249 it still runs, at 1250 it is stale.
    // The second condition refuses a deadline further ahead than a command sent this very moment
    // could carry.
    const bool fresh = now < c.deadline_ms && c.deadline_ms <= now + lst::kFreshnessMs;
    // Starts out as the refusal, so the early return below needs no reply of its own; only a tool
    // that ran replaces the result.
    lst::ToolReply r{st::Reply::error(lst::kUnavailableOrStale), c.id, c.participant, c.epoch};
    if (reply_epoch != 0) r.epoch = reply_epoch;
    if (busy.exchange(true) || !allowed || !fresh) {
      busy = false;
      return r;
    }
    try {
      // The tools get a callback and not a value, so a permission withdrawn during the run can
      // still be noticed.
      r.result = tools->execute(c.request, [this] { return allowed.load(); });
    } catch (const qz_base::Error& e) {
      // A failing tool becomes an ordinary reply with an error result. It reaches the requester as
      // JSON, unlike a refusal by the task or the bridge, which arrives as a qz_base::Error.
      r.result = st::Reply::error(e.message());
    }
    busy = false;
    return r;
  }
};

// The session task of a capture serving the one owner participant (1, 1, 1).
struct FakeSessionTask {
  FakeSessionTask(qz_base::Clock& clock, FakeWorker& worker) : clock(clock), worker(worker) {
    auto [tx, rx] = qz_base::bounded_channel<lst::ToolCall>(4);
    calls = std::move(tx);
    calls_rx = std::move(rx);
    auto [ctx, crx] = qz_base::unbounded_channel<lst::ToolCommand>();
    commands = std::move(ctx);
    commands_rx = std::move(crx);
  }

  // Called on a runtime thread through serve_calls(), while reply() runs on the test's thread; the
  // mutex keeps `pending` and `sequence` consistent between them.
  void take(lst::ToolCall call) {
    std::lock_guard lock(mutex);
    if (!call.scope || !(*call.scope)() || call.reply.is_closed() || call.participant != kOwner) {
      call.reply.send(lst::Outcome(qz_base::Error("session tool authority unavailable")));
      return;
    }
    // Answered by the task itself: no command is sent, `sent` does not grow and a pending request
    // is left alone.
    if (call.request.is<act::Participants>()) {
      call.reply.send(lst::Outcome(st::Reply::participants({{"Owner participant 1", "owner_controller"}})));
      return;
    }
    // Only a request whose requester still waits makes the task busy. One whose requester gave up
    // has a closed reply and is simply replaced below.
    if (pending && !pending->reply.is_closed()) {
      call.reply.send(lst::Outcome(qz_base::Error(lst::kWorkerBusy)));
      return;
    }
    const std::uint64_t id = ++sequence;
    // Copies the request, so it has to come before `pending` takes it by move; the same goes for
    // the whiteboard check that sets `start`.
    lst::ToolCommand command{id, call.participant, epoch, lst::boot_ms(clock) + lst::kFreshnessMs, call.request};
    std::optional<qz_base::Instant> start;
    if (call.request.is<act::WhiteboardV2>()) start = clock.now();
    pending = lst::Pending{std::move(call.request), call.scope, call.participant, std::move(call.reply), start, id, epoch};
    (void)commands.send(std::move(command));
    // Counted after the send, so once wait_sent(n) returns, the n-th command is already in the
    // queue and its request recorded as pending.
    ++sent;
  }

  void reply(lst::ToolReply r) {
    std::lock_guard lock(mutex);
    // An answer that does not match is dropped without clearing `pending`: the requester goes on
    // waiting until its own time limit.
    if (!pending || r.id != pending->id || r.epoch != pending->epoch || r.participant != pending->participant) return;
    lst::Pending p = std::move(*pending);
    pending.reset();
    p.complete(std::move(r), clock);
  }

  // Runs the worker for the next command, waiting for the task to send it.
  void run_worker_once() {
    // Blocks the calling thread, with the mutex free, so the task can go on taking or refusing
    // calls while the worker is held back.
    auto command = commands_rx.recv_blocking();
    if (command) reply(worker.handle(*command));
  }

  void wait_sent(int n) const {
    qz_base::poll_bounded(fmt::format("{} sent", n), [&] { return sent.load() >= n; },
                          [&] { return fmt::format("{} sent", sent.load()); });
  }

  boost::asio::awaitable<void> serve_calls() {
    while (auto call = co_await calls_rx.recv()) take(std::move(*call));
  }

  qz_base::Clock& clock;
  FakeWorker& worker;
  std::mutex mutex;
  std::optional<lst::Pending> pending;
  std::uint64_t sequence = 0;
  // Fixed for the task's life. A test makes a foreign reply by giving the worker another number,
  // such as 8.
  std::uint64_t epoch = 7;
  std::atomic<int> sent{0};
  qz_base::Sender<lst::ToolCall> calls;
  qz_base::Receiver<lst::ToolCall> calls_rx;
  qz_base::UnboundedSender<lst::ToolCommand> commands;
  qz_base::Receiver<lst::ToolCommand> commands_rx;
};


// Bridge, task and worker joined over one manual clock. The order of the members matters: the task
// keeps references to the clock and the worker, so both are declared before it, and the runtime
// comes after everything its coroutines use.
struct Rig {
  Rig() {
    auto none = std::make_shared<const qz_stream::whiteboard_x11::AreaSource>();
    worker.clock = &clock;
    worker.tools = qz_stream::session_tools_linux::HostTools::create(none, true, false);
    worker.tools = qz_stream::session_tools_linux::HostTools::with_files(
        worker.tools, "1:2:1:7", qz_test::open_temp_root(folder.path.string()), [] { return true; });
    bridge.queue = task.calls;
    bridge.participant = kOwner;
    // Reads the flag anew at each call, so a test can revoke the scope while a request is under
    // way.
    bridge.scope = std::make_shared<const std::function<bool()>>([this] { return scope.load(); });
    serving = runtime.spawn("task", task.serve_calls());
  }
  ~Rig() {
    // serve_calls() would not end by itself, since the task holds a sender of the same channel; it
    // is aborted before the members it uses go away.
    serving.abort();
    runtime.shutdown(2s);
  }

  // Starts one bridged request; the test moves the worker and the clock.
  qz_base::JoinHandle<lst::Outcome> start(st::Request request) {
    // Captures nothing and takes all it needs as parameters: those live in the coroutine's frame,
    // while captures would vanish with the lambda when start() returns.
    auto run = [](const lst::LinuxToolBridge* b, st::Request r, qz_base::Clock& c) -> boost::asio::awaitable<lst::Outcome> {
      try {
        co_return lst::Outcome(co_await lst::LinuxToolBridge::request(b, std::move(r), c));
      } catch (const qz_base::Error& e) {
        co_return lst::Outcome(e);
      }
    };
    return runtime.spawn("bridge", run(&bridge, std::move(request), clock));
  }

  void work() { task.run_worker_once(); }

  std::string outcome_text(qz_base::JoinHandle<lst::Outcome>& h) {
    lst::Outcome o = runtime.block_on(h.join());
    // The prefix tells the two kinds of failure apart: "error: ..." comes from the bridge or the
    // task, JSON with "result":"error" from the worker.
    if (auto* e = std::get_if<qz_base::Error>(&o)) return "error: " + e->message();
    return std::get<st::Reply>(o).to_json();
  }

  qz_test::TempFolder folder;
  qz_base::ManualClock clock;
  FakeWorker worker;
  FakeSessionTask task{clock, worker};
  std::atomic<bool> scope{true};
  lst::LinuxToolBridge bridge;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "bridge-test", .workers = 2});
  qz_base::JoinHandle<void> serving;
};

TEST(ToolBridge, InspectCarriesTheWorkersCapabilitiesOnceEach) {
  for (bool files : {true, false}) {
    SCOPED_TRACE(files ? "file transfer available" : "file transfer refused");
    Rig rig;
    // Two levels: the outer function says whether there is an access at all, the inner one whether
    // it is allowed now. Here only the inner answer varies.
    rig.bridge.file_transfer = [files]() -> std::optional<lst::FileTransferAccess> { return [files] { return files; }; };
    auto h = rig.start(act::Inspect{});
    rig.work();
    lst::Outcome o = rig.runtime.block_on(h.join());
    ASSERT_TRUE(std::holds_alternative<st::Reply>(o));
    const st::Snapshot& s = *std::get<st::Reply>(o).as_snapshot();
    const std::vector<std::string> with = {"file_box", "file_box_list", "participants", "file_transfer"};
    const std::vector<std::string> without = {"file_box", "file_box_list", "participants"};
    // Comparing whole lists also catches a capability named twice or out of order.
    EXPECT_EQ(s.capabilities, files ? with : without);
    ASSERT_FALSE(s.facts.empty());
    EXPECT_EQ(s.facts.back().first, "Video format");
    EXPECT_EQ(s.facts.back().second,
              "이 보호 호스트의 색상 형식 전환은 지원하지 않습니다. 실제 전송 형식은 수신 영상에서 확인할 수 있습니다");
  }
}

// Nobody calls work() here and the manual clock stands still, so a request that needed the worker
// would leave block_on() waiting instead of failing.
TEST(ToolBridge, RefusalsBeforeTheQueue) {
  Rig rig;
  auto run = [&](const lst::LinuxToolBridge* b, st::Request r) {
    auto h = rig.runtime.spawn("b", [](const lst::LinuxToolBridge* b, st::Request r, qz_base::Clock& c) -> boost::asio::awaitable<std::string> {
      try {
        co_return (co_await lst::LinuxToolBridge::request(b, std::move(r), c)).to_json();
      } catch (const qz_base::Error& e) {
        co_return e.message();
      }
    }(b, std::move(r), rig.clock));
    return rig.runtime.block_on(h.join());
  };
  EXPECT_EQ(run(nullptr, act::Inspect{}), lst::kNeedsOwner);
  lst::LinuxToolBridge loose = rig.bridge;
  loose.participant.reset();
  EXPECT_EQ(run(&loose, act::Inspect{}), lst::kNeedsParticipant);
  EXPECT_EQ(run(&rig.bridge, act::SetVideoFormat{st::VideoFormat::Yuv42210}), lst::kNoColourSwitch);
  EXPECT_EQ(run(&rig.bridge, act::DisplayModes{}), lst::kUnsupported);
  EXPECT_EQ(run(&rig.bridge, act::LogOut{}), lst::kUnsupported);
  EXPECT_EQ(run(&rig.bridge, act::SelectWindow{0}), "invalid window");
  // The exception among these: it does pass through the queue, and the task answers it without the
  // worker.
  EXPECT_EQ(run(&rig.bridge, act::Participants{}),
            R"({"result":"participants","value":[{"name":"Owner participant 1","role":"owner_controller"}]})");
  rig.scope = false;
  EXPECT_EQ(run(&rig.bridge, act::Inspect{}), lst::kAuthorityRevoked);
}

TEST(ToolBridge, BusyWhileAnotherIsPending) {
  Rig rig;
  const st::Request board = act::WhiteboardV2{true, {}, {}};
  auto first = rig.start(board);
  // Without this wait the second request could be taken first, and the wrong one would be refused.
  rig.task.wait_sent(1);
  auto second = rig.start(board);
  EXPECT_EQ(rig.outcome_text(second), std::string("error: ") + lst::kWorkerBusy);
  rig.work();
  EXPECT_EQ(rig.outcome_text(first), R"({"result":"error","value":"X11 whiteboard unavailable"})");
}

TEST(ToolBridge, AReplyOfAnotherEpochIsDroppedAndTheBridgeTimesOut) {
  Rig rig;
  rig.worker.reply_epoch = 8;
  auto h = rig.start(act::FileBoxList{});
  rig.work();
  // The bridge must already be sleeping on the clock; otherwise its wait would begin after the
  // advance and end later than the test expects.
  rig.clock.wait_for_sleepers(1);
  rig.clock.advance(lst::kBridgeWait - 1ms);
  EXPECT_EQ(rig.clock.sleepers(), 1u);
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.outcome_text(h), std::string("error: ") + lst::kWorkerTimedOut);
  // The next request is not refused as busy by the task: its requester no longer waits.
  rig.worker.reply_epoch = 0;
  // The task still holds the first request as pending, with its reply closed; this one takes its
  // place under the next id.
  auto next = rig.start(act::FileBoxList{});
  rig.work();
  EXPECT_EQ(rig.outcome_text(next), R"({"result":"file_box_files","value":[]})");
}

TEST(ToolBridge, ScopeRevokedWhileTheWorkerRuns) {
  Rig rig;
  auto h = rig.start(act::FileBoxList{});
  rig.task.wait_sent(1);
  // The worker's own `allowed` stays true, so the listing itself still runs; the refusal arises on
  // the requester's side. A scope gone before the request gives kAuthorityRevoked instead.
  rig.scope = false;
  rig.work();
  EXPECT_EQ(rig.outcome_text(h), std::string("error: ") + lst::kScopeRevoked);
}

TEST(ToolBridge, ACommandAged250MsIsStale) {
  Rig rig;
  auto h = rig.start(act::FileBoxList{});
  rig.task.wait_sent(1);
  rig.clock.suspend(250ms);  // the boot clock moves; the bridge's wait does not
  rig.work();
  EXPECT_EQ(rig.outcome_text(h), R"({"result":"error","value":"session tool unavailable or stale"})");
  EXPECT_FALSE(rig.worker.busy) << "the busy mark is cleared on every path";
  auto fresh = rig.start(act::FileBoxList{});
  // The count runs over the whole rig, so the second command is number 2.
  rig.task.wait_sent(2);
  // One millisecond inside the limit, the counterpart of the 250 ms above.
  rig.clock.suspend(249ms);
  rig.work();
  EXPECT_EQ(rig.outcome_text(fresh), R"({"result":"file_box_files","value":[]})");
}

TEST(ToolBridge, TimingLinesAreBoundedAndSwitchedByExactlyOne) {
  std::vector<std::string> lines;
  lst::WhiteboardDiagnostics on(true, [&](const std::string& l) { lines.push_back(l); });
  for (int i = 0; i < 300; ++i) on.line("stage=worker_reply total_ms=1");
  // More lines are offered than the limit lets through; the surplus is dropped silently.
  EXPECT_EQ(lines.size(), lst::kMaxTimingLines);
  EXPECT_EQ(lines[0], "Quenzel whiteboard timing stage=worker_reply total_ms=1");
  EXPECT_TRUE(lst::WhiteboardDiagnostics::switched_on("1"));
  for (const char* v : {"true", "yes", "", "01"}) EXPECT_FALSE(lst::WhiteboardDiagnostics::switched_on(v)) << v;
  // A null pointer, as getenv() gives for an unset variable, counts as off.
  EXPECT_FALSE(lst::WhiteboardDiagnostics::switched_on(nullptr));
}

}  // namespace
