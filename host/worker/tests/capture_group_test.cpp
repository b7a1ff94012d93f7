#include "host/worker/capture_group.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/tests/group_fixtures.hpp"
#include "host/worker/tests/route_fixture.hpp"

namespace {

using namespace qz_stream::linux_session_ipc;
using namespace qz_stream::linux_session_ipc::group;
using namespace qz_test::leases;
using qz_test::routes::RouteFixture;
using namespace qz_test::capture_group;
namespace wmi = qz_stream::windows_media_ipc;
namespace cmd = qz_stream::windows_media_ipc::host_command;
namespace ev = qz_stream::windows_media_ipc::session_event;

// A group over route 3 with worker 40; the test plays the task around the core: it attaches
// "workers" that record what they are told, and delivers the worker's events and media.
struct Group {
  RouteFixture route;
  pa::OwnerLeaseSetView set = fresh_set(13);
  std::vector<wmi::SessionEvent> events;
  std::vector<std::vector<wmi::WorkerCommand>> workers;  // what each attached worker was told
  int detached = 0;
  qz_base::ManualClock clock;
  std::optional<CaptureGroupCore> core;
  std::shared_ptr<Lease> lease_ = lease(1);
  ParticipantKey key;

  // What the group published when `bridges` asked for its statistics and clipboard.
  std::vector<std::optional<qz_stream::persistent_capture::CaptureStatistics>> statistics;
  std::vector<qz_stream::persistent_capture::ClipboardPacket> clipboard;
  std::vector<std::uint64_t> clipboard_epochs;

