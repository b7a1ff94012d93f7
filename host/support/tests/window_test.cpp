// The support window on the manual clock: the password proof, permits and descriptors, the
// admission with its reconnects, the lifetime operations and the organisation lease.
#include <gtest/gtest.h>

#include "stream/support/tests/helpers.hpp"

#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/support/exchange.hpp"
#include "host/support/tests/viewer_side.hpp"
#include "host/support/tasks.hpp"
#include "host/support/window.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace sa = qz_stream::support_auth;
namespace rt = qz_stream::support_runtime;
using namespace std::chrono_literals;
using qz_test::SupportViewer;

constexpr std::string_view kPassword = qz_test::kSupportPassword;

using qz_test::message_of;

std::span<const std::uint8_t> bytes(std::string_view s) { return qz_test::text_bytes(s); }

sa::WindowBinding binding() { return qz_test::support_binding(); }

sa::Key32 fingerprint() { return qz_test::support_fingerprint(); }

struct WindowTest : ::testing::Test {
  qz_base::ManualClock clock;
  // Made while the fixture is being constructed. `make` takes the address of `clock`, so the clock
  // has to be declared first.
  std::shared_ptr<sa::HostWindow> window = make();

  // Without a runtime the window still does proofs and admissions. The reconnect tests pass one,
  // for the watcher that follows a connection.
  std::shared_ptr<sa::HostWindow> make(std::optional<qz_base::RuntimeHandle> runtime = std::nullopt) {
    sa::WindowOptions options;
    options.clock = &clock;
    options.runtime = runtime;
    return sa::HostWindow::create(binding(), bytes(kPassword), fingerprint(), options);
  }

  // A viewer through begin and finish: its permit exists afterwards.
  sa::FinishResult prove(SupportViewer& viewer, std::span<const std::uint8_t> descriptor = {}) {
    // Works on the fixture's `window`, so a test that calls `make` for another window has to go
    // through the steps itself. Each viewer needs an attempt id of its own, or `begin` refuses it
    // as a duplicate.
    const auto challenge = window->begin(viewer.attempt(), viewer.start());
    const auto ke3 = viewer.finish(challenge, binding());
    return window->finish_with_viewer_payload(viewer.attempt().attempt_id, ke3, std::nullopt, descriptor);
  }

  // Proof and window get the same exporter, one byte repeated, so no connection is needed. Another
  // fill acts as another channel.
  sa::AdmissionOutcome admit(const SupportViewer& viewer, std::uint8_t exporter_fill) {
    sa::Key32 exporter{};
    exporter.fill(exporter_fill);
    return window->admit(viewer.proof(fingerprint(), exporter), exporter, std::nullopt);
  }
};

TEST(SupportWindowCreate, PasswordFormat) {
  // Nine characters, eleven characters, ten with a hyphen, and ten bytes whose last one is not
  // ASCII: a wrong length and a wrong character are both refused.
  for (std::string_view pw : {"Ab3dE5gH7", "Ab3dE5gH7kk", "Ab3dE-gH7k", "Ab3dE5gH7\xC3"}) {
    EXPECT_EQ(message_of([&] { sa::HostWindow::create(binding(), bytes(pw), fingerprint()); }),
              "invalid support password format")
        << pw;
  }
  auto b = binding();
  // 129 characters in `public_id`. The password is the valid one, so the error can come only from
  // the identity.
  b.public_id = std::string(129, '1');
  EXPECT_EQ(message_of([&] { sa::HostWindow::create(b, bytes(kPassword), fingerprint()); }), "invalid support identity");
}

