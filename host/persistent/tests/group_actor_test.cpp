// The group actor's state driven the way its task drives it: participants attach on real lease
// views and act through the ends of their capture handles, the test plays the backend (its
// command queue and its events) and moves a manual clock.
#include "host/persistent/group_actor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "proto/frame_payload.hpp"

namespace {

namespace pg = qz_stream::persistent_group;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace se = wm::session_event;
namespace leases = qz_test::leases;
using namespace std::chrono_literals;

using qz_test::group::FakeConnection;

// One attached participant as the test holds it. The test plays the viewer through these members:
// it ends the lease, sets hung_up on the connection, and reads or reports through the handle.
struct Viewer {
  std::shared_ptr<leases::Lease> lease;
  std::shared_ptr<FakeConnection> connection;
  pg::ParticipantHandle handle;

  // Empties the event queue, so a second call shows only what came since the first. The numbers
  // are variant indexes: in these tests Epoch reads as 1, Ready as 2 and Stopped as 5.
  std::vector<std::size_t> event_kinds() {
    std::vector<std::size_t> out;
    while (auto got = handle.events.try_recv().value) out.push_back(got->index());
    return out;
  }
  // Empties the media queue, which also gives the group its queue room back. A cursor packet is
  // listed as 0, which cannot be mistaken for a frame because the group refuses sequence zero.
  std::vector<std::uint64_t> frames() {
    std::vector<std::uint64_t> out;
    while (auto got = handle.media.try_recv().value) {
      if (const auto* f = std::get_if<wm::VideoFrame>(got->get())) out.push_back(f->frame_id);
      if (std::holds_alternative<wm::CursorPacket>(**got)) out.push_back(0);
    }
    return out;
  }
};

// A profile that passes the start checks. Tests that need a refusal change one field of it, so the
// sub-code they see can come from that field alone.
wm::WorkerConfig config(std::uint8_t codec = 0) {
  wm::WorkerConfig c;
  c.codec = codec;
  c.viewport_width = 1920;
  c.viewport_height = 1080;
  c.frame_rate = 60;
  c.bitrate = 8'000'000;
  return c;
}

// Builds a payload that parses, with parameter sets in front of the picture data, because the
// group ends with an error on one it cannot parse. The first argument to encode marks a key frame.
wm::MediaPacket frame(std::uint64_t epoch, std::uint64_t id, bool key) {
  qz_proto::frame_payload::ConfigBytes cfg;
  cfg.sps = {1, 2};
  cfg.pps = {3};
  auto payload = qz_proto::frame_payload::encode(key ? 1 : 0, cfg, std::vector<std::uint8_t>{0, 0, 0, 1, 9});
  return wm::VideoFrame{epoch, id, std::move(payload)};
}

namespace pc = qz_stream::persistent_capture;

// The actor with everything around it played by the test. Member order matters: the actor is
// initialised from setup(), which reads the owners, the clock's address, the backend queue and the
// clipboard channels, so all of these must be declared before it.
struct Group {
  explicit Group(bool clipboard = false) : with_clipboard(clipboard) {}

  bool with_clipboard = false;
  // Time stands still unless a test advances it, and the tests then call tick() for the actor to
  // act on a deadline that has passed.
  qz_base::ManualClock clock;
  qz_stream::persistent_authorization::OwnerLeaseSetView owners = leases::fresh_set();
  // Has the real queue's capacity, and nothing drains it but the test. How many commands a test
  // leaves in it therefore decides how much room the actor sees.
  std::pair<qz_base::Sender<wm::HostCommand>, qz_base::Receiver<wm::HostCommand>> backend =
      qz_base::bounded_channel<wm::HostCommand>(wm::kNativeCommandQueue);
  // The backend's clipboard bridge, when the group has one: its command queue and its epoch.
  std::pair<qz_base::Sender<pc::ClipboardCommand>, qz_base::Receiver<pc::ClipboardCommand>> clipboard =
      qz_base::bounded_channel<pc::ClipboardCommand>(2);
  // Starts at 0, which stands for no open clipboard exchange.
  std::pair<qz_base::WatchSender<std::uint64_t>, qz_base::WatchReceiver<std::uint64_t>> clipboard_epoch =
      qz_base::watch_channel<std::uint64_t>(0);
  pg::GroupActorCore actor{setup()};

  // The clipboard ends are filled in only on request; left empty, they make a group whose viewers
  // get no clipboard channels at all.
  pg::GroupActorCore::Setup setup() {
    pg::GroupActorCore::Setup s{owners, backend.first, &clock};
    if (with_clipboard) {
      s.clipboard_commands = clipboard.first;
      s.clipboard_epoch = clipboard_epoch.second;
    }
    return s;
  }
  std::vector<std::string> lines;
  // Keeps the log lines, since the reason for dropping a participant is read from the log. It
  // follows both the actor and lines, so it catches nothing logged while the actor is built, and
  // it is destroyed before the vector it writes to.
  qz_base::log::ScopedSink sink{[this](bool, const std::string& line) { lines.push_back(line); }};

