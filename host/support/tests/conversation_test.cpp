// The host's side of the mailbox conversation against a viewer built from the shared parts,
// with the network paths recorded instead of used.
#include <gtest/gtest.h>

#include "host/support/conversation.hpp"
#include "host/support/prepare.hpp"
#include "stream/support/tests/helpers.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "net/hostport.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using qz_test::message_of;

constexpr std::string_view kPassword = qz_test::kSupportPassword;

sa::WindowBinding binding() { return qz_test::support_binding(); }

ip::udp::endpoint ep(const char* text) { return *qz_net::hostport::endpoint(text); }

// Answers the host's path queries from plain fields and keeps what it is asked to do, so a test
// can change the network before a poll and read the effects afterwards.
struct RecordedPaths : rt::ExchangePaths {
  // One private, one loopback and one public address, so that a single exchange shows which kinds
  // reach the viewer.
  std::vector<ip::udp::endpoint> direct = {ep("192.168.7.2:40000"), ep("127.0.0.1:40000"), ep("8.8.8.8:40000")};
  std::optional<ip::udp::endpoint> relay = ep("8.8.4.4:50000");
  std::vector<ip::address> permissions;
  std::vector<ip::udp::endpoint> punches;
  std::vector<ip::udp::endpoint> relay_permissions;

  std::vector<ip::udp::endpoint> direct_addresses() override { return direct; }
  void open_permission(const ip::address& peer) override { permissions.push_back(peer); }
  void punch(const ip::udp::endpoint& d) override { punches.push_back(d); }
  std::optional<ip::udp::endpoint> dedicated_relay(const std::string&,
                                                   const std::vector<ip::udp::endpoint>& candidates) override {
    // Kept for comparison with the punches: the relay must be asked to admit the same viewer
    // endpoints.
    relay_permissions = candidates;
    return relay;
  }
};

struct ConversationTest : ::testing::Test {
  qz_base::ManualClock clock;
  // The window is given a pointer to the fixture's clock, so the clock has to stay declared before
  // it: members are destroyed in reverse order.
  std::shared_ptr<sa::HostWindow> window = [this] {
    sa::WindowOptions options;
    options.clock = &clock;
    return sa::HostWindow::create(binding(), qz_test::text_bytes(kPassword), {}, options);
  }();
  rt::Mailbox mailbox;
  RecordedPaths paths;
  qz_test::SupportViewer viewer{std::string(kPassword), "a-1"};

  std::string key_text() const { return sa::crypto::base64_url(viewer.attempt().viewer_public_key); }

  // Each poll builds a new context, but the mailbox, window and paths belong to the fixture. That
  // is how a finish meets the entry its start left behind. An empty key stands for the viewer's
  // own, which matches the key inside its attempt.
  rt::Exchange poll(const std::string& request, const rt::Exchange& message, std::string key = "") {
    rt::ExchangeContext context{{request, rt::message(message), key.empty() ? key_text() : key}, *window, mailbox,
                                paths, clock};
    return rt::host_poll(context);
  }

  // Runs both rounds under one request id. If the start is not answered with a challenge, std::get
  // throws, while an error thrown by the host passes through to the caller's message_of.
  rt::Exchange finish(const std::string& request, const std::vector<std::string>& candidates) {
    const auto challenge = std::get<rt::ExchangeChallenge>(poll(request, rt::ExchangeStart{viewer.attempt(), viewer.start()}));
    const auto ke3 = viewer.finish(challenge.challenge, binding());
    const std::string payload = qz_base::json::encode(rt::RoutingPayload{candidates});
    return poll(request, rt::ExchangeFinish{"a-1", ke3, viewer.seal_payload(qz_test::text_bytes(payload))});
  }
};

TEST_F(ConversationTest, StartAndFinishGiveADescriptorWithPunchesAndARelay) {
  // The viewer offers a private and a public endpoint; the private one is tolerated here but gets
  // no network action.
  const auto answer = finish("r-1", {"192.168.1.9:5000", "9.9.9.9:6000"});
  const auto& sealed = std::get<rt::ExchangeDescriptor>(answer).sealed;
  const auto envelope = viewer.open(sealed);
  const auto descriptor = qz_base::json::decode<rt::Descriptor>(std::span<const std::uint8_t>(envelope.descriptor));
  // The host's loopback address is left out while its private one stays. The order is by text, so
  // "192." comes before "8.".
  EXPECT_EQ(descriptor.candidates, (std::vector<std::string>{"192.168.7.2:40000", "8.8.8.8:40000"}));
  EXPECT_EQ(descriptor.relay_candidates, (std::vector<std::string>{"8.8.4.4:50000"}));
  // Only the public viewer address gets a permission and punches.
  EXPECT_EQ(paths.permissions, (std::vector<ip::address>{ip::make_address("9.9.9.9")}));
  EXPECT_EQ(paths.punches, (std::vector<ip::udp::endpoint>{ep("9.9.9.9:6000")}));
  EXPECT_EQ(paths.relay_permissions, paths.punches);
  // The start put an entry in the mailbox, and the successful finish must have taken it out again.
  EXPECT_TRUE(mailbox.empty());
}

TEST_F(ConversationTest, Refusals) {
  // A rejection is something the host answers, so it is no valid phase when it arrives from a
  // viewer.
  EXPECT_EQ(message_of([&] { poll("r", rt::ExchangeRejected{}); }), "invalid support exchange phase");
  // The key named beside the request must equal the one inside the attempt; here they differ.
  EXPECT_EQ(message_of([&] { poll("r", rt::ExchangeStart{viewer.attempt(), viewer.start()}, "other-key"); }),
            "support viewer identity mismatch");
  // Thirteen copies of one acceptable endpoint still fail, so entries are counted as sent, not
  // after removing duplicates. The id "r" is free again here because the two refusals above left
  // no mailbox entry under it.
  EXPECT_EQ(message_of([&] { finish("r", std::vector<std::string>(13, "9.9.9.9:6000")); }), "too many viewer candidates");
}