TEST_F(WindowTest, FullProofSealsTheDescriptorForThisViewerOnly) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  const std::vector<std::uint8_t> descriptor = {1, 2, 3};
  const auto challenge = window->begin(viewer.attempt(), viewer.start());
  EXPECT_EQ(challenge.ke2.size(), sa::kKe2Size);
  const auto ke3 = viewer.finish(challenge, binding());
  const std::vector<std::uint8_t> payload(1024, 7);
  const auto result = window->finish_with_viewer_payload("a-1", ke3, viewer.seal_payload(payload), descriptor);
  ASSERT_TRUE(result.viewer_payload);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), result.viewer_payload->data()));
  const auto envelope = viewer.open(result.sealed);
  EXPECT_EQ(envelope.host_fingerprint, fingerprint());
  EXPECT_EQ(envelope.descriptor, descriptor);
}

TEST_F(WindowTest, WrongPasswordFailsAndLeavesTheWindowUsable) {
  // Well formed but not the window's password, so the failure is one of proof and not of format.
  SupportViewer wrong("Ab3dE5gH7K", "a-1");
  const auto challenge = window->begin(wrong.attempt(), wrong.start());
  // The viewer finds out by itself, from the host's KE2. The window hears nothing of it and still
  // holds attempt a-1, which the made-up KE3 below relies on.
  EXPECT_EQ(message_of([&] { wrong.finish(challenge, binding()); }), "support password proof failed");
  // A viewer that sends a made-up KE3 fails on the host.
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-1", std::vector<std::uint8_t>(64, 1), std::nullopt, {}); }),
            "support password proof failed");
  // The same call again gets another error, because the failed finish has used the attempt up. A
  // viewer cannot try a second KE3 on one attempt.
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-1", std::vector<std::uint8_t>(64, 1), std::nullopt, {}); }),
            "unknown support attempt");
  SupportViewer right(std::string(kPassword), "a-2");
  EXPECT_NO_THROW(prove(right));
  // Short KE3 fails on its size.
  SupportViewer third(std::string(kPassword), "a-3");
  window->begin(third.attempt(), third.start());
  // One byte short of the 64 used above. The size has its own error, so it is not reported as a
  // wrong password.
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-3", std::vector<std::uint8_t>(63, 1), std::nullopt, {}); }),
            "invalid OPAQUE KE3 size");
}

TEST_F(WindowTest, RetryLimitCountsFailedStartsButNotDuplicates) {
  SupportViewer viewer(std::string(kPassword), "dup");
  window->begin(viewer.attempt(), viewer.start());
  // If this refusal counted, the starts would be 1 + 1 + 9 = 11 and the last bad one in the loop
  // would already meet the retry limit.
  EXPECT_EQ(message_of([&] { window->begin(viewer.attempt(), viewer.start()); }), "duplicate support attempt");
  const std::vector<std::uint8_t> bad_ke1(96, 0);  // the identity element
  // Each bad start has a new id, so it fails on its group element and not as a duplicate. With the
  // first start they make 1 + 9 = 10, and the eleventh is refused although it is well formed.
  for (int i = 0; i < 9; ++i) {
    auto attempt = viewer.attempt();
    attempt.attempt_id = "bad-" + std::to_string(i);
    EXPECT_EQ(message_of([&] { window->begin(attempt, bad_ke1); }), "invalid support group element");
  }
  SupportViewer eleventh(std::string(kPassword), "eleventh");
  EXPECT_EQ(message_of([&] { window->begin(eleventh.attempt(), eleventh.start()); }), "support authentication retry limit");
}

TEST_F(WindowTest, RetryHistoryEmptiesAfter60Seconds) {
  const std::vector<std::uint8_t> bad_ke1(96, 0);
  SupportViewer viewer(std::string(kPassword), "x");
  for (int i = 0; i < 10; ++i) {
    auto attempt = viewer.attempt();
    attempt.attempt_id = "bad-" + std::to_string(i);
    EXPECT_ANY_THROW(window->begin(attempt, bad_ke1));
  }
  // This viewer has not started before: ten failed starts of other ids are enough to shut it out,
  // so the limit belongs to the window and not to the viewer.
  EXPECT_EQ(message_of([&] { window->begin(viewer.attempt(), viewer.start()); }), "support authentication retry limit");
  // The ten starts were made at the same clock time, so they leave the history together, and at
  // exactly 60 s they no longer count.
  clock.advance(60s);
  EXPECT_NO_THROW(window->begin(viewer.attempt(), viewer.start()));
}

