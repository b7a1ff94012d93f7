// The support broker client against the fake broker: signed envelopes, the viewer token, the
// status and size rows, transport failures with their categories, and the window preparation.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/events.hpp"
#include "host/support/prepare.hpp"
#include "host/support/tasks.hpp"
#include "signal/http.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using qz_test::AccountApiReply;

// A sample request body for the envelope tests, with a string, an integer and a free text field,
// so that more than one kind of JSON value passes through signing.
struct Poll {
  std::string window_id;
  std::uint64_t cursor = 0;
  std::string note;
};
QZ_JSON_RECORD(Poll, window_id, cursor, note)

qz_stream::support_auth::crypto::SigningKey key(std::uint8_t fill) {
  // The seed is one byte repeated 32 times, so key(1) and key(2) start from different seeds, while
  // two calls with the same number start from the same one.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return qz_stream::support_auth::crypto::SigningKey::from_seed(seed);
}

const std::string kToken = std::string(64, 'c');

// Members are initialised in declaration order, so the broker has to stay first: both clients take
// their address from it. The two clients differ in key and in token; the host is given none, which
// the authorization checks below rely on.
struct BrokerTest : ::testing::Test {
  qz_test::FakeSupportBroker broker;
  std::shared_ptr<rt::Api> host = rt::Api::create(rt::authority(broker.authority()), key(1), std::nullopt);
  std::shared_ptr<rt::Api> viewer = rt::Api::create(rt::authority(broker.authority()), key(2), kToken);
  // The note holds quotes and a tab, which JSON must escape, so an error in escaping shows up when
  // the received payload is compared as text.
  qz_base::json::Value payload = qz_base::json::to_value(Poll{"w-1", 7, "a \"quoted\"\tnote"});
};

TEST_F(BrokerTest, EveryEnvelopeVerifiesAndCarriesThePayload) {
  broker.script("poll", {{200, R"({"events":[]})"}});
  broker.script("viewer/poll", {{200, R"([1,2])"}});
  broker.script("window/open", {{200, R"({"ok":true})"}});
  const auto answer = host->post_blocking("poll", payload);
  EXPECT_EQ(qz_base::json::encode(answer), R"({"events":[]})");
  viewer->post_blocking("viewer/poll", payload);
  // Posted twice with an identical payload, so that the nonces of the two envelopes can be
  // compared below.
  host->post_blocking("window/open", payload);
  host->post_blocking("window/open", payload);
  const auto calls = broker.calls();
  ASSERT_EQ(calls.size(), 4u);
  // An empty fault means that the fake found nothing to object to in the envelope. The payload is
  // compared as encoded text, so a change of field order or spacing fails too.
  for (const auto& call : calls) {
    EXPECT_EQ(call.fault, "") << call.operation;
    EXPECT_EQ(call.payload, qz_base::json::encode(payload));
  }
  // The calls are in posting order: 0 is the host's poll, 1 the viewer's poll, and 2 and 3 the
  // repeated window/open.
  EXPECT_EQ(calls[0].public_key, host->public_key());
  EXPECT_FALSE(calls[0].authorization);
  EXPECT_EQ(calls[1].authorization, "Bearer " + kToken);
  EXPECT_NE(calls[2].nonce, calls[3].nonce);
}

TEST_F(BrokerTest, HostOperationsNeverCarryTheToken) {
  broker.script("heartbeat", {{200, "{}"}});
  // Posted by the client that does hold a token: what keeps the token out is the operation, which
  // lacks the "viewer/" prefix, and not a client without one.
  viewer->post_blocking("heartbeat", payload);
  const auto calls = broker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fault, "");
  EXPECT_FALSE(calls[0].authorization);
}

TEST_F(BrokerTest, StatusSizeAndBodyRows) {
  // Two quotes and 262142 letters make 262144 bytes, exactly 256 KiB, and still one valid JSON
  // string.
  const std::string exact = "\"" + std::string(262144 - 2, 'x') + "\"";
  // A row with a category expects a typed startup failure with that code. A row without one is
  // judged by its message, where the empty string means that the post succeeds.
  struct Case {
    const char* name;
    AccountApiReply reply;
    std::optional<rt::StartupFailureCode> category;
    const char* message;
  };
  // The oversized rows add one blank to the exact body, giving 262145 bytes. Blanks after a JSON
  // value are legal, so it is the size and not the syntax that must be refused. Both sizes are
  // also sent with the chunked flag, so the limit has to hold for either form of transfer.
  const Case cases[] = {
      {"404", {404, "{}"}, rt::StartupFailureCode{rt::StartupCode::directory_denied, 404}, nullptr},
      {"429", {429, "{}"}, rt::StartupFailureCode{rt::StartupCode::directory_denied, 429}, nullptr},
      {"503", {503, "{}"}, rt::StartupFailureCode{rt::StartupCode::directory_denied, 503}, nullptr},
      {"bad JSON", {200, "{"}, rt::StartupFailureCode{rt::StartupCode::directory_response}, nullptr},
      {"256 KiB", {200, exact}, std::nullopt, ""},
      {"256 KiB chunked", {200, exact, std::nullopt, true}, std::nullopt, ""},
      {"256 KiB and one byte", {200, exact + " "}, std::nullopt, "support response too large"},
      {"256 KiB and one byte chunked", {200, exact + " ", std::nullopt, true}, std::nullopt, "support response too large"},
  };
  for (const auto& c : cases) {
    broker.script("respond", {c.reply});
    try {
      host->post_blocking("respond", payload);
      // Reached when the post returned normally, which is right just for the rows with an empty
      // message and no category.
      EXPECT_EQ(c.message, std::string()) << c.name;
      EXPECT_FALSE(c.category) << c.name;
    } catch (const qz_base::Error& e) {
      if (c.category) {
        const auto* f = qz_base::find<rt::SupportStartupFailure>(e);
        // An ASSERT rather than an EXPECT because the next line dereferences the pointer; it ends
        // the whole test, so later rows are not run.
        ASSERT_NE(f, nullptr) << c.name << ": " << e.what();
        EXPECT_EQ(f->code(), *c.category) << c.name;
      } else {
        EXPECT_EQ(e.what(), std::string(c.message)) << c.name;
      }
    }
  }
}

