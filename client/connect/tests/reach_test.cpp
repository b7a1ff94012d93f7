// The candidate race and the connection step with relay fallback and rediscovery, against
// loopback test hosts; every schedule runs on a manual clock.
#include "client/connect/reach.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "base/bounded_wait.hpp"
#include "base/channel.hpp"
#include "tests/support/test_hosts.hpp"

namespace {

using namespace std::chrono_literals;
using qz_net::reach::ViewerEndpoint;
using qz_net::reach::ViewerEndpoints;
using qz_test::HostKind;
using qz_test::TestHost;
using Endpoint = boost::asio::ip::udp::endpoint;

constexpr auto kLimit = 10s;

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

struct RaceOutcome {
  std::optional<std::string> winner;
  std::optional<Endpoint> remote;
  std::string error;  // the whole chain
  std::string kind;   // the error kind's bare name
};

class Race : public ::testing::Test {
 protected:
  Race() {
    std::vector<ViewerEndpoint> eps;
    eps.push_back(ViewerEndpoint::bind_with_stun_mode(runtime.handle(), Endpoint(boost::asio::ip::address_v4::any(), 0),
                                                      std::nullopt, false, qz_base::default_clock()));
    if (with_v6()) {
      try {
        eps.push_back(ViewerEndpoint::bind_with_stun_mode(runtime.handle(), Endpoint(boost::asio::ip::address_v6::any(), 0),
                                                          std::nullopt, false, qz_base::default_clock()));
      } catch (const std::exception&) {
      }
    }
    endpoints = ViewerEndpoints::from_endpoints(std::move(eps), clock);
  }
  ~Race() override {
    auto strands = qz_test::close_viewer(runtime, endpoints);
    for (auto& h : hosts) h->shut_down(runtime);
    hosts.clear();
    endpoints.reset();
    qz_test::drain(runtime, strands);
  }
  virtual bool with_v6() const { return false; }

  TestHost& host(HostKind kind) {
    hosts.push_back(std::make_unique<TestHost>(runtime, kind, identity));
    return *hosts.back();
  }

  static boost::asio::awaitable<RaceOutcome> run(std::shared_ptr<ViewerEndpoints> eps, std::vector<std::string> cands,
                                                 qz_net::Fingerprint fp, bool retry,
                                                 std::vector<Endpoint> not_recent = {}) {
    RaceOutcome out;
    try {
      auto racing = retry ? eps->connect_with_retry(cands, fp, kLimit) : eps->connect(cands, fp, kLimit, not_recent);
      auto [winner, conn] = co_await std::move(racing);
      out.winner = winner;
      out.remote = conn.remote_address();
    } catch (const qz_base::Error& e) {
      out.error = e.chain();
      out.kind = qz_net::reach::kind_name(e);
    }
    co_return out;
  }

  qz_base::JoinHandle<RaceOutcome> start(std::vector<std::string> cands, bool retry = false) {
    return runtime.spawn("race", run(endpoints, std::move(cands), identity.fingerprint(), retry));
  }
  RaceOutcome race(std::vector<std::string> cands, bool retry = false) {
    auto h = start(std::move(cands), retry);
    return runtime.block_on(h.join());
  }
  // Waits until the earliest parked deadline is `d` from now (nothing else moves the clock, so
  // that is the wait the code under test has just begun), then moves the clock there. A sleeper
  // that is being cancelled elsewhere cannot be mistaken for it.
  void advance_when_parked(qz_base::Duration d) {
    const auto due = clock.now() + d;
    qz_base::poll_bounded(
        fmt::format("a sleeper due in {} ns", d.count()), [&] { return clock.next_deadline() == due; },
        [&] { return fmt::format("{} sleepers", clock.sleepers()); });
    clock.advance(d);
  }