TEST_F(WindowTest, BusyWithFiveAttemptsAndThreePermits) {
  std::vector<std::unique_ptr<SupportViewer>> viewers;
  // Three permits and five open attempts make eight. The ninth start is still below the retry
  // limit of ten, so the refusal comes from the number in progress.
  for (int i = 0; i < 8; ++i) viewers.push_back(std::make_unique<SupportViewer>(std::string(kPassword), "v" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) prove(*viewers[i]);
  for (int i = 3; i < 8; ++i) window->begin(viewers[i]->attempt(), viewers[i]->start());
  SupportViewer ninth(std::string(kPassword), "ninth");
  EXPECT_EQ(message_of([&] { window->begin(ninth.attempt(), ninth.start()); }), "support authentication busy");
}

TEST_F(WindowTest, FinishAfter31SecondsExpires) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  const auto challenge = window->begin(viewer.attempt(), viewer.start());
  const auto ke3 = viewer.finish(challenge, binding());
  clock.suspend(31s);  // suspended time counts
  // KE3 is correct, so only the age of the attempt can be the reason.
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-1", ke3, std::nullopt, {}); }),
            "support authentication expired");
  // Expiry removes the attempt as a failed proof does, so the second try no longer finds it.
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-1", ke3, std::nullopt, {}); }),
            "unknown support attempt");
}

TEST_F(WindowTest, ViewerPayloadAndDescriptorBounds) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  const auto challenge = window->begin(viewer.attempt(), viewer.start());
  const auto ke3 = viewer.finish(challenge, binding());
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-1", ke3, std::nullopt, std::vector<std::uint8_t>(8193)); }),
            "support descriptor too large");
  // This is the length of the ciphertext, which is longer than the payload it holds. A plaintext
  // of 1024 bytes is accepted in FullProofSealsTheDescriptorForThisViewerOnly.
  const sa::SealedDescriptor too_long{{}, std::vector<std::uint8_t>(1041, 0)};
  // Uses the same attempt as the call before and fails on its own size, not as an unknown attempt.
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-1", ke3, too_long, {}); }),
            "support viewer payload too large");
  SupportViewer second(std::string(kPassword), "a-2");
  const auto c2 = window->begin(second.attempt(), second.start());
  const auto k2 = second.finish(c2, binding());
  sa::SealedDescriptor forged = second.seal_payload(std::vector<std::uint8_t>(10, 1));
  // One flipped bit is enough. KE3 and nonce are right, so the error shows that the payload is
  // authenticated apart from the password proof.
  forged.ciphertext[0] ^= 1;
  EXPECT_EQ(message_of([&] { window->finish_with_viewer_payload("a-2", k2, forged, {}); }),
            "support viewer payload authentication failed");
}

TEST_F(WindowTest, SecondDescriptorInvertsTheNonceBitAndThenFinalizes) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  const auto first = prove(viewer, std::vector<std::uint8_t>{1});
  const auto second = window->seal_descriptor_for_permit("a-1", std::vector<std::uint8_t>{2});
  auto expected = first.sealed.nonce;
  // Both descriptors are sealed under the same key, so they may not share a nonce. Flipping one
  // bit gives exactly one other value, which is why a permit gets a second descriptor but no
  // third.
  expected[0] ^= 1;
  EXPECT_EQ(second.nonce, expected);
  EXPECT_EQ(viewer.open(second).descriptor, std::vector<std::uint8_t>{2});
  EXPECT_EQ(message_of([&] { window->seal_descriptor_for_permit("a-1", {}); }), "support descriptor already finalized");
  EXPECT_EQ(message_of([&] { window->seal_descriptor_for_permit("nobody", {}); }), "support permit unavailable");
  // These 30 s pass before a-2 has a permit, so they do not count against it. The next 30 s do,
  // and at exactly 30 s the permit is expired.
  clock.advance(30s);
  SupportViewer other(std::string(kPassword), "a-2");
  prove(other);
  clock.advance(30s);
  EXPECT_EQ(message_of([&] { window->seal_descriptor_for_permit("a-2", {}); }), "support permit expired");
}