TEST_F(ConversationTest, UnsafeViewerCandidate) {
  // The same address passes with port 6000 in the first test, so it is the port 80 that is
  // refused.
  EXPECT_EQ(message_of([&] { finish("r", {"9.9.9.9:80"}); }), "unsafe viewer candidate");
}

TEST_F(ConversationTest, LoopbackViewerCandidate) {
  // Unlike a private address, which is passed over without a punch, a loopback address fails the
  // whole finish.
  EXPECT_EQ(message_of([&] { finish("r", {"127.0.0.1:6000"}); }), "unsafe viewer candidate");
}

TEST_F(ConversationTest, NoNetworkAtAll) {
  // With neither direct addresses nor a relay the descriptor would be empty. The handshake itself
  // still runs, and the error comes out of the finish.
  paths.direct.clear();
  paths.relay.reset();
  EXPECT_EQ(message_of([&] { finish("r", {}); }), "support network unavailable");
}

TEST_F(ConversationTest, MailboxBusyAndRepeatedRequest) {
  poll("r-0", rt::ExchangeStart{viewer.attempt(), viewer.start()});
  // The mailbox has one entry at this point, so the refusal is for the repeated request id and not
  // for lack of room.
  EXPECT_EQ(message_of([&] { poll("r-0", rt::ExchangeStart{viewer.attempt(), viewer.start()}); }), "support mailbox busy");
  // Together with "r-0" these seven make eight entries, which fills the mailbox.
  for (int i = 1; i < 8; ++i) mailbox["x" + std::to_string(i)] = {};
  // A viewer with its own attempt and a new request id, so that only the full mailbox can be the
  // reason.
  qz_test::SupportViewer ninth(std::string(kPassword), "a-9");
  EXPECT_EQ(message_of([&] {
              // The key is passed explicitly because the default belongs to the fixture's viewer
              // and would end in an identity mismatch.
              poll("r-9", rt::ExchangeStart{ninth.attempt(), ninth.start()},
                   sa::crypto::base64_url(ninth.attempt().viewer_public_key));
            }),
            "support mailbox busy");
}

TEST(SupportDescriptorBuild, SortsDedupesAndBounds) {
  std::vector<std::string> direct, relay;
  // Added from 20 down to 1, so that input order cannot pass for sorted order.
  for (int i = 20; i > 0; --i) direct.push_back("10.0.0." + std::to_string(i) + ":4000");
  direct.push_back("10.0.0.1:4000");
  for (int i = 0; i < 6; ++i) relay.push_back("8.8.4." + std::to_string(i + 1) + ":3478");
  const auto d = rt::build_descriptor(direct, relay);
  // Of 21 direct entries, 20 are distinct; ten of them are kept beside the six relay ones, sixteen
  // in all.
  EXPECT_EQ(d.relay_candidates.size(), 6u);
  EXPECT_EQ(d.candidates.size(), 10u);
  // By text, as the descriptor's order is: "10.0.0.10:" comes before "10.0.0.1:".
  EXPECT_EQ(d.candidates.front(), "10.0.0.10:4000");
  // The search looks for a neighbour pair where the left is greater or equal. Finding none proves
  // strict ascent, which means sorted and without duplicates.
  EXPECT_TRUE(std::adjacent_find(d.candidates.begin(), d.candidates.end(), std::greater_equal<>()) == d.candidates.end());
  EXPECT_EQ(message_of([] { rt::build_descriptor({}, {}); }), "support network unavailable");
}

}  // namespace


namespace {

TEST(SupportWindowTasks, ScannedCursorAndSelectedRequest) {
  // The arguments are the current cursor, the broker's optional scanned position and the highest
  // sequence seen. Without a scanned position the larger of the other two wins, so the cursor does
  // not go back.
  EXPECT_EQ(rt::host_scanned_cursor(5, std::nullopt, 9), 9u);
  EXPECT_EQ(rt::host_scanned_cursor(5, std::nullopt, 3), 5u);
  EXPECT_EQ(rt::host_scanned_cursor(5, 12, 9), 12u);
  // A scanned position may lie neither behind the cursor (4 against 5) nor behind an event already
  // delivered (8 against 9).
  EXPECT_EQ(qz_test::message_of([] { rt::host_scanned_cursor(5, 4, 3); }), "invalid support poll cursor");
  EXPECT_EQ(qz_test::message_of([] { rt::host_scanned_cursor(5, 8, 9); }), "invalid support poll cursor");
  const std::optional<std::pair<std::string, std::string>> none;
  // Request id and viewer key must both match once a request is selected; with none selected, the
  // event passes.
  const std::optional<std::pair<std::string, std::string>> selected = std::pair<std::string, std::string>{"r", "k"};
  EXPECT_TRUE(rt::selected_request_allows_event(none, "x", "y"));
  EXPECT_TRUE(rt::selected_request_allows_event(selected, "r", "k"));
  EXPECT_FALSE(rt::selected_request_allows_event(selected, "r", "other"));
}

TEST_F(ConversationTest, PresenceLiveUntilStopped) {
  EXPECT_TRUE(rt::host_presence_live(*window));
  window->stop();
  EXPECT_FALSE(rt::host_presence_live(*window));
}

}  // namespace
