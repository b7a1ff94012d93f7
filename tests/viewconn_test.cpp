// The viewer's connection set-up end to end: the direct ask exchange and the lookups against the
// fake directory, rediscovery of a host that moved, and relay fallback through coturn with a host
// that holds a TURN allocation, followed by promotion to a direct path once one opens. Schedules
// run on a manual clock; the QUIC handshakes are real, on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/bounded_wait.hpp"
#include "signal/transport.hpp"
#include "client/connect/direct.hpp"
#include "client/connect/reach.hpp"
#include "client/connect/signal_lookup.hpp"
#include "tests/support/test_hosts.hpp"
#include "tests/coturn/coturn.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/router.hpp"
#include "tests/fakes/router_env.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace std::chrono_literals;
using qz_net::reach::ViewerEndpoint;
using qz_net::reach::ViewerEndpoints;
using qz_test::DirectoryCarrier;
using qz_test::DirectoryStep;
using qz_test::FakeDirectory;
using qz_test::HostKind;
using qz_test::TestHost;
using Endpoint = boost::asio::ip::udp::endpoint;
namespace asio = boost::asio;

std::string json(const qz_signal::Response& r) { return qz_signal::to_json(r); }

// A PCP router on loopback that maps every request to port 50000 of a public address.
struct PcpRouter {
  // The body runs once all members exist, so port_control already has its endpoint when the
  // environment is pointed at it. With SSDP set to none, port control is the way left to find the
  // router.
  PcpRouter() {
    env->set_port_control(port_control.endpoint());
    env->set_ssdp(std::nullopt);
  }
  // Declared first because env and port_control both take it while they are constructed. Members
  // are destroyed in reverse order, so it also goes last.
  qz_base::ManualClock clock;  // the worker's own time; its waits never need to pass here
  std::shared_ptr<qz_test::router::FakeEnvironment> env = std::make_shared<qz_test::router::FakeEnvironment>(clock);
  qz_test::router::UdpService port_control{
      [](const qz_test::router::Bytes& r, const qz_test::router::udp::endpoint&) -> std::vector<qz_test::router::Bytes> {
        // A datagram that is not PCP gets an empty list, which means no reply at all.
        if (!qz_test::router::is_pcp(r)) return {};
        // A PCP request with lifetime 0 deletes a mapping, so the reply carries 0 as well. Any
        // other lifetime is granted as 120 seconds: a request for 7200 gets 120.
        const std::uint32_t life = qz_test::router::get32(r, 4) == 0 ? 0 : 120;
        return {qz_test::router::pcp_reply(r, life, 50000, qz_test::router::address16("100.128.57.1"))};
      },
      &clock};
};

// Holds one viewer endpoint, one directory on the QUIC carrier and one host identity per test.
// Operations run on the runtime's two workers while the test thread owns the manual clock: a test
// starts an operation, steps the clock with advance_when_parked and then joins the handle. Joining
// without the steps would leave an operation that waits for a deadline parked for good.
class Viewconn : public ::testing::Test {
 protected:
  Viewconn() {
    // Nothing here may reach a public STUN server or the machine's real gateway.
    ::setenv("QUENZEL_UPNP", "0", 1);
    qz_stream::signal_client::set_viewer_stun_server(std::nullopt);
    std::vector<ViewerEndpoint> eps;
    // Port 0 lets the system choose a free port. This endpoint takes the default clock, and the
    // set built from it below takes the manual one, so the deadlines the tests step are those of
    // the set.
    eps.push_back(ViewerEndpoint::bind_with_stun_mode(runtime.handle(), Endpoint(asio::ip::address_v4::any(), 0),
                                                      std::nullopt, false, qz_base::default_clock()));
    endpoints = ViewerEndpoints::from_endpoints(std::move(eps), clock);
    // The executors are copied now because a test may reset the endpoints, after which the sockets
    // can no longer be asked for them. The destructor drains through these copies.
    for (const auto& e : endpoints->endpoints()) strands_.push_back(e.tracker.socket()->get_executor());
  }

