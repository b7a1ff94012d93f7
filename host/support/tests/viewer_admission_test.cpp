// The viewer's real handshake against the host's window: the password proof, the sealed payload
// and descriptor, and the admission on a QUIC connection through the host's own admission; then
// hosts that answer wrongly, present another certificate or stay silent.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "host/support/admission.hpp"
#include "stream/support/frames.hpp"
#include "stream/support/tests/helpers.hpp"
#include "stream/support/viewer.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace sa = qz_stream::support_auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qz_test::message_of;

constexpr std::string_view kPassword = qz_test::kSupportPassword;
const std::string kDescriptor = R"({"version":2,"candidates":["10.0.0.2:40000"],"relay_candidates":[]})";

// The seed is drawn anew on each call, so two fixtures hold different viewer keys and no
// expectation here can name a fixed public key.
sa::crypto::SigningKey fresh_key() {
  std::array<std::uint8_t, 32> seed{};
  sa::crypto::system_random(seed, "random");
  return sa::crypto::SigningKey::from_seed(seed);
}

// The order of the members matters. `attempt` is built from `key.public_key`, so `key` must come
// before it. The clock comes first, so it is destroyed last: windows and tasks hold plain pointers
// to it.
struct ViewerAdmissionTest : ::testing::Test {
  qz_base::ManualClock clock;
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-viewer-adm", .workers = 1});
  qz_test::QuicPair pair;
  sa::crypto::SigningKey key = fresh_key();
  sa::ViewerAttempt attempt{"attempt-1", key.public_key, 1};

  ViewerAdmissionTest() { pair.open(runtime); }
  // Shuts down in the body, while the members still exist: a task may hold pointers to `key`,
  // which would otherwise be destroyed before `runtime`. The pair is closed first, while the
  // runtime can still work on its connections. The ten seconds are real time, not time on the
  // manual clock.
  ~ViewerAdmissionTest() override {
    pair.close();
    runtime.shutdown(std::chrono::seconds(10));
  }

  // The fingerprint is a parameter because the window seals it for the viewer, who later compares
  // it with the certificate it reaches. Passing another one than the pair's makes that comparison
  // fail.
  std::shared_ptr<sa::HostWindow> window_with(const sa::Key32& fingerprint) {
    sa::WindowOptions options;
    options.clock = &clock;
    options.runtime = runtime.handle();
    return sa::HostWindow::create(qz_test::support_binding(), qz_test::text_bytes(kPassword), fingerprint, options);
  }
  // `std::copy` checks no bounds, so the certificate's fingerprint may not be longer than a
  // `Key32`.
  sa::Key32 pair_fingerprint() const {
    sa::Key32 f{};
    const auto& fp = qz_test::QuicPair::identity().fingerprint();
    std::copy(fp.begin(), fp.end(), f.begin());
    return f;
  }

