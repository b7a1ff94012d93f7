// The Team host's admission, lease monitor and controller request against the fake Team
// controller on loopback, with a scripted viewer over a real QUIC connection and the injectable
// clock for every lease time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "client/admission/admission.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/managed/admission.hpp"
#include "host/managed/authorize.hpp"
#include "host/managed/presence.hpp"
#include "host/managed/relay.hpp"
#include "host/managed/lease.hpp"
#include "host/session/approval.hpp"
#include "host/session/tests/test_peer.hpp"
#include "host/managed/tests/fixtures.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/quic_pair.hpp"
#include "tests/managed/team_viewer.hpp"

namespace ms = qz_stream::managed_session;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Sixty-four characters in two cases. The fixture gives the same string to the fake controller and
// to the policy, and the tests compare it with the bearer that arrives, so a change of case on the
// way would show.
const std::string kHostToken = std::string(32, 'a') + std::string(32, 'B');

std::shared_ptr<ms::ManagedHostPolicy> policy_for(const qz_test::FakeTeamController& fake) {
  return qz_test::managed::policy(fake.http_address(), kHostToken);
}

// A loopback port that was just free: nothing listens there.
std::string closed_port_address() {
  // Port 0 lets the system pick a free port. The acceptor is destroyed on return, so a later
  // connect to the returned address finds no listener and is refused instead of timing out.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return fmt::format("http://127.0.0.1:{}/", a.local_endpoint().port());
}

// Rethrows the stored exception to get its type back. The library's own error is caught first
// because it can give its whole chain of messages, while another standard exception has only
// what(). An exception of any other type leaves this function.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const qz_base::Error& err) {
    return err.chain();
  } catch (const std::exception& err) {
    return err.what();
  }
}

// Shared base of the tests here: a fake controller and a policy pointing at it, a hand-moved clock
// and a two-worker runtime. The fake reads the same clock as the code under test, so lease times
// on both sides agree and move only when a test moves them.
class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() : rt_(qz_base::Runtime::multi_thread({.name = "qz-managed-test", .workers = 2})) {
    fake_.set_host_token(kHostToken);
    fake_.set_clock(&clock_);
    policy_ = policy_for(fake_);
  }

  // The outcome of one controller request: the decoded lease or the error's chain.
  std::string post(const std::string& path) {
    try {
      auto [status, lease] = rt_.block_on(ms::post_json_typed_with_status<ms::ManagedLease>(
          policy_, path, ms::BindingRequest{std::string(64, '0')}));
      return fmt::format("{} {}", status, lease.session_id);
    } catch (const qz_base::Error& e) {
      // A copy that outlives the handler, because the text alone does not carry the stage or the
      // retry class that the caller checks afterwards.
      last_ = std::make_shared<qz_base::Error>(e);
      return e.chain();
    }
  }

  // The order of these members matters. They are destroyed from the bottom up, so the runtime goes
  // before the policy, the fake and the clock that its tasks may still refer to. It is also
  // constructed after them, although the constructor's initializer list names only the runtime.
  qz_base::ManualClock clock_;
  qz_test::FakeTeamController fake_;
  std::shared_ptr<ms::ManagedHostPolicy> policy_;
  qz_base::Runtime rt_;
  std::shared_ptr<qz_base::Error> last_;
};

// A valid lease for the clock's current time, filled up with trailing spaces, which JSON allows
// after the value. The size can thus be set to the byte without changing the meaning: 4096 must
// decode and 4097 must be refused for length alone. A body already as long as pad_to is left as it
// is.
std::string lease_body(const qz_base::Clock& clock, std::size_t pad_to = 0) {
  auto l = qz_test::managed::lease(clock.unix_ms());
  l.session_id = "s-9";
  std::string body = qz_base::json::encode(l);
  if (body.size() < pad_to) body.append(pad_to - body.size(), ' ');
  return body;
}

TEST_F(ControllerFixture, RequestOutcomesAndTheirClasses) {
  // One scripted reply and what must come of it. An empty result leaves the text unchecked, as for
  // the reply that is not JSON, where only the stage is compared. An empty stage skips the failure
  // lookup, and retryable counts only when the request failed.
  struct Case {
    const char* name;
    qz_test::ControllerReply reply;
    std::string result;
    bool retryable;
    std::optional<std::uint32_t> stage;
  } cases[] = {
      {"404", {.status = 404, .body = "{}"}, "controller denied managed session (404 Not Found)", false, {}},
      {"403", {.status = 403, .body = "{}"}, "controller denied managed session (403 Forbidden)", false, {}},
      // A refusal is read from its status: a body that breaks off or stalls does not hide it.
      {"403 cut short", {.status = 403, .body = R"({"code":"forbidden"})", .cut = qz_test::ControllerReply::Cut::InBody},
       "controller denied managed session (403 Forbidden)", false, {}},
      {"403 whose body stalls",
       {.status = 403, .body = R"({"code":"forbidden"})", .cut = qz_test::ControllerReply::Cut::StallInBody},
       "controller denied managed session (403 Forbidden)", false, {}},
      {"429", {.status = 429, .body = "{}", .retry_after = 3},
       "managed controller request failed: controller request stage failed: controller returned 429 Too Many Requests",
       false, 6},
      {"503", {.status = 503, .body = "{}"},
       "managed controller request failed: controller request stage failed: controller returned 503 Service "
       "Unavailable",
       false, 6},
      // Another status is classed by its status alone as well: its body is not read either.
      {"503 cut short", {.status = 503, .body = R"({"code":"busy"})", .cut = qz_test::ControllerReply::Cut::InBody},
       "managed controller request failed: controller request stage failed: controller returned 503 Service "
       "Unavailable",
       false, 6},
      {"503 whose body stalls",
       {.status = 503, .body = R"({"code":"busy"})", .cut = qz_test::ControllerReply::Cut::StallInBody},
       "managed controller request failed: controller request stage failed: controller returned 503 Service "
       "Unavailable",
       false, 6},
      {"429 whose body stalls",
       {.status = 429, .body = R"({"code":"slow down"})", .cut = qz_test::ControllerReply::Cut::StallInBody},
       "managed controller request failed: controller request stage failed: controller returned 429 Too Many Requests",
       false, 6},
      {"302", {.status = 302, .body = "{}"},
       "managed controller request failed: controller request stage failed: controller returned 302 Found", false, 6},
      {"4096 bytes", {.body = lease_body(clock_, 4096)}, "200 s-9", false, {}},
      {"4097 bytes", {.body = lease_body(clock_, 4097)},
       "managed controller request failed: controller request stage failed: controller response is too large", false,
       9},
      {"not JSON", {.body = "<html>"}, "", false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the answer for this case just before its request, so each pass of the loop meets its
    // own reply.
    fake_.script_http("/v2/test", {c.reply});
    // Without this a case that succeeds, such as the 4096-byte one, would be judged by the error
    // left from the case before.
    last_.reset();
    const std::string got = post("/v2/test");
    if (!c.result.empty()) {
      EXPECT_EQ(got, c.result);
    }
    // The stage tells how far the request got. In this table 6 goes with an answered status that
    // is not a denial, 9 with a body over the limit and 10 with a body that does not decode. The
    // 403 and 404 rows give no stage, so nothing is looked up for them.
    if (c.stage) {
      ASSERT_TRUE(last_);
      const auto* failure = qz_base::find<ms::ControllerRequestFailure>(*last_);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->stage(), *c.stage);
    }
    if (last_) {
      EXPECT_EQ(ms::retryable_host_controller_error(*last_), c.retryable);
    }
  }
  // Every request carried the host token as its bearer.
  for (const auto& r : fake_.requests("/v2/test")) EXPECT_EQ(r.authorization, "Bearer " + kHostToken);
}