  // The media sockets' strands are drained also when a test dropped the endpoints itself: the
  // endpoint lets go of its socket in posted steps, which must run before the runtime goes.
  ~Viewconn() override {
    (void)qz_test::close_viewer(runtime, endpoints);
    // Lets go of the fixture's reference before draining, so that the closing steps it posts are
    // among those drained. After a test that has already reset the endpoints this does nothing.
    endpoints.reset();
    qz_test::drain(runtime, strands_);
  }

  // Waits until the earliest parked deadline is `d` from now, then moves the clock there.
  void advance_when_parked(qz_base::Duration d) {
    // The target is fixed before waiting. If the clock moved before the code under test had
    // parked, that code would count its delay from the later time and the step would be lost.
    const auto due = clock.now() + d;
    // The match is exact, so the step also checks the schedule: with 15 s expected, a sleeper due
    // after 10 s keeps the condition false, as does one due after 20 s.
    qz_base::poll_bounded(
        fmt::format("a sleeper due in {} ns", d.count()), [&] { return clock.next_deadline() == due; },
        [&] { return fmt::format("{} sleepers", clock.sleepers()); });
    clock.advance(d);
  }

  // A host registered with the directory for as long as the returned connection lives.
  std::shared_ptr<std::pair<qz_signal::transport::Tx, qz_signal::transport::Rx>> announce(
      const std::string& name, std::uint16_t media_port, std::vector<std::string> candidates,
      std::vector<std::string> relays = {}) {
    // Each announcement opens its own connection, so it takes an entry in the directory's
    // connection list ahead of any lookup that follows.
    auto conn = runtime.block_on(qz_signal::transport::connect(fake.address(), fake.fingerprint(), std::nullopt));
    qz_signal::HostAnnounce a;
    a.name = name;
    a.fingerprint = identity.fingerprint_hex();
    a.media_port = media_port;
    a.local_addrs = std::move(candidates);
    a.relay_addrs = std::move(relays);
    // Both halves sit behind one shared pointer, so the coroutine below and the caller hold the
    // same connection. A test withdraws the host by resetting what it got back.
    auto shared = std::make_shared<std::pair<qz_signal::transport::Tx, qz_signal::transport::Rx>>(std::move(conn));
    runtime.block_on([](auto c, qz_signal::Request r) -> asio::awaitable<void> {
      co_await c->first.send(std::move(r));
      auto reply = co_await c->second.recv();
      // Waiting for the reply means the directory knows the host before the caller goes on. A
      // closed connection or any other answer counts as a failure here.
      if (!reply || !std::holds_alternative<qz_signal::Registered>(*reply)) qz_base::fail("not registered");
    }(shared, qz_signal::Request{a}));
    return shared;
  }

  // The outcome of one ask: either the answer is set or the error holds the text of the whole
  // chain.
  struct Asked {
    std::optional<qz_signal::Response> answer;
    std::string error;
    // The request as the exchange left it. ask_family may strip fields from it when it falls back,
    // and the tests read that here.
    qz_signal::Request request;
  };
  // Starts the exchange and returns at once, so the test thread can step the clock before it
  // joins. A null dir means the fixture's directory. The fingerprint is passed for the QUIC
  // carrier and left out for the WebSocket one.
  qz_base::JoinHandle<Asked> ask(qz_signal::Request request, std::optional<qz_signal::direct::IpFamily> family = std::nullopt,
                                 std::optional<asio::ip::address> source = std::nullopt, const FakeDirectory* dir = nullptr) {
    if (!dir) dir = &fake;
    // The lambda captures nothing and takes its state as parameters. Parameters are kept in the
    // coroutine's frame, whereas captures live in the lambda object, which is gone before the
    // spawned coroutine ends.
    return runtime.spawn("ask", [](std::string address, std::optional<std::string> fp, qz_signal::Request request,
                                   std::optional<qz_signal::direct::IpFamily> family, std::optional<asio::ip::address> source,
                                   qz_base::Clock* clock) -> asio::awaitable<Asked> {
      Asked out;
      try {
        out.answer = co_await qz_signal::direct::ask_family(address, fp, std::nullopt, family, source, request, *clock);
      } catch (const qz_base::Error& e) {
        // The error becomes text inside the coroutine, so join returns normally and the tests can
        // compare the message.
        out.error = e.chain();
      }
      // Moved out after the exchange has finished with it, on success and on failure alike.
      out.request = std::move(request);
      co_return out;
    }(dir->address(), dir->carrier() == DirectoryCarrier::Quic ? std::optional<std::string>(dir->fingerprint()) : std::nullopt,
      std::move(request), family, source, &clock));
  }

