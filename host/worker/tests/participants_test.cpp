/*
 * Runs the participant steps of a worker group against a leased route and checks the commands they
 * write for the worker and the events they report. A participant is authorized in the lease set
 * first; the join command then presents its key with session id and binding. Every step also
 * receives a GroupNow snapshot, so a test changes the situation by editing the fixture between
 * calls. Output gathers in two vectors that tests clear between phases, which keeps an assertion
 * to the latest phase. Leaving ends with ParticipantLeft only when no worker still knows the key.
 */
#include "host/worker/participants.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/tests/group_fixtures.hpp"
#include "host/worker/tests/route_fixture.hpp"

namespace {

using namespace qz_stream::linux_session_ipc;
using namespace qz_stream::linux_session_ipc::group;
using namespace qz_test::leases;
using qz_test::routes::RouteFixture;
using qz_test::capture_group::only;
namespace wmi = qz_stream::windows_media_ipc;
namespace cmd = qz_stream::windows_media_ipc::host_command;
namespace ev = qz_stream::windows_media_ipc::session_event;

constexpr std::uint64_t kRoute = 3;
constexpr std::uint32_t kPid = 40;

// One group over a leased route; the test plays the task: it owns the worker and the epoch, and
// sees every worker command and event the participant steps produce.
struct Group {
  RouteFixture route;
  // Keys from this set carry its generation pair; the group is built with the same pair and
  // refuses a join whose key has another.
  pa::OwnerLeaseSetView set = fresh_set(11);
  std::vector<wmi::WorkerCommand> written;
  std::vector<wmi::SessionEvent> events;
  GroupWorker worker{kRoute, 1, kPid, SessionClass::User, true, true};
  bool attached = true;
  bool stopping = false;
  // Optional so that it can be built in the constructor body, once the route is leased.
  std::optional<GroupParticipants> parts;

  Group() {
    route.lease_route(kRoute, kPid);
    // The callbacks capture this, so a Group must stay where it was built; RouteFixture's deleted
    // copy constructor already rules out copying it.
    parts.emplace(set, set.generations(),
                  GroupParticipants::Links{route.routes, static_cast<int>(::getppid()),
                                           [this](wmi::WorkerCommand c) { written.push_back(std::move(c)); },
                                           [this](wmi::SessionEvent e) { events.push_back(std::move(e)); }});
    using Begun = std::pair<std::vector<wmi::InputEvent>, std::uint64_t>;
    // Epoch 1 must be open before any input; it is the same epoch that now() and the commands in
    // these tests carry.
    EXPECT_TRUE(std::holds_alternative<Begun>(parts->input_owners().begin_epoch(1)));
  }
  // Points at the fixture's own worker, so edits to its fields show in the next snapshot; null
  // stands for no worker attached. Take a new snapshot after changing attached or stopping, since
  // those are copied in.
  GroupNow now() const { return {attached ? &worker : nullptr, stopping, 1, kRoute}; }

  // Joins a lease through the set and the group; the key, whether or not the group took it.
  ParticipantKey join(const std::shared_ptr<Lease>& l, const pa::ParticipantLeaseView& view) {
    // The set must know the key before the group sees the command: a join whose authorization is
    // gone is refused.
    const ParticipantKey key = set.join(view);
    parts->join(cmd::JoinParticipant{key, l->session, binding_bytes(*l)}, now());
    return key;
  }
  void clear() {
    written.clear();
    events.clear();
  }
};

wmi::InputEvent key_down(std::uint16_t usage) {
  wmi::InputEvent e;
  e.type = wmi::InputEvent::Type::Key;
  e.usage = usage;
  e.down = true;
  return e;
}

TEST(GroupParticipants, JoinsAreTakenOnlyWithTheirOwnAuthorization) {
  Group g;
  auto lo = lease(1);
  const auto ko = g.join(lo, owner(lo));
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<ev::ParticipantJoined>(g.events[0]).key, ko);
  ASSERT_EQ(g.written.size(), 1u);
  EXPECT_EQ(std::get<wmi::RegisterParticipant>(g.written[0]), (wmi::RegisterParticipant{ko, 1, pa::kPurposeOwner}));
  // The group remembers which workers were told of a key. Leaving depends on this record: each of
  // them has to retire the key before the departure is reported.
  EXPECT_EQ(g.parts->announced().at(ko), std::set<WorkerTarget>{g.worker.target()});

