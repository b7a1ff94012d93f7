/*
 * Drives the host's poll cycle without a broker: batches are built as JSON, read, and handled by a
 * coroutine whose answers land in a vector. The poll state outlives a single run, so tests can
 * follow the cursor and the mailbox from one batch to the next. Most checks concern that cursor,
 * which may pass a message only after its answer went out. The last tests cover a window reserved
 * for one selected controller, and the signed proof for the broker.
 */
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "stream/support/exchange.hpp"
#include "host/support/tasks.hpp"
#include "stream/support/crypto.hpp"
#include "stream/support/labels.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
namespace ip = boost::asio::ip;

// Offers no addresses and no relay; the messages in these tests are turned down before a path
// would matter.
struct NoPaths : rt::ExchangePaths {
  std::vector<ip::udp::endpoint> direct_addresses() override { return {}; }
  void open_permission(const ip::address&) override {}
  void punch(const ip::udp::endpoint&) override {}
  std::optional<ip::udp::endpoint> dedicated_relay(const std::string&, const std::vector<ip::udp::endpoint>&) override {
    return std::nullopt;
  }
};

// Numbers the events from 1 and gives them the same request, key and message, one the host cannot
// accept as an exchange. Without a scanned position the field is absent, not null: batch_json(0,
// 12) gives {"events":[],"scanned_through":12}.
qz_base::json::Value batch_json(std::size_t events, std::optional<std::uint64_t> scanned) {
  std::string text = R"({"events":[)";
  for (std::size_t i = 0; i < events; ++i) {
    if (i) text += ",";
    text += R"({"sequence":)" + std::to_string(i + 1) +
            R"(,"request_id":"r","message":"bm90LWpzb24","viewer_public_key":"k"})";
  }
  text += "]";
  if (scanned) text += R"(,"scanned_through":)" + std::to_string(*scanned);
  text += "}";
  const auto doc = qz_base::json::parse(text);
  return qz_base::json::Value::from(doc.root());
}

class TasksTest : public ::testing::Test {
 protected:
  // Window and context share the fixture's manual clock, so advancing it ages both alike.
  TasksTest() {
    sa::WindowOptions options;
    options.clock = &clock;
    context.window = sa::HostWindow::create(qz_test::support_binding(), qz_test::text_bytes(qz_test::kSupportPassword),
                                            qz_test::support_fingerprint(), options);
    context.paths = std::make_shared<NoPaths>();
    context.clock = &clock;
  }

  // Runs handle_batch; `fail_at` makes the n-th respond (1-based) fail.
  std::string run(const rt::Events& batch, std::size_t fail_at = 0) {
    auto runtime = qz_base::Runtime::multi_thread({.name = "tasks-test", .workers = 1});
    std::size_t count = 0;
    const rt::Respond respond = [&](const std::string&, const std::string& text) -> boost::asio::awaitable<void> {
      // The count is raised before the comparison and so starts at 1, which is why a fail_at of 0
      // never matches. A failing call leaves no answer behind, as the throw comes before the push.
      if (++count == fail_at) qz_base::fail("respond refused");
      answers.push_back(text);
      co_return;
    };
    // Turns an exception into text inside the coroutine, so a test can compare the error and then
    // still inspect the state.
    auto body = [&]() -> boost::asio::awaitable<std::string> {
      try {
        co_await rt::handle_batch(context, state, batch, respond);
      } catch (const std::exception& e) {
        co_return e.what();
      }
      co_return "";
    };
    // Blocks until the coroutine has finished; the lambdas refer to locals of this function, which
    // must live that long.
    return runtime.block_on(body());
  }

  qz_base::ManualClock clock;
  rt::WindowTaskContext context;
  rt::PollState state;
  std::vector<std::string> answers;
};

TEST_F(TasksTest, BatchBound) {
  // 64 events are the most a batch may hold; the bound is applied on reading, before any event is
  // handled.
  EXPECT_NO_THROW(rt::read_batch(batch_json(64, std::nullopt)));
  EXPECT_EQ(qz_test::message_of([] { rt::read_batch(batch_json(65, std::nullopt)); }), "support event batch too large");
}

TEST_F(TasksTest, MalformedMessagesAreRejectedAndOldOnesSkipped) {
  state.cursor = 1;
  EXPECT_EQ(run(rt::read_batch(batch_json(3, std::nullopt))), "");
  // Sequence 1 is not above the cursor: neither handed on nor answered.
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& text : answers) EXPECT_EQ(rt::decode_message(text), rt::Exchange(rt::ExchangeRejected{}));
  // A rejected message counts as dealt with: once 2 and 3 are answered the cursor stands at 3, and
  // they are not handled again.
  EXPECT_EQ(state.cursor, 3u);
}

TEST_F(TasksTest, FailedRespondKeepsTheCursorBeforeItsMessage) {
  // The answer to event 2 fails. Event 1 stays acknowledged, event 3 is not tried, and the scanned
  // position 9 is not applied, or the next poll would skip the unanswered events.
  EXPECT_EQ(run(rt::read_batch(batch_json(3, 9)), 2), "respond refused");
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(state.cursor, 1u);
}

TEST_F(TasksTest, ScannedThroughMovesTheCursorOrFailsTheCycle) {
  // Even an empty batch moves the cursor when the broker reports how far it has scanned.
  EXPECT_EQ(run(rt::read_batch(batch_json(0, 12))), "");
  EXPECT_EQ(state.cursor, 12u);
  // A position behind the cursor, 11 after 12, fails the cycle and leaves the cursor where it was.
  EXPECT_EQ(run(rt::read_batch(batch_json(0, 11))), "invalid support poll cursor");
  EXPECT_EQ(state.cursor, 12u);
}

