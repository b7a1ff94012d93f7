// The viewer's mailbox exchange against the fake support broker: the poll cursor and its order,
// the 25-second waits on a manual clock, the host's answers of the wrong kind, and the broker's
// failures that end an attempt at once.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "client/admission/exchange.hpp"
#include "tests/fakes/support_broker.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qz_test::AccountApiReply;

const std::string kToken(64, 'c');

// The seed is fixed, so separate calls give the same key pair. The start exchange test needs this:
// it signs with one call's key and builds the expected message from another's public key.
sa::crypto::SigningKey key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(4);
  return sa::crypto::SigningKey::from_seed(seed);
}

// The message text goes into the JSON string unescaped, so it must hold no quote or backslash. The
// doubled braces are fmt's escapes for single ones.
std::string event(std::uint64_t sequence, const rt::Exchange& exchange) {
  return fmt::format(R"({{"sequence":{},"message":"{}"}})", sequence, rt::message(exchange));
}
// Keeps the caller's order and never sorts by sequence, so a test can present events out of order.
// An empty list gives {"events":[]}, a valid answer with nothing new.
std::string events(const std::vector<std::string>& list) {
  std::string out = R"({"events":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

// The generation serves as a tag by which a test recognises the event that was taken; the fixed
// ke2 bytes are compared after a start exchange.
rt::ExchangeChallenge challenge(std::uint64_t auth_generation) {
  rt::ExchangeChallenge c;
  c.challenge.context.window.auth_generation = auth_generation;
  c.challenge.ke2 = {1, 2, 3};
  return c;
}

struct ExchangeTest : ::testing::Test {
  qz_base::ManualClock clock;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-sv-exchange", .workers = 2});
  qz_test::FakeSupportBroker broker;
  // Built from the broker's authority, so it must stay declared after the broker.
  std::shared_ptr<const rt::Api> api = rt::Api::create(rt::authority(broker.authority()), key(), kToken);

  // The body runs before any member is destroyed, so the runtime is shut down while the clock,
  // broker and api its tasks use still exist.
  ~ExchangeTest() override { runtime.shutdown(std::chrono::seconds(10)); }

  std::vector<qz_test::BrokerCall> calls_of(const std::string& operation) const {
    std::vector<qz_test::BrokerCall> out;
    for (auto& call : broker.calls()) {
      if (call.operation == operation) out.push_back(call);
    }
    return out;
  }

  // Runs `op`, moving the manual clock on by 500 ms whenever the code is parked on it (the
  // time-out's sleeper and the poll pause), until it ends: its error text, or "".
  template <class T>
  std::string run_on_clock(asio::awaitable<T> op, std::size_t sleepers, T* out = nullptr) {
    // The operation and the result pointer are parameters, not captures, so they live in the
    // coroutine's own frame. The result is written only on success; a qz_base::Error becomes the
    // returned text.
    auto wrapped = [](asio::awaitable<T> inner, T* result) -> asio::awaitable<std::string> {
      try {
        T value = co_await std::move(inner);
        if (result) *result = std::move(value);
      } catch (const qz_base::Error& e) {
        co_return e.chain();
      }
      co_return std::string();
    };
    // The operation runs on the runtime's workers, because this thread blocks in the join below
    // while the ticker moves time.
    auto task = runtime.spawn("op", wrapped(std::move(op), out));
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        // The threshold must match the number of sleepers the operation parks. Too high, and time
        // never moves, so the join never returns. Too low, and the clock runs while a request is
        // still in flight with only the deadline parked: 50 steps of 500 ms use up the whole 25
        // seconds.
        if (clock.sleepers() >= sleepers) clock.advance(500ms);
        std::this_thread::yield();
      }
    });
    std::string error = runtime.block_on(task.join());
    done.store(true);
    // The ticker refers to locals of this call, so it has to end before the return.
    ticker.join();
    return error;
  }
};