  // A change may spoil the command, the group or the lease set. It gets the new group of its case,
  // not the outer g.
  struct Case {
    const char* what;
    std::function<void(Group&, cmd::JoinParticipant&)> change;
  } refused[] = {
      {"the same key again", [&](Group&, cmd::JoinParticipant& j) { j = {ko, lo->session, binding_bytes(*lo)}; }},
      {"another binding", [](Group&, cmd::JoinParticipant& j) { j.binding[0] ^= 1; }},
      {"another session id", [](Group&, cmd::JoinParticipant& j) { j.session_id += "x"; }},
      {"a key of another group", [](Group&, cmd::JoinParticipant& j) { ++j.key.group_generation; }},
      {"while stopping", [](Group& g, cmd::JoinParticipant&) { g.stopping = true; }},
      // The participant left while its join was still queued: its authorization went first.
      {"after its authorization ended", [](Group& g, cmd::JoinParticipant& j) { g.set.remove(j.key); }},
  };
  // A new group per case keeps one refusal, or a stopping flag left set, from influencing the
  // next.
  for (const auto& c : refused) {
    Group h;
    auto l = lease(2);
    cmd::JoinParticipant j{h.set.join(control(l)), l->session, binding_bytes(*l)};
    // Runs after the set has authorized the key and before the group sees the join, the gap in
    // which a queued join can go stale.
    c.change(h, j);
    h.parts->join(j, h.now());
    EXPECT_TRUE(h.events.empty()) << c.what;
    EXPECT_TRUE(h.written.empty()) << c.what;
    // The case that bumps the group generation ends here: the group owes no departure for a key
    // outside its generations.
    if (std::pair{j.key.machine_generation, j.key.group_generation} != h.set.generations()) continue;  // not ours
    // The group's stop waits for every leaver's ParticipantLeft: one never taken departs at once,
    // and only once.
    h.parts->leave(j.key, h.now());
    h.parts->leave(j.key, h.now());
    // In the stopping case the flag is still set here, so a leave is answered during a stop
    // although a join is not.
    ASSERT_EQ(h.events.size(), 1u) << c.what;
    EXPECT_EQ(std::get<ev::ParticipantLeft>(h.events[0]).key, j.key) << c.what;
    EXPECT_TRUE(h.written.empty()) << c.what << ": no worker knew it";
    EXPECT_TRUE(h.parts->announced().empty() && h.parts->retiring().empty()) << c.what;
  }
}

TEST(GroupParticipants, ALeaverDepartsOnceEveryWorkerThatKnewItRetiredIt) {
  Group g;
  // With no worker attached the join is taken but registered nowhere, so nobody has to confirm the
  // later leave.
  g.attached = false;
  auto early = lease(1);
  const auto ke = g.join(early, owner(early));
  g.clear();
  g.parts->leave(ke, g.now());
  ASSERT_EQ(g.events.size(), 1u) << "never announced to a worker: gone at once";
  EXPECT_EQ(std::get<ev::ParticipantLeft>(g.events[0]).key, ke);

  g.attached = true;
  auto late = lease(2);
  const auto kl = g.join(late, attended(late));
  g.clear();
  g.parts->leave(kl, g.now());
  // The last field is 0 where a participant is withdrawn as a whole; when a newer stream replaces
  // an older one it names the old stream.
  EXPECT_EQ(only<wmi::RevokeParticipant>(g.written), (std::vector<wmi::RevokeParticipant>{{kl, 1, 0}}));
  EXPECT_TRUE(g.events.empty()) << "the worker has not confirmed yet";
  // The confirmation names the worker by its target, the same value the group recorded when it
  // announced the key.
  g.parts->worker_retired(kl, g.worker.target());
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<ev::ParticipantLeft>(g.events[0]).key, kl);

  // A departed key never joins again, even on a fresh authorization.
  g.clear();
  auto again = lease(3);
  g.parts->join(cmd::JoinParticipant{kl, again->session, binding_bytes(*again)}, g.now());
  EXPECT_TRUE(g.events.empty());
}

