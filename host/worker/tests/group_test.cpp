#include "host/worker/group.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/tests/group_fixtures.hpp"
#include "host/worker/tests/route_fixture.hpp"

namespace {

using namespace qz_stream::linux_session_ipc;
using namespace qz_stream::linux_session_ipc::group;
using namespace qz_test::leases;
using qz_test::routes::RouteFixture;
using namespace qz_test::capture_group;

TEST(GroupPermits, WindowsFollowTheRouteAndTheAuthorizations) {
  RouteFixture f;
  f.lease_route(3);
  const int root = static_cast<int>(::getppid());
  auto set = fresh_set();
  auto lo = lease(1), la = lease(2);
  la->remaining = 90s;  // the longest-lived authorization bounds the group's expiry
  const auto ko = set.join(owner(lo));
  const auto ka = set.join(attended(la));

  EXPECT_EQ(route_number(f.routes), 3u);
  const auto live = group_root_live(f.routes, root, set);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->route.route, 3u);
  EXPECT_EQ(live->authority.key, ka);

  const auto permit = group_permit(f.routes, root, set, 3);
  ASSERT_TRUE(permit);
  EXPECT_GT(permit->until_ms, permit->from_ms);
  EXPECT_LE(permit->until_ms - permit->from_ms, 1000u);
  EXPECT_EQ(permit->deadline_unix_ms, static_cast<std::uint64_t>(live->authority.expires_at_ms));

  const auto mine = participant_permit(f.routes, root, set, ko, 3);
  ASSERT_TRUE(mine);
  EXPECT_LE(mine->until_ms - mine->from_ms, 500u) << "a participant's window is half the group's";
  EXPECT_EQ(mine->deadline_unix_ms, static_cast<std::uint64_t>(set.participant_remaining(ko)->expires_at_ms));

  // Another route than the task's, or a participant that is gone, get no window; neither is an error.
  EXPECT_FALSE(group_permit(f.routes, root, set, 4));
  EXPECT_FALSE(participant_permit(f.routes, root, set, ko, 4));
  lo->end();
  EXPECT_FALSE(participant_permit(f.routes, root, set, ko, 3));
  EXPECT_TRUE(group_permit(f.routes, root, set, 3)) << "the attended participant still holds the group";
  la->end();
  EXPECT_FALSE(group_root_live(f.routes, root, set));
  EXPECT_FALSE(group_permit(f.routes, root, set, 3));
}

