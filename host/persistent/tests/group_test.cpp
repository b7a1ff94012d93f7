// The capture group's actor task, driven the way viewer connections drive it: viewers attach
// through the group handle and act only through their virtual capture handles; the test plays
// the backend (the native capture's command, event and media queues and its task) and moves a
// manual clock for the 20 ms tick.
#include "host/persistent/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "proto/frame_payload.hpp"

namespace {

namespace pg = qz_stream::persistent_group;
namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace se = wm::session_event;
namespace leases = qz_test::leases;
using namespace std::chrono_literals;

using qz_test::group::FakeConnection;

wm::SharedMedia frame(std::uint64_t epoch, std::uint64_t id, bool key) {
  qz_proto::frame_payload::ConfigBytes cfg;
  cfg.sps = {1, 2};
  cfg.pps = {3};
  auto payload = qz_proto::frame_payload::encode(key ? 1 : 0, cfg, std::vector<std::uint8_t>{0, 0, 0, 1, 9});
  return std::make_shared<const wm::MediaPacket>(wm::VideoFrame{epoch, id, std::move(payload)});
}

const wm::CaptureGeometry kHd{1920, 1080, 1920, 1080, 1920, 1080};

struct Viewer {
  std::shared_ptr<leases::Lease> lease;
  std::shared_ptr<FakeConnection> connection;
  pc::PersistentCapture capture;
  wm::ParticipantKey key;

  std::size_t next_event() {
    auto got = capture.events.recv_blocking();
    return got ? got->index() : 99;
  }
};

struct GroupRun {
  qz_base::Runtime rt;
  qz_base::ManualClock clock;
  qz_stream::persistent_authorization::OwnerLeaseSetView owners = leases::fresh_set();
  std::optional<qz_base::Receiver<wm::HostCommand>> backend;
  std::optional<qz_base::Sender<wm::SessionEvent>> events;
  std::optional<qz_base::Sender<wm::SharedMedia>> media;
  std::optional<qz_base::WatchSender<bool>> revoked;
  std::optional<qz_base::OneshotSender<std::string>> finish;
  std::optional<pg::PersistentGroup> group;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink{[this](bool, const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  }};

  static boost::asio::awaitable<void> backend_task(qz_base::OneshotReceiver<std::string> outcome) {
    auto got = co_await outcome.recv();
    if (got && !got->empty()) qz_base::fail("{}", *got);
  }

  // The backend's clipboard bridge, with `clipboard`: the texts it receives, its packets and its epoch.
  std::optional<qz_base::Receiver<pc::ClipboardCommand>> clip_commands;
  std::optional<qz_base::Sender<pc::ClipboardPacket>> clip_packets;
  std::optional<qz_base::WatchSender<std::uint64_t>> clip_epoch;

  // `workers` are the runtime's threads: with one, the tasks run in the order they were woken,
  // so what a viewer reported before the clock moved reaches the group before the tick it wakes.
  explicit GroupRun(bool clipboard = false, std::size_t workers = 2)
      : rt(qz_base::Runtime::multi_thread({.name = "qz-group-run", .workers = workers})) {
    std::optional<pc::MacClipboardBridge> bridge;
    if (clipboard) {
      auto [tx, rx] = qz_base::bounded_channel<pc::ClipboardCommand>(2);
      auto [ptx, prx] = qz_base::bounded_channel<pc::ClipboardPacket>(2);
      auto [etx, erx] = qz_base::watch_channel<std::uint64_t>(0);
      clip_commands.emplace(std::move(rx));
      clip_packets.emplace(std::move(ptx));
      clip_epoch.emplace(std::move(etx));
      bridge = pc::MacClipboardBridge{std::move(tx), std::move(prx), std::move(erx)};
    }
    auto [ctx, crx] = qz_base::bounded_channel<wm::HostCommand>(wm::kNativeCommandQueue);
    auto [etx, erx] = qz_base::bounded_channel<wm::SessionEvent>(wm::kGroupEventQueue);
    auto [mtx, mrx] = qz_base::bounded_channel<wm::SharedMedia>(2);
    auto [rtx, rrx] = qz_base::watch_channel<bool>(false);
    auto [ftx, frx] = qz_base::oneshot_channel<std::string>();
    backend.emplace(std::move(crx));
    events.emplace(std::move(etx));
    media.emplace(std::move(mtx));
    revoked.emplace(std::move(rtx));
    finish.emplace(std::move(ftx));
    auto capture = pc::PersistentCapture::from_group_parts(std::move(ctx), std::move(erx), std::move(mrx),
                                                           std::move(rrx), rt.spawn("backend", backend_task(std::move(frx))),
                                                           std::move(bridge));
    group.emplace(pg::PersistentGroup::create(std::move(capture), owners, rt.handle(), &clock));
  }
  ~GroupRun() {
    group.reset();
    if (finish) (void)finish->send("");
    // The tasks use the clock and the log sink: they end before either goes.
    rt.shutdown(std::chrono::seconds(5));
  }