TEST(GroupParticipants, AnEndedLeaseFailsTheParticipantAndItsLeaveCompletesOnTheReap) {
  Group g;
  auto lo = lease(1), lc = lease(2);
  const auto ko = g.join(lo, owner(lo));
  const auto kc = g.join(lc, control(lc));
  g.clear();
  lc->end();
  // Ending a lease reports nothing by itself; the group notices on this sweep and fails only the
  // participant whose lease is dead.
  g.parts->revoke_dead(g.now());
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<ev::ParticipantFailed>(g.events[0]).key, kc);
  EXPECT_EQ(only<wmi::RevokeParticipant>(g.written), (std::vector<wmi::RevokeParticipant>{{kc, 1, 0}}));
  // The failed participant is dropped at once, yet its departure stays open until the worker is
  // known to be done with it.
  EXPECT_FALSE(g.parts->participants().contains(kc));
  EXPECT_TRUE(g.parts->participants().contains(ko));

  g.clear();
  // The sweep already sent the revoke, so leaving writes no second one, and ParticipantLeft still
  // waits for the worker.
  g.parts->leave(kc, g.now());
  EXPECT_TRUE(g.written.empty()) << "already withdrawn from the worker";
  EXPECT_TRUE(g.events.empty());
  // A reap stands in for the confirmation a dead worker can't send. It arrives stamped with the
  // new route: route 4 and pid 40 are looked up among the superseded workers, where (3, 40) was
  // replaced by route 4, so the worker that knew kc is the one on route 3.
  g.parts->worker_reaped(Superseded{{{kRoute, kPid}, kRoute + 1}}, kRoute + 1, kPid);
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<ev::ParticipantLeft>(g.events[0]).key, kc);
}

TEST(GroupParticipants, InputOpensAStreamAndForwardsWithTheGroupsOwnSequence) {
  Group g;
  auto lo = lease(1);
  const auto ko = g.join(lo, owner(lo));
  g.clear();

  // The fields after the key are epoch, stream and the sender's sequence, here 1, 1 and 5.
  g.parts->input(cmd::ParticipantInput{ko, 1, 1, 5, key_down(4)}, g.now());
  EXPECT_TRUE(g.written.empty()) << "input before it was enabled";
  g.parts->enable_input(cmd::EnableParticipantInput{ko, 1, 0}, g.now());
  EXPECT_TRUE(g.written.empty()) << "a zero sequence enables nothing";
  g.parts->enable_input(cmd::EnableParticipantInput{ko, 1, 7}, g.now());
  auto permits = only<wmi::ParticipantPermit>(g.written);
  ASSERT_EQ(permits.size(), 1u);
  // Enabling opens stream 1 whatever sequence the command carried, here 7.
  EXPECT_EQ(permits[0].stream, 1u);
  EXPECT_TRUE(permits[0].control);
  // Half the length allowed to the group's own permit. The subtraction is unsigned, so an end
  // before the begin would wrap to a huge value and fail as well.
  EXPECT_LE(permits[0].window.end - permits[0].window.begin, 500u);
  EXPECT_TRUE(g.parts->input_enabled(ko));

  g.clear();
  g.parts->input(cmd::ParticipantInput{ko, 1, 1, 9, key_down(4)}, g.now());
  ASSERT_EQ(g.written.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wmi::ParticipantPermit>(g.written[0])) << "the permit is renewed first";
  // The sender's sequence 9 becomes 1: the worker sees the group's own count, without the gaps of
  // the incoming one.
  EXPECT_EQ(std::get<wmi::ParticipantInput>(g.written[1]), (wmi::ParticipantInput{ko, 1, 1, 1, key_down(4)}));

  // A newer stream revokes the old one at the worker and starts its sequence again.
  g.clear();
  g.parts->input(cmd::ParticipantInput{ko, 1, 2, 1, key_down(5)}, g.now());
  // The order matters: stream 1 is revoked, stream 2 is permitted, and only then does its first
  // input follow, so the worker never gets input for a stream it has no permit for.
  ASSERT_EQ(g.written.size(), 3u);
  EXPECT_EQ(std::get<wmi::RevokeParticipant>(g.written[0]), (wmi::RevokeParticipant{ko, 1, 1}));
  EXPECT_EQ(std::get<wmi::ParticipantPermit>(g.written[1]).stream, 2u);
  EXPECT_EQ(std::get<wmi::ParticipantInput>(g.written[2]), (wmi::ParticipantInput{ko, 1, 2, 1, key_down(5)}));

  // These cases share one group whose current stream is 2 and run in the order given. The older
  // stream comes with sequence 10, higher than any before, to show that the stream decides first.
  // The closed root link stays last because the loop can't undo it.
  struct Case {
    const char* what;
    cmd::ParticipantInput command;
    std::function<void(Group&)> change;
    bool ends_task = false;
  } dropped[] = {
      {"an older stream", {ko, 1, 1, 10, key_down(6)}, nullptr},
      {"another epoch", {ko, 2, 2, 2, key_down(6)}, nullptr},
      {"while stopping", {ko, 1, 2, 2, key_down(6)}, [](Group& h) { h.stopping = true; }},
      {"a worker before its key frame", {ko, 1, 2, 2, key_down(6)}, [](Group& h) { h.worker.configured_keyframe = false; }},
      {"the root link ended", {ko, 1, 2, 2, key_down(6)}, [](Group& h) { h.route.routes.state->close_link("test"); },
       true},
  };
  for (const auto& c : dropped) {
    g.clear();
    if (c.change) c.change(g);
    if (c.ends_task) {
      // A closed root link is raised as an error instead of dropping the input quietly, so the
      // caller has to handle it.
      EXPECT_THROW(g.parts->input(c.command, g.now()), qz_base::Error) << c.what;
    } else {
      g.parts->input(c.command, g.now());
    }
    // Counts forwarded input alone; another command, such as a renewed permit, would not fail a
    // case.
    EXPECT_TRUE(only<wmi::ParticipantInput>(g.written).empty()) << c.what;
    g.stopping = false;
    g.worker.configured_keyframe = true;
  }
}