TEST(GroupPermits, FailuresThatEndTheTask) {
  const int root = static_cast<int>(::getppid());
  struct Case {
    const char* what;
    std::function<void(RouteFixture&, Lease&)> change;
    std::string group_error, participant_error;
  } cases[] = {
      {"another root process", [](RouteFixture&, Lease&) {}, "root selector exited", "root selector exited"},
      {"the link ended", [](RouteFixture& f, Lease&) { f.routes.state->close_link("test"); },
       "root selector unavailable", "root selector unavailable"},
      {"no time left", [](RouteFixture&, Lease& l) { l.remaining = 0s; }, "owner group authority ended", ""},
      {"expired by the wall clock", [](RouteFixture&, Lease& l) { l.attended_expiry_shift = -120s; },
       "owner group authority ended", ""},
      {"the route lease ran out", [](RouteFixture& f, Lease&) { f.routes.state->lease->deadline_ms = boot_ms() - 1; },
       "", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    RouteFixture f;
    f.lease_route(3);
    auto set = fresh_set();
    auto l = lease(1);
    const auto key = set.join(attended(l));
    c.change(f, *l);
    const int pid = i == 0 ? root + 1 : root;
    EXPECT_EQ(error_of([&] { (void)group_permit(f.routes, pid, set, 3); }), c.group_error) << c.what;
    EXPECT_EQ(error_of([&] { (void)participant_permit(f.routes, pid, set, key, 3); }), c.participant_error) << c.what;
  }
}

TEST(GroupDepartures, ALeaverWaitsForEveryWorkerThatKnewIt) {
  const ParticipantKey a{7, 1, 1}, b{7, 1, 2};
  const WorkerTarget w1{1, 1, 0, 40}, w2{2, 2, 0, 41};
  TargetSets announced, retiring;

  EXPECT_TRUE(queue_left(announced, retiring, a)) << "never announced: gone at once";

  remember_worker(announced, a, w1);
  remember_worker(announced, a, w2);
  remember_worker(announced, b, w1);
  EXPECT_FALSE(queue_left(announced, retiring, a));
  EXPECT_FALSE(announced.contains(a));
  EXPECT_FALSE(retire_target(announced, retiring, a, WorkerTarget{9, 9, 0, 99})) << "a worker it never knew";
  EXPECT_FALSE(retire_target(announced, retiring, a, w1));
  EXPECT_TRUE(retire_target(announced, retiring, a, w2));
  EXPECT_FALSE(retiring.contains(a));
  EXPECT_FALSE(retire_target(announced, retiring, b, w1)) << "b has not left: its receipt only forgets the worker";
  EXPECT_FALSE(announced.contains(b));
}

TEST(GroupDepartures, OnlyTheExpectedReapRetires) {
  const ParticipantKey a{7, 1, 1}, b{7, 1, 2}, c{7, 1, 3};
  const WorkerTarget old_worker{1, 1, 0, 40}, other{1, 1, 0, 41};
  struct Case {
    const char* what;
    Superseded superseded;
    std::uint64_t reaped_route;
    std::uint32_t pid;
    std::vector<ParticipantKey> done;
  } cases[] = {
      {"nothing superseded", {}, 2, 40, {}},
      {"the reap reported at the expected route", {{{1, 40}, 2}}, 2, 40, {a, b}},
      {"the same pid reaped at another route", {{{1, 40}, 3}}, 2, 40, {}},
      {"another pid", {{{1, 40}, 2}}, 2, 42, {}},
  };
  for (const auto& k : cases) {
    TargetSets announced, retiring;
    remember_worker(announced, a, old_worker);
    remember_worker(announced, b, old_worker);
    remember_worker(announced, c, old_worker);
    remember_worker(announced, c, other);
    EXPECT_FALSE(queue_left(announced, retiring, a));
    EXPECT_FALSE(queue_left(announced, retiring, b));
    EXPECT_FALSE(queue_left(announced, retiring, c));
    EXPECT_EQ(retire_reaped_targets(announced, retiring, k.superseded, k.reaped_route, k.pid), k.done) << k.what;
    if (!k.done.empty()) {
      EXPECT_EQ(retiring.at(c), std::set<WorkerTarget>{other}) << "c still waits for worker 41";
    }
  }
}

TEST(GroupDepartures, LocalStopTakesOnlyLiveTeamParticipantsAllOrNothing) {
  auto set = fresh_set(9);
  const auto group = set.generations();
  auto lo = lease(1), lc = lease(2), la = lease(3);
  Participants participants;
  const auto ko = set.join(owner(lo));
  const auto kc = set.join(control(lc));
  const auto ka = set.join(attended(la));
  participants[ko] = {lo->session, binding_bytes(*lo)};
  participants[kc] = {lc->session, binding_bytes(*lc)};
  participants[ka] = {la->session, binding_bytes(*la)};
  for (const auto& [key, joined] : participants) EXPECT_TRUE(scoped_live(set, participants, key));

  const ParticipantKey foreign{9, group.second + 1, 1};
  struct Case {
    const char* what;
    std::vector<ParticipantKey> keys;
  } refused[] = {
      {"none", {}},
      {"an attended participant", {ko, ka}},
      {"the same key twice", {ko, ko}},
      {"a key of another group", {ko, foreign}},
      {"21 keys", std::vector<ParticipantKey>(21, ko)},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(retire_local_company_keys(set, participants, c.keys, group)) << c.what;
    EXPECT_EQ(set.participant_ui_purpose(ko), pa::kPurposeOwner) << c.what;
  }
  const std::vector<ParticipantKey> team{ko, kc};
  EXPECT_TRUE(retire_local_company_keys(set, participants, team, group));
  EXPECT_FALSE(scoped_live(set, participants, ko));
  EXPECT_FALSE(scoped_live(set, participants, kc));
  EXPECT_TRUE(scoped_live(set, participants, ka));

  // A participant whose recorded binding is not its connection's is not live.
  participants[ka].binding[0] ^= 1;
  EXPECT_FALSE(scoped_live(set, participants, ka));
}

namespace wmi = qz_stream::windows_media_ipc;

wmi::Ready ready_event(std::uint8_t codec = 0) {
  wmi::Ready r;
  r.epoch = 2;
  r.route = 3;
  r.session_kind = 1;
  r.geometry = hd();
  r.codec = codec;
  return r;
}

TEST(GroupWorkerStream, ReadyAndMediaFollowWhatTheWorkerPromised) {
  wmi::WorkerConfig profile;
  profile.codec = 0;
  struct ReadyCase {
    const char* what;
    std::function<void(wmi::Ready&, WorkerStream&)> change;
    std::string error;
  } readies[] = {
      {"as asked", nullptr, ""},
      {"another epoch", [](wmi::Ready& r, WorkerStream&) { r.epoch = 1; }, "invalid worker event"},
      {"a session number", [](wmi::Ready& r, WorkerStream&) { r.session = 1; }, "invalid worker event"},
      {"another route", [](wmi::Ready& r, WorkerStream&) { r.route = 4; }, "invalid worker event"},
      {"no geometry", [](wmi::Ready& r, WorkerStream&) { r.geometry = {}; }, "invalid worker event"},
      {"a greeter for a user worker", [](wmi::Ready& r, WorkerStream&) { r.session_kind = 2; },
       "invalid worker desktop readiness"},
      {"a second Ready", [](wmi::Ready&, WorkerStream& s) { s.ready = true; }, "invalid worker desktop readiness"},
      {"another codec", [](wmi::Ready& r, WorkerStream&) { r.codec = 1; },
       "Linux group worker changed requested codec or chroma"},
      {"another chroma", [](wmi::Ready& r, WorkerStream&) { r.chroma = 1; },
       "Linux group worker changed requested codec or chroma"},
  };
  for (const auto& c : readies) {
    wmi::Ready r = ready_event();
    WorkerStream stream;
    if (c.change) c.change(r, stream);
    EXPECT_EQ(error_of([&] {
                check_ready_event(r, 2, 3, false);
                accept_ready(stream, r, SessionClass::User, &profile);
              }),
              c.error)
        << c.what;
  }
  WorkerStream none;
  EXPECT_EQ(error_of([&] { accept_ready(none, ready_event(), SessionClass::User, nullptr); }),
            "group profile missing at Ready");
  EXPECT_EQ(error_of([&] { check_ready_event(ready_event(), 2, 3, true); }), "invalid worker event")
      << "a Ready while stopping";

  const wmi::ConfiguredKeyframe good_key{2, 1, hd(), payload(true, 0)};
  struct MediaCase {
    const char* what;
    std::vector<wmi::MediaPacket> packets;
    std::string error;
  } media[] = {
      {"key frame, frames, cursor", {good_key, wmi::VideoFrame{2, 2, payload(false, std::nullopt)},
                                     wmi::CursorPacket{2, {}}, wmi::VideoFrame{2, 5, {}}}, ""},
      {"a frame first", {wmi::VideoFrame{2, 1, {}}}, "worker media before configured keyframe"},
      {"a cursor first", {wmi::CursorPacket{2, {}}}, ""},
      {"a second key frame", {good_key, wmi::ConfiguredKeyframe{2, 2, hd(), payload(true, 0)}},
       "invalid initial worker geometry"},
      {"a key frame of another size", {wmi::ConfiguredKeyframe{2, 1, {1280, 720, 1280, 720, 1280, 720}, payload(true, 0)}},
       "invalid initial worker geometry"},
      {"an unreadable payload", {wmi::ConfiguredKeyframe{2, 1, hd(), {1}}}, "invalid configured worker frame"},
      {"no configuration", {wmi::ConfiguredKeyframe{2, 1, hd(), payload(true, std::nullopt)}},
       "configured worker frame missing codec"},
      {"not a key frame", {wmi::ConfiguredKeyframe{2, 1, hd(), payload(false, 0)}}, "invalid configured worker keyframe"},
      {"another codec", {wmi::ConfiguredKeyframe{2, 1, hd(), payload(true, 1)}}, "invalid configured worker keyframe"},
      {"another chroma", {wmi::ConfiguredKeyframe{2, 1, hd(), payload(true, 0, 1)}},
       "invalid configured worker keyframe"},
      {"a repeated frame id", {good_key, wmi::VideoFrame{2, 2, {}}, wmi::VideoFrame{2, 2, {}}},
       "nonmonotonic worker frame"},
      {"a key frame id of 0", {wmi::ConfiguredKeyframe{2, 0, hd(), payload(true, 0)}}, "nonmonotonic worker frame"},
  };
  for (const auto& c : media) {
    WorkerStream stream;
    accept_ready(stream, ready_event(), SessionClass::User, &profile);
    EXPECT_EQ(error_of([&] {
                for (const auto& p : c.packets) accept_media(stream, p);
              }),
              c.error)
        << c.what;
  }
}

}  // namespace