  // The number picks the kind of lease view as well as the lease: 1 is an owner, 2 a control view,
  // anything else an attended one. The connection gets the lease's own binding, because attach
  // refuses a registration whose binding differs from its connection's.
  Viewer attach(int n) {
    auto lease = leases::lease(n);
    auto view = n == 1 ? leases::owner(lease) : n == 2 ? leases::control(lease) : leases::attended(lease);
    auto connection = std::make_shared<FakeConnection>();
    connection->binding = leases::binding_bytes(*lease);
    auto handle = actor.attach({lease->session, view, connection, connection->binding});
    return {lease, connection, std::move(handle)};
  }
  // The controller half repeats the session id and binding of the viewer's own lease. The start
  // checks compare both and refuse a Start that carries others.
  wm::CaptureProfile profile(const Viewer& v, std::uint8_t codec = 0) {
    return {config(codec), {v.lease->session, leases::binding_bytes(*v.lease)}};
  }
  void start(const Viewer& v, std::uint8_t codec = 0) { actor.command(v.handle.key, hc::Start{profile(v, codec)}); }
  // Takes the commands out as it lists them, so each call returns only what was sent since the
  // last one and leaves the backend queue empty.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto got = backend.second.try_recv().value) out.emplace_back(wm::kind_name(*got));
    return out;
  }
  // Every viewer started, joined and confirmed, then epoch 1 is ready.
  void run(std::vector<Viewer*> viewers) {
    // All the Starts come before any confirmation, since a viewer cannot join while one with an
    // earlier key has not started.
    for (auto* v : viewers) start(*v);
    for (auto* v : viewers) actor.event(se::ParticipantJoined{v->handle.key});
    actor.event(se::Epoch{1});
    actor.event(se::Ready{0, 0, 1, {1920, 1080, 1920, 1080, 1920, 1080}});
    (void)sent();
    // Throws away the Epoch and Ready events, as the line above does with the join and start
    // commands, so a test's first look at the queues shows only its own doings.
    for (auto* v : viewers) (void)v->event_kinds();
  }
  // The first failure line logged for this viewer, or an empty string if it was never dropped. The
  // space at the end of the tag keeps generation 1 from matching the line of generation 10.
  std::string failure(const Viewer& v) const {
    const auto tag = "participant_generation=" + std::to_string(v.handle.key.participant_generation) + " ";
    for (const auto& l : lines) {
      if (l.starts_with("persistent_group_failure") && l.find(tag) != std::string::npos) return l;
    }
    return "";
  }
};

// Returns the message of an error that ends the whole group, or an empty string if the body ran
// through. Dropping a single participant is not such an error: it shows up in failure() instead.
// Exceptions of other types pass through and fail the test.
std::string group_error(const std::function<void()>& body) {
  try {
    body();
    return "";
  } catch (const qz_base::Error& e) {
    return e.what();
  }
}