TEST_F(WindowTest, FirstAdmissionConsumesTheWindow) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  SupportViewer other(std::string(kPassword), "a-2");
  prove(viewer);
  prove(other);
  // A proof made for another exporter, or signed by another key, is refused.
  sa::Key32 exporter{};
  exporter.fill(1);
  auto proof = viewer.proof(fingerprint(), exporter);
  sa::Key32 elsewhere{};
  elsewhere.fill(2);
  // The proof covers the exporter of ones and the window is given the one of twos, so the
  // transcripts differ. MAC and signature are both wrong here, and the error shows that the MAC is
  // checked first.
  EXPECT_EQ(message_of([&] { window->admit(proof, elsewhere, std::nullopt); }), "support channel authentication failed");
  auto forged = proof;
  // The MAC stays valid and the signature comes from the other viewer's key, so the signature
  // check is what refuses it.
  forged.signature = other.proof(fingerprint(), exporter).signature;
  EXPECT_EQ(message_of([&] { window->admit(forged, exporter, std::nullopt); }), "support viewer signature rejected");
  EXPECT_EQ(message_of([&] { window->admit({"nobody", proof.mac, proof.signature}, exporter, std::nullopt); }),
            "unknown support permit");

  // The same permit still works after the refused proofs: a failed admission does not use it up.
  // Otherwise a bad proof sent under a viewer's attempt id would shut that viewer out.
  const auto outcome = window->admit(proof, exporter, std::nullopt);
  EXPECT_EQ(outcome.generation, 1u);
  EXPECT_FALSE(outcome.reconnect);
  EXPECT_EQ(outcome.viewer_public_key, viewer.attempt().viewer_public_key);
  // The viewer checks the reply over the same fingerprint and exporter, so the host too has shown
  // that it holds the session secret.
  EXPECT_NO_THROW(viewer.check_reply(fingerprint(), exporter, outcome.reply_mac));
  EXPECT_FALSE(window->accepting_new_sessions());
  // A window used by an admission is closed to new sessions, but it does not count as having
  // expired unused.
  EXPECT_FALSE(window->unused_window_expired());
  SupportViewer late(std::string(kPassword), "a-3");
  EXPECT_EQ(message_of([&] { window->begin(late.attempt(), late.start()); }), "support window unavailable");
  // The other permit went with the admission.
  EXPECT_EQ(message_of([&] { admit(other, 3); }), "support connection already active or not approved");
  // Approval has to name the current generation, here 1, so a late approval meant for another
  // admission has no effect on this one.
  EXPECT_EQ(message_of([&] { window->approve_admission(2); }), "support admission replaced");
  EXPECT_NO_THROW(window->approve_admission(1));
  EXPECT_FALSE(window->consumed_session_finished());
}

TEST_F(WindowTest, ManagedWindowAdmitsOnlyTheSelectedController) {
  EXPECT_EQ(message_of([&] { window->select_attempt("x"); }), "managed authorization not required");
  window->require_managed_authorization();
  SupportViewer chosen(std::string(kPassword), "a-1");
  SupportViewer other(std::string(kPassword), "a-2");
  prove(chosen);
  prove(other);
  // With managed authorization a permit alone is not enough, not even for a second descriptor. The
  // viewer has to be selected first.
  EXPECT_EQ(message_of([&] { window->seal_descriptor_for_permit("a-1", {}); }), "support controller not authorized");
  EXPECT_EQ(message_of([&] { window->select_attempt("nobody"); }), "support permit unavailable");
  window->select_attempt("a-1");
  // The choice is made once. Even selecting the same attempt again is refused.
  EXPECT_EQ(message_of([&] { window->select_attempt("a-1"); }), "support controller already selected");
  SupportViewer third(std::string(kPassword), "a-3");
  EXPECT_EQ(message_of([&] { window->begin(third.attempt(), third.start()); }), "support controller already selected");
  // This viewer holds a permit from a full password proof, so only the selection keeps it out.
  EXPECT_EQ(message_of([&] { admit(other, 1); }), "support controller not authorized");
  EXPECT_NO_THROW(admit(chosen, 1));
}

