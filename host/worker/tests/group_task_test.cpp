#include "host/worker/group_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/worker/capture_group.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/tests/group_fixtures.hpp"
#include "host/worker/tests/route_fixture.hpp"
#include "tests/fakes/group_worker.hpp"

namespace {

using namespace qz_stream::linux_session_ipc;
using namespace qz_stream::linux_session_ipc::group;
using namespace qz_test::leases;
using namespace qz_test::capture_group;
namespace wmi = qz_stream::windows_media_ipc;
namespace cmd = qz_stream::windows_media_ipc::host_command;
namespace ev = qz_stream::windows_media_ipc::session_event;

// The broker's group task over a route whose worker is the fake: the test is the group (it
// sends commands and reads events and media) and the root supervisor (it feeds the route state).
struct TaskRun {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-group-test", .workers = 2});
  qz_test::routes::RouteFixture route;
  qz_test::FakeGroupWorker worker;
  qz_base::WatchSender<std::uint64_t> serial_tx;
  pa::OwnerLeaseSetView set = fresh_set(17);
  std::shared_ptr<Lease> lease_ = lease(1);
  qz_base::Sender<HostCommand> commands;
  qz_base::Receiver<SessionEvent> events;
  qz_base::Receiver<SharedMedia> media;
  qz_base::Sender<qz_stream::linux_session_tools::ToolCall> tools;
  qz_base::JoinHandle<void> task;
  ParticipantKey key;

  // `clock` drives the group's ticks (the machine's when null).
  explicit TaskRun(qz_base::Clock* clock = nullptr) {
    route.pending(3);
    route.apply("worker", 3, 40, worker.broker_ends());
    route.apply("lease", 3, 40);
    auto [stx, srx] = qz_base::watch_channel<std::uint64_t>(0);
    serial_tx = std::move(stx);
    auto [ctx, crx] = qz_base::bounded_channel<HostCommand>(64);
    auto [etx, erx] = qz_base::bounded_channel<SessionEvent>(64);
    auto [mtx, mrx] = qz_base::bounded_channel<SharedMedia>(2);
    auto [ttx, trx] = qz_base::bounded_channel<qz_stream::linux_session_tools::ToolCall>(2);
    commands = std::move(ctx);
    events = std::move(erx);
    media = std::move(mrx);
    tools = std::move(ttx);
    task = rt.spawn("qz-group", group_task(GroupTaskSetup{std::move(srx), set.generations(), route.routes, set,
                                                          std::move(crx), std::move(etx), std::move(mtx),
                                                          std::move(trx), static_cast<int>(::getppid()),
                                                          qz_test::routes::kUid, clock}));
    key = set.join(owner(lease_));
  }
  void send(HostCommand c) { ASSERT_TRUE(commands.send_blocking(std::move(c))); }
  // The next event; none once the task ended.
  std::optional<SessionEvent> next() { return events.recv_blocking(); }
  std::string end_error() {
    commands = {};
    try {
      rt.block_on(task.join());
      return "";
    } catch (const qz_base::Error& e) {
      return e.what();
    }
  }
  // The participant joined and the group started: epoch 1, the worker not yet attached.
  void start() {
    send(cmd::JoinParticipant{key, lease_->session, binding_bytes(*lease_)});
    ASSERT_TRUE(std::holds_alternative<ev::ParticipantJoined>(next().value()));
    cmd::StartGroup s{set.generations(), {}};
    s.profile.config.viewport_width = 1920;
    s.profile.config.viewport_height = 1080;
    s.profile.config.frame_rate = 60;
    s.profile.config.bitrate = 12'000'000;
    send(s);
    ASSERT_EQ(std::get<ev::Epoch>(next().value()).epoch, 1u);
  }
  void start_and_attach() {
    start();
    ASSERT_TRUE(worker.wait_for([](const auto& c) { return std::holds_alternative<wmi::ConfigureGroup>(c); }));
    wmi::Ready r;
    r.epoch = 1;
    r.route = 3;
    r.geometry = hd();
    worker.event(r);
    ASSERT_TRUE(std::holds_alternative<ev::Ready>(next().value()));
  }
};

TEST(CaptureGroupTask, AWorkersKeyFrameReachesTheGroupAndItsLossOpensTheNextEpoch) {
  TaskRun run;
  run.start_and_attach();
  run.tools = {};  // the group gave up its tool bridge: only that source goes quiet
  run.worker.media(wmi::ConfiguredKeyframe{1, 1, hd(), key_payload()});
  const auto first = run.media.recv_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<wmi::ConfiguredKeyframe>(**first).frame_id, 1u);
  run.worker.media(wmi::VideoFrame{1, 2, delta_payload()});
  EXPECT_EQ(std::get<wmi::VideoFrame>(*run.media.recv_blocking().value()).payload, delta_payload());
  EXPECT_TRUE(run.worker.wait_for([](const auto& c) { return std::holds_alternative<wmi::Permit>(c); }))
      << "the ticks renew the group's permit";

  // The worker stops on its own: the group learns of epoch 2, and the worker's sockets are let go.
  run.worker.event(wmi::Stopped{1, 1});
  EXPECT_EQ(std::get<ev::Epoch>(run.next().value()).epoch, 2u);
  EXPECT_TRUE(run.worker.wait_hung_up());
  EXPECT_EQ(run.end_error(), "group command channel closed");
}

// A worker gives up when no permit comes within a second of its start. The tick that attaches it
// sends its permit right behind its configuration, so a next tick that a loaded machine holds up
// cannot cost the worker its start: here the next tick never comes.
TEST(CaptureGroupTask, TheTickThatAttachesAWorkerAlsoPermitsIt) {
  qz_base::ManualClock clock;
  TaskRun run(&clock);
  run.start();
  clock.advance(kGroupTick);  // the one tick of the test: it attaches the worker
  ASSERT_TRUE(run.worker.wait_for([](const auto& c) { return std::holds_alternative<wmi::ConfigureGroup>(c); }));
  const auto permit = run.worker.wait_for(
      [](const auto& c) { return std::holds_alternative<wmi::Permit>(c) || std::holds_alternative<wmi::Stop>(c); });
  ASSERT_TRUE(permit) << "no permit after the worker's configuration, with no further tick";
  EXPECT_EQ(std::get<wmi::Permit>(*permit).epoch, 1u);
  EXPECT_EQ(run.end_error(), "group command channel closed");
}

TEST(CaptureGroupTask, AFrameBeforeTheConfiguredKeyFrameEndsTheTask) {
  TaskRun run;
  run.start_and_attach();
  run.worker.media(wmi::VideoFrame{1, 1, delta_payload()});
  EXPECT_FALSE(run.next()) << "the task ended";
  EXPECT_EQ(run.end_error(), "worker media before configured keyframe");
}

}  // namespace