TEST(GroupActor, ParticipantsJoinInKeyOrderAndTheFirstConfirmationStartsTheGroup) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  auto c = g.attach(3);
  g.start(b);
  g.start(c);
  // The first key has not started: nobody may join ahead of it.
  EXPECT_TRUE(g.sent().empty());
  // The missing first Start releases the two that were waiting, so three joins go out at once.
  g.start(a);
  EXPECT_EQ(g.sent(), (std::vector<std::string>{"join_participant", "join_participant", "join_participant"}));
  g.actor.event(se::ParticipantJoined{a.handle.key});
  EXPECT_EQ(g.sent(), std::vector<std::string>{"start_group"});
  // Only the first confirmation starts the group. This one must add no second start_group, which
  // the last check of the test would show.
  g.actor.event(se::ParticipantJoined{b.handle.key});
  g.actor.event(se::Epoch{1});
  g.actor.event(se::Ready{0, 0, 1, {1920, 1080, 1920, 1080, 1920, 1080}});
  // c is joined but not yet confirmed, so it hears nothing; its confirmation brings the epoch and
  // Ready with a key-frame request for it.
  EXPECT_EQ(a.event_kinds(), (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(c.event_kinds().empty());
  g.actor.event(se::ParticipantJoined{c.handle.key});
  EXPECT_EQ(c.event_kinds(), (std::vector<std::size_t>{1, 2}));
  // Everything sent since start_group: the second confirmation, the epoch and Ready gave the
  // backend nothing to do, and only the late viewer's need for a key frame did.
  EXPECT_EQ(g.sent(), std::vector<std::string>{"participant_feedback"});
}

// Each row spoils one field of a good profile for the second viewer. That viewer must be dropped
// with reason 5 and the row's sub-code, while the first keeps its place.
TEST(GroupActor, StartChecksDropOnlyTheParticipantWithItsSubCode) {
  struct Case {
    const char* name;
    std::function<void(wm::CaptureProfile&)> change;
    bool hevc_declared;
    int sub_code;
  };
  const std::vector<Case> cases = {
      {"chroma 4:4:4", [](auto& p) { p.config.chroma = 1; }, false, 6},
      {"hevc undeclared", [](auto& p) { p.config.codec = 1; }, false, 5},
      {"codec 2", [](auto& p) { p.config.codec = 2; }, true, 5},
      {"frame rate", [](auto& p) { p.config.frame_rate = 30; }, false, 9},
      {"encoder preference", [](auto& p) { p.config.encoder_preference = 4; }, false, 10},
      {"selection", [](auto& p) { p.config.selection = true; }, false, 11},
      {"exclusion", [](auto& p) { p.config.exclusions[1] = wm::EncoderExclusion{4}; }, false, 12},
      {"session id", [](auto& p) { p.controller.session_id = "session-9"; }, false, 2},
      {"binding", [](auto& p) { p.controller.channel_binding[0] ^= 1; }, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    auto first = g.attach(1);
    g.start(first);
    auto v = g.attach(2);
    // Has to be set before the Start that is judged by it. With HEVC declared, the codec 2 row
    // shows that the declaration does not let an unknown codec through.
    if (c.hevc_declared) v.handle.decoder_compat->store(pg::kHevcAccepted | pg::kCompatSealed);
    auto p = g.profile(v);
    c.change(p);
    g.actor.command(v.handle.key, hc::Start{p});
    const auto line = g.failure(v);
    EXPECT_NE(line.find("reason=5 "), std::string::npos) << line;
    EXPECT_NE(line.find("start_rejection=" + std::to_string(c.sub_code)), std::string::npos) << line;
    ASSERT_TRUE(v.connection->closed);
    // The viewer is told only that it is unavailable; which check failed stays in the log line.
    EXPECT_EQ(*v.connection->closed, std::make_pair(3u, std::string("persistent participant unavailable")));
    EXPECT_TRUE(v.handle.revoked.get());
    EXPECT_EQ(g.failure(first), "");
    // Dropping one participant must take only its own lease out of the shared set, so the first
    // viewer's binding still has to match.
    EXPECT_TRUE(g.owners.matches_binding(first.handle.key, first.lease->session, leases::binding_bytes(*first.lease)));
  }
}

TEST(GroupActor, HevcIntoAnH264GroupIsServedAsH264AndASecondStartIsRejected) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  g.start(a);
  // Without this declaration the Start below would be refused with sub-code 5, as in the
  // undeclared HEVC row above.
  b.handle.decoder_compat->store(pg::kHevcAccepted | pg::kCompatSealed);
  g.start(b, 1);
  EXPECT_EQ(g.failure(b), "");
  // A repeated Start is refused with sub-code 1 although its profile is the group's own H.264: a
  // participant may start once.
  g.start(b);
  EXPECT_NE(g.failure(b).find("start_rejection=1"), std::string::npos);
}

TEST(GroupActor, BackendEventsThatEndTheGroup) {
  struct Case {
    const char* name;
    std::vector<wm::SessionEvent> events;
    const char* error;
  };
  // The same geometry goes into each Ready, so a row's profile error can only come from the codec
  // or chroma, the first two values.
  const wm::CaptureGeometry geo{1920, 1080, 1920, 1080, 1920, 1080};
  const std::vector<Case> cases = {
      {"repeated epoch", {se::Epoch{1}, se::Epoch{1}}, "invalid group capture epoch"},
      {"chroma at Ready", {se::Epoch{1}, se::Ready{0, 1, 1, geo}}, "group worker profile changed"},
      {"hevc at Ready", {se::Epoch{1}, se::Ready{1, 0, 1, geo}}, "group worker profile changed"},
      {"codec changes", {se::Epoch{1}, se::Ready{0, 0, 1, geo}, se::Ready{1, 0, 1, geo}}, "group worker profile changed"},
      {"failed", {se::Failed{}}, "real capture authorization revoked"},
      {"plain stop", {se::Stopped{}}, "unscoped group stop acknowledgement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    auto a = g.attach(1);
    g.start(a);
    // The group needs a confirmed participant before its first epoch, as the early group at the
    // end shows. Without this step the rows would fail on their first Epoch with the wrong error.
    g.actor.event(se::ParticipantJoined{a.handle.key});
    EXPECT_EQ(group_error([&] {
                for (const auto& e : c.events) g.actor.event(e);
              }),
              c.error);
  }
  // With nobody attached even a first epoch is refused, with the same message as a repeated one.
  Group early;
  EXPECT_EQ(group_error([&] { early.actor.event(se::Epoch{1}); }), "invalid group capture epoch");
}

TEST(GroupActor, FramesFanOutSharedFromTheFirstKeyFrameAndHeldUntilReady) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  g.start(a);
  g.start(b);
  g.actor.event(se::ParticipantJoined{a.handle.key});
  g.actor.event(se::ParticipantJoined{b.handle.key});
  g.actor.event(se::Epoch{1});
  g.actor.media(frame(1, 1, true));
  g.actor.media(frame(1, 2, false));
  // Held before Ready; a third held packet is more than the group may keep.
  EXPECT_TRUE(a.frames().empty());
  g.actor.event(se::Ready{0, 0, 1, {1920, 1080, 1920, 1080, 1920, 1080}});
  // Takes one packet from each viewer by hand, because frames() returns only ids and the check
  // below needs the pointers.
  auto first = a.handle.media.try_recv().value;
  auto shared = b.handle.media.try_recv().value;
  ASSERT_TRUE(first && shared);
  EXPECT_EQ(first->get(), shared->get());  // one payload, two readers
  EXPECT_EQ(a.frames(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(b.frames(), std::vector<std::uint64_t>{2});

  // A late joiner waits for a key frame: no delta frame and no cursor before it.
  auto c = g.attach(3);
  g.start(c);
  g.actor.event(se::ParticipantJoined{c.handle.key});
  // These reports, and those for frame 3 below, make room. Without them frame 4 would be the
  // fourth outstanding frame, which the group answers with an error.
  for (auto* v : {&a, &b}) g.actor.retired(v->handle.key, 1, 2);
  // Exactly the largest cursor the group takes; one byte more is refused in the next test.
  g.actor.media(wm::CursorPacket{1, std::vector<std::uint8_t>(pg::kMaxGroupCursor, 0)});
  g.actor.media(frame(1, 3, false));
  EXPECT_TRUE(c.frames().empty());
  // The cursor reads as 0, so the running viewers got both packets in the order they were sent
  // while the late one got neither.
  EXPECT_EQ(a.frames(), (std::vector<std::uint64_t>{0, 3}));
  g.actor.retired(a.handle.key, 1, 3);
  g.actor.retired(b.handle.key, 1, 3);
  (void)b.frames();
  g.actor.media(frame(1, 4, true));
  EXPECT_EQ(c.frames(), std::vector<std::uint64_t>{4});
}

TEST(GroupActor, MediaTheGroupRefuses) {
  struct Case {
    const char* name;
    std::vector<wm::MediaPacket> packets;
    const char* error;
  };
  // In each row of two or more packets only the last one is refused. Frame 5 may come first, so a
  // sequence need not begin at 1, only rise; and frames 1 to 3 may all be unreported, while frame
  // 4 goes past the limit.
  const std::vector<Case> cases = {
      {"cursor above the largest shape",
       {wm::CursorPacket{1, std::vector<std::uint8_t>(pg::kMaxGroupCursor + 1, 0)}},
       "invalid group cursor size"},
      {"empty payload", {wm::VideoFrame{1, 1, {}}}, "invalid group media size"},
      {"unparsable payload", {wm::VideoFrame{1, 1, {1}}}, "invalid group encoded frame"},
      {"repeated sequence", {frame(1, 5, true), frame(1, 5, false)}, "nonmonotonic group local frame"},
      {"sequence zero", {frame(1, 0, true)}, "nonmonotonic group local frame"},
      {"fourth outstanding frame",
       {frame(1, 1, true), frame(1, 2, false), frame(1, 3, false), frame(1, 4, false)},
       "group worker retirement horizon exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    auto a = g.attach(1);
    g.run({&a});
    EXPECT_EQ(group_error([&] {
                for (const auto& p : c.packets) {
                  g.actor.media(p);
                  // Keep credit: the viewer takes every packet, but never reports one retired.
                  (void)a.frames();
                }
              }),
              c.error);
  }
  // This group has an epoch but no Ready. It may hold two packets, so frame 3 fails here, though a
  // ready group accepts it.
  Group held;
  auto a = held.attach(1);
  held.start(a);
  held.actor.event(se::ParticipantJoined{a.handle.key});
  held.actor.event(se::Epoch{1});
  EXPECT_EQ(group_error([&] {
              for (std::uint64_t id = 1; id <= 3; ++id) held.actor.media(frame(1, id, id == 1));
            }),
            "group preready media bound exceeded");
}

TEST(GroupActor, AParticipantThatStopsReportingIsDroppedAfterTheDeadlineAndTheOthersGoOn) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  g.run({&a, &b});
  // One frame per 20 ms tick whenever the group has credit; b reports its first two frames only.
  std::uint64_t id = 0;
  std::vector<std::uint64_t> got_a;
  for (int tick = 0; tick < 60; ++tick) {
    // Frames are offered only with credit, as the group's task does. Without this check the frames
    // b leaves unreported would soon run into the retirement horizon error and end the group for
    // everyone.
    if (g.actor.media_credit_ready()) {
      ++id;
      g.actor.media(frame(1, id, id == 1));
    }
    for (auto f : a.frames()) {
      got_a.push_back(f);
      g.actor.retired(a.handle.key, 1, f);
    }
    for (auto f : b.frames()) {
      // b goes on taking its frames and only stops reporting them, so its queue never fills and
      // the reason must be 4, not the 12 of a full queue.
      if (f <= 2) g.actor.retired(b.handle.key, 1, f);
    }
    g.clock.advance(20ms);
    g.actor.tick();
  }
  EXPECT_EQ(g.failure(a), "");
  // b's owed frames held the group back (never past the horizon) until its deadline dropped it.
  EXPECT_GT(got_a.size(), 30u);
  // b leaves frames 3, 4 and 5 unreported, which is all the group may have outstanding, so with b
  // still there a would stop at 5. Getting more than 30, up to the very last one sent, shows the
  // group went on after the drop and a missed nothing at the end.
  EXPECT_EQ(got_a.back(), id);
  EXPECT_NE(g.failure(b).find("reason=4 "), std::string::npos) << g.failure(b);
  // The frames b still owed must go with it, or they would hold back credit for good.
  EXPECT_EQ(g.actor.outstanding_retirements(), 0u);
  EXPECT_TRUE(b.connection->closed);
  EXPECT_EQ(g.sent(), std::vector<std::string>{"leave_participant"});
}

TEST(GroupActor, AViewerThatStopsBeingLiveWhileItOwesFramesIsDroppedAndTheOthersGoOn) {
  struct Case {
    const char* name;
    std::function<void(Viewer&)> end;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"connection hung up", [](Viewer& v) { v.connection->hung_up = true; }, "reason=1 "},
      {"lease ended", [](Viewer& v) { v.lease->end(); }, "reason=3 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    auto a = g.attach(1);
    auto b = g.attach(2);
    g.run({&a, &b});
    // a takes its frames and never reports them retired; b retires each one.
    for (std::uint64_t id = 1; id <= 3; ++id) {
      // Three frames fit. After the loop a owes all three, and one more outstanding frame would be
      // past the horizon.
      ASSERT_TRUE(g.actor.media_credit_ready()) << "frame " << id;
      g.actor.media(frame(1, id, id == 1));
      (void)a.frames();
      for (auto f : b.frames()) g.actor.retired(b.handle.key, 1, f);
    }
    c.end(a);
    // The next frame is pulled as the group's task pulls it: only while the group has credit,
    // with a tick between the tries.
    bool offered = false;
    // Offers frame 4 at most once. It does not matter whether the credit check or the tick notices
    // that a is gone, as long as the second try gets through.
    const auto offer = [&] {
      if (offered || !g.actor.media_credit_ready()) return;
      g.actor.media(frame(1, 4, false));
      offered = true;
    };
    // An empty result matters here: if a's debts still counted when frame 4 goes in, the horizon
    // error would end the group for b too. Only 20 ms pass, and the reason checked below must be
    // the viewer's own ending, not a missed reporting deadline.
    EXPECT_EQ(group_error([&] {
                offer();
                g.clock.advance(20ms);
                g.actor.tick();
                offer();
              }),
              "");
    EXPECT_TRUE(offered);
    EXPECT_NE(g.failure(a).find(c.reason), std::string::npos) << g.failure(a);
    EXPECT_EQ(g.failure(b), "");
    EXPECT_FALSE(b.connection->closed);
    EXPECT_EQ(b.frames(), std::vector<std::uint64_t>{4});
    g.actor.retired(b.handle.key, 1, 4);
    EXPECT_EQ(g.actor.outstanding_retirements(), 0u);
  }
}

TEST(GroupActor, AMediaQueueThatStaysFullWhileMediaWaitsDropsOnlyThatParticipant) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  g.run({&a, &b});
  g.actor.media(frame(1, 1, true));
  g.actor.media(frame(1, 2, false));
  for (auto f : b.frames()) g.actor.retired(b.handle.key, 1, f);
  // b has taken and reported both frames, so the missing credit is due to a alone.
  EXPECT_FALSE(g.actor.media_credit_ready());  // a holds two frames it does not take
  for (int tick = 0; tick < 30; ++tick) {
    g.clock.advance(20ms);
    // The argument tells the actor that media is waiting. The 30 ticks add up to 600 ms of a full
    // queue. a has reported nothing either, yet the reason has to be 12 for the queue, not 4 for
    // the reports.
    g.actor.tick(true);
  }
  EXPECT_NE(g.failure(a).find("reason=12 "), std::string::npos) << g.failure(a);
  EXPECT_NE(g.failure(a).find("queue_observed=1 queue_available=0"), std::string::npos);
  EXPECT_EQ(g.failure(b), "");
  // Credit comes back only if both a's full queue and its unreported frames stopped counting when
  // it was dropped.
  EXPECT_TRUE(g.actor.media_credit_ready());
}

TEST(GroupActor, InputIsDeferredWhileTheBackendQueueIsNearlyFull) {
  Group g;
  auto a = g.attach(1);
  g.run({&a});
  g.actor.media(frame(1, 1, true));
  (void)a.frames();
  g.actor.retired(a.handle.key, 1, 1);
  // Input has to be enabled for a frame the viewer was offered. The offer itself sends the backend
  // nothing, so enabling is the only command seen below.
  g.actor.command(a.handle.key, hc::VirtualFrameOffered{1, 1, 1});
  g.actor.command(a.handle.key, hc::VirtualEnableInput{1, 1});
  EXPECT_EQ(g.sent(), std::vector<std::string>{"enable_participant_input"});

  // 22 free slots: the input waits, and goes once the backend has drained to 23.
  for (std::size_t i = 0; i < wm::kNativeCommandQueue - 22; ++i) {
    // Fills 64 - 22 = 42 slots, which leaves 22 free, one fewer than input needs.
    ASSERT_TRUE(g.backend.first.try_send(hc::Stop{}).sent());
  }
  // The command is kept and logged, not lost and not treated as an error, even though the queue
  // still has free slots.
  g.actor.command(a.handle.key, hc::Input{1, 1, wm::InputEvent::key(4, true)});
  ASSERT_FALSE(g.lines.empty());
  EXPECT_TRUE(g.lines.back().starts_with("persistent_group_command_deferred kind=key ")) << g.lines.back();
  EXPECT_NE(g.lines.back().find("queue_available=22 queue_capacity=64"), std::string::npos);
  EXPECT_TRUE(g.actor.holds_deferred(a.handle.key));
  (void)g.backend.second.try_recv();
  // Taking one command out made 23 slots free, and this tick is what sends the waiting input.
  g.actor.tick();
  EXPECT_FALSE(g.actor.holds_deferred(a.handle.key));
  auto sent = g.sent();
  ASSERT_FALSE(sent.empty());
  // The input was queued behind the 41 Stops still there, hence the last entry.
  EXPECT_EQ(sent.back(), "participant_input");

  // Without room for 2 s the participant is dropped with reason 7.
  for (std::size_t i = 0; i < wm::kNativeCommandQueue - 22; ++i) (void)g.backend.first.try_send(hc::Stop{});
  g.actor.command(a.handle.key, hc::Input{1, 2, wm::InputEvent::key(4, false)});
  // Exactly the limit: a wait of 2 s already counts as too long. The viewer owes no frames, so no
  // other deadline gets in the way.
  g.clock.advance(2s);
  g.actor.tick();
  EXPECT_NE(g.failure(a).find("reason=7 "), std::string::npos) << g.failure(a);
}

TEST(GroupActor, TheLastDepartureStopsTheGroupAndOnlyItsOwnAcknowledgementCompletesIt) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  g.run({&a, &b});
  // A viewer's Stop takes only that viewer out. The group keeps running for b, so no stop_group
  // may be sent yet.
  g.actor.command(a.handle.key, hc::Stop{});
  EXPECT_EQ(g.sent(), std::vector<std::string>{"leave_participant"});
  g.actor.event(se::ParticipantLeft{a.handle.key});
  EXPECT_EQ(a.event_kinds(), std::vector<std::size_t>{5});  // Stopped
  EXPECT_EQ(g.actor.participant_count(), 1u);
  // Removes whoever is left before stopping the group, in that order.
  g.actor.request_stop();
  EXPECT_EQ(g.sent(), (std::vector<std::string>{"leave_participant", "stop_group"}));
  g.actor.event(se::ParticipantLeft{b.handle.key});
  // An acknowledgement with another group's generations, such as a late one, must not open the
  // barrier; only the pair held by this group's lease set does.
  g.actor.event(se::GroupStopped{{7, 1}});
  EXPECT_FALSE(g.actor.stop_barrier());
  g.actor.event(se::GroupStopped{g.owners.generations()});
  ASSERT_TRUE(g.actor.stop_barrier());
  g.actor.finish();
  EXPECT_EQ(b.event_kinds(), std::vector<std::size_t>{5});
  EXPECT_TRUE(g.owners.is_closed());
  // A stopped group takes nobody new, although it has places free.
  EXPECT_EQ(group_error([&] { (void)g.attach(4); }), "capture group stopping");
}

TEST(GroupActor, AFailedGroupClosesEveryParticipant) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  g.run({&a, &b});
  EXPECT_EQ(group_error([&] { g.actor.event(se::Failed{}); }), "real capture authorization revoked");
  // The viewers are looked at only after this call. By then each must have one final event, a
  // revoked handle and a closed connection, whichever of them came first.
  g.actor.fail_closed();
  for (auto* v : {&a, &b}) {
    EXPECT_EQ(v->event_kinds(), std::vector<std::size_t>{4});
    EXPECT_TRUE(v->handle.revoked.get());
    ASSERT_TRUE(v->connection->closed);
    EXPECT_EQ(v->connection->closed->second, "persistent capture unavailable");
  }
}