  // The whole password proof with `window`, up to the opened descriptor. The routing payload the
  // host received is left in `payload_seen`.
  sa::ViewerSession proven_session(sa::HostWindow& window, std::string* payload_seen = nullptr) {
    // Each step needs the result of the one before: KE1 opens the attempt, the host's challenge
    // gives the viewer its session and KE3, and KE3 makes the host seal the descriptor. An attempt
    // id can go through here once per window, since a repeated start is refused as a duplicate.
    auto handshake = sa::ViewerHandshake::start(qz_test::text_bytes(kPassword), attempt);
    const sa::HostChallenge challenge = window.begin(attempt, handshake.ke1());
    // `finish` is called on an rvalue and uses the handshake up, so `ke1()` has to be read before.
    // The window's own binding serves as what the viewer expects, and the challenge is checked
    // against it.
    auto [session, ke3] = std::move(handshake).finish(qz_test::text_bytes(kPassword), window.binding(), challenge);
    const std::string routing = qz_base::json::encode(sa::ViewerRouting{{"192.168.1.5:41000"}});
    const auto sealed = session.seal_viewer_payload(qz_test::text_bytes(routing));
    auto done = window.finish_with_viewer_payload(attempt.attempt_id, ke3, sealed, qz_test::text_bytes(kDescriptor));
    if (payload_seen && done.viewer_payload) {
      *payload_seen = std::string(done.viewer_payload->span().begin(), done.viewer_payload->span().end());
    }
    const auto bytes = session.open_descriptor(done.sealed);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kDescriptor);
    // The move is needed: `session` is a structured binding, and the language does not move from
    // one implicitly on return.
    return std::move(session);
  }

  // The viewer's admission on `on` (the pair's own by default): its error chain, or "".
  qz_base::JoinHandle<std::string> spawn_admission(const sa::ViewerSession& session,
                                                   std::optional<qz_net::quic::Connection> on = std::nullopt) {
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would live in `task`, which is gone once `spawn_admission`
    // returns. The session goes in as a pointer, so the caller must keep it alive until the handle
    // is joined.
    auto task = [](qz_net::quic::Connection c, const sa::ViewerSession* s, const sa::crypto::SigningKey* k,
                   qz_base::Clock* clk) -> asio::awaitable<std::string> {
      try {
        co_await sa::authenticate_viewer(c, *s, *k, *clk);
      } catch (const qz_base::Error& e) {
        co_return e.chain();
      }
      co_return std::string();
    };
    return runtime.spawn("viewer", task(on.value_or(pair.viewer), &session, &key, &clock));
  }
  // Blocks the test thread until the viewer is done. A host that has to answer must therefore be
  // spawned before this call.
  std::string viewer_admission(const sa::ViewerSession& session,
                               std::optional<qz_net::quic::Connection> on = std::nullopt) {
    return runtime.block_on(spawn_admission(session, on).join());
  }
  // Waits on the fixture's own pair and returns only once that connection is closed. Tests that
  // use another pair have to wait on that pair's host end themselves.
  std::string host_close_reason() {
    auto wait = [](qz_net::quic::Connection c) -> asio::awaitable<std::string> { co_return (co_await c.closed()).reason(); };
    return runtime.block_on(wait(pair.host));
  }
};

