/*
 * Checks how RouteState takes the root supervisor's messages, and the message parsing, permit
 * windows and inherited descriptors around it. A route goes from pending to worker to lease; the
 * next pending replaces it, and the old worker must be reaped before a further route. The current
 * time is passed in as a fixed value, so deadlines are tested to the millisecond without waiting.
 * Refusals are compared by their text, where an empty string means the message was accepted.
 */
#include "host/worker/route.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace qz_stream::linux_session_ipc;

constexpr std::uint32_t kUid = 1000;
constexpr std::uint64_t kNow = 50'000;

// The defaults give a window of 510 ms, within the limit of 1000, and an issue time old enough to
// leave room for later leases before kNow.
RootMessage msg(std::string op, std::uint64_t route, std::uint32_t pid, std::uint64_t issued = kNow - 10,
                std::uint64_t deadline = kNow + 500, std::string kind = "user") {
  return RootMessage{1, std::move(op), route, issued, deadline, pid, kUid, std::move(kind)};
}

std::vector<OwnedFd> stream_pair() {
  int fds[2];
  // EXPECT because ASSERT needs a function that returns void.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<OwnedFd> out;
  out.emplace_back(fds[0]);
  out.emplace_back(fds[1]);
  return out;
}

// Descriptors are moved in with the message, so after a refusal none are left with the caller.
std::string apply_error(RouteState& s, const RootMessage& m, std::vector<OwnedFd> fds = {}, std::uint64_t now = kNow) {
  try {
    s.apply(m, std::move(fds), now, kUid);
    return "";
  } catch (const qz_base::Error& e) {
    return e.what();
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too, but in both measurements, so it cancels out when
  // two counts are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RouteState, AcceptsTheRoutesOfTheStateTableInOrder) {
  RouteState s;
  EXPECT_EQ(apply_error(s, msg("pending", 1, 0)), "");
  EXPECT_EQ(apply_error(s, msg("worker", 1, 40), stream_pair()), "");
  EXPECT_TRUE(s.worker_streams);
  EXPECT_EQ(apply_error(s, msg("lease", 1, 40, kNow - 5, kNow + 900)), "");
  EXPECT_EQ(s.live(kNow), (LiveRoute{1, kNow + 900, 40, kUid, SessionClass::User}));
  // Keeps the first worker's witness before the route moves on, so the reap can still be observed
  // through it.
  auto witness = s.worker_witness;
  EXPECT_EQ(apply_error(s, msg("pending", 2, 0)), "");
  EXPECT_FALSE(s.worker_streams) << "a new route closes the old worker's streams";
  EXPECT_EQ(apply_error(s, msg("reaped", 2, 40)), "") << "stamped with the current route";
  EXPECT_TRUE(witness->retired());
  EXPECT_EQ(apply_error(s, msg("worker", 2, 41, kNow - 10, kNow + 1), stream_pair()), "");
  // One step for each accepted message: two pending, two worker, one lease and one reaped.
  EXPECT_EQ(s.serial, 6u);
  // Time passes beyond the lease: the route expires, and a lease of an expired route only moves
  // the serial.
  EXPECT_EQ(apply_error(s, msg("lease", 2, 41, kNow - 1, kNow + 10)), "");
  // The deadline itself is already too late: a lease until kNow + 10 is dead at kNow + 10. The
  // query does more than throw; it marks the route expired and closes the worker's streams.
  EXPECT_THROW(s.live(kNow + 10), qz_base::Error);
  EXPECT_TRUE(s.expired);
  EXPECT_FALSE(s.worker_streams);
  EXPECT_EQ(apply_error(s, msg("lease", 2, 41, kNow + 1, kNow + 800), {}, kNow + 20), "");
  // The last lease would run to kNow + 800, so it is the expiry that keeps the route unavailable:
  // a late lease can't revive it.
  EXPECT_FALSE(s.available(kNow + 20));
}

TEST(RouteState, EveryViolationEndsWithItsMessage) {
  struct Case {
    const char* name;
    std::function<std::string(RouteState&)> run;
    std::string error;
  };
  // Leaves route 1 with worker 40 attached and a lease issued at kNow - 5, the starting point for
  // the cases that break a later step.
  auto attached = [](RouteState& s) {
    (void)apply_error(s, msg("pending", 1, 0));
    (void)apply_error(s, msg("worker", 1, 40), stream_pair());
    (void)apply_error(s, msg("lease", 1, 40, kNow - 5, kNow + 900));
  };
  // The window limit is tested from both sides: kNow - 1 to kNow + 1000 is 1001 ms and refused,
  // kNow to kNow + 1000 is accepted.
  const Case cases[] = {
      {"version 2", [](RouteState& s) { auto m = msg("pending", 1, 0); m.v = 2; return apply_error(s, m); },
       "invalid root route identity"},
      {"another uid", [](RouteState& s) { auto m = msg("pending", 1, 0); m.uid = 1001; return apply_error(s, m); },
       "invalid root route identity"},
      {"window of 1001 ms", [](RouteState& s) { return apply_error(s, msg("pending", 1, 0, kNow - 1, kNow + 1000)); },
       "invalid root route timestamp"},
      {"window of 1000 ms", [](RouteState& s) { return apply_error(s, msg("pending", 1, 0, kNow, kNow + 1000)); }, ""},
      {"issued later than now", [](RouteState& s) { return apply_error(s, msg("pending", 1, 0, kNow + 1, kNow + 9)); },
       "invalid root route timestamp"},
      {"another class", [](RouteState& s) { return apply_error(s, msg("pending", 1, 0, kNow - 1, kNow + 9, "root")); },
       "invalid root session class"},
      {"another operation", [](RouteState& s) { return apply_error(s, msg("drop", 1, 0)); }, "invalid root operation"},
      {"pending of the current route",
       [&](RouteState& s) {
         attached(s);
         return apply_error(s, msg("pending", 1, 0));
       },
       "invalid pending route"},
      {"pending with a worker unreaped",
       [&](RouteState& s) {
         attached(s);
         (void)apply_error(s, msg("pending", 2, 0));
         // Route 2 was allowed while worker 40 was unreaped; route 3 is not, so at most one old
         // worker waits for its reap.
         return apply_error(s, msg("pending", 3, 0));
       },
       "invalid pending route"},
      {"pending with a descriptor",
       [](RouteState& s) {
         auto fds = stream_pair();
         // Dropping one closes it and leaves a single descriptor, where a pending route may bring
         // none.
         fds.pop_back();
         return apply_error(s, msg("pending", 1, 0), std::move(fds));
       },
       "invalid pending route"},
      {"worker with one descriptor",
       [](RouteState& s) {
         (void)apply_error(s, msg("pending", 1, 0));
         auto fds = stream_pair();
         fds.pop_back();
         return apply_error(s, msg("worker", 1, 40), std::move(fds));
       },
       "invalid worker attachment"},
      {"worker with datagram sockets",
       [](RouteState& s) {
         (void)apply_error(s, msg("pending", 1, 0));
         int fds[2];
         ::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
         // The count is right here, so the refusal has to come from the socket type.
         std::vector<OwnedFd> v;
         v.emplace_back(fds[0]);
         v.emplace_back(fds[1]);
         return apply_error(s, msg("worker", 1, 40), std::move(v));
       },
       "invalid worker streams"},
      {"second worker", [&](RouteState& s) {
         attached(s);
         return apply_error(s, msg("worker", 1, 41), stream_pair());
       },
       "invalid worker attachment"},
      {"lease repeating its issue time",
       [&](RouteState& s) {
         attached(s);
         // The same issue time as the lease already applied; a lease must be issued strictly later
         // than the one before.
         return apply_error(s, msg("lease", 1, 40, kNow - 5, kNow + 900));
       },
       "invalid worker lease"},
      {"lease of another pid",
       [&](RouteState& s) {
         attached(s);
         // Issued at kNow - 4, later than the last lease, so the message passes the time check and
         // fails on the pid, 41 against 40.
         return apply_error(s, msg("lease", 1, 41, kNow - 4, kNow + 900));
       },
       "invalid worker lease identity"},
      {"reaped with the old route",
       [&](RouteState& s) {
         attached(s);
         (void)apply_error(s, msg("pending", 2, 0));
         // The state is on route 2 by now, and a reap must carry the current route, not the one
         // its worker served.
         return apply_error(s, msg("reaped", 1, 40));
       },
       "invalid reaped worker"},
      {"closed",
       [](RouteState& s) {
         s.close_link();
         return apply_error(s, msg("pending", 1, 0));
       },
       "root selector closed"},
  };
  for (const auto& c : cases) {
    RouteState s;
    // Counted before the case runs and again while the state is still alive, so the streams of an
    // attached worker add two.
    const auto before = open_descriptors();
    EXPECT_EQ(c.run(s), c.error) << c.name;
    // Descriptors of a refused message are closed; only those the state holds stay open.
    EXPECT_LE(open_descriptors(), before + (s.worker_streams ? 2 : 0)) << c.name;
  }
}

TEST(RouteState, RootMessagesAreStrict) {
  const std::string good =
      R"({"v":1,"op":"pending","route":3,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000,"kind":"user"})";
  EXPECT_EQ(parse_root_message(good).route, 3u);
  // Each text spoils the good message in one way: a repeated key, a fraction, a negative number,
  // values too large, an unknown key, a missing key, and an array in place of the object. The pid
  // 4294967296 is 2^32, one past what 32 bits hold, and must be refused, not wrapped to 0.
  const std::string bad[] = {
      R"({"v":1,"v":1,"op":"pending","route":3,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000,"kind":"user"})",
      R"({"v":1,"op":"pending","route":3.0,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000,"kind":"user"})",
      R"({"v":1,"op":"pending","route":-3,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000,"kind":"user"})",
      R"({"v":256,"op":"pending","route":3,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000,"kind":"user"})",
      R"({"v":1,"op":"pending","route":3,"issued_ms":1,"deadline_ms":2,"pid":4294967296,"uid":1000,"kind":"user"})",
      R"({"v":1,"op":"pending","route":3,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000,"kind":"user","x":0})",
      R"({"v":1,"op":"pending","route":3,"issued_ms":1,"deadline_ms":2,"pid":0,"uid":1000})",
      R"([1,"pending",3,1,2,0,1000,"user"])",
  };
  for (const auto& text : bad) EXPECT_THROW((void)parse_root_message(text), qz_base::Error) << text;
}

TEST(RouteState, PermitWindows) {
  using namespace std::chrono_literals;
  // The permit ends at the earliest of three times: now plus the requested span, the lease
  // deadline, and now plus one second. Here 1000 + 300 = 1300 comes before 1800; in the next call
  // 5 s is cut to 1000 + 1000 = 2000.
  EXPECT_EQ(permit_deadline(1000, 1800, 300ms, 9), (WorkerPermit{1000, 1300, 9}));
  EXPECT_EQ(permit_deadline(1000, 5000, 5s, 9), (WorkerPermit{1000, 2000, 9}));
  // A deadline equal to now leaves no time to permit, so it is an error and not an empty window.
  EXPECT_THROW((void)permit_deadline(1000, 1000, 5s, 9), qz_base::Error);
  EXPECT_THROW((void)permit_deadline(1000, 5000, 5s, 0), qz_base::Error);
}

TEST(InheritedDescriptors, Refusals) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  // The record of taken descriptors outlives a single test, so it is emptied first to keep earlier
  // entries from interfering.
  forget_taken_descriptors_for_tests();
  const std::string number = std::to_string(fds[0]);
  // The number must be plain digits, without sign or spaces; 2 is well formed but is standard
  // error.
  for (const std::string v : {"+5", "-1", "2", " 5", "", "5 "}) {
    ::setenv("QZ_TEST_FD", v.c_str(), 1);
    try {
      (void)inherited_fd("QZ_TEST_FD", SOCK_DGRAM);
      ADD_FAILURE() << v;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), "invalid inherited descriptor") << v;
    }
  }
  ::setenv("QZ_TEST_FD", number.c_str(), 1);
  EXPECT_THROW((void)take_inherited_stream("QZ_TEST_FD"), qz_base::Error) << "a datagram socket";
  // The refusal just before did not use the descriptor up, so it can still be taken here. The test
  // goes on to close both sockets itself.
  EXPECT_EQ(inherited_fd("QZ_TEST_FD", SOCK_DGRAM), fds[0]);
  try {
    (void)inherited_fd("QZ_TEST_FD", SOCK_DGRAM);
    ADD_FAILURE() << "taken twice";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "inherited descriptor already consumed");
  }
  ::unsetenv("QZ_TEST_FD");
  EXPECT_THROW((void)inherited_fd("QZ_TEST_FD", SOCK_DGRAM), qz_base::Error);
  // The system reuses descriptor numbers after a close, so a leftover entry could make a later
  // descriptor with this number look already consumed.
  forget_taken_descriptors_for_tests();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