  struct Looked {
    std::optional<qz_signal::HostInfo> host;
    std::string error;
  };
  // Runs the viewer's lookup against the fixture's directory. The coroutine holds its own shared
  // pointer to the endpoints, so they stay alive while it runs.
  qz_base::JoinHandle<Looked> lookup(std::string name) {
    return runtime.spawn("lookup", [](std::string address, std::string fp, std::string name,
                                      std::shared_ptr<ViewerEndpoints> eps) -> asio::awaitable<Looked> {
      Looked out;
      try {
        out.host = co_await qz_stream::signal_client::lookup_with_endpoints(address, name, eps, fp);
      } catch (const qz_base::Error& e) {
        out.error = e.chain();
      }
      co_return out;
    }(fake.address(), fake.fingerprint(), std::move(name), endpoints));
  }

  // The outcome of a connect: winner is the text of the candidate that won, while error and kind
  // are filled when none did.
  struct Connected {
    std::optional<std::string> winner;
    std::string error;
    std::string kind;
  };
  // Races the candidates with a limit of 10 s on the manual clock, which is the first step the
  // tests take when a candidate stays silent. With retry it goes on to relay fallback and
  // rediscovery; without it there is the one race.
  qz_base::JoinHandle<Connected> connect(std::vector<std::string> candidates, bool retry = true) {
    return runtime.spawn("connect", [](std::shared_ptr<ViewerEndpoints> eps, std::vector<std::string> c,
                                       qz_net::Fingerprint fp, bool retry) -> asio::awaitable<Connected> {
      Connected out;
      try {
        // This line just picks which awaitable to make. Asio awaitables are lazy and move-only, so
        // the work starts at the co_await below, which has to move it.
        auto racing = retry ? eps->connect_with_retry(c, fp, 10s) : eps->connect(c, fp, 10s);
        auto won = co_await std::move(racing);
        out.winner = won.first;
      } catch (const qz_base::Error& e) {
        out.error = e.chain();
        out.kind = qz_net::reach::kind_name(e);
      }
      co_return out;
    }(endpoints, std::move(candidates), identity.fingerprint(), retry));
  }

  // Declared before the runtime and the endpoints, hence destroyed after them: the operations that
  // run there sleep on this clock.
  qz_base::ManualClock clock;
  // Outlives the runtime, whose mapping workers use its clock until they end.
  std::unique_ptr<PcpRouter> router;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  FakeDirectory fake{DirectoryCarrier::Quic};
  // Shared by the hosts a test starts, so a host that moves keeps the fingerprint under which its
  // paths are remembered.
  qz_net::Identity identity = qz_net::Identity::generate();
  std::shared_ptr<ViewerEndpoints> endpoints;
  std::vector<boost::asio::any_io_executor> strands_;
  qz_test::Lines lines;
};

// ---- the direct ask ------------------------------------------------------------------------------