  pg::GroupRegistration registration(int n, std::shared_ptr<leases::Lease>& lease,
                                     std::shared_ptr<FakeConnection>& connection) {
    lease = leases::lease(n);
    auto view = n == 1 ? leases::owner(lease) : n == 2 ? leases::control(lease) : leases::attended(lease);
    connection = std::make_shared<FakeConnection>();
    connection->binding = leases::binding_bytes(*lease);
    return {lease->session, view, connection, connection->binding};
  }
  Viewer attach(int n) {
    std::shared_ptr<leases::Lease> lease;
    std::shared_ptr<FakeConnection> connection;
    auto capture = rt.block_on(group->attach(registration(n, lease, connection)));
    return {lease, connection, std::move(capture), {}};
  }
  void start(Viewer& v) {
    wm::WorkerConfig c;
    c.viewport_width = 1920;
    c.viewport_height = 1080;
    c.frame_rate = 60;
    c.bitrate = 8'000'000;
    v.capture.command(hc::Start{{c, {v.lease->session, leases::binding_bytes(*v.lease)}}});
  }
  wm::HostCommand next() {
    auto got = backend->recv_blocking();
    if (!got) return hc::JoinAttendedParticipant{};  // stands for "the queue closed"
    return std::move(*got);
  }
  std::string next_kind() {
    auto got = backend->recv_blocking();
    return got ? std::string(wm::kind_name(*got)) : "closed";
  }
  void event(wm::SessionEvent e) { ASSERT_TRUE(events->try_send(std::move(e)).sent()); }
  // Started, joined in key order, confirmed; epoch 1 is ready and every viewer has seen it.
  void run(std::vector<Viewer*> viewers) {
    for (auto* v : viewers) start(*v);
    for (auto* v : viewers) {
      auto join = next();
      ASSERT_TRUE(std::holds_alternative<hc::JoinParticipant>(join));
      v->key = std::get<hc::JoinParticipant>(join).key;
    }
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      event(se::ParticipantJoined{viewers[i]->key});
      if (i == 0) {
        ASSERT_EQ(next_kind(), "start_group");
      }
    }
    event(se::Epoch{1});
    event(se::Ready{0, 0, 1, kHd});
    for (auto* v : viewers) {
      ASSERT_EQ(v->next_event(), 1u);
      ASSERT_EQ(v->next_event(), 2u);
    }
  }
  std::string shutdown() {
    auto g = std::move(*group);
    group.reset();
    try {
      rt.block_on(pg::PersistentGroup::shutdown(std::move(g)));
      return "";
    } catch (const qz_base::Error& e) {
      return e.what();
    }
  }
  std::string failure_of(const Viewer& v) {
    const auto tag = "participant_generation=" + std::to_string(v.key.participant_generation) + " ";
    std::lock_guard lock(lines_mutex);
    for (const auto& l : lines) {
      if (l.starts_with("persistent_group_failure") && l.find(tag) != std::string::npos) return l;
    }
    return "";
  }
};