  explicit Group(bool bridges = false) {
    route.lease_route(3, 40);
    CaptureGroupCore::Setup setup{
        set, set.generations(), route.routes, static_cast<int>(::getppid()), qz_test::routes::kUid,
        [this](wmi::SessionEvent e) { events.push_back(std::move(e)); },
        [this](std::pair<OwnedFd, OwnedFd>, const LiveRoute&, std::uint64_t) {
          workers.emplace_back();
          const std::size_t n = workers.size() - 1;
          return GroupParticipants::Write([this, n](wmi::WorkerCommand c) { workers[n].push_back(std::move(c)); });
        },
        [this] { ++detached; }, &clock};
    if (bridges) {
      setup.statistics = [this](auto s) { statistics.push_back(std::move(s)); };
      setup.clipboard_packet = [this](auto p) { clipboard.push_back(std::move(p)); };
      setup.clipboard_epoch = [this](std::uint64_t e) { clipboard_epochs.push_back(e); };
    }
    core.emplace(std::move(setup));
    key = set.join(owner(lease_));
    core->command(cmd::JoinParticipant{key, lease_->session, binding_bytes(*lease_)});
  }
  cmd::StartGroup start() const {
    cmd::StartGroup s{set.generations(), {}};
    s.profile.config.codec = 0;
    return s;
  }
  wmi::Ready ready() const {
    wmi::Ready r;
    r.epoch = core->epoch();
    r.route = core->route();
    r.geometry = hd();
    return r;
  }
  // Started, attached, ready and past the configured key frame.
  void stream() {
    core->command(start());
    core->tick();
    core->worker_event(3, 40, 1, wmi::WorkerEvent{ready()});
    core->worker_media(3, 1, wmi::MediaPacket{wmi::ConfiguredKeyframe{1, 1, hd(), key_payload()}});
    (void)core->take_pending_media();
  }
};

TEST(CaptureGroupCore, StartsAttachesStreamsAndMovesToTheNextRoutesWorker) {
  Group g;
  ASSERT_EQ(only<ev::ParticipantJoined>(g.events).size(), 1u);
  g.core->tick();
  EXPECT_TRUE(g.workers.empty()) << "no worker before the group starts";

  g.core->command(g.start());
  ASSERT_EQ(only<ev::Epoch>(g.events).size(), 1u);
  EXPECT_EQ(only<ev::Epoch>(g.events)[0].epoch, 1u);
  g.core->tick();
  ASSERT_EQ(g.workers.size(), 1u);
  const auto& told = g.workers[0];
  ASSERT_GE(told.size(), 2u);
  const auto& configure = std::get<wmi::ConfigureGroup>(told[0]);
  EXPECT_EQ(configure.epoch, 1u);
  EXPECT_EQ(configure.principal, wmi::Principal(wmi::LinuxUserPrincipal{qz_test::routes::kUid, 3}));
  EXPECT_EQ(std::get<wmi::RegisterParticipant>(told[1]), (wmi::RegisterParticipant{g.key, 1, pa::kPurposeOwner}));

  g.core->worker_media(3, 1, wmi::MediaPacket{wmi::VideoFrame{1, 1, {}}});
  EXPECT_FALSE(g.core->has_pending_media()) << "media of a worker that is not ready are dropped";
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{g.ready()});
  ASSERT_EQ(only<ev::Ready>(g.events).size(), 1u);
  g.core->worker_media(3, 1, wmi::MediaPacket{wmi::ConfiguredKeyframe{1, 1, hd(), key_payload()}});
  ASSERT_TRUE(g.core->has_pending_media());
  const auto first = g.core->take_pending_media();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<wmi::ConfiguredKeyframe>(*first));

  // The ticks renew the group's and the participant's permits.
  g.workers[0].clear();
  g.core->tick();
  EXPECT_TRUE(std::holds_alternative<wmi::Permit>(g.workers[0].at(0)));

  // The supervisor moves on: epoch 2 begins, the old worker's media no longer count, and the
  // new route's worker is configured for epoch 2.
  g.route.pending(4);
  g.core->route_changed();
  EXPECT_EQ(g.detached, 1);
  ASSERT_EQ(only<ev::Epoch>(g.events).size(), 2u);
  EXPECT_EQ(only<ev::Epoch>(g.events)[1].epoch, 2u);
  g.core->worker_media(3, 1, wmi::MediaPacket{wmi::VideoFrame{1, 2, {}}});
  EXPECT_FALSE(g.core->has_pending_media());
  g.route.reaped(4, 40);
  g.core->route_changed();
  g.route.worker(4, 41);
  g.core->tick();
  ASSERT_EQ(g.workers.size(), 2u);
  EXPECT_EQ(std::get<wmi::ConfigureGroup>(g.workers[1].at(0)).epoch, 2u);
}

TEST(CaptureGroupCore, AStopCompletesOnTheReapOnceEveryParticipantRetired) {
  Group g;
  g.stream();
  g.core->command(cmd::LeaveParticipant{g.key});
  EXPECT_TRUE(only<ev::ParticipantLeft>(g.events).empty()) << "worker 40 must retire it first";
  g.core->command(cmd::StopGroup{g.set.generations()});
  EXPECT_TRUE(std::holds_alternative<wmi::Stop>(g.workers[0].back()));
  EXPECT_TRUE(only<ev::GroupStopped>(g.events).empty());

  // The worker confirms, stops and is reaped when the supervisor moves to the next route.
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::RevokeReceipt{g.key, 1, 0}});
  EXPECT_EQ(only<ev::ParticipantLeft>(g.events).size(), 1u);
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::Stopped{1, 1}});
  EXPECT_TRUE(only<ev::GroupStopped>(g.events).empty()) << "a stop is proved by the reap, not the worker's word";
  g.route.pending(4);
  g.core->route_changed();
  EXPECT_EQ(only<ev::Epoch>(g.events).size(), 1u) << "no new epoch while stopping";
  g.route.reaped(4, 40);
  g.core->route_changed();
  ASSERT_EQ(only<ev::GroupStopped>(g.events).size(), 1u);
  EXPECT_EQ(only<ev::GroupStopped>(g.events)[0].generations, g.set.generations());
}