TEST_F(ViewerAdmissionTest, TheViewerIsAdmittedByTheHostsOwnAdmission) {
  auto window = window_with(pair_fingerprint());
  std::string payload;
  const sa::ViewerSession session = proven_session(*window, &payload);
  EXPECT_EQ(payload, R"({"candidates":["192.168.1.5:41000"]})");
  // The viewer learned this fingerprint from the sealed descriptor, not from the connection, which
  // it has not used yet.
  EXPECT_EQ(session.host_fingerprint(), pair_fingerprint());

  // The first stream carries the proof. The stream that `authenticate_host` gives back must be the
  // one the viewer opens afterwards, which the byte 42 shows. Errors are returned as text, so a
  // failing host shows up in the expectation and not as an exception in the test.
  auto host = [](qz_net::quic::Connection c, std::shared_ptr<sa::HostWindow> w,
                 qz_base::Clock* clk) -> asio::awaitable<std::string> {
    try {
      auto first = co_await c.accept_bi();
      auto media = co_await sa::authenticate_host(std::move(first), c, w, *clk);
      std::uint8_t byte = 0;
      co_await media.second.read_exact(std::span<std::uint8_t>(&byte, 1));
      co_return byte == 42 ? std::string() : std::string("wrong media byte");
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
  };
  // Spawned before the viewer starts but joined only after the media byte is written: the task
  // ends after reading that byte, so an earlier join would wait forever.
  auto host_done = runtime.spawn("host", host(pair.host, window, &clock));
  EXPECT_EQ(viewer_admission(session), "");
  auto media = [](qz_net::quic::Connection c) -> asio::awaitable<void> {
    auto stream = co_await c.open_bi();
    std::vector<std::uint8_t> byte(1, 42);
    co_await stream.first.write_all(std::move(byte));
  };
  runtime.block_on(media(pair.viewer));
  EXPECT_EQ(runtime.block_on(host_done.join()), "");
  EXPECT_FALSE(pair.viewer.close_reason());
}

TEST_F(ViewerAdmissionTest, AWrongPasswordOrAnotherTargetGivesNoSession) {
  auto window = window_with(pair_fingerprint());
  {
    // The same wrong password is used for start and finish, so the viewer agrees with itself and
    // differs only from the host. It is ten letters and digits, so its form is no reason to refuse
    // it.
    auto handshake = sa::ViewerHandshake::start(qz_test::text_bytes("Zz9yY8xX7w"), attempt);
    const auto challenge = window->begin(attempt, handshake.ke1());
    EXPECT_NE(message_of([&] {
                (void)std::move(handshake).finish(qz_test::text_bytes("Zz9yY8xX7w"), window->binding(), challenge);
              }),
              "");
  }
  struct Case {
    const char* what;
    std::function<void(sa::HostChallenge&)> change;
  };
  // Each case changes one field of the context the host answered with. `++` takes a generation g
  // to g + 1, and `^= 1` flips the lowest bit of the first key byte, so the result differs
  // whatever the old value was.
  const std::vector<Case> cases = {
      {"auth generation one higher", [](sa::HostChallenge& c) { ++c.context.window.auth_generation; }},
      {"another attempt", [](sa::HostChallenge& c) { c.context.viewer.attempt_id = "attempt-2"; }},
      {"another installation key", [](sa::HostChallenge& c) { c.context.window.installation_public_key[0] ^= 1; }},
      {"another window", [](sa::HostChallenge& c) { c.context.window.window_id = "other-window"; }},
  };
  for (const Case& c : cases) {
    // A new window for each case: they all use the same attempt id, which one window would refuse
    // as a duplicate.
    auto other = window_with(pair_fingerprint());
    auto handshake = sa::ViewerHandshake::start(qz_test::text_bytes(kPassword), attempt);
    sa::HostChallenge challenge = other->begin(attempt, handshake.ke1());
    c.change(challenge);
    // The password is right here, so the refusal comes from comparing the context with the
    // expected binding and attempt.
    EXPECT_EQ(message_of([&] {
                (void)std::move(handshake).finish(qz_test::text_bytes(kPassword), other->binding(), challenge);
              }),
              "support authentication target changed")
        << c.what;
  }
}

TEST_F(ViewerAdmissionTest, AHostOtherThanTheDescriptorsIsClosedBeforeAnyStream) {
  sa::Key32 other{};
  other.fill(0x5A);
  auto window = window_with(other);
  const sa::ViewerSession session = proven_session(*window);
  // No host task runs, so a viewer that went on to wait for an answer would hang: its timeout is
  // on the manual clock, which nobody moves here. The error must come from the certificate alone.
  EXPECT_EQ(viewer_admission(session), "support host certificate mismatch");
  // The host end gets a general reason, while the exact cause stays with the viewer.
  EXPECT_EQ(host_close_reason(), "support admission cancelled");
}

// Hosts that take the proof and answer with `answer` (raw bytes after the proof was read), or not
// at all when it is empty.
TEST_F(ViewerAdmissionTest, BadHostAnswersCloseTheConnectionWithCodeThree) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    std::string error;
  };
  const std::string zeros = qz_base::json::encode(sa::Key32{});
  // A frame starts with its length in four bytes, high byte first. Just the low one is filled in,
  // which fits as long as the encoded text has at most 255 bytes.
  std::vector<std::uint8_t> wrong_mac = {0, 0, 0, static_cast<std::uint8_t>(zeros.size())};
  wrong_mac.insert(wrong_mac.end(), zeros.begin(), zeros.end());
  // 0x80 * 256 + 0x01 = 32768 + 1 = 32769. No body follows that header, so the viewer has to
  // refuse on the announced length and may not wait for the bytes.
  const std::vector<Case> cases = {
      {"a frame of 32769 bytes announced", {0, 0, 0x80, 0x01}, "support frame too large"},
      {"a MAC that does not verify", wrong_mac, "support channel authentication failed"},
  };
  for (const Case& c : cases) {
    // The viewer closes the connection in each case, so the next case needs a pair of its own.
    qz_test::QuicPair fresh;
    fresh.open(runtime);
    auto window = window_with(pair_fingerprint());
    const sa::ViewerSession session = proven_session(*window);
    // Takes in the tag byte and then the framed proof before it answers, so the viewer has sent
    // its whole proof when the bad answer arrives.
    auto host = [](qz_net::quic::Connection h, std::vector<std::uint8_t> answer) -> asio::awaitable<void> {
      auto stream = co_await h.accept_bi();
      std::uint8_t tag = 0;
      co_await stream.second.read_exact(std::span<std::uint8_t>(&tag, 1));
      (void)co_await sa::read_frame(stream.second);
      co_await stream.first.write_all(std::move(answer));
    };
    auto host_done = runtime.spawn("host", host(fresh.host, c.answer));
    EXPECT_EQ(viewer_admission(session, fresh.viewer), c.error) << c.what;
    auto wait = [](qz_net::quic::Connection h) -> asio::awaitable<std::string> { co_return (co_await h.closed()).reason(); };
    EXPECT_EQ(runtime.block_on(wait(fresh.host)), "support admission cancelled") << c.what;
    runtime.block_on(host_done.join());
    fresh.close();
  }
}