TEST(CaptureGroupActor, ViewersJoinInKeyOrderAndShareEveryFrame) {
  GroupRun r;
  auto a = r.attach(1);
  auto b = r.attach(2);
  auto c = r.attach(3);
  // The later keys start first: nobody joins ahead of the first key.
  r.start(c);
  r.start(b);
  r.start(a);
  std::vector<wm::ParticipantKey> joins;
  for (int i = 0; i < 3; ++i) {
    auto join = r.next();
    ASSERT_TRUE(std::holds_alternative<hc::JoinParticipant>(join));
    joins.push_back(std::get<hc::JoinParticipant>(join).key);
  }
  EXPECT_TRUE(std::is_sorted(joins.begin(), joins.end()));
  a.key = joins[0], b.key = joins[1], c.key = joins[2];
  r.event(se::ParticipantJoined{a.key});
  EXPECT_EQ(r.next_kind(), "start_group");
  r.event(se::ParticipantJoined{b.key});
  r.event(se::ParticipantJoined{c.key});
  r.event(se::Epoch{1});
  r.event(se::Ready{0, 0, 1, kHd});
  for (auto* v : {&a, &b, &c}) {
    EXPECT_EQ(v->next_event(), 1u);
    EXPECT_EQ(v->next_event(), 2u);
  }
  for (std::uint64_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(r.media->send_blocking(frame(1, id, id == 1)));
    const wm::SharedMedia got = a.capture.media.recv_blocking().value();
    EXPECT_EQ(std::get<wm::VideoFrame>(*got).frame_id, id);
    // One packet for every viewer: the payload is shared, not copied.
    EXPECT_EQ(b.capture.media.recv_blocking().value().get(), got.get());
    EXPECT_EQ(c.capture.media.recv_blocking().value().get(), got.get());
    for (auto* v : {&a, &b, &c}) v->capture.note_frame_retired(1, id);
  }
  // Commands go through, one at a time per viewer, mapped to the viewer's key.
  a.capture.command(hc::Feedback{1, 4'000'000, true});
  auto feedback = r.next();
  ASSERT_TRUE(std::holds_alternative<hc::ParticipantFeedback>(feedback));
  EXPECT_EQ(std::get<hc::ParticipantFeedback>(feedback).key, a.key);
  b.capture.command(hc::Stop{});
  auto leave = r.next();
  ASSERT_TRUE(std::holds_alternative<hc::LeaveParticipant>(leave));
  EXPECT_EQ(std::get<hc::LeaveParticipant>(leave).key, b.key);
  for (auto* v : {&a, &b, &c}) EXPECT_EQ(r.failure_of(*v), "");
}

TEST(CaptureGroupActor, ShutdownLeavesEveryViewerThenStopsAndEndsOnTheBarrier) {
  GroupRun r;
  auto a = r.attach(1);
  auto b = r.attach(2);
  r.run({&a, &b});
  auto g = std::move(*r.group);
  r.group.reset();
  auto stopping = r.rt.spawn("stop", pg::PersistentGroup::shutdown(std::move(g)));
  for (auto* v : {&a, &b}) {
    auto leave = r.next();
    ASSERT_TRUE(std::holds_alternative<hc::LeaveParticipant>(leave));
    EXPECT_EQ(std::get<hc::LeaveParticipant>(leave).key, v->key);
  }
  EXPECT_EQ(r.next_kind(), "stop_group");
  r.event(se::ParticipantLeft{a.key});
  r.event(se::ParticipantLeft{b.key});
  r.event(se::GroupStopped{r.owners.generations()});
  // The group lets go of its backend's commands, and waits for the backend's own end.
  EXPECT_EQ(r.next_kind(), "closed");
  (void)r.finish->send("");
  r.finish.reset();
  r.rt.block_on(stopping.join());
  for (auto* v : {&a, &b}) {
    EXPECT_EQ(v->next_event(), 5u);  // Stopped
    EXPECT_FALSE(v->connection->closed);
  }
  EXPECT_TRUE(r.owners.is_closed());
}