TEST_F(ControllerFixture, RefusedConnectionIsRetryable) {
  // Works on a copy, since the policy is shared through a pointer: changing the authority in place
  // would redirect the fixture's own policy too.
  auto dead = std::make_shared<ms::ManagedHostPolicy>(*policy_);
  dead->authority = closed_port_address();
  try {
    (void)rt_.block_on(ms::post_json_typed_with_status<ms::ManagedLease>(dead, "/v2/x", ms::BindingRequest{}));
    FAIL() << "a request to a closed port succeeded";
  } catch (const qz_base::Error& e) {
    EXPECT_TRUE(ms::retryable_host_controller_error(e)) << e.chain();
    const auto* failure = qz_base::find<ms::ControllerRequestFailure>(e);
    ASSERT_NE(failure, nullptr);
    // A refused connection fails at stage 3, earlier than the 6 of an answered status, and it is
    // retryable where the answered failures in the table above are not.
    EXPECT_EQ(failure->stage(), 3u);
    // The error text may end up in front of people, so the host token must not appear in any part
    // of the chain.
    EXPECT_EQ(e.chain().find(kHostToken), std::string::npos);
  }
}

// ---- admission -------------------------------------------------------------------------------

struct ViewerResult {
  // Set as soon as the acknowledgement is read, so it survives an error in a later step. A test
  // can therefore see both an ack and an error, for example when the host accepts the grant but
  // then closes during the approval.
  std::optional<ms::ManagedLease> ack;
  std::string error;
  std::optional<std::array<std::uint8_t, 2>> approval;  // the decision after "pending"
};

// What the scripted viewer does. By default it sends a correctly signed frame for "host-1" and
// skips the approval exchange; each test changes only the part it is about.
struct ViewerScript {
  std::string grant_id;
  std::string grant_token;
  // Not owned: the key must live until the viewer has run. It may stay null only when raw is set,
  // because the signing step is then skipped.
  const qz_test::team::ViewerKey* key = nullptr;
  std::string host_id = "host-1";
  std::optional<std::vector<std::uint8_t>> raw;  // sent instead of the grant frame
  bool approval = false;                          // run the local approval exchange
  std::array<std::uint8_t, 2> hello = ms::kApprovalHello;
};

// Plays the viewer's side in order: authentication stream, acknowledgement, optional approval
// stream, then the first byte of a media stream. Errors are returned as text and not thrown, so
// the caller can still go on to collect the host's result.
asio::awaitable<ViewerResult> run_viewer(qz_net::quic::Connection conn, ViewerScript s) {
  ViewerResult out;
  try {
    auto auth = co_await conn.open_bi();
    if (s.raw) {
      co_await auth.first.write_all(*s.raw);
    } else {
      // The binding is derived from this connection and goes into the signed statement, so the
      // signature is tied to this connection as well as to the grant.
      const std::string binding = co_await ms::channel_binding(conn);
      // The host id is part of the signed statement but not of the frame. A viewer that signed for
      // another host therefore sends a frame that looks well formed, and only a check of the
      // signature can tell.
      ms::AuthFrame frame{1, s.grant_id, s.grant_token,
                          s.key->sign(qz_test::team::signed_statement(s.grant_id, s.host_id, binding))};
      co_await ms::write_frame(auth.first, frame);
    }
    // Ends the sending half before waiting for the answer; the receiving half of the same stream
    // stays open for the acknowledgement.
    co_await auth.first.finish();
    out.ack = co_await ms::read_viewer_ack(auth.second);
    if (s.approval) {
      auto approval = co_await conn.open_bi();
      co_await approval.first.write_all(std::span<const std::uint8_t>(s.hello));
      // The host sends two bytes to say that the request is pending and two more with the
      // decision. Both reads are exact, so the first wait is short and the second lasts as long as
      // the person takes. The value of the first pair is not checked here.
      std::array<std::uint8_t, 2> pending{};
      co_await approval.second.read_exact(pending);
      std::array<std::uint8_t, 2> decision{};
      co_await approval.second.read_exact(decision);
      out.approval = decision;
      // After anything but an approval the viewer stops without opening a media stream, and
      // returns the decision with no error.
      if (decision != ms::kApprovalApproved) co_return out;
    }
    // Opening a QUIC stream sends nothing by itself. The host learns of the stream only when the
    // first byte arrives, which is why one is written.
    auto media = co_await conn.open_bi();
    const std::array<std::uint8_t, 1> tag{1};
    co_await media.first.write_all(std::span<const std::uint8_t>(tag));
  } catch (const std::exception&) {
    out.error = error_text(std::current_exception());
  }
  co_return out;
}

// Adds a real QUIC connection to the controller fixture. admit() runs both ends against each
// other, and viewer_close() then reads how the host ended the connection.
class AdmissionTest : public ControllerFixture {
 protected:
  void SetUp() override { pair_.open(rt_); }
  void TearDown() override { pair_.close(); }