  qz_base::ManualClock clock;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  qz_net::Identity identity = qz_net::Identity::generate();
  std::shared_ptr<ViewerEndpoints> endpoints;
  std::vector<std::unique_ptr<TestHost>> hosts;
  qz_test::Lines lines;
};

// The race's outcome for each mix of host kinds, with the exact kinds and texts of the failures.
TEST_F(Race, OutcomeForEachMixOfHosts) {
  TestHost& serves = host(HostKind::Serves);
  TestHost& wrong = host(HostKind::WrongCertificate);
  TestHost& closed = host(HostKind::DesktopUnavailable);
  TestHost& refuses = host(HostKind::Refuses);

  {
    SCOPED_TRACE("a serving host wins beside one that presents another certificate");
    auto r = race({wrong.text(), serves.text()});
    ASSERT_EQ(r.winner, serves.text()) << r.error;
    const auto connected = lines.starting("O viewer 0.0.0.0:");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_NE(connected[0].find(" -> " + serves.text() + " connected in "), std::string::npos) << connected[0];
  }
  {
    SCOPED_TRACE("only the wrong certificate: a rejected handshake, its failure on the line");
    endpoints->forget_recent_paths(identity.fingerprint());  // else the winning path is tried again
    auto r = race({wrong.text()});
    EXPECT_FALSE(r.winner);
    EXPECT_EQ(r.kind, "HandshakeRejected");
    EXPECT_EQ(r.error.rfind(wrong.text() + ": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("host cryptographic handshake rejected; reconnect explicitly"), std::string::npos);
  }
  {
    SCOPED_TRACE("the desktop-unavailable close ends the race with its kind");
    auto r = race({closed.text()});
    EXPECT_EQ(r.kind, "HostDesktopUnavailable") << r.error;
    EXPECT_EQ(r.error.rfind(closed.text() + ": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("the Windows host desktop is unavailable"), std::string::npos);
  }
  {
    SCOPED_TRACE("a host that refuses the viewer ends the race with its reason");
    for (bool retry : {false, true}) {
      auto r = race({refuses.text()}, retry);
      EXPECT_EQ(r.kind, "HostRefused") << r.error;
      EXPECT_EQ(r.error, refuses.text() +
                             ": connection closed by peer: code 2, reason \"host busy with another session\": closed by "
                             "the host at once");
    }
  }
}

TEST_F(Race, AHostsCloseStopsTheOtherAttemptsAtOnce) {
  for (const auto& [kind, name] : {std::pair{HostKind::DesktopUnavailable, "HostDesktopUnavailable"},
                                   std::pair{HostKind::Refuses, "HostRefused"}}) {
    TestHost& silent = host(HostKind::Silent);
    TestHost& closed = host(kind);
    auto r = race({silent.text(), closed.text()});
    EXPECT_EQ(r.kind, name) << r.error;
    // No clock movement was needed: the silent attempt did not hold the race up.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST_F(Race, CandidatesThatCannotBeTriedAreListed) {
  struct Row {
    std::string name;
    std::vector<std::string> candidates;
    std::string expected;  // the whole chain
  };
  std::vector<std::string> seventeen(16, "not an address");
  seventeen.push_back("127.0.0.1:9");
  const std::vector<Row> rows = {
      {"nothing to try", {}, "no candidate reachable after 0 ms\n  none tried: no reachable host candidate"},
      {"an IPv6 candidate on an IPv4-only viewer",
       {"[::1]:4000"},
       "no candidate reachable after 0 ms\n  [::1]:4000: no local endpoint for its IP family: no reachable host candidate"},
      {"a host name is not a socket address",
       {"desk.example:4000"},
       "no candidate reachable after 0 ms\n  desk.example:4000: invalid socket address syntax: no reachable host candidate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = race(row.candidates);
    EXPECT_EQ(r.kind, "ConnectUnavailable");
    EXPECT_EQ(r.error, row.expected);
  }
  SCOPED_TRACE("seventeen candidates: the seventeenth is never tried");
  auto r = race(seventeen);
  EXPECT_EQ(r.error.rfind("no candidate reachable after 0 ms\n  1 candidates skipped (candidate limit is 16)\n  not an address: ", 0), 0u)
      << r.error;
  EXPECT_EQ(r.error.find("127.0.0.1:9"), std::string::npos);
}

TEST_F(Race, DeadlineNamesLimitTriedAddressesAndFailures) {
  TestHost& silent = host(HostKind::Silent);
  TestHost& silent2 = host(HostKind::Silent);
  auto h = start({silent2.text(), silent.text(), "[::1]:4000", silent.text()});
  advance_when_parked(kLimit);
  auto r = runtime.block_on(h.join());
  EXPECT_EQ(r.kind, "ConnectUnavailable");
  std::vector<std::string> tried = {silent.text(), silent2.text()};
  std::sort(tried.begin(), tried.end());
  // An address without a socket of its family still counts as tried.
  EXPECT_EQ(r.error, "no candidate reachable within 10000 ms (elapsed 10000 ms); tried [" + tried[0] + ", " + tried[1] +
                         ", [::1]:4000]; [::1]:4000: no local endpoint for its IP family: no reachable host candidate");
}

TEST_F(Race, SameAddressTwiceIsAttemptedOnce) {
  TestHost& serves = host(HostKind::Serves);
  auto r = race({serves.text(), serves.text()});
  ASSERT_EQ(r.winner, serves.text()) << r.error;
  EXPECT_EQ(serves.handshakes(), 1u);
}

TEST_F(Race, WinningPathIsTriedAgainForTheSameHostOnly) {
  TestHost& serves = host(HostKind::Serves);
  ASSERT_EQ(race({serves.text()}).winner, serves.text());
  const auto recent = endpoints->recent_paths();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.back().remote, serves.address());

  auto again = race({});
  EXPECT_EQ(again.winner, serves.text()) << again.error;

  // Another host's fingerprint does not pick the path up.
  auto other = runtime.block_on(run(endpoints, {}, qz_net::Identity::generate().fingerprint(), false));
  EXPECT_NE(other.error.find("none tried"), std::string::npos) << other.error;
}

// A promotion off the relay races the direct candidates without the relayed path that won
// before: left in, that path answers first and the "promotion" lands on the relay again.
TEST_F(Race, RecentPathsLeftOutAreNotTried) {
  TestHost& relayed = host(HostKind::Serves);
  TestHost& direct = host(HostKind::Serves);
  ASSERT_EQ(race({relayed.text()}).winner, relayed.text());
  const auto before = relayed.handshakes();
  auto without = [&](std::vector<std::string> cands) {
    return runtime.block_on(run(endpoints, std::move(cands), identity.fingerprint(), false, {relayed.address()}));
  };
  auto nothing = without({});
  EXPECT_FALSE(nothing.winner);
  EXPECT_NE(nothing.error.find("none tried"), std::string::npos) << nothing.error;
  EXPECT_EQ(without({direct.text()}).winner, direct.text());
  EXPECT_EQ(relayed.handshakes(), before);
}

TEST(RecentPaths, KeepsFourNewestAndMovesARepeatToTheEnd) {
  qz_base::ManualClock clock;
  ViewerEndpoints eps({}, clock);
  const qz_net::Fingerprint a{1}, b{2};
  auto at = [](unsigned short port) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); };
  for (unsigned short p = 1; p <= 4; ++p) eps.add_recent_path(a, at(p));
  eps.add_recent_path(a, at(2));
  eps.add_recent_path(b, at(5));
  std::vector<std::pair<qz_net::Fingerprint, unsigned short>> got;
  for (const auto& r : eps.recent_paths()) got.emplace_back(r.fingerprint, r.remote.port());
  EXPECT_EQ(got, (std::vector<std::pair<qz_net::Fingerprint, unsigned short>>{{a, 3}, {a, 4}, {a, 2}, {b, 5}}));
  eps.forget_recent_paths(a);
  ASSERT_EQ(eps.recent_paths().size(), 1u);
}

TEST(RediscoveryDelay, IsTheRestOfTheIntervalAndNeverNegative) {
  const qz_base::Instant t0(1h);
  EXPECT_EQ(qz_net::reach::rediscovery_delay(17s, t0, t0 + 5s), 12s);
  EXPECT_EQ(qz_net::reach::rediscovery_delay(17s, t0, t0 + 17s), 0s);
  EXPECT_EQ(qz_net::reach::rediscovery_delay(17s, t0, t0 + 40s), 0s);
}

TEST(HandshakeRejected, OnlyCryptoErrorsOfTheTransport) {
  using qz_net::quic::CloseKind;
  using qz_net::quic::ConnectionError;
  struct Row {
    CloseKind kind;
    std::uint64_t code;
    bool rejected;
  };
  const std::vector<Row> rows = {
      {CloseKind::LocalError, 0x100 + 42, true},      {CloseKind::TransportClosed, 0x1FF, true},
      {CloseKind::TransportClosed, 0x0A, false},      {CloseKind::ApplicationClosed, 0x128, false},
      {CloseKind::TimedOut, 0x128, false},            {CloseKind::LocalError, 0x200, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(qz_net::reach::handshake_rejected(ConnectionError(row.kind, row.code, "")), row.rejected)
        << static_cast<int>(row.kind) << " " << row.code;
  }
}

// ---- connection with relay fallback and rediscovery -----------------------------------------------

// A hook whose calls are counted and whose answer the test sets.
struct Hook {
  std::atomic<int> calls{0};
  std::function<boost::asio::awaitable<qz_net::reach::Rediscovered>()> answer;
  qz_net::reach::RediscoveryCallback callback() {
    return std::make_shared<const std::function<boost::asio::awaitable<qz_net::reach::Rediscovered>()>>([this] {
      calls++;
      return answer();
    });
  }
};

boost::asio::awaitable<qz_net::reach::Rediscovered> give(std::vector<std::string> c, qz_net::Fingerprint fp) {
  co_return qz_net::reach::Rediscovered{std::move(c), fp};
}
boost::asio::awaitable<qz_net::reach::Rediscovered> never(qz_base::Clock* clock) {
  co_await clock->sleep_until(clock->now() + 24h);
  co_return qz_net::reach::Rediscovered{};
}

TEST_F(Race, WithoutHooksTheDirectErrorComesBackAndNothingIsPrinted) {
  auto r = race({}, true);
  EXPECT_EQ(r.kind, "ConnectUnavailable");
  EXPECT_EQ(r.error, "no candidate reachable after 0 ms\n  none tried: no reachable host candidate");
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(Race, RelayFallbackOutcomes) {
  TestHost& serves = host(HostKind::Serves);
  const auto fp = identity.fingerprint();
  Hook relay;
  endpoints->set_relay_fallback(relay.callback());

  {
    SCOPED_TRACE("a relay target without addresses");
    relay.answer = [&] { return give({}, fp); };
    auto r = race({}, true);
    EXPECT_EQ(r.kind, "ConnectUnavailable");
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"E relay unavailable: host has no authorized relay allocation"}));
  }
  {
    SCOPED_TRACE("another fingerprint: the host's identity changed, no relay race");
    relay.answer = [&] { return give({serves.text()}, qz_net::Identity::generate().fingerprint()); };
    auto r = race({}, true);
    EXPECT_EQ(r.kind, "HostIdentityChanged");
    EXPECT_EQ(r.error, "host identity changed during rediscovery; reconnect explicitly");
    EXPECT_EQ(serves.handshakes(), 0u);
  }
  {
    SCOPED_TRACE("the relay address answers after the pause");
    relay.answer = [&] { return give({serves.text()}, fp); };
    auto h = start({}, true);
    advance_when_parked(400ms);
    auto r = runtime.block_on(h.join());
    EXPECT_EQ(r.winner, serves.text()) << r.error;
    const auto all = lines.all();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 3], "O direct path unavailable; trying authorized relay candidates");
    EXPECT_EQ(all.back(), "O connection established through relay fallback at " + serves.text());
  }
  {
    SCOPED_TRACE("a relay lookup that never ends is cut at 15 s");
    endpoints->forget_recent_paths(fp);
    relay.answer = [&] { return never(&clock); };
    auto h = start({}, true);
    advance_when_parked(15s);
    auto r = runtime.block_on(h.join());
    EXPECT_EQ(r.kind, "ConnectUnavailable");
    EXPECT_EQ(lines.all().back(), "E relay fallback unavailable: relay discovery timed out");
  }
}

TEST_F(Race, RediscoveryWaitsForTheIntervalThenRacesTheNewCandidates) {
  TestHost& serves = host(HostKind::Serves);
  TestHost& silent = host(HostKind::Silent);
  const auto fp = identity.fingerprint();
  endpoints->add_recent_path(fp, silent.address());
  Hook hook;
  hook.answer = [&] { return give({serves.text()}, fp); };
  const auto installed = clock.now();
  endpoints->set_rediscovery(hook.callback());
  ASSERT_TRUE(endpoints->can_rediscover());
  clock.advance(5s);

  auto h = start({}, true);  // the direct race tries the recent path: the silent host
  advance_when_parked(kLimit);  // the direct race's deadline, T+15
  // The first rediscovery waits for the full interval from the installation: until T+17.
  advance_when_parked(2s);
  EXPECT_EQ(clock.now(), installed + 17s);
  auto r = runtime.block_on(h.join());
  EXPECT_EQ(r.winner, serves.text()) << r.error;
  EXPECT_EQ(hook.calls.load(), 1);
  // The stale recent path went before the new race.
  const auto recent = endpoints->recent_paths();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].remote, serves.address());
  EXPECT_EQ(lines.starting("E direct path unavailable; rediscovering: no candidate reachable within 10000 ms").size(), 1u);
}