TEST(CaptureGroupActor, ABackendFaultFailsTheGroupClosed) {
  struct Case {
    const char* name;
    std::function<void(GroupRun&)> fault;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"plain stop", [](GroupRun& r) { r.event(se::Stopped{}); }, "unscoped group stop acknowledgement"},
      {"failed", [](GroupRun& r) { r.event(se::Failed{}); }, "real capture authorization revoked"},
      {"events end", [](GroupRun& r) { r.events.reset(); }, "capture ended without its exact group stop barrier"},
      {"backend gone", [](GroupRun& r) { r.revoked->send(true); }, "capture ended without its exact group stop barrier"},
      {"frame id repeats",
       [](GroupRun& r) {
         ASSERT_TRUE(r.media->send_blocking(frame(1, 3, true)));
         ASSERT_TRUE(r.media->send_blocking(frame(1, 3, false)));
       },
       "nonmonotonic group local frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRun r;
    auto a = r.attach(1);
    r.run({&a});
    c.fault(r);
    // The group fails on its own, before any stop request could reach it.
    std::size_t last = 0;
    while (last != 4 && last != 99) last = a.next_event();
    EXPECT_EQ(last, 4u);  // Failed
    EXPECT_EQ(r.shutdown(), c.error);
    EXPECT_FALSE(a.capture.is_live());
    ASSERT_TRUE(a.connection->closed);
    EXPECT_EQ(*a.connection->closed, std::make_pair(3u, std::string("persistent capture unavailable")));
    EXPECT_TRUE(r.owners.is_closed());
  }
}

TEST(CaptureGroupActor, ViewersThatLetGoLeaveAndTheLastStopsTheGroup) {
  {
    GroupRun r;
    auto a = r.attach(1);
    auto b = r.attach(2);
    r.run({&a, &b});
    a.capture.close();
    auto leave = r.next();
    ASSERT_TRUE(std::holds_alternative<hc::LeaveParticipant>(leave));
    EXPECT_EQ(std::get<hc::LeaveParticipant>(leave).key, a.key);
    r.event(se::ParticipantLeft{a.key});
    EXPECT_EQ(a.next_event(), 5u);  // Stopped: it is gone while the group goes on
    { auto gone = std::move(b.capture); }
    EXPECT_EQ(r.next_kind(), "leave_participant");
    EXPECT_EQ(r.next_kind(), "stop_group");
  }
  // A group handle dropped without shutdown still stops its backend.
  GroupRun r;
  r.group.reset();
  EXPECT_EQ(r.next_kind(), "stop_group");
}

TEST(CaptureGroupActor, AdmissionRefusalsReachTheCallerAndLeaveTheGroupAlone) {
  GroupRun r;
  std::shared_ptr<leases::Lease> lease;
  std::shared_ptr<FakeConnection> connection;
  auto reg = r.registration(1, lease, connection);
  reg.binding[0] ^= 1;
  try {
    (void)r.rt.block_on(r.group->attach(std::move(reg)));
    ADD_FAILURE() << "admitted";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "registration connection binding mismatch");
  }
  auto a = r.attach(1);
  r.run({&a});
  EXPECT_EQ(r.failure_of(a), "");
}