TEST(GroupParticipants, TicksRenewLivePermitsAndSkipSuspendedParticipants) {
  Group g;
  auto lo = lease(1), lc = lease(2), la = lease(3);
  const auto ko = g.join(lo, owner(lo));
  const auto kc = g.join(lc, control(lc));
  const auto ka = g.join(la, attended(la));
  // Only the owner gets input, so the permits below can be told apart by their control flag.
  g.parts->enable_input(cmd::EnableParticipantInput{ko, 1, 1}, g.now());
  g.clear();

  // Secure attention fails the participant and withdraws it from the worker, as a dead lease does,
  // though its lease is still live.
  g.parts->secure_attention(cmd::ParticipantSecureAttention{kc, 1}, g.now());
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<ev::ParticipantFailed>(g.events[0]).key, kc);
  EXPECT_EQ(only<wmi::RevokeParticipant>(g.written), (std::vector<wmi::RevokeParticipant>{{kc, 1, 0}}));
  g.parts->enable_input(cmd::EnableParticipantInput{kc, 1, 1}, g.now());
  EXPECT_FALSE(g.parts->input_enabled(kc)) << "a suspended participant never gets input back";

  g.clear();
  EXPECT_EQ(g.parts->renew_permits(g.now()), GroupParticipants::Renewal::Renewed);
  ASSERT_FALSE(g.written.empty());
  // The group's permit goes first and never carries control; that right is given per participant
  // in the permits after it.
  const auto group = std::get<wmi::Permit>(g.written[0]);
  EXPECT_FALSE(group.control);
  EXPECT_LE(group.window.end - group.window.begin, 1000u);
  const auto permits = only<wmi::ParticipantPermit>(g.written);
  ASSERT_EQ(permits.size(), 2u) << "the suspended participant gets none";
  EXPECT_EQ(permits[0].key, ko);
  EXPECT_TRUE(permits[0].control);
  EXPECT_EQ(permits[1].key, ka);
  EXPECT_FALSE(permits[1].control) << "input not enabled";

  // Route changes and a route without a lease are the caller's to handle; nothing is written.
  g.clear();
  // The root state is now on route 4 while the snapshot still says 3, hence RouteChanged. Once the
  // snapshot says 4 as well the routes agree, but route 4 has no leased worker, hence Unavailable.
  g.route.pending(kRoute + 1);
  EXPECT_EQ(g.parts->renew_permits(g.now()), GroupParticipants::Renewal::RouteChanged);
  GroupNow moved = g.now();
  moved.route = kRoute + 1;
  EXPECT_EQ(g.parts->renew_permits(moved), GroupParticipants::Renewal::Unavailable);
  EXPECT_TRUE(g.written.empty());
}