TEST_F(TasksTest, OldMailboxEntriesArePruned) {
  const auto now = qz_stream::lease_clock::ClockSample::now(clock);
  state.mailbox["old"] = rt::MailboxEntry{"a", "k", now};
  clock.advance(std::chrono::seconds(29));
  state.mailbox["young"] = rt::MailboxEntry{"b", "k", qz_stream::lease_clock::ClockSample::now(clock)};
  rt::prune_mailbox(state.mailbox, clock);
  // At 29 seconds the first entry is still inside its limit, so nothing is removed.
  EXPECT_EQ(state.mailbox.size(), 2u);
  // Now "old" is exactly 30 seconds old and goes, while "young" is one second old and stays.
  clock.advance(std::chrono::seconds(1));
  rt::prune_mailbox(state.mailbox, clock);
  EXPECT_EQ(state.mailbox.size(), 1u);
  EXPECT_TRUE(state.mailbox.count("young"));
}

}  // namespace

namespace {

// Once the organisation selected a controller, the window answers it alone, and a failed
// exchange of its own ends the window: nobody else may take its place.
TEST_F(TasksTest, ASelectedControllerIsTheOnlyOneAnsweredAndItsFailureEndsTheWindow) {
  rt::ManagedWindowState selected;
  selected.selected = rt::SelectedRequest{"chosen", "k"};
  // A minute ahead of a clock that does not move here, so the deadline cannot be what ends the
  // window.
  selected.admission_deadline = static_cast<std::uint64_t>(clock.unix_ms()) + 60'000;
  context.authorization = std::make_shared<rt::ManagedWindowAuthorization>(
      nullptr, [](const std::string&) { return std::vector<std::uint8_t>(64); }, nullptr, "123456789012", "w",
      std::move(selected), clock);
  std::vector<std::string> emitted;
  context.emit = [&](const rt::SupportEvent& e) { emitted.push_back(rt::event_json(e)); };
  // The key always equals the selected one, so the events differ from the selection by request id
  // alone.
  const auto event = [](std::uint64_t sequence, const char* request) {
    return rt::Event{sequence, request, "bm90LWpzb24", "k"};
  };
  rt::Events batch;
  // Event 1 belongs to somebody else and gets no answer, not even a rejection. Event 2 is the
  // selected one, fails and ends the window. Event 3 comes too late, although it carries the right
  // id.
  batch.events = {event(1, "other"), event(2, "chosen"), event(3, "chosen")};
  EXPECT_EQ(run(batch), "");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(rt::decode_message(answers[0]), rt::Exchange(rt::ExchangeRejected{}));
  EXPECT_TRUE(state.ended);
  EXPECT_TRUE(context.window->is_stopped());
  // The end is reported once, and its phase names the selected exchange as the cause.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_NE(emitted[0].find(R"("phase":"selected_exchange")"), std::string::npos) << emitted[0];
}

}  // namespace

namespace {

// The signed text is the attended-broker label and the nine values in their order, one space
// before each; the signature verifies with the installation key over exactly that text; every
// proof draws a fresh nonce; no randomness is no proof.
TEST(BrokerProofSigner, SignsTheNineValuesWithTheInstallationKey) {
  namespace sa = qz_stream::support_auth;
  namespace rt = qz_stream::support_runtime;
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key pair on every run; the nonce is what still varies.
  seed.fill(7);
  auto key = std::make_shared<const sa::crypto::SigningKey>(sa::crypto::SigningKey::from_seed(seed));
  qz_base::ManualClock clock;
  const std::string fingerprint(64, 'c');
  rt::BrokerProofSigner signer("ws-1", "host-1", fingerprint, key, &clock);
  const rt::BrokerProof proof = signer.sign("A", "B", "C");
  const std::string public_key = sa::crypto::base64_url(key->public_key);
  // A stands before the fingerprint, B and C after it. The manual clock has not moved since
  // signing, so its present time is the one in the text.
  EXPECT_EQ(rt::broker_proof_text(proof),
            std::string(sa::labels::kAttendedBroker) + " ws-1 host-1 " + public_key + " A " + fingerprint + " B C " +
                std::to_string(clock.unix_ms()) + " " + proof.nonce);
  EXPECT_EQ(sa::crypto::base64_url_decode(proof.nonce).size(), 24u);
  const auto signature = sa::crypto::base64_url_decode(proof.signature);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(sa::crypto::verify_signature(key->public_key, sa::crypto::text_bytes(rt::broker_proof_text(proof)),
                                           signature));
  // Changing the case of a single value while keeping the old signature must be enough to make
  // verification fail.
  rt::BrokerProof changed = proof;
  changed.b = "b";
  EXPECT_FALSE(sa::crypto::verify_signature(key->public_key, sa::crypto::text_bytes(rt::broker_proof_text(changed)),
                                            signature));
  // The values and the time are the same as before, so a difference can only come from a new draw.
  EXPECT_NE(signer.sign("A", "B", "C").nonce, proof.nonce);

  // The last argument replaces the source of randomness. Its own error text does not get through:
  // the signer reports its fixed message and returns no proof.
  rt::BrokerProofSigner starved("ws-1", "host-1", fingerprint, key, &clock,
                                [](std::span<std::uint8_t>) { throw std::runtime_error("no entropy"); });
  EXPECT_EQ(qz_test::message_of([&] { (void)starved.sign("A", "B", "C"); }), "broker proof randomness unavailable");
}

}  // namespace