TEST(SupportBrokerTransport, RefusedConnectionIsDirectoryTransport) {
  // A port that was just free: nothing listens on it.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The number has to be read before the close, since a
  // closed acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto api = rt::Api::create(rt::authority(fmt::format("http://127.0.0.1:{}", port)), key(1), std::nullopt);
  try {
    api->post_blocking("enroll", nullptr);
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(rt::startup_failure_code(e), (rt::StartupFailureCode{rt::StartupCode::directory_transport}));
    // The category is the error itself, so the audit names it rather than the connection.
    EXPECT_EQ(rt::failure_audit_code(e).text(), "Category { code: DirectoryTransport }");
    // The same error must also still hold the HTTP failure beneath the category, so a caller can
    // tell a refused connection from other transport trouble.
    const auto* http = qz_base::find<qz_signal::http::HttpError>(e);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->kind(), qz_signal::http::FailureKind::Connect);
  }
}

TEST_F(BrokerTest, PostRunsOnTheBlockingPool) {
  broker.script("enroll", {{200, R"({"installation_id":"i"})"}});
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-broker-test", .workers = 1});
  // The awaitable counterpart of post_blocking: block_on holds the test thread until the answer is
  // there, and it must decode to the same JSON.
  const auto answer = runtime.block_on(host->post("enroll", payload));
  EXPECT_EQ(qz_base::json::encode(answer), R"({"installation_id":"i"})");
}

}  // namespace

// ---- window preparation against the fake broker ----


namespace {

// Each test gets its own randomly named directory, so no installation key or marker from another
// test or run can affect the result.
struct PrepareTest : ::testing::Test {
  qz_test::FakeSupportBroker broker;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-support-prepare-" + qz_stream::host_actions::random_id());
  PrepareTest() {
    std::filesystem::create_directories(dir);
    // Without further options this call replaces the mode instead of adding to it, so access for
    // group and others is removed whatever the umask left.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  ~PrepareTest() override { std::filesystem::remove_all(dir); }

  rt::LaunchConfig config() const {
    rt::LaunchConfig c;
    c.authority = broker.authority();
    c.password = "Ab3dE5gH7k";
    return c;
  }
  // Built anew at each call, so a test may change its copy, as the attended case does with the
  // policy.
  rt::PrepareOptions options() const {
    rt::PrepareOptions o;
    o.identity_dir = dir;
    return o;
  }
};

TEST_F(PrepareTest, EnrollsOpensAndWritesTheMarker) {
  broker.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-9","generation":2})"}});
  broker.script("window/open", {{200, R"({"epoch":"e-1","expires_at":1700000600000})"}});
  // Checked beforehand so that the marker found later is known to come from this preparation.
  EXPECT_FALSE(rt::has_required_marker_in(dir));
  const auto prepared = rt::prepare_host_blocking(config(), options());
  EXPECT_EQ(prepared.enrollment.public_id, "123456789012");
  EXPECT_EQ(prepared.enrollment.install_id, "inst-9");
  EXPECT_EQ(prepared.epoch, "e-1");
  // The value does not fit in 32 bits, so narrowing it anywhere on the way would fail here.
  EXPECT_EQ(prepared.expires_at, 1700000600000u);
  EXPECT_TRUE(rt::has_required_marker_in(dir));
  const auto calls = broker.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "enroll");
  EXPECT_EQ(calls[0].payload, "{}");
  // The ID comes from the enrollment answer, which is why enrollment has to finish before the
  // window is opened.
  EXPECT_EQ(calls[1].payload, R"({"public_id":"123456789012"})");
  for (const auto& c : calls) EXPECT_EQ(c.fault, "");
  // The same installation key signs every request of this broker.
  EXPECT_EQ(calls[0].public_key, calls[1].public_key);
}