TEST_F(WindowTest, LimitLifetime) {
  EXPECT_EQ(message_of([&] { window->limit_lifetime(0s); }), "support window expired during startup");
  // Moves the clock away from the window's creation, to show that the limit counts from the call:
  // the window ends at 10 s + 5 s and not at 5 s.
  clock.advance(10s);
  window->limit_lifetime(5s);
  // One nanosecond before the limit the window is still open, and at the limit it is closed.
  clock.advance(5s - 1ns);
  EXPECT_TRUE(window->accepting_new_sessions());
  clock.advance(1ns);
  EXPECT_FALSE(window->accepting_new_sessions());
  EXPECT_TRUE(window->unused_window_expired());
  EXPECT_EQ(message_of([&] { window->limit_lifetime(1s); }), "support window unavailable");

  auto fresh = make();
  // Asks for more than the window has. The limit can shorten the lifetime but not extend it, so
  // the window still ends 600 s after it was made.
  fresh->limit_lifetime(700s);
  clock.advance(600s - 1ns);
  EXPECT_TRUE(fresh->accepting_new_sessions());
  clock.advance(1ns);
  EXPECT_TRUE(fresh->unused_window_expired());

  auto used = make();
  SupportViewer viewer(std::string(kPassword), "a-1");
  // An open attempt is already use, even without a finished proof, so the lifetime can no longer
  // be limited.
  used->begin(viewer.attempt(), viewer.start());
  EXPECT_EQ(message_of([&] { used->limit_lifetime(5s); }), "support window already in use");
}

TEST_F(WindowTest, OrganizationLease) {
  const auto now = qz_stream::lease_clock::ClockSample::now(clock);
  // Exactly 30 s is the longest lease allowed and zero is refused. Both refusals leave the window
  // as it was, since the valid renewal after them succeeds.
  EXPECT_EQ(message_of([&] { window->renew_organization_authority_at(now, 30s + 1ns); }), "invalid organization lease");
  EXPECT_EQ(message_of([&] { window->renew_organization_authority_at(now, 0s); }), "invalid organization lease");
  EXPECT_NO_THROW(window->renew_organization_authority_at(now, 30s));
  clock.advance(30s);
  // Nobody called `stop`: the lease running out stops the window.
  EXPECT_TRUE(window->is_stopped());
  EXPECT_FALSE(window->accepting_new_sessions());
  EXPECT_EQ(message_of([&] { window->renew_organization_authority_at(now, 30s); }), "organization lease expired");

  auto other = make();
  const auto old = qz_stream::lease_clock::ClockSample::now(clock);
  clock.advance(30s);
  // The lease counts from the sample and not from the call. The sample is 30 s old, so 30 s - 30 s
  // leaves nothing to grant.
  EXPECT_EQ(message_of([&] { other->renew_organization_authority_at(old, 30s); }), "organization lease expired");
  // A refused renewal does not stop a window that holds no lease yet.
  EXPECT_FALSE(other->is_stopped());
}

TEST_F(WindowTest, RetireIfIdleAndStop) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  prove(viewer);
  EXPECT_FALSE(window->is_stopped());
  admit(viewer, 1);
  window->approve_admission(1);
  EXPECT_TRUE(window->retire_if_idle());  // active: nothing done
  window->stop();
  // Stopping twice is allowed and changes nothing.
  window->stop();
  EXPECT_TRUE(window->is_stopped());
  EXPECT_TRUE(window->consumed_session_finished());
  // The result tells whether the window is still in use: true above with an active admission,
  // false now that it is stopped.
  EXPECT_FALSE(window->retire_if_idle());
  EXPECT_EQ(message_of([&] { admit(viewer, 2); }), "support window stopped");
}