TEST_F(ViewerAdmissionTest, ASilentHostTimesOutAfterSeventyFiveSecondsOnTheClock) {
  auto window = window_with(pair_fingerprint());
  const sa::ViewerSession session = proven_session(*window);
  // Spawned and not awaited, because the test thread has to move the clock while the viewer waits.
  auto done = spawn_admission(session);
  // Without this wait the clock could move before the viewer has set its deadline. The deadline
  // would then start late, and 74 s + 1 s = 75 s would not reach it.
  clock.wait_for_sleepers(1);
  clock.advance(74s);
  clock.advance(1s);
  const std::string error = runtime.block_on(done.join());
  // `rfind` with position 0 matches only at the start, so further causes may follow in the chain.
  EXPECT_EQ(error.rfind("support authentication timed out", 0), 0u) << error;
  EXPECT_EQ(host_close_reason(), "support admission cancelled");
}

}  // namespace

namespace {

// The persistent host's admission of an attended viewer: its dispatch has read the tag byte, and
// the viewer comes with a view whose every proof checks the window, its scope, its lease and
// this very admission afresh.
TEST_F(ViewerAdmissionTest, AnAttendedViewerIsReCheckedThroughItsView) {
  auto window = window_with(pair_fingerprint());
  // Atomic, because the window's callback may read it on the runtime's thread while the test
  // thread changes it.
  std::atomic<bool> desktop{true};
  window->require_managed_authorization();
  window->bind_protected_scope({pair_fingerprint(), "ws-1", "host-1"}, 7, 1000, [&] { return desktop.load(); });
  // The lease counts from this clock sample, which is what the remaining time further down is
  // worked out from.
  window->renew_organization_authority_at(qz_stream::lease_clock::ClockSample::now(clock), 30s);
  const sa::ViewerSession session = proven_session(*window);
  // Must follow the proof, since selecting needs a permit, and `require_managed_authorization`,
  // without which it is refused.
  window->select_attempt(attempt.attempt_id);

  auto host = [](qz_net::quic::Connection c, std::shared_ptr<sa::HostWindow> w,
                 qz_base::Clock* clk) -> asio::awaitable<std::optional<qz_stream::support_session::AuthenticatedSupportView>> {
    auto first = co_await c.accept_bi();
    std::uint8_t tag = 0;
    // `authenticate_attended` expects the tag to be gone from the stream, whereas
    // `authenticate_host` is given the stream untouched.
    co_await first.second.read_exact(std::span<std::uint8_t>(&tag, 1));
    try {
      auto admitted = co_await sa::authenticate_attended(std::move(first), c, w, *clk);
      co_return std::move(admitted.view);
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };
  auto host_done = runtime.spawn("host", host(pair.host, window, &clock));
  EXPECT_EQ(viewer_admission(session), "");
  auto media = [](qz_net::quic::Connection c) -> asio::awaitable<void> { (void)co_await c.open_bi(); };
  runtime.block_on(media(pair.viewer));
  const auto view = runtime.block_on(host_done.join());
  ASSERT_TRUE(view);

  auto proof = view->live_proof();
  EXPECT_EQ(proof.identifier, "support:6f9619ff-8b86-4011-b42d-00c04fc964ff:7:1");
  EXPECT_EQ(proof.workspace_scope, "ws-1");
  EXPECT_EQ(proof.host_scope, "host-1");
  EXPECT_EQ(proof.channel_binding.size(), 64u);
  clock.advance(10s);
  proof = view->live_proof();
  // The clock stood still from the renewal until `advance(10s)`, so 30 s - 10 s = 20 s are left,
  // and the expiry is the present time plus 20 000 ms.
  EXPECT_EQ(proof.remaining, 20s);
  EXPECT_EQ(proof.expires_at_ms, clock.unix_ms() + 20'000);

  // A lost desktop ends the admission for good, closing the viewer's connection.
  desktop = false;
  // This call is what notices the lost desktop and closes the connection, so it has to come before
  // the check of the close reason.
  EXPECT_EQ(message_of([&] { (void)view->live_proof(); }), "attended desktop unavailable");
  EXPECT_EQ(host_close_reason(), "attended desktop unavailable");
  desktop = true;
  // The desktop is back, yet the error is now about the channel: the closed admission is not
  // revived.
  EXPECT_EQ(message_of([&] { (void)view->live_proof(); }), "attended channel closed");
  // A view of no admission refuses likewise.
  EXPECT_EQ(message_of([&] { (void)qz_stream::support_session::AuthenticatedSupportView().live_proof(); }),
            "attended support views are not available on this host");
}

TEST_F(ViewerAdmissionTest, AViewOutlivesNeitherItsLeaseNorItsWindow) {
  struct Case {
    const char* name;
    std::function<void(sa::HostWindow&)> change;
    std::string error;
  } cases[] = {
      {"lease run out", [this](sa::HostWindow&) { clock.advance(31s); }, "attended authority expired"},
      // Stopping the window closes its admitted connection, which the view sees first.
      {"window stopped", [](sa::HostWindow& w) { w.stop(); }, "attended channel closed"},
  };
  for (const auto& c : cases) {
    qz_test::QuicPair fresh;
    fresh.open(runtime);
    auto window = window_with(pair_fingerprint());
    window->require_managed_authorization();
    // Without a desktop callback the proof still succeeds, so the case's own change is what ends
    // the view.
    window->bind_protected_scope({pair_fingerprint(), "ws-1", "host-1"}, 7, 1000, nullptr);
    // The clock is shared by the cases, and the first one leaves it 31 s further on. A new sample
    // gives each window its full 30 s.
    window->renew_organization_authority_at(qz_stream::lease_clock::ClockSample::now(clock), 30s);
    const sa::ViewerSession session = proven_session(*window);
    window->select_attempt(attempt.attempt_id);
    auto host = [](qz_net::quic::Connection h, std::shared_ptr<sa::HostWindow> w,
                   qz_base::Clock* clk) -> asio::awaitable<qz_stream::support_session::AuthenticatedSupportView> {
      auto first = co_await h.accept_bi();
      std::uint8_t tag = 0;
      co_await first.second.read_exact(std::span<std::uint8_t>(&tag, 1));
      auto admitted = co_await sa::authenticate_attended(std::move(first), h, w, *clk);
      co_return std::move(admitted.view);
    };
    auto host_done = runtime.spawn("host", host(fresh.host, window, &clock));
    EXPECT_EQ(viewer_admission(session, fresh.viewer), "") << c.name;
    auto media = [](qz_net::quic::Connection v) -> asio::awaitable<void> { (void)co_await v.open_bi(); };
    runtime.block_on(media(fresh.viewer));
    const auto view = runtime.block_on(host_done.join());
    // Shows that the view worked just before the change, so the error after it is due to the
    // change.
    EXPECT_NO_THROW((void)view.live_proof()) << c.name;
    c.change(*window);
    EXPECT_EQ(message_of([&] { (void)view.live_proof(); }), c.error) << c.name;
    fresh.close();
  }
}

}  // namespace