TEST(CaptureGroupCore, AStopThatIsNeverProvedEndsTheTask) {
  Group g;
  g.stream();
  g.core->command(cmd::StopGroup{g.set.generations()});
  g.clock.advance(std::chrono::seconds(7));
  EXPECT_EQ(error_of([&] { g.core->tick(); }), "");
  g.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(error_of([&] { g.core->tick(); }), "worker stop did not complete");
}

TEST(CaptureGroupCore, CommandsAndWorkerEventsThatEndTheTask) {
  struct Case {
    const char* what;
    std::function<void(Group&)> run;
    std::string error;
  } cases[] = {
      {"a viewer's own input", [](Group& g) { g.core->command(cmd::Input{1, 1, {}}); },
       "legacy or unexpected command in Linux group capture"},
      {"a single-viewer start", [](Group& g) { g.core->command(cmd::Start{}); },
       "legacy or unexpected command in Linux group capture"},
      {"a virtual capture's offer", [](Group& g) { g.core->command(cmd::VirtualFrameOffered{1, 1, 1}); },
       "legacy or unexpected command in Linux group capture"},
      {"another group's start",
       [](Group& g) {
         auto s = g.start();
         ++s.generations.second;
         g.core->command(s);
       },
       "group start scope mismatch"},
      {"a second start", [](Group& g) { g.core->command(g.start()); g.core->command(g.start()); }, "invalid group start"},
      {"codec 2",
       [](Group& g) {
         auto s = g.start();
         s.profile.config.codec = 2;
         g.core->command(s);
       },
       "unsupported Linux group codec"},
      {"chroma 1",
       [](Group& g) {
         auto s = g.start();
         s.profile.config.chroma = 1;
         g.core->command(s);
       },
       "unsupported Linux group codec"},
      {"another group's stop",
       [](Group& g) {
         auto pair = g.set.generations();
         ++pair.first;
         g.core->command(cmd::StopGroup{pair});
       },
       "group stop scope mismatch"},
      {"a frame before the configured key frame",
       [](Group& g) {
         g.core->command(g.start());
         g.core->tick();
         g.core->worker_event(3, 40, 1, wmi::WorkerEvent{g.ready()});
         g.core->worker_media(3, 1, wmi::MediaPacket{wmi::VideoFrame{1, 1, {}}});
       },
       "worker media before configured keyframe"},
      {"a second configured key frame",
       [](Group& g) {
         g.stream();
         g.core->worker_media(3, 1, wmi::MediaPacket{wmi::ConfiguredKeyframe{1, 2, hd(), key_payload()}});
       },
       "invalid initial worker geometry"},
      {"a frame id that does not grow",
       [](Group& g) {
         g.stream();
         g.core->worker_media(3, 1, wmi::MediaPacket{wmi::VideoFrame{1, 1, {}}});
       },
       "nonmonotonic worker frame"},
      {"a Ready of another codec",
       [](Group& g) {
         g.core->command(g.start());
         g.core->tick();
         auto r = g.ready();
         r.codec = 1;
         g.core->worker_event(3, 40, 1, wmi::WorkerEvent{r});
       },
       "Linux group worker changed requested codec or chroma"},
      {"a receipt with a foreign key",
       [](Group& g) {
         g.stream();
         auto foreign = g.key;
         ++foreign.group_generation;
         g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::RevokeReceipt{foreign, 1, 0}});
       },
       "invalid worker event"},
      {"a Stopped of a stale epoch",
       [](Group& g) {
         g.stream();
         g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::Stopped{7, 1}});
       },
       "invalid worker event"},
  };
  for (const auto& c : cases) {
    Group g;
    EXPECT_EQ(error_of([&] { c.run(g); }), c.error) << c.what;
  }

  // Before any participant joined, a start is refused too.
  RouteFixture route;
  route.lease_route(3);
  auto empty = fresh_set(13);
  CaptureGroupCore lonely({empty, empty.generations(), route.routes, static_cast<int>(::getppid()),
                           qz_test::routes::kUid, [](wmi::SessionEvent) {}, nullptr, nullptr, nullptr});
  cmd::StartGroup s{empty.generations(), {}};
  EXPECT_EQ(error_of([&] { lonely.command(s); }), "invalid group start");
}