TEST_F(Viewconn, AskSkipsDirectivesUpToTheBudget) {
  const std::string telemetry = json(qz_signal::TelemetryEvery{30});
  const std::string incoming = json(qz_signal::Incoming{"1.2.3.4", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  const std::string not_found = json(qz_signal::NotFound{"desk"});
  struct Row {
    std::string name;
    std::vector<DirectoryStep> steps;
    std::string error;  // empty: the not_found answer comes back
  };
  // Seven directives and then the answer make eight messages, the longest run that still succeeds.
  // The row with eight directives has used up the budget before an answer could come.
  std::vector<DirectoryStep> seven(7, DirectoryStep::text(telemetry));
  seven.push_back(DirectoryStep::text(not_found));
  const std::vector<DirectoryStep> eight(8, DirectoryStep::text(incoming));
  const std::vector<Row> rows = {
      {"two directives, then the answer",
       {DirectoryStep::text(telemetry), DirectoryStep::text(incoming), DirectoryStep::text(not_found)}, ""},
      {"an unknown type is a directive", {DirectoryStep::text(R"({"type":"later"})"), DirectoryStep::text(not_found)}, ""},
      {"seven directives, then the answer", seven, ""},
      {"eight directives", eight, "directory sent only directives"},
      {"closed after directives", {DirectoryStep::text(telemetry), DirectoryStep::close()}, "directory closed before answering"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A script serves one connection, and each ask opens a new one, so it is set again for every
    // row.
    fake.script(row.steps);
    auto r = runtime.block_on(ask(qz_signal::Lookup{"desk", {}, {}, std::nullopt}).join());
    EXPECT_EQ(r.error, row.error);
    if (row.error.empty()) {
      ASSERT_TRUE(r.answer);
      EXPECT_EQ(*r.answer, qz_signal::Response{qz_signal::NotFound{"desk"}});
    }
  }
}

TEST_F(Viewconn, AskThatNeverHearsAnAnswerTimesOutAtFifteenSeconds) {
  fake.script({DirectoryStep::silent()});
  auto h = ask(qz_signal::Lookup{"desk", {}, {}, std::nullopt});
  // The arguments are the connection's index and the number of requests to wait for. Once the
  // request has arrived the ask has nothing left to do but wait for its answer.
  ASSERT_TRUE(fake.wait_requests(0, 1));
  advance_when_parked(15s);
  EXPECT_EQ(runtime.block_on(h.join()).error, "directory lookup timed out");
}

TEST_F(Viewconn, AskFallsBackToThePlainLookupWhenTheBoundConnectionFails) {
  // The WebSocket carrier binds its connection; a source address this machine does not have
  // cannot be bound.
  FakeDirectory ws(DirectoryCarrier::Ws);
  const auto foreign = asio::ip::make_address("192.0.2.1");
  qz_signal::Request full = qz_signal::Lookup{"desk", {}, {"1.2.3.4:5000"}, std::string(32, 'a')};
  auto r = runtime.block_on(ask(full, qz_signal::direct::IpFamily::V4, foreign, &ws).join());
  ASSERT_TRUE(r.answer) << r.error;
  // The fallback takes the peer address and the token out of the caller's request itself, so the
  // caller can see what was really asked.
  EXPECT_EQ(r.request, (qz_signal::Request{qz_signal::Lookup{"desk", {}, {}, std::nullopt}}));
  ASSERT_TRUE(ws.wait_requests(0, 1));
  // The wire text shows that empty lists and an absent token are left out altogether instead of
  // being sent as empty values.
  EXPECT_EQ(ws.connections().at(0).requests.at(0), R"({"type":"lookup","name":"desk"})");

  SCOPED_TRACE("another request is not sent without its constraint");
  auto list = runtime.block_on(ask(qz_signal::List{}, qz_signal::direct::IpFamily::V4, foreign, &ws).join());
  EXPECT_FALSE(list.answer);
  EXPECT_FALSE(list.error.empty());
  // The one connection is the first ask's fallback. Neither failed bind reached the directory, and
  // the List was not tried again without its source address.
  EXPECT_EQ(ws.connections().size(), 1u);
}

// ---- the lookup with endpoints -------------------------------------------------------------------

TEST_F(Viewconn, LookupOutcomes) {
  auto registration = announce("desk", 7000, {"127.0.0.1:7001"});
  {
    SCOPED_TRACE("a registered host: its record, and the rendezvous refusal is only a line");
    auto r = runtime.block_on(lookup("desk").join());
    ASSERT_TRUE(r.host) << r.error;
    EXPECT_EQ(r.host->candidates, std::vector<std::string>{"127.0.0.1:7001"});
    EXPECT_EQ(lines.starting("E direct rendezvous unavailable; trying advertised addresses: ").size(), 1u);
  }
  {
    SCOPED_TRACE("not registered: final, no second attempt");
    // The announcement and the lookup above have connections of their own, so the check is on the
    // difference: exactly one more means there was no retry.
    const auto before = fake.connections().size();
    auto r = runtime.block_on(lookup("nobody").join());
    EXPECT_EQ(r.error, "host 'nobody' is not registered");
    EXPECT_EQ(fake.connections().size(), before + 1);
    EXPECT_TRUE(lines.starting("E initial directory lookup failed").empty());
  }
  {
    SCOPED_TRACE("an error answer is final too");
    // The script goes to the connection the next lookup opens. The host is still registered, so
    // without it this lookup would succeed.
    fake.script({DirectoryStep::text(json(qz_signal::DirectoryError{"busy"}))});
    EXPECT_EQ(runtime.block_on(lookup("desk").join()).error, "direct lookup refused: busy");
  }
}

TEST_F(Viewconn, LookupRetriesOnceAfterATimeOutWithAFreshToken) {
  auto registration = announce("desk", 7000, {});
  // The index of the connection the lookup is about to open. The announcement holds index 0, so
  // the first attempt is 1 and the retry is 2.
  const auto before = fake.connections().size();
  // Covers the first attempt alone. The retry meets the directory's normal behaviour and finds the
  // host.
  fake.script({DirectoryStep::silent()});
  auto h = lookup("desk");
  ASSERT_TRUE(fake.wait_requests(before, 1));
  // The attempt runs out at 15 s and the retry starts after a pause of 500 ms, so the second
  // connection opens at 15.5 s of manual time.
  advance_when_parked(15s);
  advance_when_parked(500ms);
  auto r = runtime.block_on(h.join());
  ASSERT_TRUE(r.host) << r.error;
  EXPECT_EQ(lines.starting("E initial directory lookup failed; retrying once in 500ms: directory lookup timed out").size(), 1u);
  const auto conns = fake.connections();
  ASSERT_EQ(conns.size(), before + 2);
  const auto first = qz_signal::read_request(conns[before].requests.at(0));
  const auto second = qz_signal::read_request(conns[before + 1].requests.at(0));
  // Both tokens are required to exist before they are compared, since a token missing from just
  // one attempt would also count as different.
  ASSERT_TRUE(std::get<qz_signal::Lookup>(first).punch_token);
  ASSERT_TRUE(std::get<qz_signal::Lookup>(second).punch_token);
  EXPECT_NE(std::get<qz_signal::Lookup>(first).punch_token, std::get<qz_signal::Lookup>(second).punch_token);
}

TEST_F(Viewconn, BothAttemptsTimingOutGiveTheTimeOut) {
  fake.script({DirectoryStep::silent()});
  auto h = lookup("desk");
  ASSERT_TRUE(fake.wait_requests(0, 1));
  advance_when_parked(15s);
  // The manual clock holds the lookup in its 500 ms pause, so this script is in place before the
  // second connection opens. Set after the next step, it could come too late and the retry would
  // be told that the host is not registered.
  fake.script({DirectoryStep::silent()});
  advance_when_parked(500ms);
  ASSERT_TRUE(fake.wait_requests(1, 1));
  advance_when_parked(15s);
  EXPECT_EQ(runtime.block_on(h.join()).error, "directory lookup timed out");
}

// ---- a router mapping as a punch candidate ---------------------------------------------------------

TEST_F(Viewconn, RouterMappingIsTheLookupsPunchCandidate) {
  auto registration = announce("desk", 7000, {});
  {
    SCOPED_TRACE("port mapping off: no mapping is started and no candidate is offered");
    // The last argument switches port mapping. This call comes first because a mapping, once
    // started, would stay with the endpoints and spoil the check.
    auto r = runtime.block_on(
        qz_signal::direct::lookup_with_endpoints(fake.address(), fake.fingerprint(), std::nullopt, "desk", endpoints, false));
    EXPECT_FALSE(endpoints->mappings_started());
    const auto sent = qz_signal::read_request(fake.connections().back().requests.at(0));
    EXPECT_TRUE(std::get<qz_signal::Lookup>(sent).peer_addrs.empty());
  }
  router = std::make_unique<PcpRouter>();
  // Set before the first lookup with mapping on, as that lookup is what starts the mappings and
  // must meet this router.
  endpoints->set_portmap_environment(router->env);
  auto r = runtime.block_on(
      qz_signal::direct::lookup_with_endpoints(fake.address(), fake.fingerprint(), std::nullopt, "desk", endpoints, true));
  EXPECT_TRUE(endpoints->mappings_started());
  const auto sent = qz_signal::read_request(fake.connections().back().requests.at(0));
  EXPECT_EQ(std::get<qz_signal::Lookup>(sent).peer_addrs, std::vector<std::string>{"100.128.57.1:50000"});
  // Once a mapping holds its address, a later gathering does not wait for the routers.
  auto again = runtime.block_on(qz_signal::direct::punch_candidates(endpoints, true));
  EXPECT_EQ(again.addrs, std::vector<std::string>{"100.128.57.1:50000"});
  // The mapped address is an IPv4 one, so the ask is held to that family, but no source address is
  // imposed on it.
  EXPECT_EQ(again.family, qz_signal::direct::IpFamily::V4);
  EXPECT_FALSE(again.source_ip);
}

// ---- rediscovery ---------------------------------------------------------------------------------

TEST_F(Viewconn, RediscoveryFindsAHostThatMoved) {
  // Kept on the heap so that the host can be destroyed halfway through the test.
  auto old_place = std::make_unique<TestHost>(runtime, HostKind::Serves, identity);
  auto registration = announce("desk", old_place->address().port(), {old_place->text()});
  auto found = runtime.block_on(lookup("desk").join());
  ASSERT_TRUE(found.host) << found.error;
  const auto [direct, relay] = qz_stream::signal_client::split_candidates(*found.host);
  // A real connection to the old address, which leaves a remembered path that the move must later
  // replace.
  ASSERT_EQ(runtime.block_on(connect(direct).join()).winner, old_place->text());

  qz_stream::signal_client::enable_rediscovery(endpoints, fake.address(), fake.fingerprint(), "desk");
  ASSERT_TRUE(endpoints->can_rediscover());
  // The clock has not moved since the call above, so this equals the time from which rediscovery
  // counts.
  const auto installed = clock.now();

  // The host moves: its old address falls silent and it registers its new one.
  const std::string old_text = old_place->text();
  old_place->shut_down(runtime);
  old_place.reset();
  TestHost new_place(runtime, HostKind::Serves, identity);
  // The old registration is withdrawn before the new one is made, so that the name is not held by
  // two connections.
  registration.reset();
  auto moved = announce("desk", new_place.address().port(), {new_place.text()});

  auto h = connect({old_text});
  // No manual time has passed since rediscovery was enabled, so the remaining wait below comes to
  // 17 - 10 = 7 s.
  advance_when_parked(10s);  // the direct race to the old address
  // The relay fallback asks the directory: the host has no relay. Then rediscovery waits for the
  // rest of its 17 s, counted from when it was enabled.
  advance_when_parked(installed + 17s - clock.now());
  auto r = runtime.block_on(h.join());
  EXPECT_EQ(r.winner, new_place.text()) << r.error;
  EXPECT_EQ(lines.starting("E relay unavailable: host has no authorized relay allocation").size(), 1u);
  EXPECT_EQ(lines.starting("E direct path unavailable; rediscovering: ").size(), 1u);
  // Only the new path is remembered for this host.
  const auto recent = endpoints->recent_paths();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].remote, new_place.address());
  new_place.shut_down(runtime);
}

TEST_F(Viewconn, RediscoveryOfGoneEndpointsIsViewerClosed) {
  auto eps = endpoints;
  qz_stream::signal_client::enable_rediscovery(eps, fake.address(), fake.fingerprint(), "desk");
  // Taken while the endpoints still exist, because the policy is reached through them.
  auto callback = eps->rediscovery_policy()->callback;
  eps.reset();
  // With the local reference and the fixture's both gone, the callback is all that is left. It
  // must not keep the endpoints alive itself, or it would go on to look up the host.
  endpoints.reset();
  auto r = runtime.block_on([](qz_net::reach::RediscoveryCallback cb) -> asio::awaitable<std::string> {
    try {
      co_await (*cb)();
    } catch (const qz_base::Error& e) {
      co_return e.chain();
    }
    co_return "";
  }(callback));
  EXPECT_EQ(r, "viewer closed");
  // The callback gave up before it contacted the directory at all.
  EXPECT_TRUE(fake.connections().empty());
}

TEST_F(Viewconn, AHostThatLeftTheDirectoryEndsInBoundedRediscovery) {
  qz_stream::signal_client::enable_rediscovery(endpoints, fake.address(), fake.fingerprint(), "gone");
  // With no candidates there is no direct race to sit out, so the first deadline is the 17 s of
  // rediscovery and not the 10 s of a race.
  auto h = connect({});
  advance_when_parked(17s);
  advance_when_parked(17s);
  auto r = runtime.block_on(h.join());
  EXPECT_EQ(r.kind, "ConnectUnavailable");
  EXPECT_EQ(lines.starting("E relay fallback unavailable: host 'gone' is not registered (is it running with --signal?)").size(), 1u);
  // Two rounds of 17 s, 34 s in all, each ending in a failed lookup. The relay fallback asked once
  // on its own account.
  EXPECT_EQ(lines.starting("E directory rediscovery failed: host 'gone' is not registered").size(), 2u);
  // rfind with position 0 matches at the start or not at all, so this tests for a prefix and
  // leaves the causes after it open.
  EXPECT_EQ(r.error.rfind("direct connection unavailable after bounded rediscovery", 0), 0u) << r.error;
}

// ---- relay fallback through coturn, then promotion to a direct path ---------------------------

TEST_F(Viewconn, RelayFallbackThroughAnAllocatingHostThenADirectPathOpens) {
  auto server = qz_net::testing::Coturn::start();
  if (!server) GTEST_SKIP() << "turnserver is not installed";
  // The host's media socket holds a TURN allocation; its QUIC endpoint serves through it.
  auto bound = qz_net::stunsock::bind_with_turn_to_mode(
      runtime.handle(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt,
      qz_net::turn::TurnConfig(server->text(), qz_net::testing::Coturn::kUser, qz_net::testing::Coturn::kPassword), false,
      qz_base::default_clock());
  // The relayed address exists once the allocation has succeeded; the next line dereferences it,
  // so the test has to stop here otherwise.
  ASSERT_TRUE(bound.turn.current());
  const std::string relayed = qz_net::stun::to_text(*bound.turn.current());
  // A TURN server drops what a peer sends until the client has permitted that peer's address.
  // Permissions go by address without the port, so this one covers the viewer on loopback whatever
  // port it got.
  bound.socket->create_permission(asio::ip::make_address("127.0.0.1"));
  auto host = qz_net::quic::Endpoint::open(qz_net::stunsock::StunSocket::for_endpoint(bound.socket),
                                           identity.server_config(qz_net::transport_config()));
  // Keeps the accepted connections for as long as the test needs them, as the coroutines' own
  // handles go when they return.
  auto accepted = std::make_shared<std::vector<qz_net::quic::Connection>>();
  asio::co_spawn(runtime.executor(), [](qz_net::quic::Endpoint ep, std::shared_ptr<std::vector<qz_net::quic::Connection>> keep) -> asio::awaitable<void> {
    for (;;) {
      // An empty result means the endpoint was closed, which is how this loop ends at tear-down.
      auto c = co_await ep.accept();
      if (!c) co_return;
      try {
        // A handshake that fails is swallowed below, so one bad attempt does not stop the host
        // from accepting the next.
        co_await c->handshake();
        keep->push_back(*c);
      } catch (...) {
      }
    }
  }(host, accepted), asio::detached);

  // Its direct address does not answer yet.
  auto direct_place = std::make_unique<TestHost>(runtime, HostKind::Silent, identity);
  // Copied out because the silent host is destroyed later and its very address is bound again.
  const Endpoint direct_addr = direct_place->address();
  // The relayed address is announced apart from the direct one, so it enters the race through the
  // fallback and not at the start.
  auto registration = announce("desk", direct_addr.port(), {direct_place->text()}, {relayed});
  qz_stream::signal_client::enable_rediscovery(endpoints, fake.address(), fake.fingerprint(), "desk");

  auto h = connect({direct_place->text()});
  advance_when_parked(10s);     // the direct race
  advance_when_parked(400ms);   // the pause before the relay race
  auto r = runtime.block_on(h.join());
  ASSERT_EQ(r.winner, relayed) << r.error;
  EXPECT_EQ(lines.starting("O connection established through relay fallback at " + relayed).size(), 1u);

  // The direct path opens: a race on the host's direct candidate now wins it.
  direct_place.reset();
  // Takes over the announced address, so the candidate is unchanged and just begins to answer. The
  // silent host had to release the port first.
  qz_net::quic::Endpoint direct_host =
      qz_net::quic::Endpoint::bind(runtime.executor(), direct_addr, identity.server_config(qz_net::transport_config()));
  asio::co_spawn(runtime.executor(), [](qz_net::quic::Endpoint ep, std::shared_ptr<std::vector<qz_net::quic::Connection>> keep) -> asio::awaitable<void> {
    auto c = co_await ep.accept();
    if (!c) co_return;
    co_await c->handshake();
    keep->push_back(*c);
  }(direct_host, accepted), asio::detached);
  // (The relay path won before and is remembered: left in, it would race the direct one.)
  endpoints->forget_recent_paths(identity.fingerprint());
  // Without retry there is no relay fallback, so the win can come from the direct race alone. The
  // clock is not stepped: the handshake finishes in real time and the 10 s limit is never reached.
  auto promoted = runtime.block_on(connect({qz_net::stun::to_text(direct_addr)}, false).join());
  EXPECT_EQ(promoted.winner, qz_net::stun::to_text(direct_addr)) << promoted.error;
  for (auto& c : *accepted) c.close(0, "test over");
  accepted->clear();
  // Closed here and not left to the destructor, because the host's endpoints must still be running
  // while the viewer says goodbye. The strands returned are drained together with the host's
  // below.
  auto strands = qz_test::close_viewer(runtime, endpoints);
  endpoints.reset();
  for (auto* ep : {&direct_host, &host}) {
    ep->close(0, "test over");
    // Waits until the endpoint has finished with its connections before its socket is let go.
    runtime.block_on(ep->wait_idle());
  }
  // The host's TURN socket is unknown to the fixture's strand list, so its posted closing steps
  // are drained here before the runtime goes.
  strands.push_back(bound.socket->get_executor());
  qz_test::drain(runtime, strands);
}

}  // namespace