TEST(GroupActor, PeriodicChecksDropClosedSilentAndRevokedParticipants) {
  Group g;
  auto a = g.attach(1);
  auto b = g.attach(2);
  auto c = g.attach(3);
  auto d = g.attach(4);
  // c is left out and so never sends a Start, which is what reason 2 stands for below.
  g.run({&a, &b, &d});
  b.connection->hung_up = true;
  d.lease->end();
  // One tick after 5 s must find all three. a has been quiet just as long, but it has started and
  // owes no frames, so it stays.
  g.clock.advance(5s);
  g.actor.tick();
  EXPECT_EQ(g.failure(a), "");
  EXPECT_NE(g.failure(b).find("reason=1 "), std::string::npos);
  EXPECT_NE(g.failure(c).find("reason=2 "), std::string::npos);
  EXPECT_NE(g.failure(d).find("reason=3 "), std::string::npos);
}

TEST(GroupActor, AttachRefusals) {
  Group g;
  auto lease = leases::lease(1);
  auto connection = std::make_shared<FakeConnection>();
  connection->binding = leases::binding_bytes(*lease);
  auto other = connection->binding;
  // A single flipped bit is enough for the refusal.
  other[31] ^= 1;
  EXPECT_EQ(group_error([&] { (void)g.actor.attach({lease->session, leases::owner(lease), connection, other}); }),
            "registration connection binding mismatch");
  // The refusal came before the lease set saw the lease: it can still join.
  EXPECT_EQ(group_error([&] { (void)g.attach(1); }), "");
  // Viewers 2 to 20 join the first one, so the group holds 20 and number 21 is one too many.
  for (int n = 2; n <= 20; ++n) (void)g.attach(n);
  EXPECT_EQ(group_error([&] { (void)g.attach(21); }), "capture group full");
}