TEST(CaptureGroupCore, AStopWithoutAWorkerOrRouteWorkerCompletesAtOnce) {
  Group g;
  g.core->command(g.start());
  g.route.pending(4);  // worker 40 now awaits its reap on route 4
  g.core->route_changed();
  g.route.reaped(4, 40);
  g.core->route_changed();
  g.core->command(cmd::StopGroup{g.set.generations()});
  ASSERT_EQ(only<ev::GroupStopped>(g.events).size(), 1u);
}

namespace st = qz_stream::session_tools;
namespace lst = qz_stream::linux_session_tools;

// One session-tool call of `key` that waits for its answer.
struct Call {
  std::optional<qz_base::OneshotReceiver<lst::Outcome>> answer;
  std::shared_ptr<std::atomic<bool>> scope = std::make_shared<std::atomic<bool>>(true);

  Call(Group& g, const ParticipantKey& key, st::Request request) {
    auto [tx, rx] = qz_base::oneshot_channel<lst::Outcome>();
    answer.emplace(std::move(rx));
    auto check = std::make_shared<const std::function<bool()>>([s = scope] { return s->load(); });
    g.core->tool_call(lst::ToolCall{std::move(request), std::move(tx), check, key});
  }
  // "waiting", "ended" (dropped unanswered), the error text or the reply's JSON.
  std::string state() {
    auto got = answer->try_recv();
    if (got.status == qz_base::RecvStatus::Empty) return "waiting";
    if (!got.value) return "ended";
    if (auto* e = std::get_if<qz_base::Error>(&*got.value)) return e->what();
    return std::get<st::Reply>(*got.value).to_json();
  }
};

TEST(CaptureGroupCore, SessionToolCallsReachTheWorkerOneAtATimeAndOnlyTheirReplyAnswersThem) {
  Group g;
  g.stream();
  g.core->command(cmd::EnableParticipantInput{g.key, 1, 1});
  g.workers[0].clear();

  Call inspect(g, g.key, st::action::Inspect{});
  EXPECT_EQ(inspect.state(), "waiting");
  const auto requests = only<wmi::ToolRequest>(g.workers[0]);
  ASSERT_EQ(requests.size(), 1u);
  const wmi::ToolRequest sent = requests[0];
  EXPECT_EQ(sent.request_id, 1u);
  EXPECT_EQ(sent.key, g.key);
  EXPECT_EQ(sent.epoch, 1u);
  EXPECT_EQ(sent.deadline, lst::boot_ms(g.clock) + 250) << "the worker must answer within 250 ms";
  EXPECT_EQ(sent.json, st::Request(st::action::Inspect{}).to_json());

  Call second(g, g.key, st::action::FileBoxList{});
  EXPECT_EQ(second.state(), "session tool worker busy");
  EXPECT_EQ(only<wmi::ToolRequest>(g.workers[0]).size(), 1u);

  st::Snapshot snap;
  snap.platform = "Linux";
  snap.capabilities = {"file_box"};
  const std::string answer = st::Reply::snapshot(snap).to_json();
  struct Stray {
    const char* what;
    wmi::ToolReply reply;
  };
  ParticipantKey other = g.key;
  ++other.participant_generation;
  const std::vector<Stray> strays = {
      {"another request id", {2, g.key, 1, answer}},
      {"another epoch", {1, g.key, 2, answer}},
      {"another participant", {1, other, 1, answer}},
  };
  for (const auto& s : strays) {
    g.core->worker_event(3, 40, 1, wmi::WorkerEvent{s.reply});
    EXPECT_EQ(inspect.state(), "waiting") << s.what;
  }
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::ToolReply{1, g.key, 1, answer}});
  const auto got = st::Reply::from_json(inspect.state());
  ASSERT_NE(got.as_snapshot(), nullptr);
  EXPECT_EQ(got.as_snapshot()->capabilities, (std::vector<std::string>{"file_box", "participants"}));
  EXPECT_TRUE(got.as_snapshot()->facts.size() == 1 && got.as_snapshot()->facts[0].first == "Video format");
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::ToolReply{1, g.key, 1, answer}});  // a repeat goes nowhere

  // A caller that gave up is replaced; one whose scope ended hears so when its reply comes.
  {
    Call gone(g, g.key, st::action::FileBoxList{});
  }
  Call revoked(g, g.key, st::action::FileBoxList{});
  const auto now_sent = only<wmi::ToolRequest>(g.workers[0]);
  ASSERT_EQ(now_sent.size(), 3u);
  EXPECT_EQ(now_sent[2].request_id, 3u);
  revoked.scope->store(false);
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::ToolReply{3, g.key, 1, st::Reply::file_box_files({}).to_json()}});
  EXPECT_EQ(revoked.state(), "session tool scope revoked");

  // The worker goes with its pending call: the caller is let go unanswered.
  Call lost(g, g.key, st::action::Inspect{});
  g.route.pending(4);
  g.core->route_changed();
  EXPECT_EQ(lost.state(), "ended");
}