// One session-tool call; the answer, or the error text.
std::string call_tool(Group& g, const ParticipantKey& key, qz_stream::session_tools::Request request,
                      bool scope = true) {
  namespace lst = qz_stream::linux_session_tools;
  auto [tx, rx] = qz_base::oneshot_channel<lst::Outcome>();
  // The check is a callable, not a plain flag, so the group can ask at the time of the call
  // whether the caller's scope still holds.
  auto check = std::make_shared<const std::function<bool()>>([scope] { return scope; });
  // True means the request is left to the caller to pass to the worker. Otherwise the group has
  // settled it before returning, so a non-blocking receive is enough.
  if (g.parts->tool_call(lst::ToolCall{std::move(request), std::move(tx), check, key}, g.now())) {
    return "for the worker";
  }
  auto got = rx.try_recv();
  if (!got.value) return "no answer";
  if (auto* e = std::get_if<qz_base::Error>(&*got.value)) return e->what();
  const auto* list = std::get<qz_stream::session_tools::Reply>(*got.value).as_participants();
  if (!list) return "another reply";
  std::string out;
  for (const auto& p : *list) out += p.name + "/" + p.role + ";";
  return out;
}

TEST(GroupParticipants, SessionToolsServeOnlyALiveOwnerWithOpenInput) {
  namespace act = qz_stream::session_tools::action;
  Group g;
  auto lo = lease(1), lc = lease(2), la = lease(3);
  const auto ko = g.join(lo, owner(lo));
  const auto kc = g.join(lc, control(lc));
  const auto ka = g.join(la, attended(la));
  EXPECT_EQ(call_tool(g, ko, act::Participants{}), "session tool authority unavailable") << "input not open yet";
  // All three get input, so the refusals below come from the role or the changed condition and not
  // from input being closed.
  for (const auto& key : {ko, kc, ka}) g.parts->enable_input(cmd::EnableParticipantInput{key, 1, 1}, g.now());
  g.clear();

  EXPECT_EQ(call_tool(g, ko, act::Participants{}),
            "Owner participant 1/owner_controller;Control participant 2/control;")
      << "attended participants are not listed";
  EXPECT_EQ(call_tool(g, ko, act::Inspect{}), "for the worker");
  EXPECT_TRUE(g.written.empty()) << "the task writes the worker's request, not the participant step";

  // Secure attention comes last because it suspends the owner for good, while the loop restores
  // the key frame flag and the session class after each case.
  struct Case {
    const char* what;
    ParticipantKey key;
    std::function<void(Group&)> change;
    bool scope = true;
  } refused[] = {
      {"a control participant", kc, nullptr},
      {"an attended participant", ka, nullptr},
      {"the caller's scope revoked", ko, nullptr, false},
      {"a worker before its key frame", ko, [](Group& h) { h.worker.configured_keyframe = false; }},
      {"a greeter session", ko, [](Group& h) { h.worker.kind = SessionClass::Greeter; }},
      {"after secure attention", ko,
       [&](Group& h) { h.parts->secure_attention(cmd::ParticipantSecureAttention{ko, 1}, h.now()); }},
  };
  for (const auto& c : refused) {
    if (c.change) c.change(g);
    EXPECT_EQ(call_tool(g, c.key, act::Participants{}, c.scope), "session tool authority unavailable") << c.what;
    g.worker.configured_keyframe = true;
    g.worker.kind = SessionClass::User;
  }
}

}  // namespace
