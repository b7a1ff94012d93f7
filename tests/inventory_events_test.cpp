// The inventory event stream against the fake stream on loopback: the opening's classification,
// what recv makes of each item, keep-alive traffic, and the 15-second opening limit on a clock the
// test moves.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "signal/inventory.hpp"
#include "signal/tls_trust.hpp"
#include "stream/team/directory.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/inventory_events.hpp"
#include "tests/harness/inventory_names.hpp"

namespace {

namespace inv = qz_signal::inventory;
using Item = qz_test::InventoryItem;
using qz_test::FakeInventoryEvents;
using qz_test::InventoryScript;

constexpr std::string_view kPath = "/v1/inventory/events";

// The parameter says whether the fake speaks TLS, so each TEST_P here runs once over ws and once
// over wss. GoogleTest builds a new fixture for every run, so scripts, accepted credentials and
// recorded headers do not carry over from one test to the next.
class InventoryStream : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    qz_test::trust_test_authority();
    fake.accept_credential("viewer-cred");
  }

  // Blocks the test thread until the opening has been classified. The result holds either the two
  // halves of a live stream or an InventoryFailure, so callers check the alternative before
  // std::get.
  inv::Opened open(std::string credential = "viewer-cred") {
    return rt.block_on(inv::hosted(fake.base(), std::string(kPath), std::move(credential)));
  }
  // Takes exactly one item from the stream and names it. The wait has no limit of its own, so call
  // it only when an item is due.
  std::string received(inv::Halves& halves) {
    const inv::Received r = rt.block_on(halves.rx.recv());
    return qz_test::received_text(r);
  }

  // Members are destroyed in reverse order, so declaring the fake first keeps it standing until
  // the runtime and its remaining work are gone.
  FakeInventoryEvents fake{GetParam()};
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-inv-test", .workers = 1});
};