TEST_F(WindowTest, InjectedFailureMakesTheStateUnusable) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  // The hook throws inside the window's own work. The caller sees the window's general error and
  // not the text "injected".
  window->inject_fault_for_tests([] { throw std::logic_error("injected"); });
  EXPECT_EQ(message_of([&] { window->begin(viewer.attempt(), viewer.start()); }), "support state unavailable");
  // Taking the hook away does not repair the window. After a failure halfway through, its state is
  // never used again.
  window->inject_fault_for_tests(nullptr);
  EXPECT_EQ(message_of([&] { window->begin(viewer.attempt(), viewer.start()); }), "support state unavailable");
  // The queries do not throw on the broken state but answer as for a closed window, so code that
  // polls them comes to an end.
  EXPECT_TRUE(window->is_stopped());
  EXPECT_TRUE(window->unused_window_expired());
  EXPECT_TRUE(window->consumed_session_finished());
  EXPECT_FALSE(window->accepting_new_sessions());
  EXPECT_FALSE(window->retire_if_idle());
  EXPECT_EQ(message_of([&] { window->bind_broker_request({}); }), "attended state unavailable");
  // Stopping has to work on the broken state as well, since owners call it while cleaning up.
  window->stop();
}

TEST_F(WindowTest, ProtectedScopeBinding) {
  // Before a scope is bound this neither throws nor records anything, as the next line shows. The
  // same request is bound again further down, after the scope.
  window->bind_broker_request(std::vector<std::uint8_t>{1});
  EXPECT_FALSE(window->broker_request_bound());
  sa::ScopePolicy policy{fingerprint(), "workspace", "host"};
  EXPECT_EQ(message_of([&] { window->bind_protected_scope(policy, 0, 1, nullptr); }), "invalid attended runtime scope");
  // The desktop callback is asked during binding already, so a scope is not bound to a desktop
  // that is away.
  EXPECT_EQ(message_of([&] { window->bind_protected_scope(policy, 1, 1, [] { return false; }); }),
            "attended desktop unavailable");
  sa::ScopePolicy other = policy;
  other.host_fingerprint[0] ^= 1;
  EXPECT_EQ(message_of([&] { window->bind_protected_scope(other, 1, 1, nullptr); }),
            "managed host fingerprint does not match the loaded host identity");
  EXPECT_EQ(message_of([&] { window->set_broker_signer(nullptr); }), "attended protected scope missing");
  // The refused calls above left no scope behind, so this first valid one succeeds. From here on
  // the scope is fixed, even for another second argument.
  window->bind_protected_scope(policy, 1, 1, [] { return true; });
  EXPECT_EQ(message_of([&] { window->bind_protected_scope(policy, 2, 1, nullptr); }), "attended scope already bound");
  window->bind_broker_request(std::vector<std::uint8_t>{1});
  EXPECT_TRUE(window->broker_request_bound());
  EXPECT_EQ(message_of([&] { window->bind_broker_request(std::vector<std::uint8_t>{2}); }),
            "attended broker request already bound");
  // Names the same workspace and host as the bound policy.
  auto signer = std::make_shared<const qz_stream::support_runtime::BrokerProofSigner>(
      "workspace", "host", std::string(64, 'a'), std::make_shared<const sa::crypto::SigningKey>());
  window->set_broker_signer(signer);
  EXPECT_EQ(message_of([&] { window->set_broker_signer(signer); }), "attended broker signer already set");
}

// Reconnects need real connections: the watcher learns of the close from the connection.
struct ReconnectTest : WindowTest {
  // Belongs to the derived fixture, so it is destroyed before the base's window and clock, to
  // which the watchers refer.
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-window-test", .workers = 1});
  std::vector<std::unique_ptr<qz_test::QuicPair>> pairs;