TEST_F(ExchangeTest, TheFirstNewEventInListOrderIsTakenAndTheCursorMovesToIt) {
  broker.script("viewer/poll", {
                                   {200, events({event(3, challenge(3)), event(1, rt::ExchangeRejected{})})},
                                   {200, events({event(2, challenge(2)), event(9, challenge(9)),
                                                 event(5, challenge(5))})},
                                   {200, events({event(9, challenge(9)), event(5, challenge(5))})},
                               });
  // The comparison is strict: event 3 in the first answer equals the cursor and is passed over, as
  // is event 1 below it.
  std::uint64_t cursor = 3;
  rt::Exchange first;
  ASSERT_EQ(run_on_clock(rt::wait_reply(*api, "r-1", cursor, clock), 1, &first), "");
  // The first answer held nothing above 3; the next one's first event above 3 is 9, even with 5
  // after it in the list.
  EXPECT_EQ(cursor, 9u);
  // Each challenge here carries its sequence as its generation, so 9 shows that the payload and
  // the cursor came from the same event.
  EXPECT_EQ(std::get<rt::ExchangeChallenge>(first).challenge.context.window.auth_generation, 9u);
  const auto polls = calls_of("viewer/poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].payload, R"({"after":3,"request_id":"r-1"})");
  // An answer without a new event leaves the cursor alone, so the second poll asks after 3 again.
  EXPECT_EQ(polls[1].payload, R"({"after":3,"request_id":"r-1"})");
  for (const auto& call : polls) {
    EXPECT_EQ(call.fault, "");
  }
  // Once past 9, event 5 is never taken: the cursor only grows.
  cursor = 9;
  broker.script("viewer/poll", {{200, events({event(5, challenge(5)), event(10, rt::ExchangeRejected{})})}});
  rt::Exchange next;
  ASSERT_EQ(run_on_clock(rt::wait_reply(*api, "r-1", cursor, clock), 1, &next), "");
  EXPECT_TRUE(std::holds_alternative<rt::ExchangeRejected>(next));
  EXPECT_EQ(cursor, 10u);
}

TEST_F(ExchangeTest, TheStartExchangePostsTheRequestAndWaitsForTheChallenge) {
  // The unknown member "extra" must not stop the request ID from being read.
  broker.script("request", {{200, R"({"request_id":"req-7","extra":1})"}});
  broker.script("viewer/poll", {{200, events({})}, {200, events({event(4, challenge(1))})}});
  rt::StartAnswer answer;
  ASSERT_EQ(run_on_clock(rt::start_exchange(api, {"a-1", key().public_key, 1}, std::vector<std::uint8_t>(96, 7),
                                            "123456789012", false, clock),
                         2, &answer),
            "");
  EXPECT_EQ(answer.request_id, "req-7");
  // This is the challenge's own sequence, the value from which the descriptor wait goes on.
  EXPECT_EQ(answer.cursor, 4u);
  EXPECT_EQ(answer.challenge.ke2, (sa::ByteString{1, 2, 3}));
  const auto requests = calls_of("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fault, "");
  const std::string start = rt::message(rt::ExchangeStart{{"a-1", key().public_key, 1}, sa::ByteString(96, 7)});
  EXPECT_EQ(requests[0].payload, R"({"message":")" + start + R"(","public_id":"123456789012"})");
}

TEST_F(ExchangeTest, AnswersThatEndTheStartExchange) {
  struct Case {
    const char* what;
    std::vector<AccountApiReply> polls;
    // Compared as a prefix, so a case may give only the beginning of a longer error chain.
    std::string error_start;
    std::size_t poll_count;  // 0: not checked
  };
  // In the last case the JSON around the padding takes 13 bytes, 11 before and 2 after, so 262132
  // spaces make 262145 bytes, one more than the largest body accepted.
  const std::vector<Case> cases = {
      {"rejected", {{200, events({event(1, rt::ExchangeRejected{})})}}, std::string(rt::kWrongPassword), 1},
      {"a descriptor instead of the challenge", {{200, events({event(1, rt::ExchangeDescriptor{})})}},
       std::string(rt::kWrongPassword), 1},
      {"a silent broker for 25 s", {{200, events({})}}, std::string(rt::kNoAnswer), 0},
      {"404 on a poll", {{404, "{}"}}, "DirectoryDenied { status: 404 }", 1},
      {"an undecodable message", {{200, R"({"events":[{"sequence":1,"message":"***"}]})"}}, "invalid support base64", 1},
      {"an answer that is no event list", {{200, R"({"events":7})"}}, "DirectoryResponse", 1},
      {"a body of 262145 bytes", {{200, R"({"events":[)" + std::string(262145 - 13, ' ') + "]}"}},
       "support response too large", 1},
  };
  for (const Case& c : cases) {
    // A broker for each case keeps the poll count and the scripted answers of one case out of the
    // next.
    qz_test::FakeSupportBroker fresh;
    auto fresh_api = rt::Api::create(rt::authority(fresh.authority()), key(), kToken);
    fresh.script("request", {{200, R"({"request_id":"req-1"})"}});
    fresh.script("viewer/poll", c.polls);
    const std::string error = run_on_clock(
        rt::start_exchange(fresh_api, {"a-1", key().public_key, 1}, {1}, "123456789012", false, clock), 2);
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.what << ": " << error;
    if (c.poll_count) {
      std::size_t polls = 0;
      for (auto& call : fresh.calls()) polls += call.operation == "viewer/poll";
      EXPECT_EQ(polls, c.poll_count) << c.what;
    }
  }
}

TEST_F(ExchangeTest, TheLargestBodyIsReadAndAnEmptySendAnswerEndsTheAttempt) {
  // Spaces inside an array are valid JSON, so this body of exactly 262144 bytes parses as an empty
  // list, and the wait goes on to the second answer.
  const std::string body = R"({"events":[)" + std::string(262144 - 13, ' ') + "]}";
  ASSERT_EQ(body.size(), 262144u);
  broker.script("viewer/poll", {{200, body}, {200, events({event(1, rt::ExchangeRejected{})})}});
  std::uint64_t cursor = 0;
  // For wait_reply a rejection is an ordinary reply, hence no error; it is start_exchange that
  // turns it into the wrong-password message.
  EXPECT_EQ(run_on_clock(rt::wait_reply(*api, "r", cursor, clock), 1), "");

  broker.script("viewer/send", {{200, ""}});
  auto send = [](std::shared_ptr<const rt::Api> a) -> asio::awaitable<std::string> {
    try {
      co_await rt::send_finish(a, "req-1", "a-1", std::vector<std::uint8_t>(64, 1), {});
    } catch (const qz_base::Error& e) {
      co_return e.chain();
    }
    co_return std::string();
  };
  const std::string error = runtime.block_on(send(api));
  EXPECT_EQ(error.rfind("DirectoryResponse", 0), 0u) << error;
  // An empty body is not JSON, while "null" is, and that is enough for the send to succeed.
  broker.script("viewer/send", {{200, "null"}});
  EXPECT_EQ(runtime.block_on(send(api)), "");
  const auto sends = calls_of("viewer/send");
  // Both sends reached the broker; the first failed only on its answer.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].payload.rfind(R"({"message":")", 0), 0u);
  EXPECT_NE(sends[1].payload.find(R"(","request_id":"req-1"})"), std::string::npos);
}

TEST_F(ExchangeTest, TheDescriptorWaitStartsAfterTheChallengesSequence) {
  rt::ExchangeDescriptor descriptor;
  descriptor.sealed.ciphertext = {9, 9};
  // Event 4 is the challenge already taken, and the cursor of 4 passes over it. Starting lower
  // would meet the challenge first, which is not the kind of message this wait is for.
  broker.script("viewer/poll", {{200, events({event(4, challenge(1)), event(5, descriptor)})}});
  sa::SealedDescriptor sealed;
  ASSERT_EQ(run_on_clock(rt::wait_descriptor(api, "req-1", 4, clock), 2, &sealed), "");
  EXPECT_EQ(sealed.ciphertext, (sa::ByteString{9, 9}));
}

}  // namespace