// The clipboard bridge's texts, as the backend received them.
std::vector<std::string> texts(Group& g) {
  // Each entry is the epoch, a colon and the text, such as 1:hello. Reading takes the commands
  // out, so a call also clears the queue for the next check.
  std::vector<std::string> out;
  while (auto got = g.clipboard.second.try_recv().value) out.push_back(std::to_string(got->epoch) + ":" + got->text);
  return out;
}

TEST(GroupActor, TheClipboardReachesOnlyViewersWithItsPermissionAndOnlyInTheReadyEpoch) {
  Group g(true);
  Viewer owner = g.attach(1);
  auto barred_lease = leases::lease(2);
  // The permission is taken away before the viewer attaches, so the group never sees this lease
  // with it.
  barred_lease->clipboard = false;
  auto barred_connection = std::make_shared<qz_test::group::FakeConnection>();
  barred_connection->binding = leases::binding_bytes(*barred_lease);
  Viewer barred{barred_lease, barred_connection,
                g.actor.attach({barred_lease->session, leases::control(barred_lease), barred_connection,
                                barred_connection->binding})};
  // Both viewers get the channels, because the group has a clipboard. A missing permission shows
  // in the epoch, which stays at 0, and not in a missing channel.
  ASSERT_TRUE(owner.handle.clipboard_packets && owner.handle.clipboard_epoch);
  ASSERT_TRUE(barred.handle.clipboard_packets && barred.handle.clipboard_epoch);

  g.start(owner);
  g.start(barred);
  g.actor.event(se::ParticipantJoined{owner.handle.key});
  g.actor.event(se::ParticipantJoined{barred.handle.key});
  g.actor.event(se::Epoch{1});
  g.actor.clipboard_command(owner.handle.key, pc::ClipboardCommand{1, "before ready"});
  EXPECT_EQ(owner.handle.clipboard_epoch->get(), 0u);
  // The bridge's epoch alone opens nothing for the viewers. They see 1 only after the Ready below,
  // so no text can pass before the capture epoch is usable.
  g.clipboard_epoch.first.send(1);  // the backend opens its exchange before its Ready
  g.actor.event(se::Ready{0, 0, 1, {1920, 1080, 1920, 1080, 1920, 1080}});
  EXPECT_EQ(owner.handle.clipboard_epoch->get(), 1u);
  EXPECT_EQ(barred.handle.clipboard_epoch->get(), 0u) << "no clipboard permission";

  // Both packets come from the backend, but only the one of the ready epoch 1 may reach the owner;
  // the one marked 2 is dropped, not kept for later.
  g.actor.clipboard_packet(pc::ClipboardPacket{1, "desktop"});
  g.actor.clipboard_packet(pc::ClipboardPacket{2, "another epoch"});
  auto got = owner.handle.clipboard_packets->try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->text, "desktop");
  EXPECT_FALSE(owner.handle.clipboard_packets->try_recv().value);
  EXPECT_FALSE(barred.handle.clipboard_packets->try_recv().value);

  struct Row {
    const char* what;
    const Viewer* from;
    pc::ClipboardCommand command;
    bool passes;
  };
  // The first row shows that the way is open, so the refusals after it come from the permission or
  // the epoch and not from a closed bridge.
  const std::vector<Row> rows = {
      {"the owner in the epoch", &owner, {1, "hello"}, true},
      {"a viewer without the permission", &barred, {1, "barred"}, false},
      {"epoch 0", &owner, {0, "closed"}, false},
      {"a later epoch", &owner, {2, "early"}, false},
  };
  (void)texts(g);
  // texts() empties the queue, so each row counts only its own command.
  for (const auto& r : rows) {
    g.actor.clipboard_command(r.from->handle.key, r.command);
    EXPECT_EQ(texts(g).size(), r.passes ? 1u : 0u) << r.what;
  }

  // A viewer joining the ready group opens its exchange with the Ready it hears then.
  auto late_lease = leases::lease(4);
  auto late_connection = std::make_shared<qz_test::group::FakeConnection>();
  late_connection->binding = leases::binding_bytes(*late_lease);
  Viewer late{late_lease, late_connection,
              g.actor.attach({late_lease->session, leases::owner(late_lease), late_connection, late_connection->binding})};
  // The group's Ready has long gone by. This viewer hears it on its confirmation, and its
  // clipboard epoch must go from 0 to 1 then without a new message from the bridge.
  g.start(late);
  g.actor.event(se::ParticipantJoined{late.handle.key});
  EXPECT_EQ(late.handle.clipboard_epoch->get(), 1u);

  // A new epoch closes every exchange; so does the bridge going away.
  g.actor.event(se::Epoch{2});
  // Back to 0 as soon as the new epoch is announced; texts wait for the Ready of epoch 2, which
  // opens the exchange again with that number.
  EXPECT_EQ(owner.handle.clipboard_epoch->get(), 0u);
  g.clipboard_epoch.first.send(2);
  g.actor.event(se::Ready{0, 0, 2, {1920, 1080, 1920, 1080, 1920, 1080}});
  EXPECT_EQ(owner.handle.clipboard_epoch->get(), 2u);
  g.actor.drop_clipboard();
  EXPECT_EQ(owner.handle.clipboard_epoch->get(), 0u);
  // Carries the epoch that was valid a moment ago, so it is the dropped bridge that stops it and
  // not the epoch check.
  g.actor.clipboard_command(owner.handle.key, pc::ClipboardCommand{2, "gone"});
  EXPECT_TRUE(texts(g).empty());
}