  struct Outcome {
    ViewerResult viewer;
    std::optional<ms::HostAuthenticated> host;
    std::string host_error;
  };

  // Runs one admission from both ends and returns what each saw. The host is spawned first and the
  // viewer driven from the test's thread, since each waits for the other's messages and running
  // them one after the other would never finish. A null policy or clock is replaced by the
  // fixture's.
  Outcome admit(ViewerScript script, ms::PolicyRef policy = nullptr, ms::AdmissionEnv env = {}) {
    if (!policy) policy = policy_;
    if (!env.clock) env.clock = &clock_;
    // The lambda captures nothing and takes what it needs by value: a coroutine's arguments are
    // kept in its own frame, whereas captures stay in the lambda object and are gone when that is.
    auto host = [](qz_net::quic::Connection conn, ms::PolicyRef p,
                   ms::AdmissionEnv e) -> asio::awaitable<std::optional<ms::HostAuthenticated>> {
      auto first = co_await conn.accept_bi();
      auto result = co_await ms::authenticate_host(std::move(first), conn, std::move(p), e);
      co_return std::optional<ms::HostAuthenticated>(std::move(result));
    };
    auto task = rt_.spawn("host-admission", host(pair_.host, policy, env));
    Outcome out;
    out.viewer = rt_.block_on(run_viewer(pair_.viewer, std::move(script)));
    try {
      out.host = rt_.block_on(task.join());
    } catch (const qz_base::Error& e) {
      out.host_error = e.chain();
      // The caller of a failed admission closes the connection, with a code and reason chosen from
      // the error. The tests that check viewer_close() depend on this step.
      ms::close_failed_admission(pair_.host, e);
    }
    return out;
  }

  // Blocks until the viewer's end has been closed, so it belongs after an admission that failed.
  // On a connection that stays open it would not return.
  std::optional<std::pair<std::uint64_t, std::string>> viewer_close() {
    auto reason = rt_.block_on(pair_.viewer.closed());
    return std::make_pair(reason.code(), reason.reason());
  }

  qz_test::QuicPair pair_;
  qz_test::team::ViewerKey key_;
};

TEST_F(AdmissionTest, GrantIsConsumedIntoALeaseAndAcknowledgedWithoutTheOwnerFlag) {
  qz_test::LeaseTerms terms;
  // Set at the controller to show the difference below: the host's own lease keeps the owner flag,
  // but the copy acknowledged to the viewer leaves it out.
  terms.team_owner = true;
  const auto grant = fake_.issue_grant(key_.public_key(), terms);
  auto out = admit({grant.grant_id, grant.grant_token, &key_});
  ASSERT_TRUE(out.host) << out.host_error;
  EXPECT_EQ(out.viewer.error, "");
  ASSERT_TRUE(out.viewer.ack);
  EXPECT_EQ(out.viewer.ack->team_owner, std::nullopt);
  EXPECT_EQ(out.viewer.ack->local_approval_required, std::nullopt);
  EXPECT_EQ(out.host->lease.team_owner, true);
  EXPECT_EQ(out.viewer.ack->session_id, out.host->lease.session_id);
  // The proof can be had only while the lease is live, so a call that does not throw shows that
  // the guard was handed over in working order.
  EXPECT_NO_THROW((void)out.host->guard.authorization_view().live_proof());

  // The consume carried the host token, the grant and this connection's binding.
  const auto consumed = fake_.requests("/v2/host/session-grants/consume");
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0].authorization, "Bearer " + kHostToken);
  const auto request = qz_base::json::decode<ms::ConsumeRequest>(consumed[0].body);
  // The host's end computes the same binding as the viewer's, so it can be recomputed here from
  // the host's connection and compared with what was sent.
  EXPECT_EQ(request.channel_binding, rt_.block_on(ms::channel_binding(pair_.host)));
  EXPECT_EQ(request.capabilities, (std::vector<std::string>{"managed-multi-client-v1", "team-owner-role-v1"}));

  // Dropping the guard ends the lease at the controller.
  out.host.reset();
  // The path is matched by its beginning, because the session id in the middle comes from the
  // fake. The full target is then checked for the "/end" part.
  EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/", 1));
  const auto ended = fake_.requests("/v2/host/sessions/");
  EXPECT_NE(ended.at(0).target.find("/end"), std::string::npos);
}

TEST_F(AdmissionTest, ACallerThatReadTheTagItselfAdmitsTheSame) {
  // As the persistent host's loop does: it reads the first byte to tell the stream's kind.
  const auto grant = fake_.issue_grant(key_.public_key());
  auto host = [](qz_net::quic::Connection conn, ms::PolicyRef p,
                 qz_base::Clock* clock) -> asio::awaitable<std::optional<ms::HostAuthenticated>> {
    auto first = co_await conn.accept_bi();
    std::array<std::uint8_t, 1> tag{};
    co_await first.second.read_exact(tag);
    if (tag[0] != ms::kAuthStreamTag) co_return std::nullopt;
    // AlreadyRead says that the tag is gone from the stream. Reading it again would take the first
    // byte of the frame's length for a tag.
    auto result = co_await ms::authenticate_host_with_mode(std::move(first), conn, std::move(p),
                                                           ms::TagMode::AlreadyRead, {.clock = clock});
    co_return std::optional<ms::HostAuthenticated>(std::move(result));
  };
  auto task = rt_.spawn("host-admission", host(pair_.host, policy_, &clock_));
  const auto viewer = rt_.block_on(run_viewer(pair_.viewer, {grant.grant_id, grant.grant_token, &key_}));
  EXPECT_EQ(viewer.error, "");
  const auto admitted = rt_.block_on(task.join());
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->lease.session_id, viewer.ack->session_id);
}

TEST_F(AdmissionTest, ASignatureOverAnotherHostIsRefusedByTheController) {
  const auto grant = fake_.issue_grant(key_.public_key());
  ViewerScript s{grant.grant_id, grant.grant_token, &key_};
  // The grant belongs to "host-1". The frame itself is in order, so the host passes it on and the
  // refusal comes back from the controller as a 403.
  s.host_id = "host-2";
  auto out = admit(s);
  EXPECT_FALSE(out.host);
  EXPECT_EQ(out.host_error, "controller denied managed session (403 Forbidden)");
  EXPECT_EQ(viewer_close(), std::make_pair(std::uint64_t{3}, std::string("managed authorization required")));
}