// A whiteboard stroke's way through the group task is timed at each step; other requests are not.
TEST(CaptureGroupCore, WhiteboardCallsPrintTheirStagesThroughTheGroupTask) {
  std::mutex m;
  std::vector<std::string> lines;
  lst::WhiteboardDiagnostics sink(true, [&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  lst::WhiteboardDiagnosticsOverride into(sink);
  Group g;
  g.stream();
  const st::Request board = st::action::WhiteboardV2{true, {}, {}};
  Call refused(g, g.key, board);  // its input is not enabled: no tools
  EXPECT_EQ(refused.state(), "session tool authority unavailable");
  g.core->command(cmd::EnableParticipantInput{g.key, 1, 1});
  Call sent(g, g.key, board);
  Call busy(g, g.key, board);
  Call untimed(g, g.key, st::action::FileBoxList{});
  EXPECT_EQ(busy.state(), "session tool worker busy");
  EXPECT_EQ(untimed.state(), "session tool worker busy") << "and not timed";
  g.clock.advance(std::chrono::milliseconds(7));
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::ToolReply{1, g.key, 1, st::Reply::ack("drawn").to_json()}});
  EXPECT_EQ(sent.state(), st::Reply::ack("drawn").to_json());
  const std::vector<std::string> expected = {
      "Quenzel whiteboard timing stage=broker_reject allowed=false",
      "Quenzel whiteboard timing stage=broker_send id=1 ipc_write_ms=0",
      "Quenzel whiteboard timing stage=broker_reject busy=true",
      "Quenzel whiteboard timing stage=broker_reply id=1 total_ms=7",
  };
  std::lock_guard lock(m);
  EXPECT_EQ(lines, expected);
}

// One closed encode interval of epoch 1 that ended `age_ms` ago on the group's boot clock.
wmi::EncodeStats interval(Group& g, std::uint64_t sequence, std::uint64_t age_ms = 10) {
  wmi::EncodeStats s;
  s.epoch = 1;
  s.sequence = sequence;
  s.source_end_ms = lst::boot_ms(g.clock) - age_ms;
  s.interval_ms = 1000;
  s.frames = 60;
  s.encode_ns = 60ull * 4'000'000;  // 4 ms a frame
  return s;
}