INSTANTIATE_TEST_SUITE_P(Carriers, InventoryStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(InventoryStream, ReadyChangedAndKeepAlive) {
  inv::Opened opened = open();
  ASSERT_TRUE(std::holds_alternative<inv::Halves>(opened));
  auto& halves = std::get<inv::Halves>(opened);
  EXPECT_EQ(received(halves), "Ready");
  fake.change();
  EXPECT_EQ(received(halves), "Changed");
  rt.block_on(halves.tx.ping());
  // Reading the Pong first orders the next check: looked at straight after the send, the fake's
  // record might not hold the ping yet.
  EXPECT_EQ(received(halves), "Pong");
  // Comparing the whole vector also fails on a second keep-alive or any other text sent by the
  // client.
  EXPECT_EQ(fake.received(), std::vector<std::string>{"ping"});
  EXPECT_EQ(fake.authorizations().back(), "Bearer viewer-cred");
}

// The status alone decides the failure: 401 and 403 blame the credential, 404, 405 and 426 say the
// stream is not offered, and 503 is a passing trouble.
TEST_P(InventoryStream, UpgradeRefusals) {
  struct Case {
    unsigned status;
    inv::InventoryFailure failure;
  };
  const Case cases[] = {
      {401, inv::InventoryFailure::Rejected},   {403, inv::InventoryFailure::Rejected},
      {404, inv::InventoryFailure::Unsupported}, {405, inv::InventoryFailure::Unsupported},
      {426, inv::InventoryFailure::Unsupported}, {503, inv::InventoryFailure::Transient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.script(InventoryScript{.refuse_status = c.status});
    const inv::Opened opened = open();
    ASSERT_TRUE(std::holds_alternative<inv::InventoryFailure>(opened));
    EXPECT_EQ(std::get<inv::InventoryFailure>(opened), c.failure);
  }
}

// The scripted items replace the usual greeting, so a case sees Ready only if it sends one. The
// binary case carries a well-formed ready event and still gives Unsupported, which shows that the
// frame's type counts and not just its content. An event may come as an array or an object:
// `[1,"ready"]` gives Ready and `{"version":1,"type":"changed"}` gives Changed.
TEST_P(InventoryStream, WhatEachItemGives) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"binary", {{Item::Kind::Binary, R"({"version":1,"type":"ready"})"}}, {"Unsupported"}},
      {"policy close", {{Item::Kind::Close, "", 1008}}, {"Rejected"}},
      {"normal close", {{Item::Kind::Text, R"([1,"ready"])"}, {Item::Kind::Close, "", 1000}}, {"Ready", "Closed"}},
      {"1025 bytes", {{Item::Kind::Text, std::string(1025, ' ')}}, {"Transient"}},
      {"not an event", {{Item::Kind::Text, R"({"version":2,"type":"ready"})"}}, {"Unsupported"}},
      {"bare texts", {{Item::Kind::Text, "ping"}, {Item::Kind::Text, "pong"}}, {"Ping", "Pong"}},
      // A quiet stream kept alive with control frames shows its life at each of them.
      {"ping frame", {{Item::Kind::PingFrame}}, {"Pong"}},
      {"pong frame", {{Item::Kind::PongFrame}}, {"Pong"}},
      {"frames between messages",
       {{Item::Kind::Text, R"([1,"ready"])"}, {Item::Kind::PingFrame}, {Item::Kind::Text, R"({"version":1,"type":"changed"})"}},
       {"Ready", "Pong", "Changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.script(InventoryScript{.items = c.items});
    inv::Opened opened = open();
    ASSERT_TRUE(std::holds_alternative<inv::Halves>(opened));
    // Reads as many items as the case lists, in order; anything arriving after them goes
    // unchecked.
    for (const auto& want : c.results) EXPECT_EQ(received(std::get<inv::Halves>(opened)), want);
  }
}

// The order matters: the list of authorizations can be checked for emptiness only before the
// second opening reaches the fake with its own header.
TEST_P(InventoryStream, CredentialRules) {
  // A header value that cannot be sent is a refused credential, and nothing is sent.
  const auto line_feed = open("viewer\ncred");
  ASSERT_TRUE(std::holds_alternative<inv::InventoryFailure>(line_feed));
  EXPECT_EQ(std::get<inv::InventoryFailure>(line_feed), inv::InventoryFailure::Rejected);
  EXPECT_TRUE(fake.authorizations().empty());
  // An unknown credential is refused by the server.
  const auto unknown = open("other");
  ASSERT_TRUE(std::holds_alternative<inv::InventoryFailure>(unknown));
  EXPECT_EQ(std::get<inv::InventoryFailure>(unknown), inv::InventoryFailure::Rejected);
}

TEST_P(InventoryStream, TheTeamRegistrationOpensItsOwnStream) {
  // The Team stream presents the registration's token, never the personal credential, and an
  // authority with a path of its own still reaches the events path.
  auto team = [&](std::string token) {
    qz_stream::managed_session::ViewerCredentials c;
    // With the trailing slash, simply appending the events path would give
    // `//v1/inventory/events`; the Ready below shows that the path is still reached.
    c.authority = fake.base() + "/";
    c.viewer_token = std::move(token);
    return qz_stream::team_directory::TeamDirectory(c);
  };
  const std::string token(64, 'c');
  fake.accept_credential(token);
  // The temporary TeamDirectory lives to the end of this full expression, so it outlasts the task
  // that block_on runs. Keeping the task to run later would need a named directory.
  inv::Opened opened = rt.block_on(team(token).inventory_events());
  ASSERT_TRUE(std::holds_alternative<inv::Halves>(opened));
  auto& halves = std::get<inv::Halves>(opened);
  EXPECT_EQ(received(halves), "Ready");
  fake.change();
  EXPECT_EQ(received(halves), "Changed");
  EXPECT_EQ(fake.authorizations().back(), "Bearer " + token);
  // This token has the same length and form as the accepted one, so the refusal comes from the
  // fake not knowing it, not from its shape.
  const inv::Opened other = rt.block_on(team(std::string(64, 'd')).inventory_events());
  ASSERT_TRUE(std::holds_alternative<inv::InventoryFailure>(other));
  EXPECT_EQ(std::get<inv::InventoryFailure>(other), inv::InventoryFailure::Rejected);
}

TEST(InventoryStreamRules, CleartextToAnotherHostSendsNothing) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-inv-rule", .workers = 1});
  // 192.0.2.1 is a documentation address: nothing may even be tried.
  const inv::Opened opened = rt.block_on(inv::hosted("http://192.0.2.1:9", std::string(kPath), "c"));
  ASSERT_TRUE(std::holds_alternative<inv::InventoryFailure>(opened));
  EXPECT_EQ(std::get<inv::InventoryFailure>(opened), inv::InventoryFailure::Unsupported);
}

TEST(InventoryStreamRules, SilentServerIsTransientAfterTheLimit) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-inv-silent", .workers = 1});
  boost::asio::ip::tcp::acceptor silent(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Has to live as long as the test: destroying the socket would close the connection, and the
  // opening would end by that rather than by the limit.
  boost::asio::ip::tcp::socket accepted(rt.executor());
  silent.async_accept(accepted, [](const boost::system::error_code&) {});
  qz_base::ManualClock clock;
  const std::string base = fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port());
  // Spawned rather than blocked on, because this thread must move the clock while the opening is
  // pending; manual time stands still otherwise and the limit would never pass.
  auto handle = rt.spawn("open", inv::hosted(base, std::string(kPath), "c", clock));
  // The opening must already be asleep on the clock. If time moved first, its deadline would be
  // counted from the later time and the single advance below would not reach it.
  clock.wait_for_sleepers(1);
  clock.advance(inv::kOpenLimit);
  const inv::Opened opened = rt.block_on(handle.join());
  ASSERT_TRUE(std::holds_alternative<inv::InventoryFailure>(opened));
  EXPECT_EQ(std::get<inv::InventoryFailure>(opened), inv::InventoryFailure::Transient);
}

}  // namespace