  // Replaces the window the base made, which has no runtime and so could not watch a connection.
  ReconnectTest() { window = make(runtime.handle()); }
  ~ReconnectTest() override {
    for (auto& p : pairs) p->close();
    // The runtime's shutdown ends the watchers that still sleep out their grace on the manual
    // clock, before the clock goes.
    runtime.shutdown(std::chrono::seconds(10));
  }

  // Each pair is held by pointer, so a reference returned earlier stays valid when a later call
  // makes the vector grow. The tests go on using `first` after opening `second`.
  qz_test::QuicPair& pair() {
    pairs.push_back(std::make_unique<qz_test::QuicPair>());
    pairs.back()->open(runtime);
    return *pairs.back();
  }
  sa::AdmissionOutcome admit_on(const SupportViewer& viewer, qz_test::QuicPair& p) {
    // Viewer and host each take the exporter from their own end. The two agree only on the same
    // connection, which is what ties the proof to it.
    const auto exporter = runtime.block_on(sa::exporter(p.viewer));
    return window->admit(viewer.proof(fingerprint(), exporter), runtime.block_on(sa::exporter(p.host)), p.host);
  }
};

TEST_F(ReconnectTest, ViewerCloseOpensTheGraceAndANewConnectionResumes) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  prove(viewer);
  auto& first = pair();
  ASSERT_EQ(admit_on(viewer, first).generation, 1u);
  window->approve_admission(1);
  // Taken while the connection is still open, for the attempt to use it again after the close.
  const auto first_exporter = runtime.block_on(sa::exporter(first.host));
  // The same connection cannot resume the admission even once it is inactive.
  first.viewer.close(0, "bye");
  clock.wait_for_sleepers(1);  // the watcher recorded the disconnect and sleeps out the grace
  EXPECT_FALSE(window->consumed_session_finished());
  // During the grace the admission still counts as in use, so the window is not retired.
  EXPECT_TRUE(window->retire_if_idle());
  // The proof itself is correct for this exporter. It is refused because the exporter is the one
  // already used by the first admission.
  EXPECT_EQ(message_of([&] { window->admit(viewer.proof(fingerprint(), first_exporter), first_exporter, std::nullopt); }),
            "support reconnect requires a fresh channel");
  SupportViewer stranger(std::string(kPassword), "a-2");
  auto& second = pair();
  {
    const auto exporter = runtime.block_on(sa::exporter(second.host));
    // MAC and signature are empty, yet the error names the viewer: the attempt id is compared
    // before the proof is checked.
    EXPECT_EQ(message_of([&] { window->admit(sa::AdmissionProof{"a-2", {}, {}}, exporter, std::nullopt); }),
              "support reconnect viewer changed");
  }
  const auto resumed = admit_on(viewer, second);
  EXPECT_TRUE(resumed.reconnect);
  // Each admission raises the generation, 1 then 2, so an approval still meant for the first
  // connection is refused below.
  EXPECT_EQ(resumed.generation, 2u);
  EXPECT_EQ(message_of([&] { window->approve_admission(1); }), "support admission replaced");
}

TEST_F(ReconnectTest, GraceRunsOutThenTheWatcherDropsTheAdmission) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  prove(viewer);
  auto& first = pair();
  admit_on(viewer, first);
  window->approve_admission(1);
  first.viewer.close(0, "bye");
  clock.wait_for_sleepers(1);
  clock.suspend(30s);  // the grace runs out on the boot clock; the watcher still sleeps
  EXPECT_TRUE(window->consumed_session_finished());
  auto& second = pair();
  // The watcher has not woken yet, so the admission is still there. The refusal comes from
  // comparing times, and a late watcher therefore cannot lengthen the grace.
  EXPECT_EQ(message_of([&] { admit_on(viewer, second); }), "support reconnect expired");
  clock.advance(30s);  // the watcher wakes and drops the admission
  // The watcher runs on the runtime's thread: wait for its change, with a generous bound.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Until the watcher has dropped the admission the error stays "support reconnect expired", so
  // the loop waits for the text to change. The bound is in real time, because the manual clock
  // does not move by itself.
  while (message_of([&] { admit_on(viewer, second); }) != "support reconnect unavailable" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  // Asked once more, so that a loop which ran out of time fails here with the message it got.
  EXPECT_EQ(message_of([&] { admit_on(viewer, second); }), "support reconnect unavailable");
  EXPECT_FALSE(window->retire_if_idle());
}

