// What the support viewer offers the host and how it dials: the routing candidates' filter,
// order and bound, the relay-only choice, and the route order with its fallback and its final
// errors, on a scripted dialer.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "client/admission/routes.hpp"
#include "net/quic/endpoint.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace asio = boost::asio;
using qz_net::reach::Endpoint;

Endpoint ep(const char* text) { return qz_net::reach::parse_socket_address(text); }

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SupportRoutingCandidates, PublicAddressesFirstThenTheAnnouncedOnesEachOnceAtMostTwelve) {
  const auto out = rt::viewer_routing_candidates({ep("[2001:db8::1]:5000"), ep("203.0.113.9:4000"), ep("203.0.113.9:4000")},
                                                 {ep("198.51.100.2:6000"), ep("203.0.113.9:4000")},
                                                 {"192.168.1.7:50000", "10.0.0.5:50000", "192.168.1.7:50000"});
  EXPECT_EQ(out, (std::vector<std::string>{"203.0.113.9:4000", "[2001:db8::1]:5000", "198.51.100.2:6000",
                                           "10.0.0.5:50000", "192.168.1.7:50000"}));
  std::vector<std::string> many;
  for (int i = 0; i < 13; ++i) many.push_back(fmt::format("10.0.0.{}:50000", 10 + i));
  const auto bounded = rt::viewer_routing_candidates({}, {}, many);
  ASSERT_EQ(bounded.size(), 12u);
  EXPECT_EQ(bounded.back(), "10.0.0.21:50000");
}