TEST_F(PrepareTest, FailuresCarryTheirStartupCodes) {
  struct Case {
    const char* name;
    AccountApiReply enroll;
    AccountApiReply open;
    rt::StartupFailureCode code;
  };
  const AccountApiReply good_enroll{200, R"({"public_id":"123456789012","install_id":"i","generation":1})"};
  // Similar faults get different codes depending on where they are noticed. A numeric public_id
  // cannot be read as an enrollment, while "12345" reads well as a string and is turned down
  // afterwards as a preparation failure. An open answer without expires_at counts as an unreadable
  // directory response.
  const Case cases[] = {
      {"broker unavailable", {503, "{}"}, {200, "{}"}, {rt::StartupCode::directory_denied, 503}},
      {"enrollment unreadable", {200, R"({"public_id":1})"}, {200, "{}"}, {rt::StartupCode::enrollment}},
      {"open refused", good_enroll, {404, "{}"}, {rt::StartupCode::directory_denied, 404}},
      {"open unreadable", good_enroll, {200, R"({"epoch":"e"})"}, {rt::StartupCode::directory_response}},
      {"bad public ID", {200, R"({"public_id":"12345","install_id":"i","generation":1})"}, {200, "{}"},
       {rt::StartupCode::preparation}},
  };
  for (const auto& c : cases) {
    broker.script("enroll", {c.enroll});
    broker.script("window/open", {c.open});
    try {
      rt::prepare_host_blocking(config(), options());
      ADD_FAILURE() << c.name;
    } catch (const qz_base::Error& e) {
      // The text includes the HTTP status, so a 404 is not mistaken for a 503 although both are
      // directory_denied.
      EXPECT_EQ(rt::startup_failure_code(e).text(), c.code.text()) << c.name << ": " << e.what();
    }
    // The rows share one directory, so a marker written by a failing row would also be seen by the
    // rows after it.
    EXPECT_FALSE(rt::has_required_marker_in(dir)) << c.name;
  }
}

TEST_F(PrepareTest, TheBlockingFormRefusesTheAttendedFlavour) {
  auto o = options();
  // Setting a policy is what selects the attended flavour. Nothing is scripted, because the
  // refusal must come before any request is sent.
  o.policy = std::make_shared<qz_stream::managed_session::ManagedHostPolicy>();
  EXPECT_THROW(rt::prepare_host_blocking(config(), o), qz_base::Error);
  EXPECT_TRUE(broker.calls().empty());
}

// The broker hears of each newer admission's connection: "connected", then "disconnected" under
// the same session ID once it has closed. A repeat of an admission, or an older one, is not
// reported, and a failed report changes nothing.
TEST_F(BrokerTest, TheConnectionReporterReportsEachNewerAdmissionOnce) {
  // The replies are used up in order, so the 500 meets the first "connected" report. The matching
  // "disconnected" must follow all the same.
  broker.script("session/report", {{500, "{}"}, {200, "{}"}, {200, "{}"}, {200, "{}"}});
  auto runtime = qz_base::Runtime::multi_thread({.name = "reporter-test", .workers = 2});
  qz_test::QuicPair first, second;
  first.open(runtime);
  second.open(runtime);
  auto observe = rt::connection_reporter(runtime.handle(), host, "123456789012");
  // Of these three calls one may report: 2 is new, the second 2 is a repeat, and 1 is older
  // although it brings another connection.
  observe(2, first.host);
  observe(2, first.host);
  observe(1, second.host);
  // Reports arrive in the background. Waiting for the count before each next step fixes their
  // order, which the indexed checks at the end depend on.
  ASSERT_TRUE(broker.wait_for("session/report", 1, std::chrono::seconds(20)));
  first.close();
  ASSERT_TRUE(broker.wait_for("session/report", 2, std::chrono::seconds(20)));
  // The connection passed over under admission 1 is accepted under 3, so the number decides and
  // not whether the connection was offered before.
  observe(3, second.host);
  ASSERT_TRUE(broker.wait_for("session/report", 3, std::chrono::seconds(20)));
  second.close();
  ASSERT_TRUE(broker.wait_for("session/report", 4, std::chrono::seconds(20)));

  std::vector<std::pair<std::string, std::string>> seen;  // session id, event
  for (const auto& call : broker.calls()) {
    if (call.operation != "session/report") continue;
    const auto v = nlohmann::json::parse(call.payload);
    EXPECT_EQ(v.at("public_id"), "123456789012") << call.payload;
    seen.emplace_back(v.at("session_id").get<std::string>(), v.at("event").get<std::string>());
  }
  // Exactly four: a report for the repeated or the older admission would make it more.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].second, "connected");
  EXPECT_EQ(seen[1], std::pair(seen[0].first, std::string("disconnected")));
  EXPECT_EQ(seen[2].second, "connected");
  EXPECT_EQ(seen[3], std::pair(seen[2].first, std::string("disconnected")));
  // Each accepted admission gets a session ID of its own, so the two pairs can be told apart.
  EXPECT_NE(seen[0].first, seen[2].first);
}

}  // namespace