TEST_F(AdmissionTest, MalformedFramesAreRefusedBeforeAnyConsume) {
  // A frame with the right shape: a 64-character token and a 128-character signature. The cases
  // each spoil one thing and keep the rest valid, including the length field: the unknown key
  // replaces the final brace by seven characters, hence size + 6, and the signature of 126 gives
  // size - 2.
  const std::string frame_json = R"({"version":1,"grant_id":"g","grant_token":")" + std::string(64, 'a') +
                                 R"(","viewer_signature":")" + std::string(128, 'b') + R"("})";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> raw;
    std::string message;
  } cases[] = {
      {"wrong tag", qz_test::team::raw_frame(5, static_cast<std::uint32_t>(frame_json.size()), frame_json),
       "managed authentication stream has the wrong tag"},
      {"length 0", qz_test::team::raw_frame(6, 0, ""), "managed authentication frame length is invalid"},
      {"length 4097", qz_test::team::raw_frame(6, 4097, std::string(4097, ' ')),
       "managed authentication frame length is invalid"},
      {"unknown key",
       qz_test::team::raw_frame(6, static_cast<std::uint32_t>(frame_json.size() + 6),
                                frame_json.substr(0, frame_json.size() - 1) + R"(,"x":1})"),
       "decode managed authentication frame"},
      {"short signature",
       qz_test::team::raw_frame(6, static_cast<std::uint32_t>(frame_json.size() - 2),
                                R"({"version":1,"grant_id":"g","grant_token":")" + std::string(64, 'a') +
                                    R"(","viewer_signature":")" + std::string(126, 'b') + R"("})"),
       "managed viewer signature must be 128 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed admission closes its connection, so each case needs a new one. It is swapped into
    // pair_, where admit() and viewer_close() look, and swapped out again below, so the fixture's
    // own pair is back in place for the next case and for TearDown.
    qz_test::QuicPair pair;
    pair.open(rt_);
    std::swap(pair, pair_);
    ViewerScript s;
    s.raw = c.raw;
    auto out = admit(s);
    EXPECT_FALSE(out.host);
    // Compares only the beginning, since the chain can go on with details, such as the decoder's
    // own message after "decode managed authentication frame".
    EXPECT_EQ(out.host_error.substr(0, c.message.size()), c.message);
    EXPECT_EQ(viewer_close(), std::make_pair(std::uint64_t{3}, std::string("managed authorization required")));
    std::swap(pair, pair_);
    pair.close();
  }
  // Covers all the cases at once: none of the bad frames cost a request or used up a grant.
  EXPECT_TRUE(fake_.requests("/v2/host/session-grants/consume").empty());
}