// A clipboard is a latest value: whoever reads late still ends with the newest text, and what
// it keeps stays in the order it was copied.
TEST(GroupActor, AFullClipboardQueueKeepsTheNewestTexts) {
  struct Row {
    const char* what;
    // Picks the direction, and with it the queue that overflows: the slow viewer's packets or the
    // backend's commands.
    bool from_desktop;
  };
  for (const Row& r : {Row{"a slow viewer after three desktop changes", true},
                       Row{"the backend after a burst of a viewer's texts", false}}) {
    SCOPED_TRACE(r.what);
    Group g(true);
    Viewer slow = g.attach(1);
    Viewer other = g.attach(2);
    // Sent before run(), so that the Ready in there already finds epoch 1 and opens the exchange.
    g.clipboard_epoch.first.send(1);
    g.run({&slow, &other});
    ASSERT_EQ(slow.handle.clipboard_epoch->get(), 1u);
    std::vector<std::string> got;
    // Three texts go into a queue that keeps two, with nobody reading in between.
    for (const char* text : {"first", "second", "third"}) {
      if (r.from_desktop) {
        g.actor.clipboard_packet(pc::ClipboardPacket{1, text});
      } else {
        g.actor.clipboard_command(slow.handle.key, pc::ClipboardCommand{1, text});
      }
    }
    if (r.from_desktop) {
      while (auto p = slow.handle.clipboard_packets->try_recv().value) got.push_back(p->text);
    } else {
      // Cuts off the epoch and the colon: 1:second becomes second, the form the other direction
      // already has.
      for (auto& t : texts(g)) got.push_back(t.substr(t.find(':') + 1));
    }
    // The oldest text gave way to the newest. Refusing the third instead would have left first and
    // second, and the reader with an outdated clipboard.
    EXPECT_EQ(got, (std::vector<std::string>{"second", "third"}));
  }
}

TEST(GroupActor, AGroupWithoutAClipboardGivesItsViewersNone) {
  Group g;
  Viewer v = g.attach(1);
  EXPECT_FALSE(v.handle.clipboard_packets);
  EXPECT_FALSE(v.handle.clipboard_epoch);
  // With no bridge to send it to, the command is dropped without an error.
  g.actor.clipboard_command(v.handle.key, pc::ClipboardCommand{1, "nowhere"});
  EXPECT_FALSE(g.actor.has_clipboard());
}

}  // namespace