TEST(CaptureGroupCore, TheLiveWorkersStatisticsArePublishedAndWithdrawnWhenItGoes) {
  Group g(true);
  g.clock.advance(std::chrono::seconds(5));
  g.core->command(g.start());
  g.core->tick();
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{interval(g, 1)});
  EXPECT_TRUE(g.statistics.empty()) << "a worker that is not ready yet publishes nothing";
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{g.ready()});
  g.core->worker_media(3, 1, wmi::MediaPacket{wmi::ConfiguredKeyframe{1, 1, hd(), key_payload()}});
  (void)g.core->take_pending_media();

  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{interval(g, 2)});
  ASSERT_EQ(g.statistics.size(), 1u);
  ASSERT_TRUE(g.statistics[0]);
  EXPECT_EQ(g.statistics[0]->epoch, 1u);
  EXPECT_EQ(g.statistics[0]->link.encode_us, 4000u);
  EXPECT_EQ(g.statistics[0]->link.frames, 60u);
  EXPECT_EQ(g.statistics[0]->sampled_at, g.clock.now() - std::chrono::milliseconds(10));
  // The receiver's own checks hold: a replayed or stale interval changes nothing.
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{interval(g, 2)});
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{interval(g, 3, 2500)});
  EXPECT_EQ(g.statistics.size(), 1u);
  g.core->check_statistics();
  EXPECT_EQ(g.statistics.size(), 1u) << "still the live worker's";

  // The route moves on: the old worker's figures no longer describe the desktop.
  g.route.pending(4);
  g.core->check_statistics();
  ASSERT_EQ(g.statistics.size(), 2u);
  EXPECT_FALSE(g.statistics[1]);
  g.core->route_changed();
  EXPECT_EQ(g.statistics.size(), 2u) << "withdrawn once";
}

TEST(CaptureGroupCore, TheClipboardOpensAtReadyAndFlowsOnlyWithTheLiveWorkersEpoch) {
  namespace pc = qz_stream::persistent_capture;
  Group g(true);
  g.core->command(g.start());
  g.core->tick();
  g.core->clipboard_command(pc::ClipboardCommand{1, "too early"});
  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{g.ready()});
  EXPECT_EQ(g.clipboard_epochs, (std::vector<std::uint64_t>{1}));
  const auto starts = only<wmi::ClipboardStart>(g.workers[0]);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].epoch, 1u);
  EXPECT_TRUE(only<wmi::ClipboardSet>(g.workers[0]).empty()) << "nothing before the worker was ready";

  g.core->clipboard_command(pc::ClipboardCommand{1, "hello"});
  g.core->clipboard_command(pc::ClipboardCommand{2, "another epoch"});
  g.core->clipboard_command(pc::ClipboardCommand{0, "no epoch"});
  EXPECT_EQ(only<wmi::ClipboardSet>(g.workers[0]), (std::vector<wmi::ClipboardSet>{{1, "hello"}}));

  g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::ClipboardChanged{1, "from the desktop"}});
  ASSERT_EQ(g.clipboard.size(), 1u);
  EXPECT_EQ(g.clipboard[0].epoch, 1u);
  EXPECT_EQ(g.clipboard[0].text, "from the desktop");
  EXPECT_EQ(error_of([&] { g.core->worker_event(3, 40, 1, wmi::WorkerEvent{wmi::ClipboardChanged{2, "x"}}); }),
            "invalid worker event");

  // A new route closes the exchange until its worker is ready.
  Group h(true);
  h.core->command(h.start());
  h.core->tick();
  h.core->worker_event(3, 40, 1, wmi::WorkerEvent{h.ready()});
  h.route.pending(4);
  h.core->route_changed();
  EXPECT_EQ(h.clipboard_epochs, (std::vector<std::uint64_t>{1, 0}));
  h.core->clipboard_command(pc::ClipboardCommand{2, "lost"});
  EXPECT_TRUE(only<wmi::ClipboardSet>(h.workers[0]).empty());
}

}  // namespace