TEST_F(ReconnectTest, HostCloseLeavesNoReconnect) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  prove(viewer);
  auto& first = pair();
  admit_on(viewer, first);
  window->approve_admission(1);
  first.host.close(3, "host done");
  // Waits until the watcher has dealt with the close. No time passes afterwards, so the refusal is
  // due to the host having closed and not to a grace that ran out.
  clock.wait_for_sleepers(1);
  auto& second = pair();
  EXPECT_EQ(message_of([&] { admit_on(viewer, second); }), "support reconnect unavailable");
}

TEST_F(ReconnectTest, RoundTripThroughExchangeTextsAndTheConnectionBinding) {
  SupportViewer viewer(std::string(kPassword), "a-1");
  // The viewer's start as a mailbox text, read by the host side.
  const auto start = rt::decode_message(rt::message(rt::ExchangeStart{viewer.attempt(), viewer.start()}));
  // A reference into `start`, which has to stay a named variable for as long as `s` is used.
  const auto& s = std::get<rt::ExchangeStart>(start);
  const auto challenge_text = rt::message(rt::ExchangeChallenge{window->begin(s.attempt, s.ke1)});
  // Copied out with `auto`, since the decoded message is a temporary that is gone at the end of
  // the statement.
  const auto challenge = std::get<rt::ExchangeChallenge>(rt::decode_message(challenge_text)).challenge;
  const auto ke3 = viewer.finish(challenge, binding());
  const auto finish = std::get<rt::ExchangeFinish>(
      rt::decode_message(rt::message(rt::ExchangeFinish{"a-1", ke3, viewer.seal_payload(std::vector<std::uint8_t>{9})})));
  rt::Descriptor descriptor{2, {"192.168.7.2:40000"}, {}};
  const std::string plain = qz_base::json::encode(descriptor);
  const auto done = window->finish_with_viewer_payload(finish.attempt_id, finish.ke3, finish.viewer_payload, bytes(plain));
  const auto sealed =
      std::get<rt::ExchangeDescriptor>(rt::decode_message(rt::message(rt::ExchangeDescriptor{done.sealed}))).sealed;
  const auto envelope = viewer.open(sealed);
  const auto opened = qz_base::json::decode<rt::Descriptor>(std::span<const std::uint8_t>(envelope.descriptor));
  EXPECT_NO_THROW(rt::validate_descriptor(opened));

  auto& media = pair();
  // The viewer checks the certificate it reached against the fingerprint it was sealed.
  EXPECT_EQ(envelope.host_fingerprint, fingerprint());
  // Takes the fingerprint from the opened envelope, as a viewer has no other source for it. The
  // host's own value must give the same transcript, or the admission fails.
  const auto proof = viewer.proof(envelope.host_fingerprint, runtime.block_on(sa::exporter(media.viewer)));
  const auto outcome = window->admit(proof, runtime.block_on(sa::exporter(media.host)), media.host);
  EXPECT_NO_THROW(viewer.check_reply(fingerprint(), runtime.block_on(sa::exporter(media.viewer)), outcome.reply_mac));
  window->approve_admission(outcome.generation);
  // The same proof replayed on another connection does not bind to it.
  media.viewer.close(0, "bye");
  clock.wait_for_sleepers(1);
  // A new connection within the grace and the right viewer, so the reconnect itself would be
  // allowed. What fails is the old proof, whose MAC covers the first connection's exporter.
  auto& other = pair();
  EXPECT_EQ(message_of([&] { window->admit(proof, runtime.block_on(sa::exporter(other.host)), other.host); }),
            "support channel authentication failed");
}

}  // namespace