TEST_F(Race, RediscoveryEndsForGoodOnTheFatalKinds) {
  TestHost& wrong = host(HostKind::WrongCertificate);
  const auto fp = identity.fingerprint();
  Hook hook;
  endpoints->set_rediscovery_policy(hook.callback(), 0);
  {
    SCOPED_TRACE("another fingerprint");
    hook.answer = [&] { return give({}, qz_net::Identity::generate().fingerprint()); };
    auto r = race({}, true);
    EXPECT_EQ(r.kind, "HostIdentityChanged");
    EXPECT_EQ(hook.calls.load(), 1);
  }
  {
    SCOPED_TRACE("a rejected handshake in the race on rediscovered candidates: no second rediscovery");
    hook.calls = 0;
    hook.answer = [&] { return give({wrong.text()}, fp); };
    auto r = race({}, true);
    EXPECT_EQ(r.kind, "HandshakeRejected");
    EXPECT_EQ(hook.calls.load(), 1);
  }
  {
    SCOPED_TRACE("a host that refuses the viewer on the rediscovered candidates: no second rediscovery");
    TestHost& refuses = host(HostKind::Refuses);
    hook.calls = 0;
    hook.answer = [&] { return give({refuses.text()}, fp); };
    auto r = race({}, true);
    EXPECT_EQ(r.kind, "HostRefused");
    EXPECT_EQ(hook.calls.load(), 1);
  }
}

TEST_F(Race, RediscoveryThatKeepsTimingOutIsBounded) {
  Hook hook;
  hook.answer = [&] { return never(&clock); };
  endpoints->set_rediscovery(hook.callback());
  auto h = start({}, true);
  // Interval, limit, interval, limit.
  for (auto step : {17s, 27s, 17s, 27s}) advance_when_parked(step);
  auto r = runtime.block_on(h.join());
  EXPECT_EQ(r.kind, "ConnectUnavailable");
  EXPECT_EQ(r.error,
            "direct connection unavailable after bounded rediscovery; check UDP reachability, router mapping, and "
            "signaling/UDP egress IP: no reachable host candidate");
  EXPECT_EQ(hook.calls.load(), 2);
  EXPECT_EQ(lines.starting("E directory rediscovery timed out").size(), 2u);
}

}  // namespace