TEST(SupportDialDescriptor, RelayOnlyKeepsTheRelayCandidatesAndNeedsOne) {
  const rt::Descriptor both{2, {"10.0.0.2:40000"}, {"93.184.216.34:3479"}};
  EXPECT_EQ(rt::select_dial_descriptor(both, false).candidates.size(), 1u);
  const auto relay = rt::select_dial_descriptor(both, true);
  EXPECT_TRUE(relay.candidates.empty());
  EXPECT_EQ(relay.relay_candidates, std::vector<std::string>{"93.184.216.34:3479"});
  struct Case {
    rt::Descriptor descriptor;
    bool relay_only;
    std::string error;
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(fmt::format("10.0.1.{}:40000", i));
  const std::vector<Case> cases = {
      {{2, {"10.0.0.2:40000"}, {}}, true, "support relay candidate unavailable"},
      {{1, {"10.0.0.2:40000"}, {}}, false, "invalid support descriptor version"},
      {{2, {}, {}}, false, "invalid support candidates"},
      {{2, seventeen, {}}, false, "invalid support candidates"},
      {{2, {"127.0.0.1:40000"}, {}}, false, "invalid support candidate"},
      {{2, {"10.0.0.2:80"}, {}}, false, "invalid support candidate"},
      {{2, {}, {"192.168.0.9:3479"}}, false, "invalid support relay candidate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { (void)rt::select_dial_descriptor(c.descriptor, c.relay_only); }), c.error);
  }
}

// A dialer that answers each route from a script and records what was dialed.
struct ScriptedDial {
  std::map<rt::SupportRoute, std::function<qz_base::Error()>> fails;
  std::vector<std::pair<rt::SupportRoute, std::vector<std::string>>> dialed;
  std::shared_ptr<qz_net::quic::Connection> connection = std::make_shared<qz_net::quic::Connection>();

  rt::RouteDialer dialer() {
    return [this](rt::SupportRoute route, const std::vector<std::string>& candidates)
               -> asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> {
      dialed.emplace_back(route, candidates);
      if (auto it = fails.find(route); it != fails.end()) throw it->second();
      co_return std::pair<std::string, qz_net::quic::Connection>("label", *connection);
    };
  }
};

TEST(SupportRouteDial, DirectFirstThenTheRelayUnlessTheFailureIsFinal) {
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-routes-test", .workers = 1});
  const rt::Descriptor both{2, {"10.0.0.2:40000"}, {"93.184.216.34:3479"}};
  using Route = rt::SupportRoute;
  struct Case {
    const char* what;
    rt::Descriptor descriptor;
    std::map<Route, std::function<qz_base::Error()>> fails;
    std::vector<Route> dialed;
    std::string outcome;  // "relay", "direct" or the start of the error text
  };
  auto plain = [](const char* text) { return [text] { return qz_base::Error(text); }; };
  const std::vector<Case> cases = {
      {"direct connects", both, {}, {Route::direct}, "direct"},
      {"direct fails, relay connects", both, {{Route::direct, plain("no reachable host candidate")}},
       {Route::direct, Route::relay}, "relay"},
      {"relay candidates only", {2, {}, {"93.184.216.34:3479"}}, {}, {Route::relay}, "relay"},
      {"both fail: the relay's error", both,
       {{Route::direct, plain("direct lost")}, {Route::relay, plain("relay lost")}}, {Route::direct, Route::relay},
       "relay lost"},
      {"a rejected handshake ends it", both,
       {{Route::direct, [] { return qz_net::reach::with_kind<qz_net::reach::HandshakeRejected>("dial"); }}},
       {Route::direct}, "dial"},
      {"a changed identity ends it", both,
       {{Route::direct, [] { return qz_net::reach::with_kind<qz_net::reach::HostIdentityChanged>("dial"); }}},
       {Route::direct}, "dial"},
      {"an unavailable desktop ends it", both,
       {{Route::direct, [] { return qz_net::reach::with_kind<qz_net::reach::HostDesktopUnavailable>("dial"); }}},
       {Route::direct}, "dial"},
      {"nothing to dial", {2, {}, {}}, {}, {}, "invalid support candidates"},
  };
  for (const Case& c : cases) {
    ScriptedDial script;
    script.fails = c.fails;
    const rt::RouteDialer dial = script.dialer();
    auto run = [&]() -> asio::awaitable<std::string> {
      try {
        rt::RouteWin win = co_await rt::connect_support_routes(c.descriptor, false, dial);
        co_return win.route == Route::relay ? std::string("relay") : std::string("direct");
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    };
    const std::string outcome = runtime.block_on(run());
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << c.what << ": " << outcome;
    std::vector<Route> dialed;
    for (const auto& [route, candidates] : script.dialed) {
      dialed.push_back(route);
      EXPECT_EQ(candidates, route == Route::direct ? c.descriptor.candidates : c.descriptor.relay_candidates);
    }
    EXPECT_EQ(dialed, c.dialed) << c.what;
  }
  runtime.shutdown(std::chrono::seconds(5));
}

// The 64 zeros the support role passes as its fingerprint are never a pin: the dial pins the
// descriptor's fingerprint, and a zero pin matches no certificate.
TEST(SupportRouteDial, TheDialPinsTheDescriptorsFingerprintAndAZeroPinMatchesNone) {
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-routes-pin", .workers = 1});
  const auto& id = qz_test::QuicPair::identity();
  auto serve = [&]() -> asio::awaitable<qz_net::quic::Endpoint> {
    auto ex = co_await asio::this_coro::executor;
    co_return qz_net::quic::Endpoint::bind(ex, {asio::ip::address_v4::loopback(), 0},
                                           id.server_config(qz_net::transport_config()));
  };
  qz_net::quic::Endpoint server = runtime.block_on(serve());
  const std::string address = fmt::format("127.0.0.1:{}", server.local_address().port());
  rt::EndpointSets sets;
  sets.direct = qz_net::reach::ViewerEndpoints::bind(runtime.handle(), std::nullopt);
  sets.relay = sets.direct;
  const rt::Descriptor descriptor{2, {address}, {}};
  auto dial_with = [&](const qz_stream::support_auth::Key32& pin) -> std::string {
    const rt::RouteDialer dial = rt::endpoint_dialer(sets, pin);
    auto run = [&]() -> asio::awaitable<std::string> {
      try {
        rt::RouteWin win = co_await rt::connect_support_routes(descriptor, false, dial);
        win.connection.close(0, "done");
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
      co_return std::string();
    };
    return runtime.block_on(run());
  };
  qz_stream::support_auth::Key32 real{};
  std::copy(id.fingerprint().begin(), id.fingerprint().end(), real.begin());
  EXPECT_EQ(dial_with(real), "");
  EXPECT_NE(dial_with(qz_stream::support_auth::Key32{}), "");
  // Both ends close and wait until their connections ended, so nothing outlives the runtime.
  auto close_idle = [](qz_net::quic::Endpoint e) -> asio::awaitable<void> {
    e.close(0, "done");
    co_await e.wait_idle();
  };
  for (const auto& e : sets.direct->endpoints()) runtime.block_on(close_idle(e.endpoint));
  runtime.block_on(close_idle(server));
  sets = {};
  runtime.shutdown(std::chrono::seconds(5));
}

}  // namespace