// Retirement reports travel from the viewer's handle through its task: a viewer that reports
// every frame stays in for a minute of frames; one that stops is dropped 500 ms later (reason
// 4) and the others go on.
TEST(CaptureGroupActor, RetirementReportsKeepViewersInAndTheirAbsenceDropsOne) {
  // The manual clock moves as fast as this thread loops, far faster than time: on two threads a
  // report could still be on its way when half a second of the group's time had gone by.
  GroupRun r(false, 1);
  auto a = r.attach(1);
  auto b = r.attach(2);
  auto c = r.attach(3);
  r.run({&a, &b, &c});
  std::map<Viewer*, std::uint64_t> received;
  // A minute of 20 ms ticks, one frame each. Time moves only once every viewer still in has
  // its frame, so a report always reaches the group within the three frames its credit allows.
  const std::uint64_t quiet_after = 1000;  // c stops reporting after 20 s
  std::uint64_t id = 1;
  for (; id <= quiet_after; ++id) {
    ASSERT_TRUE(r.media->send_blocking(frame(1, id, id == 1)));
    for (auto* v : {&a, &b, &c}) {
      const auto got = v->capture.media.recv_blocking();
      ASSERT_TRUE(got);
      received[v] = std::get<wm::VideoFrame>(**got).frame_id;
      v->capture.note_frame_retired(1, received[v]);
    }
    r.clock.wait_for_sleepers(1);
    r.clock.advance(pg::kActorTick);
  }
  // c goes quiet: once it owes three frames nothing more flows until it is dropped, 500 ms
  // after the oldest of them; then a and b go on.
  // Two seconds of the group's clock at least; past them, on until a and b are well past c.
  // Every step is one tick of the group, which then takes what a and b reported before it.
  const auto well_past_c = [&] {
    return !c.capture.is_live() && std::min(received[&a], received[&b]) > received[&c] + 100;
  };
  const auto at_least = 2s / pg::kActorTick;
  const auto at_most = 30s / pg::kActorTick;
  for (std::int64_t tick = 0; tick < at_least || (!well_past_c() && tick < at_most); ++tick) {
    while (r.media->free_slots() > 0) {
      ASSERT_TRUE(r.media->try_send(frame(1, id++, false)).sent());
    }
    for (auto* v : {&a, &b, &c}) {
      while (auto got = v->capture.media.try_recv().value) {
        received[v] = std::get<wm::VideoFrame>(**got).frame_id;
        if (v != &c) v->capture.note_frame_retired(1, received[v]);
      }
    }
    r.clock.wait_for_sleepers(1);
    r.clock.advance(pg::kActorTick);
  }
  EXPECT_EQ(r.failure_of(a), "");
  EXPECT_EQ(r.failure_of(b), "");
  EXPECT_NE(r.failure_of(c).find("reason=4 "), std::string::npos) << r.failure_of(c);
  EXPECT_FALSE(c.capture.is_live());
  // a and b went on long after c was dropped.
  EXPECT_GT(received[&a], received[&c] + 100);
  EXPECT_LE(std::max(received[&a], received[&b]) - std::min(received[&a], received[&b]), 1u);
}

// A value that must arrive, within a generous limit (the group's own clock is a manual one).
template <class T>
std::optional<T> arrives(GroupRun& r, qz_base::Receiver<T>& rx) {
  return r.rt.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(10), rx.recv()));
}

TEST(CaptureGroupActor, ClipboardTextGoesBothWaysThroughTheViewersCaptures) {
  GroupRun r(true);
  auto a = r.attach(1);
  auto b = r.attach(2);
  ASSERT_TRUE(a.capture.clipboard && b.capture.clipboard);
  r.clip_epoch->send(1);  // the backend opens its exchange before its Ready
  r.run({&a, &b});
  EXPECT_EQ(a.capture.clipboard->epoch.get(), 1u);
  EXPECT_EQ(b.capture.clipboard->epoch.get(), 0u) << "only a Team owner's lease carries the clipboard";

  ASSERT_TRUE(a.capture.clipboard->commands.try_send(pc::ClipboardCommand{1, "from a"}).sent());
  const auto text = arrives(r, *r.clip_commands);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->epoch, 1u);
  EXPECT_EQ(text->text, "from a");

  ASSERT_TRUE(r.clip_packets->try_send(pc::ClipboardPacket{1, "from the desktop"}).sent());
  const auto packet = arrives(r, a.capture.clipboard->packets);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->text, "from the desktop");
  // The actor offers a packet to every viewer at once: b's queue stays empty.
  EXPECT_EQ(b.capture.clipboard->packets.try_recv().status, qz_base::RecvStatus::Empty);
  // The bridge going away closes every viewer's exchange.
  r.clip_packets.reset();
  r.rt.block_on([&]() -> boost::asio::awaitable<void> {
    while (a.capture.clipboard->epoch.get() != 0) {
      if (!co_await a.capture.clipboard->epoch.changed()) break;
    }
  }());
  EXPECT_EQ(a.capture.clipboard->epoch.get(), 0u);
}

TEST(CaptureGroupActor, WithoutABackendClipboardViewersGetNone) {
  GroupRun r;
  auto a = r.attach(1);
  EXPECT_FALSE(a.capture.clipboard);
}

}  // namespace