TEST_F(AdmissionTest, LeasesTheHostCannotTrustAreRefused) {
  // Each case alters one point of an otherwise good lease. The expired one moves server_time along
  // with expires_at, so the lease still has a span of 100 ms between them and is out of date only
  // by the host's clock, by one millisecond.
  struct Case {
    const char* name;
    std::function<void(ms::ManagedLease&)> change;
    std::string message;
  } cases[] = {
      {"local approval set by the controller", [](auto& l) { l.local_approval_required = false; },
       "controller cannot set local host approval policy"},
      {"another host", [](auto& l) { l.host_id = "host-2"; },
       "controller lease target does not match managed host configuration"},
      {"already expired", [this](auto& l) { l.expires_at = clock_.unix_ms() - 1; l.server_time = l.expires_at - 100; },
       "managed lease elapsed before admission completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::QuicPair pair;
    pair.open(rt_);
    std::swap(pair, pair_);
    auto lease = qz_base::json::decode<ms::ManagedLease>(lease_body(clock_));
    c.change(lease);
    // The scripted answer takes the place of the one the fake would build from the grant, so the
    // altered lease reaches the host although the grant and the signature are good.
    fake_.script_http("/v2/host/session-grants/consume", {{.body = qz_base::json::encode(lease)}});
    const auto grant = fake_.issue_grant(key_.public_key());
    auto out = admit({grant.grant_id, grant.grant_token, &key_});
    EXPECT_FALSE(out.host);
    EXPECT_EQ(out.host_error, c.message);
    std::swap(pair, pair_);
    pair.close();
  }
}

TEST_F(AdmissionTest, UnreachableControllerClosesWithSeventySix) {
  fake_.script_http("/v2/host/session-grants/consume", {{.hang = true}});
  auto dead = std::make_shared<ms::ManagedHostPolicy>(*policy_);
  dead->authority = closed_port_address();
  const auto grant = fake_.issue_grant(key_.public_key());
  auto out = admit({grant.grant_id, grant.grant_token, &key_}, dead);
  EXPECT_FALSE(out.host);
  // Code 76 sets an unreachable controller apart from a refusal, which closes with 3, so the
  // viewer can tell the two apart.
  EXPECT_EQ(viewer_close(), std::make_pair(std::uint64_t{76}, std::string("managed controller unavailable")));
}

// Adds a running approval gate in a directory of its own, and a thread that plays the person at
// the host by reading the gate's status file and writing a decision file.
class ApprovalTest : public AdmissionTest {
 protected:
  void SetUp() override {
    AdmissionTest::SetUp();
    // The process id keeps test processes that run at the same time apart. What an earlier process
    // with the same id may have left is removed first, so an old decision cannot be picked up.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("qz-managed-approval-{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Replaces the mode instead of adding to it, so the directory is open to its owner alone
    // whatever the umask was.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    qz_stream::host_approval::GateOptions o;
    o.dir = dir_ / "approval-actions";
    // Runs on each pass of the gate's watcher. The count is raised under the lock that the waiting
    // thread's condition is checked under; otherwise a pass could fall between its check and its
    // wait and be missed.
    o.on_pass = [this] {
      {
        std::lock_guard lock(mutex_);
        ++passes_;
      }
      cv_.notify_all();
    };
    gate_ = qz_stream::host_approval::Gate::start(std::move(o));
  }
  void TearDown() override {
    // The gate has to go first. Its watcher works below dir_, and its callback uses mutex_, cv_
    // and passes_, which are declared after gate_ and would be destroyed before it if it were left
    // to the destructor.
    gate_.reset();
    std::filesystem::remove_all(dir_);
    AdmissionTest::TearDown();
  }

  // The person at the host answers the first request that appears.
  std::thread answer(bool approve) {
    return std::thread([this, approve] {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      // Starting from zero means that passes made before this thread ran count as news, so a
      // request already on display is found at once.
      std::uint64_t seen = 0;
      while (std::chrono::steady_clock::now() < give_up) {
        {
          // After each pass of the gate's watcher, which is when its status file changes.
          std::unique_lock lock(mutex_);
          cv_.wait_until(lock, give_up, [&] { return passes_ != seen; });
          seen = passes_;
        }
        auto snap = qz_test::approval::read_status(gate_->dir(), gate_->pid());
        // No readable status yet, or nothing pending: go back and wait for the next pass.
        if (snap && !snap->pending.empty()) {
          seen_user_ = snap->pending[0].user_id;
          qz_test::approval::Decision d;
          d.approve = approve;
          d.ids = {snap->pending[0].id};
          // Stamped from the real clock of the approval code, not from the fixture's manual clock,
          // which may stand at a quite different time.
          d.issued_ms = qz_stream::host_actions::now_ms();
          qz_test::approval::write_decision(gate_->dir(), *snap, d);
          return;
        }
      }
    });
  }

  std::filesystem::path dir_;
  std::shared_ptr<qz_stream::host_approval::Gate> gate_;
  std::string seen_user_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t passes_ = 0;
};

TEST_F(ApprovalTest, ThePersonAtTheHostApproves) {
  const auto grant = fake_.issue_grant(key_.public_key());
  ViewerScript s{grant.grant_id, grant.grant_token, &key_};
  s.approval = true;
  auto person = answer(true);
  auto out = admit(s, policy_->with_gate(gate_));
  person.join();
  ASSERT_TRUE(out.host) << out.host_error;
  ASSERT_TRUE(out.viewer.ack);
  // The flag comes from the host, which has a gate in its policy here. Without a gate the same
  // field is absent from the acknowledgement, and a controller that sets it is refused.
  EXPECT_EQ(out.viewer.ack->local_approval_required, true);
  EXPECT_EQ(out.viewer.approval, ms::kApprovalApproved);
  // Read after the join, so the answering thread's write is finished. It shows that the person was
  // told which user is asking.
  EXPECT_EQ(seen_user_, "user-1");
}

TEST_F(ApprovalTest, ADenialClosesWithThree) {
  const auto grant = fake_.issue_grant(key_.public_key());
  ViewerScript s{grant.grant_id, grant.grant_token, &key_};
  s.approval = true;
  auto person = answer(false);
  auto out = admit(s, policy_->with_gate(gate_));
  person.join();
  EXPECT_FALSE(out.host);
  EXPECT_EQ(out.viewer.approval, ms::kApprovalDenied);
  EXPECT_EQ(out.host_error, "host denied local approval");
  EXPECT_EQ(viewer_close(), std::make_pair(std::uint64_t{3}, std::string("host denied local approval")));
  // The granted lease was ended when the admission failed.
  EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/", 1));
}

TEST_F(ApprovalTest, AnOldViewerIsAskedToUpdate) {
  const auto grant = fake_.issue_grant(key_.public_key());
  ViewerScript s{grant.grant_id, grant.grant_token, &key_};
  s.approval = true;
  // Two bytes that differ from the current hello. No answering thread is started, because the
  // refusal comes before a decision is needed.
  s.hello = {0x07, 0x02};
  auto out = admit(s, policy_->with_gate(gate_));
  EXPECT_FALSE(out.host);
  EXPECT_EQ(out.host_error, "viewer does not support local host approval");
  // The viewer is given a reason it can act on, while the host's own error says what was wrong.
  EXPECT_EQ(viewer_close(), std::make_pair(std::uint64_t{3}, std::string("viewer update required for host approval")));
}

// ---- lease monitor ---------------------------------------------------------------------------

class MonitorTest : public ControllerFixture {
 protected:
  // A lease consumed at the fake (signed with a binding of the test's choice), under watch.
  void start(qz_test::LeaseTerms terms = {}) {
    // Takes a lease straight from the fake without any QUIC connection, so the binding can be a
    // fixed string, then puts the monitor on it with a test peer in the viewer's place.
    const auto grant = fake_.issue_grant(key_.public_key(), terms);
    ms::ConsumeRequest req;
    req.grant_id = grant.grant_id;
    req.grant_token = grant.grant_token;
    req.channel_binding = binding_;
    req.viewer_signature = key_.sign(qz_test::team::signed_statement(grant.grant_id, "host-1", binding_));
    // Both times are taken before the request is sent, so the time the request takes counts
    // against the lease. Sampled afterwards, the host would believe in a lease that runs longer
    // than the controller meant.
    const auto anchor = ms::ClockSample::now(clock_);
    const auto started = clock_.now();
    auto [status, lease] =
        rt_.block_on(ms::post_json_typed_with_status<ms::ManagedLease>(policy_, "/v2/host/session-grants/consume", req));
    // A failed ASSERT in a helper leaves only the helper; the test that called start() goes on.
    ASSERT_EQ(status, 200);
    lease_ = lease;
    auto state = std::make_shared<ms::LeaseState>();
    state->anchor = anchor;
    // The span comes from two of the controller's own times, so a difference between its clock and
    // the host's does not change it. The deadline is this span added to the local start time.
    state->lifetime = ms::lease_ttl(lease.server_time, lease.expires_at);
    state->expires_at = lease.expires_at;
    guard_.emplace(ms::start_lease_monitor({.peer = peer_,
                                            .policy = policy_,
                                            .channel_binding = binding_,
                                            .lease = lease,
                                            .anchor = anchor,
                                            .lifetime = state->lifetime,
                                            .deadline = started + state->lifetime,
                                            .state = state,
                                            .clock = &clock_,
                                            .on_waiting = [this] { ++waits_; }},
                                           rt_.handle()));
  }

  // Moves the clock on in ticks until the viewer is closed (or `limit` has passed); true when closed.
  bool run_until_closed(qz_base::Duration limit, qz_base::Duration step = 250ms) {
    // Moves time only while the monitor is parked, so the manual clock cannot run ahead while a
    // renewal is still travelling over the real loopback. The first look comes before any step,
    // and a limit of 0 s still allows one step.
    for (qz_base::Duration passed{}; passed <= limit; passed += step) {
      if (!parked()) return peer_->is_closed();
      // Recorded before the clock moves, so that the next parked() asks for a wait begun after
      // this step and is not satisfied by the old one.
      seen_waits_ = waits_.load();
      clock_.advance(step);
    }
    return peer_->is_closed();
  }
  // Waits until the monitor has come back to its waiting phase since the last step and waits on
  // the clock (true), or has closed the viewer (false). Neither the clock nor the monitor offers
  // one wait for both, so this spins, yielding.
  bool parked() {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (peer_->is_closed()) return false;
      // Both halves are needed. The count shows that the monitor has come round again, and the
      // sleeper shows that it has reached the clock, so the next advance will wake it.
      if (waits_.load() > seen_waits_ && clock_.sleepers() >= 1) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the monitor neither waited nor closed the viewer";
    return false;
  }
  std::string closed_reason() const {
    const auto why = peer_->closed_with();
    return why ? fmt::format("{} {}", why->first, why->second) : "open";
  }
  std::size_t renewals() const { return fake_.requests("/v2/host/sessions/" + lease_.session_id + "/renew").size(); }
  bool ended() const { return !fake_.requests("/v2/host/sessions/" + lease_.session_id + "/end").empty(); }

  std::string binding_ = std::string(64, 'c');
  qz_test::team::ViewerKey key_;
  std::shared_ptr<qz_test::TestPeer> peer_ = std::make_shared<qz_test::TestPeer>();
  ms::ManagedLease lease_;
  std::optional<ms::ManagedLeaseGuard> guard_;
  // Atomic because the monitor's callback raises it on a runtime thread while the test's thread
  // reads it.
  std::atomic<std::uint64_t> waits_{0};
  std::uint64_t seen_waits_ = 0;
};

TEST_F(MonitorTest, RenewsAtTheAskedTimeAndKeepsTheSession) {
  start();  // 30 s lifetime, renewal after 20 s
  ASSERT_TRUE(parked());
  seen_waits_ = waits_.load();
  // Goes to one tick short of the renewal time: 19.75 s must bring no request, and the 250 ms
  // below complete the 20 s.
  clock_.advance(19'750ms);
  ASSERT_TRUE(parked());
  EXPECT_EQ(renewals(), 0u);
  clock_.advance(250ms);
  ASSERT_TRUE(fake_.wait_requests("/v2/host/sessions/" + lease_.session_id + "/renew", 1));
  // The renewed lease carries the session 20 s past the first one's end.
  EXPECT_FALSE(run_until_closed(50s));
  EXPECT_EQ(closed_reason(), "open");
  // The first renewal carries the lease to 50 s, and the loop has taken the clock to about 70 s,
  // so the session can be open only if it was renewed again.
  EXPECT_GE(renewals(), 2u);
  try {
    (void)guard_->authorization_view().live_sample();
  } catch (const qz_base::Error& e) {
    ADD_FAILURE() << e.chain();
  }
}

TEST_F(MonitorTest, ARefusedRenewalEndsTheSessionAndTheLease) {
  using Cut = qz_test::ControllerReply::Cut;
  struct Case {
    const char* name;
    qz_test::ControllerReply reply;
  } cases[] = {
      {"403", {.status = 403, .body = "{}"}},
      // The refusal is read from its status: a body that breaks off or stalls does not hide it.
      {"403 cut short", {.status = 403, .body = R"({"code":"forbidden"})", .cut = Cut::InBody}},
      {"403 whose body stalls", {.status = 403, .body = R"({"code":"forbidden"})", .cut = Cut::StallInBody}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old monitor is let go before its peer is replaced, so each case starts with a new lease,
    // a new peer and nothing left running from the last one.
    guard_.reset();
    peer_ = std::make_shared<qz_test::TestPeer>();
    start();
    fake_.script_http("/v2/host/sessions/" + lease_.session_id + "/renew", {c.reply});
    // 25 s lies between the renewal at 20 s and the end of the lease at 30 s, so a close within it
    // comes from the refusal and not from expiry.
    if (!run_until_closed(25s)) {
      ADD_FAILURE() << "the session outlived its refused renewal (" << renewals() << " renewals)";
      continue;
    }
    EXPECT_EQ(closed_reason(), "0 managed lease denied");
    // Final at the first answer: never asked again.
    EXPECT_EQ(renewals(), 1u);
    EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/" + lease_.session_id + "/end", 1));
  }
}

TEST_F(MonitorTest, AnUnreachableControllerIsRetriedUntilTheLeaseRunsOut) {
  start();
  // More replies than the last ten seconds can use at one a second, so the fake does not run out
  // of them and grant a renewal after all.
  std::vector<qz_test::ControllerReply> unavailable(40, {.status = 503, .body = "{}"});
  fake_.script_http("/v2/host/sessions/" + lease_.session_id + "/renew", unavailable);
  ASSERT_TRUE(run_until_closed(31s));
  EXPECT_EQ(closed_reason(), "0 managed lease expired");
  // From 20 s to 30 s about once a second.
  EXPECT_GE(renewals(), 3u);
  EXPECT_LE(renewals(), 12u);
  EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/" + lease_.session_id + "/end", 1));
}

TEST_F(MonitorTest, ARenewalWithAnotherRevisionEndsTheSession) {
  start();
  // The renewal itself succeeds, but its lease carries a higher revision than the one the session
  // was admitted under. The monitor treats that as a different lease and closes.
  fake_.set_renew_terms([](qz_test::LeaseTerms& t) { ++t.revision; });
  ASSERT_TRUE(run_until_closed(25s));
  EXPECT_EQ(closed_reason(), "0 managed lease changed");
  EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/" + lease_.session_id + "/end", 1));
}

TEST_F(MonitorTest, ASuspendPastTheLifetimeClosesWithinATick) {
  start();
  ASSERT_TRUE(parked());
  clock_.suspend(31s);  // monotonic time stands still: only the tick can notice
  EXPECT_FALSE(peer_->is_closed());
  seen_waits_ = waits_.load();  // the tick must close it, not see it wait once more
  clock_.advance(250ms);
  // With a limit of 0 s the loop takes a single look: parked() waits in real time until the peer
  // is closed, and returns true instead if the monitor has gone back to waiting, which would fail
  // the test.
  ASSERT_TRUE(run_until_closed(0s));
  EXPECT_EQ(closed_reason(), "0 managed lease expired");
  // The expiry is noticed first: a lease that has run out is not renewed, though its renewal time
  // has passed as well.
  EXPECT_EQ(renewals(), 0u);
}

TEST_F(MonitorTest, ALeaseAskingForLateRenewalIsRenewedAtHalfItsLifetime) {
  qz_test::LeaseTerms terms;
  terms.lifetime_ms = 10'000;
  // Renewal at 10 s of a 10 s lease would come just as it ends. The monitor asks at half the
  // lifetime instead, here at 5 s.
  terms.renew_after_ms = 10'000;
  start(terms);
  ASSERT_TRUE(parked());
  clock_.advance(5s);
  ASSERT_TRUE(fake_.wait_requests("/v2/host/sessions/" + lease_.session_id + "/renew", 1));
  // 8 s more bring the clock to about 13 s, past the first lease's end, so the renewal must have
  // taken hold.
  EXPECT_FALSE(run_until_closed(8s));
}

TEST_F(MonitorTest, DroppingTheGuardRevokesViewsAndEndsTheLease) {
  start();
  // Taken while the guard is alive and kept beyond it, to show that a view handed out earlier
  // stops working when the guard goes.
  const auto view = guard_->authorization_view();
  guard_.reset();
  EXPECT_THROW((void)view.live_sample(), qz_base::Error);
  try {
    (void)view.live_sample();
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "managed authorization revoked");
  }
  EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/" + lease_.session_id + "/end", 1));
  EXPECT_FALSE(peer_->is_closed());  // the guard's drop ends the lease, not the connection
}

}  // namespace

namespace {

// ---- attended support authorisation ----------------------------------------------------------

class SupportAuthorization : public ControllerFixture {
 protected:
  SupportAuthorization() {
    // A known fingerprint, which the answers written by hand below repeat in hex through the
    // policy.
    policy_->host_fingerprint.fill(0x5a);
  }
  // Arguments that are valid as they stand, so a test can spoil one of them. The signer refers to
  // the fixture and keeps each proof it is asked to sign in proofs_.
  ms::AuthorizeArgs args(ms::SupportOperation op = ms::SupportOperation::Open) {
    ms::AuthorizeArgs a;
    a.sign = [this](const std::string& proof) {
      proofs_.push_back(proof);
      const std::string hex = installation_.sign(proof);
      std::vector<std::uint8_t> sig;
      // The test key signs in hex, while the callback must return raw bytes: two characters make
      // one byte, so "5a" becomes 90.
      for (std::size_t i = 0; i < hex.size(); i += 2) sig.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      return sig;
    };
    a.installation_public_key = installation_.public_key();
    a.public_id = "123456789012";
    a.window_id = "window-1";
    a.operation = op;
    a.clock = &clock_;
    return a;
  }
  // Folds the three kinds of outcome into one string: the remaining time, such as "30000ms"; an
  // organization failure as its kind and status, such as "1 403"; or the chain of any other
  // library error.
  std::string outcome(ms::AuthorizeArgs a) {
    try {
      const auto grant = rt_.block_on(ms::authorize_attended_support(policy_, std::move(a)));
      return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(grant.remaining).count());
    } catch (const qz_base::Error& e) {
      if (const auto* o = qz_base::find<ms::OrganizationFailure>(e)) {
        return fmt::format("{} {}", static_cast<int>(o->kind()), o->status());
      }
      return e.chain();
    }
  }

  qz_test::team::ViewerKey installation_;
  std::vector<std::string> proofs_;
};

TEST_F(SupportAuthorization, TheRequestsTimeCountsAgainstTheSpan) {
  // Moves the clock while the request is under way. Of the 30,000 ms granted, 1,200 are then gone
  // when the answer arrives, which leaves 28,800.
  fake_.script_http("/v2/host/attended-support/authorize", {{.before_answer = [this] { clock_.advance(1200ms); }}});
  EXPECT_EQ(outcome(args()), "28800ms");
  const auto sent = fake_.requests("/v2/host/attended-support/authorize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].authorization, "Bearer " + kHostToken);
  const auto req = qz_base::json::decode<ms::AttendedSupportRequest>(sent[0].body);
  EXPECT_EQ(req.request_id, std::nullopt);
  // The missing viewer key is sent as an explicit null and not left out of the body.
  EXPECT_NE(sent[0].body.find(R"("viewer_public_key":null)"), std::string::npos);
  ASSERT_EQ(proofs_.size(), 1u);
  // The proof is text with one field to a line, and the lines after the window id are empty for
  // this operation.
  EXPECT_NE(proofs_[0].find("\nwindow-1\n\n\n"), std::string::npos);
}

TEST_F(SupportAuthorization, AnswersThatAreNotThisGrantAreRefused) {
  const std::string viewer_key = ms::base64url(installation_.public_key().data(), 32);
  // Writes the answer by hand, so that it can hold what the encoder would not produce: an extra
  // key, another version or another window. The span is authorized_until less issued_at, 30,000
  // ms. The expires_at of 1 does not matter, as the accepted case shows.
  auto grant_json = [&](const std::string& window, const std::string& extra, int version) {
    return fmt::format(R"({{"version":{},"auth_mode":"password","viewer_public_key":null,"workspace_id":"ws-1",)"
                       R"("host_id":"host-1","host_fingerprint":"{}","public_id":"123456789012","window_id":"{}",)"
                       R"("installation_public_key":"{}","issued_at":{},"authorized_until":{},"expires_at":1,)"
                       R"("request_id":null{}}})",
                       version, policy_->fingerprint_hex(), window, viewer_key, clock_.unix_ms(),
                       clock_.unix_ms() + 30'000, extra);
  };
  struct Case {
    const char* name;
    qz_test::ControllerReply reply;
    std::string result;
  } cases[] = {
      {"403", {.status = 403, .body = "{}"}, "1 403"},
      {"500", {.status = 500, .body = "{}"}, "1 500"},
      {"4097 bytes", {.body = grant_json("window-1", "", 3), .pad_to = 4097}, "organization authorization response too large"},
      {"extra key", {.body = grant_json("window-1", R"(,"x":1)", 3)}, "2 200"},
      {"version 2", {.body = grant_json("window-1", "", 2)}, "organization authorization scope mismatch"},
      {"other window", {.body = grant_json("window-2", "", 3)}, "organization authorization scope mismatch"},
      {"this grant", {.body = grant_json("window-1", "", 3)}, "30000ms"},
  };
  for (const auto& c : cases) {
    fake_.script_http("/v2/host/attended-support/authorize", {c.reply});
    EXPECT_EQ(outcome(args()), c.result) << c.name;
  }
  // The scripted answers are used up, so the fake now answers with a span of its own: one
  // millisecond more than the 30,000 accepted just before.
  fake_.set_support_span_ms(30'001);
  EXPECT_EQ(outcome(args()), "invalid organization authorization lease");
}

TEST_F(SupportAuthorization, BadCallsAreRefusedBeforeAnythingIsSent) {
  auto eleven = args();
  eleven.public_id = "12345678901";
  EXPECT_EQ(outcome(eleven), "invalid attended support public ID");
  auto letter = args();
  // Twelve characters, so the length is right and only the letter is wrong.
  letter.public_id = "12345678901a";
  EXPECT_EQ(outcome(letter), "invalid attended support public ID");
  auto short_sig = args();
  // One byte short of the 64 that a signature has.
  short_sig.sign = [](const std::string&) { return std::vector<std::uint8_t>(63); };
  EXPECT_EQ(outcome(short_sig), "invalid attended support proof signature");
  EXPECT_TRUE(fake_.requests("/v2/host/attended-support/authorize").empty());
  // An admission names its viewer; the controller's grant echoes both.
  auto admit = args(ms::SupportOperation::Admit);
  admit.request_id = "req-1";
  admit.viewer_public_key = ms::base64url(installation_.public_key().data(), 32);
  EXPECT_EQ(outcome(admit), "30000ms");
}

}  // namespace

namespace {

TEST_F(ControllerFixture, RelayCredentialsForTheHostToken) {
  // Unavailable: no relay, and the renewal says so once for a run of failures.
  EXPECT_EQ(rt_.block_on(ms::turn_config(policy_)), std::nullopt);
  // Made while the controller has no relay and used again once it has one: the second call below
  // succeeds because it asks anew and does not keep the first failure.
  auto renewal = ms::turn_renewal(policy_);
  ASSERT_TRUE(renewal);
  EXPECT_EQ((*renewal)(), std::nullopt);
  fake_.set_relay({"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}, "u-1", "secret-1");
  const auto config = rt_.block_on(ms::turn_config(policy_));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->username, "u-1");
  EXPECT_EQ(config->credential, "secret-1");
  EXPECT_TRUE((*renewal)());
  for (const auto& r : fake_.requests("/v2/host/turn/credentials")) {
    EXPECT_EQ(r.authorization, "Bearer " + kHostToken);
    EXPECT_EQ(r.body, "{}");
  }
  // Credentials with an empty secret count as no relay at all, even though the controller answered
  // and named an address.
  fake_.set_relay({"turn:127.0.0.1:3478"}, "u-1", "");
  EXPECT_EQ(rt_.block_on(ms::turn_config(policy_)), std::nullopt);
}

}  // namespace

namespace {

TEST_F(ControllerFixture, PresenceStartUpWaitsOutARateLimitAndThenRefreshes) {
  // Only the first publication is scripted to fail; the next one gets the fake's normal answer.
  fake_.script_http("/v2/host/presence", {{.status = 429, .body = "{}", .retry_after = 7}});
  ms::PresenceInputs in;
  in.policy = policy_;
  in.fingerprint_hex = policy_->fingerprint_hex();
  in.port = 4000;
  in.clock = &clock_;
  in.rendezvous = false;
  // Fixed in place of the machine's real interfaces, so the published list is the same wherever
  // the test runs.
  in.own_addresses = [](std::uint16_t, const qz_stream::signal_client::MediaSockets&) {
    return std::vector<std::string>{"192.0.2.9:4000"};
  };
  // Spawned, not run to its end here: the start sleeps on the manual clock, which only this thread
  // moves, so blocking on it would wait for ever.
  auto starting = rt_.spawn("presence-start", ms::start_presence(in));
  ASSERT_TRUE(fake_.wait_requests("/v2/host/presence", 1));
  // The retry waits for the controller's 7 s, not the usual 5 s. The clock has no wait for a
  // given deadline, so this spins, yielding, until the retry's sleep is parked.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (clock_.next_deadline() != clock_.now() + 7s && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  // The loop above also ends when its time is up, so the deadline is checked once more before it
  // is relied on.
  ASSERT_EQ(clock_.next_deadline(), clock_.now() + 7s);
  // Six seconds are past the usual delay but short of the controller's 7 s, so there must still be
  // one request; the seventh second brings the second.
  clock_.advance(6s);
  EXPECT_EQ(fake_.requests("/v2/host/presence").size(), 1u);
  clock_.advance(1s);
  auto refresh = rt_.block_on(starting.join());
  const auto sent = fake_.requests("/v2/host/presence");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(qz_base::json::decode<ms::PresenceRequest>(sent[1].body).addresses,
            std::vector<std::string>{"192.0.2.9:4000"});
  // Nothing changes: the next publication comes 20 s after the accepted one.
  for (int i = 0; i < 79; ++i) {
    clock_.wait_for_sleepers(1);
    clock_.advance(250ms);
  }
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(fake_.requests("/v2/host/presence").size(), 2u);
  clock_.advance(250ms);
  EXPECT_TRUE(fake_.wait_requests("/v2/host/presence", 3));
  // The refresh task would otherwise keep publishing, with a pointer to the fixture's clock.
  refresh.abort();
}

TEST_F(ControllerFixture, PresenceWithAnotherFingerprintDoesNotStart) {
  ms::PresenceInputs in;
  in.policy = policy_;
  // As long as a real fingerprint in hex, but not the policy's. The mismatch is found before
  // anything is published, so the controller sees no request.
  in.fingerprint_hex = std::string(64, 'e');
  in.port = 4000;
  in.clock = &clock_;
  in.rendezvous = false;
  try {
    (void)rt_.block_on(ms::start_presence(in));
    FAIL() << "presence started";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "managed presence fingerprint does not match host policy");
  }
  EXPECT_TRUE(fake_.requests("/v2/host/presence").empty());
}

}  // namespace
