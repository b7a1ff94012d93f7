// The Team viewer against the fake Team controller on loopback: the directory lookup over HTTP,
// admission with a real host's admission on the other end of a QUIC connection (the grant the
// viewer obtains is the one the host consumes), scripted hosts for the acknowledgement and the
// approval bytes, and the session's retry decisions on the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "client/admission/admission.hpp"
#include "stream/team/directory.hpp"
#include "stream/team/lists.hpp"
#include "client/connect/reach.hpp"
#include "client/session/managed.hpp"
#include "host/managed/admission.hpp"
#include "host/managed/tests/fixtures.hpp"
#include "net/identity.hpp"
#include "net/quic/error.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/quic_pair.hpp"
#include "tests/managed/team_viewer.hpp"

namespace ms = qz_stream::managed_session;
namespace td = qz_stream::team_directory;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The fixture gives this token to the fake controller and the host policy in the admission test is
// built from it, so the two must stay the same value for the consume to be accepted.
const std::string kHostToken = std::string(64, 'a');
// Upper and lower case are mixed and the tests compare the whole Authorization header with this
// text, so a credential whose case changed on the way would fail them.
const std::string kViewerToken = std::string(32, 'b') + std::string(32, 'C');

// Port 0 lets the system pick a free loopback port. The acceptor is destroyed on return, so
// nothing listens there any more and a connection to the returned address is refused at once
// instead of timing out.
std::string closed_port_address() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return fmt::format("http://127.0.0.1:{}/", a.local_endpoint().port());
}

ms::ViewerCredentials credentials(std::string authority) {
  ms::ViewerCredentials c;
  c.authority = std::move(authority);
  c.viewer_token = kViewerToken;
  c.client = ms::http_client();
  return c;
}

// A default Failure, with an empty chain and a null error, means the call did not throw. Tests
// therefore assert `error` before they dereference it.
struct Failure {
  std::string chain;
  std::shared_ptr<const qz_base::Error> error;
};

template <class F>
Failure failure_of(F&& f) {
  // Just qz_base::Error is turned into a value; another exception type passes through and fails
  // the test. The error is cloned because the caught object ends with its handler, while callers
  // still classify it afterwards.
  try {
    f();
  } catch (const qz_base::Error& e) {
    return {e.chain(), e.clone()};
  }
  // Reaching this point means success, so comparing the chain with a non-empty expected text also
  // catches a call that should have failed and did not.
  return {};
}

// The base fixture of these tests: a fake controller that knows both tokens, and a two-worker
// runtime. Members are destroyed in reverse order, so the runtime goes before the fake controller
// that its tasks talk to.
class ManagedViewer : public ::testing::Test {
 protected:
  ManagedViewer() : rt_(qz_base::Runtime::multi_thread({.name = "qz-team-viewer", .workers = 2})) {
    fake_.set_host_token(kHostToken);
    fake_.set_viewer_token(kViewerToken);
  }

  // An empty authority stands for the fake controller's address; a test passes its own to reach an
  // address where nothing answers.
  td::TeamDirectory directory(std::string authority = "") {
    return td::TeamDirectory(credentials(authority.empty() ? fake_.http_address() : authority));
  }

  qz_test::FakeTeamController fake_;
  qz_base::Runtime rt_;
};

// ---- the directory over HTTP -------------------------------------------------------------------

TEST_F(ManagedViewer, TheDirectoryResolvesAHostWithItsHeaders) {
  // 62 digits and two more make 64 hex digits, the length of a 32-byte SHA-256 fingerprint. The
  // letters at the end let the comparison notice a change of case.
  const std::string fp = std::string(62, '1') + "ab";
  fake_.set_target("ws-1", "host-1", fp, {"127.0.0.1:7000", "[fe80::1]:7001"}, {"10.0.0.9:3478"});
  auto dir = directory();
  const auto target = rt_.block_on(dir.resolve("ws-1", "host-1"));
  EXPECT_EQ(target.fingerprint_hex(), fp);
  ASSERT_EQ(target.addresses.size(), 2u);
  EXPECT_EQ(target.relay_addrs.at(0).port(), 3478);
  // A leading part of the path is enough to match a recorded request, which is why "/" elsewhere
  // in these tests counts everything the fake controller was sent.
  const auto seen = fake_.requests("/v2/viewer/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v2/viewer/workspaces/ws-1/hosts/host-1/target");
  EXPECT_EQ(seen[0].authorization, "Bearer " + kViewerToken);
  EXPECT_EQ(seen[0].capabilities, td::kGetCapabilities);
  // The policy made from a looked-up target pins the fingerprint the directory named, and
  // admission later holds the connection's certificate against that value.
  EXPECT_EQ(dir.policy_for(target)->host_fingerprint, target.fingerprint);
}

// Each row is one complete answer of the directory and the exact error it must become. The size
// limit is tried with a declared length and with chunked transfer, where no header gives the size
// in advance. The 307 row shows that a redirect is reported and not followed, and the 503 row that
// an oversized body does not hide that status.
TEST_F(ManagedViewer, DirectoryAnswersOverTheWire) {
  const std::string path = "/v2/viewer/workspaces/ws-1/hosts/host-1/target";
  struct Case {
    const char* name;
    qz_test::ControllerReply reply;
    std::string chain;
  } cases[] = {
      {"declared 8193 bytes", {.status = 200, .body = "{}", .pad_to = 8193}, "Team directory response was too large"},
      {"chunked 8193 bytes", {.status = 200, .body = "{}", .pad_to = 8193, .chunked = true},
       "Team directory response was too large"},
      {"error body over its bound", {.status = 404, .body = "{}", .pad_to = 8193}, "Team directory response was too large"},
      {"HTML refusal", {.status = 404, .body = "<html>nope</html>"}, "Team directory response was malformed"},
      {"redirect", {.status = 307, .body = R"({"code":"not_found"})"},
       "the selected Team resource was not found: Team directory HTTP 307 Temporary Redirect"},
      {"503 with a huge body", {.status = 503, .body = "x", .pad_to = 20000},
       "Team directory request failed (HTTP 503 Service Unavailable): Team directory HTTP 503 Service Unavailable"},
      {"desktop unavailable", {.status = 409, .body = R"({"code":"desktop_unavailable"})"},
       "the Windows host desktop is unavailable"},
  };
  auto dir = directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One scripted reply is queued for the one lookup that follows, so no reply is left over for
    // the next row.
    fake_.script_http(path, {c.reply});
    const auto f = failure_of([&] { (void)rt_.block_on(dir.resolve("ws-1", "host-1")); });
    EXPECT_EQ(f.chain, c.chain);
    ASSERT_TRUE(f.error);
    // A whole answer is final for the lookup, even a 503: the retry rule covers a directory that
    // gave no answer, and none of these rows is such a case.
    EXPECT_FALSE(td::retryable_target_transport(*f.error));
  }
}

// Covers the two ways an answer can be missing, a refused connection and a silent server, and then
// an id that is refused locally.
TEST_F(ManagedViewer, OnlyMissingAnswersAreRetryable) {
  // The temporary directory lives until the end of the full expression, and block_on has finished
  // the lookup by then, so the coroutine does not outlive the object it runs on.
  const auto refused = failure_of([&] { (void)rt_.block_on(directory(closed_port_address()).resolve("ws-1", "h")); });
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.chain.starts_with("contact Team directory")) << refused.chain;
  EXPECT_TRUE(td::retryable_target_transport(*refused.error));

  // The request is taken and left without an answer. The call below brings its own 300 ms limit,
  // so the test does not sit through the limit of an ordinary lookup.
  fake_.script_http("/v2/viewer/", {{.hang = true}});
  auto dir = directory();
  const std::string url = td::host_url(fake_.http_address(), "ws-1", "host-1", "target");
  const auto silent = failure_of([&] {
    (void)rt_.block_on(dir.get_json_with_timeout<td::TargetResponse>(url, 300ms, td::kTargetMaxBytes));
  });
  ASSERT_TRUE(silent.error);
  EXPECT_TRUE(td::retryable_target_transport(*silent.error)) << silent.chain;

  // Ids outside the rule never reach the directory.
  const auto before = fake_.requests("/").size();
  // The dot makes the id invalid. The request count is compared with the one taken just before,
  // since the silent lookup above has already been recorded.
  EXPECT_EQ(failure_of([&] { (void)rt_.block_on(dir.resolve("ws.1", "host-1")); }).chain, "invalid Team workspace id");
  EXPECT_EQ(fake_.requests("/").size(), before);
}

// The three replies queued for the host list are used in order, one for each of the three calls
// below, so the calls must keep this order.
TEST_F(ManagedViewer, TheListsOverTheWire) {
  auto dir = directory();
  const std::string hosts_path = "/v2/viewer/workspaces/ws-1/hosts";
  const std::string body = R"({"version":1,"workspace_id":"ws-1","hosts":[]})";
  // The bound is inclusive: a body padded to exactly kListMaxBytes is still decoded, and one byte
  // more is refused. The larger one is chunked, so the limit has to hold while the body is being
  // read.
  fake_.script_http(hosts_path, {{.body = body, .pad_to = td::kListMaxBytes},
                                 {.body = body, .pad_to = td::kListMaxBytes + 1, .chunked = true},
                                 {.status = 401, .body = "{}"}});
  EXPECT_TRUE(rt_.block_on(dir.hosts("ws-1")).empty());
  EXPECT_EQ(failure_of([&] { (void)rt_.block_on(dir.hosts("ws-1")); }).chain, "Team directory response was too large");
  // The third reply, the 401, is told apart from other failures as a rejected credential, although
  // its body carries no code.
  const auto revoked = failure_of([&] { (void)rt_.block_on(dir.hosts("ws-1")); });
  ASSERT_TRUE(revoked.error);
  EXPECT_TRUE(td::is_rejected_viewer_credential(*revoked.error)) << revoked.chain;
  // An id that would change the path is refused before anything is sent.
  const auto before = fake_.requests("/").size();
  // A slash inside the id would add a path segment to the request, so the id is checked before the
  // URL is used. The unchanged count proves that nothing was sent.
  EXPECT_EQ(failure_of([&] { (void)rt_.block_on(dir.hosts("ws/1")); }).chain, "invalid Team workspace id");
  EXPECT_EQ(fake_.requests("/").size(), before);

  // The question mark in the scripted path keeps this reply for the workspace list; the host
  // list's path goes on with a slash at that place.
  fake_.script_http("/v2/viewer/workspaces?", {{.body = R"({"version":1,"workspaces":[{"id":"ws-1","name":"Office"}]})"}});
  const auto list = rt_.block_on(dir.workspaces_with_identity());
  ASSERT_EQ(list.workspaces.size(), 1u);
  EXPECT_EQ(fake_.requests("/v2/viewer/workspaces?").at(0).target, "/v2/viewer/workspaces?include_identity=2");
}

// ---- admission -----------------------------------------------------------------------------------

class Admission : public ManagedViewer {
 protected:
  // The pair is opened here and not in the constructor because it needs the runtime, and it is
  // closed in TearDown while that runtime still exists.
  void SetUp() override { pair_.open(rt_); }
  void TearDown() override { pair_.close(); }

  // Hashes the first certificate the host presented on this very connection, so a policy built
  // from it matches the live peer.
  std::array<std::uint8_t, 32> host_fingerprint() {
    return qz_net::sha256(pair_.viewer.peer_certificates().at(0));
  }
  // Besides building the policy, this registers the same host and fingerprint with the fake
  // controller, as hex there and as raw bytes in the policy. Call it before the viewer asks for a
  // grant, or the fake controller has no such target to issue one for.
  ms::ViewerPolicyRef viewer_policy() {
    const auto fp = host_fingerprint();
    fake_.set_target("ws-1", "host-1", ms::hex(fp), {"127.0.0.1:7000"});
    return ms::ManagedViewerPolicy::selected(credentials(fake_.http_address()), "ws-1", "host-1", fp);
  }

  // The viewer's admission, and then the media stream the host waits for.
  static asio::awaitable<ms::ManagedLease> viewer(qz_net::quic::Connection conn, ms::ViewerPolicyRef policy) {
    // The order matters: the authentication stream must be the first one the host accepts, so the
    // media stream is opened after admission has returned its lease.
    auto lease = co_await ms::authenticate_viewer(conn, policy);
    auto media = co_await conn.open_bi();
    // A QUIC peer learns of a stream when its first data arrives, so opening it is not enough: one
    // byte must be written before the host can accept it.
    const std::array<std::uint8_t, 1> tag{1};
    co_await media.first.write_all(std::span<const std::uint8_t>(tag));
    co_return lease;
  }

  qz_test::QuicPair pair_;
};

// The whole exchange with real code at both ends: the viewer obtains a grant, the host consumes
// it, and the lease comes back to the viewer. The recorded requests are then compared with what
// each side knows.
TEST_F(Admission, TheGrantTheViewerGetsIsTheOneTheHostConsumes) {
  auto policy = viewer_policy();
  auto host_policy = qz_test::managed::policy(fake_.http_address(), kHostToken);
  // The coroutine captures nothing and takes its connection and policy by value, so its frame owns
  // all it needs while it runs on another thread.
  auto host = [](qz_net::quic::Connection conn, ms::PolicyRef p) -> asio::awaitable<ms::ManagedLease> {
    auto first = co_await conn.accept_bi();
    auto admitted = co_await ms::authenticate_host(std::move(first), conn, std::move(p));
    co_return admitted.lease;
  };
  // The host must already be running when the viewer is driven by block_on, because the viewer
  // waits for the host's acknowledgement and both would otherwise stand still.
  auto task = rt_.spawn("host", host(pair_.host, host_policy));
  const auto lease = rt_.block_on(viewer(pair_.viewer, policy));
  const auto host_lease = rt_.block_on(task.join());
  // Equal session ids show that the lease the viewer accepted is the one the host received from
  // the controller, not merely one for the same workspace.
  EXPECT_EQ(lease.session_id, host_lease.session_id);
  EXPECT_EQ(lease.workspace_id, "ws-1");

  const auto grants = fake_.requests("/v2/session-grants");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].authorization, "Bearer " + kViewerToken);
  const auto issue = qz_base::json::decode<ms::IssueRequest>(grants[0].body);
  EXPECT_EQ(issue.capabilities, std::vector<std::string>{"managed-multi-client-v1"});
  EXPECT_EQ(issue.viewer_public_key.size(), 64u);
  // The consume carried this connection's binding, which the controller checked the signature over.
  const auto consumed = fake_.requests("/v2/host/session-grants/consume");
  ASSERT_EQ(consumed.size(), 1u);
  const auto request = qz_base::json::decode<ms::ConsumeRequest>(consumed[0].body);
  // The binding is computed again from the viewer's end and compared with the one the host sent.
  // Both ends derive the same value from one connection, so a grant taken to another connection
  // would not fit.
  EXPECT_EQ(request.channel_binding, rt_.block_on(ms::channel_binding(pair_.viewer)));
}

TEST_F(Admission, AnotherHostsCertificateStopsBeforeAnyRequest) {
  auto fp = host_fingerprint();
  // Flipping one bit guarantees a fingerprint that differs from the real certificate, whatever
  // that certificate is.
  fp[0] ^= 1;
  // The policy is built directly and not by viewer_policy(), so the fake controller has no target.
  // It needs none: the mismatch must be found before a grant is requested, and the empty request
  // list below proves it.
  auto policy = ms::ManagedViewerPolicy::selected(credentials(fake_.http_address()), "ws-1", "host-1", fp);
  EXPECT_EQ(failure_of([&] { (void)rt_.block_on(ms::authenticate_viewer(pair_.viewer, policy)); }).chain,
            "managed connection certificate fingerprint mismatch");
  EXPECT_TRUE(fake_.requests("/").empty());
}

// What a scripted host saw of the stream: everything up to its end.
struct SeenStream {
  std::vector<std::uint8_t> bytes;
};

TEST_F(Admission, RefusedGrantsSendNoFrame) {
  // The policy pins the certificate of pair_, yet each row runs on a pair of its own. This works
  // as long as every QuicPair presents the same certificate; with differing ones the rows would
  // end in a fingerprint mismatch.
  auto policy = viewer_policy();
  const std::string fp = ms::hex(host_fingerprint());
  // Builds a grant whose server time is fixed at 1000, so 2000 leaves time and 1000 leaves none:
  // expiry equal to the server time counts as expired. `extra` goes in before the closing brace
  // and must bring its own leading comma.
  auto grant = [&](const std::string& host, std::int64_t expires, const std::string& extra = "") {
    return fmt::format(R"({{"version":1,"grant_id":"g-1","grant_token":"{}","workspace_id":"ws-1","host_id":"{}",)"
                       R"("host_fingerprint":"{}","expires_at":{},"server_time":1000{}}})",
                       std::string(64, 'e'), host, fp, expires, extra);
  };
  using Cut = qz_test::ControllerReply::Cut;
  // `chain` is compared as a prefix because some failures end in text from the HTTP library.
  // `retryable` separates a controller in passing trouble (408, 429, 503 or a broken transfer)
  // from one that has decided or sent an unusable grant.
  struct Case {
    const char* name;
    qz_test::ControllerReply reply;
    std::string chain;
    bool retryable;
  } cases[] = {
      {"403", {.status = 403, .body = "{}"}, "controller denied managed session (403 Forbidden)", false},
      {"503", {.status = 503, .body = "{}"},
       "managed controller request failed: controller request stage failed: controller returned 503 Service "
       "Unavailable",
       true},
      {"408", {.status = 408, .body = "{}"}, "managed controller request failed", true},
      {"429", {.status = 429, .body = "{}"}, "managed controller request failed", true},
      {"409", {.status = 409, .body = "{}"}, "controller denied managed session (409", false},
      {"unknown key", {.body = grant("host-1", 2000, R"(,"note":"x")")}, "managed controller request failed", false},
      {"another host", {.body = grant("host-2", 2000)},
       "controller grant target does not match managed viewer configuration", false},
      {"expires at its server time", {.body = grant("host-1", 1000)}, "controller returned an expired grant", false},
      // A controller that takes the request and gives no whole answer is asked again.
      {"closed after the request", {.cut = Cut::Close},
       "managed controller request failed: controller request stage failed: Empty reply from server", true},
      {"reset after the request", {.cut = Cut::Reset},
       "managed controller request failed: controller request stage failed: Recv failure: Connection reset by peer",
       true},
      {"grant cut short", {.body = grant("host-1", 2000), .cut = Cut::InBody},
       "managed controller request failed: controller request stage failed: transfer closed with", true},
      // A refusal stays one when its body breaks off or stalls, and a busy controller stays a
      // plain 503 asked again at once: no body but an accepted one's is read. An oversized
      // reply is an answer.
      {"503 cut short", {.status = 503, .body = R"({"code":"busy"})", .cut = Cut::InBody},
       "managed controller request failed: controller request stage failed: controller returned 503 Service "
       "Unavailable",
       true},
      {"503 whose body stalls", {.status = 503, .body = R"({"code":"busy"})", .cut = Cut::StallInBody},
       "managed controller request failed: controller request stage failed: controller returned 503 Service "
       "Unavailable",
       true},
      {"403 cut short", {.status = 403, .body = R"({"code":"forbidden"})", .cut = Cut::InBody},
       "controller denied managed session (403 Forbidden)", false},
      {"403 whose body stalls", {.status = 403, .body = R"({"code":"forbidden"})", .cut = Cut::StallInBody},
       "controller denied managed session (403 Forbidden)", false},
      {"5000 bytes", {.body = grant("host-1", 2000), .pad_to = 5000},
       "managed controller request failed: controller request stage failed: controller response is too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each row, because the row closes its connection at the end.
    qz_test::QuicPair pair;
    pair.open(rt_);
    auto host = [](qz_net::quic::Connection conn) -> asio::awaitable<SeenStream> {
      auto first = co_await conn.accept_bi();
      SeenStream seen;
      try {
        // Collects whatever arrives until the stream ends. An empty result is an orderly end; an
        // error, such as the viewer closing the connection, ends it too, and the bytes gathered so
        // far are kept.
        for (;;) {
          auto chunk = co_await first.second.read_some(4096);
          if (!chunk) break;
          seen.bytes.insert(seen.bytes.end(), chunk->begin(), chunk->end());
        }
      } catch (const qz_base::Error&) {
      }
      co_return seen;
    };
    auto task = rt_.spawn("host", host(pair.host));
    fake_.script_http("/v2/session-grants", {c.reply});
    const auto f = failure_of([&] { (void)rt_.block_on(ms::authenticate_viewer(pair.viewer, policy)); });
    EXPECT_TRUE(f.chain.starts_with(c.chain)) << f.chain;
    ASSERT_TRUE(f.error);
    // For a failure to get the grant both retry rules must agree. They part over a missing
    // acknowledgement, which AcknowledgementsTheViewerRefuses covers.
    EXPECT_EQ(ms::retryable_initial_viewer_error(*f.error), c.retryable) << f.chain;
    EXPECT_EQ(ms::retryable_viewer_ack_error(*f.error), c.retryable) << f.chain;
    // The close ends the host's read loop if the stream is still open; the join below could
    // otherwise wait for more bytes that will not come.
    pair.viewer.close(0, "done");
    const auto seen = rt_.block_on(task.join());
    // The tag is sent even when no grant is obtained, which is also why the host's accept_bi
    // returns in each row. Anything after it would mean that a refused or invalid grant had been
    // passed on.
    EXPECT_EQ(seen.bytes, std::vector<std::uint8_t>{ms::kAuthStreamTag});  // the tag, no frame
    pair.close();
  }
}

// A host that reads the grant frame and answers with `answer`, then finishes (and closes with
// `close_code` when set).
struct AckScript {
  // An empty answer means that nothing is written before the stream is finished, and no close code
  // means that the connection stays open.
  std::vector<std::uint8_t> answer;
  std::optional<std::uint64_t> close_code;
};

// Reads the viewer's frame before it answers, so what the viewer then meets is a bad
// acknowledgement and not a failed send.
asio::awaitable<void> scripted_ack(qz_net::quic::Connection conn, AckScript s) {
  auto first = co_await conn.accept_bi();
  (void)co_await ms::read_frame_tagged(first.second, false);
  if (!s.answer.empty()) co_await first.first.write_all(std::span<const std::uint8_t>(s.answer));
  // Finishing the stream is what lets the viewer see "no bytes" in the row that leaves the
  // connection open: it reads an end of stream and need not wait for a timeout.
  co_await first.first.finish();
  if (s.close_code) conn.close(*s.close_code, "managed controller unavailable");
  // Stays until the viewer is done with the connection.
  (void)co_await conn.closed();
}

TEST_F(Admission, AcknowledgementsTheViewerRefuses) {
  auto policy = viewer_policy();
  const std::int64_t now = qz_base::default_clock().unix_ms();
  // Used in the "tag 5" row with its true length, so the tag is the sole thing wrong with that
  // frame.
  const std::string good = qz_base::json::encode(qz_test::managed::lease(now));
  auto other = qz_test::managed::lease(now);
  other.workspace_id = "ws-2";
  // The two flags belong to two separate rules. A close with 76 is retryable under both, but a
  // stream that ends without a byte on an open connection is retryable just as an acknowledgement
  // failure. A malformed or mismatched acknowledgement is retryable under neither.
  struct Case {
    const char* name;
    AckScript script;
    std::string chain;  // the start of it
    bool initial_retry;
    bool ack_retry;
  } cases[] = {
      {"tag 5", {qz_test::team::raw_frame(5, good.size(), good)}, "managed authentication stream has the wrong tag",
       false, false},
      {"length 0", {qz_test::team::raw_frame(6, 0, "")}, "managed authentication frame length is invalid", false,
       false},
      {"length 4097", {qz_test::team::raw_frame(6, 4097, "")}, "managed authentication frame length is invalid", false,
       false},
      {"another workspace", {qz_test::team::raw_frame(6, 0, "")}, "", false, false},
      {"nothing, then a close with 76", {{}, 76},
       "managed host closed during authorization: connection closed by peer: code 76, reason \"managed controller "
       "unavailable\"",
       true, true},
      {"nothing, connection left open", {{}},
       "read managed authentication frame header: managed viewer acknowledgement header ended before any bytes "
       "arrived",
       false, true},
  };
  {
    // Fills in the "another workspace" row, whose frame length depends on the encoded lease. The
    // index is the row's position, so a row added above it must move the index as well; a chain
    // left empty would match every error, being a prefix of all text.
    const std::string body = qz_base::json::encode(other);
    cases[3].script.answer = qz_test::team::raw_frame(6, body.size(), body);
    cases[3].chain = "controller lease target does not match managed host configuration";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::QuicPair pair;
    pair.open(rt_);
    auto task = rt_.spawn("host", scripted_ack(pair.host, c.script));
    const auto f = failure_of([&] { (void)rt_.block_on(ms::authenticate_viewer(pair.viewer, policy)); });
    EXPECT_TRUE(f.chain.starts_with(c.chain)) << f.chain;
    ASSERT_TRUE(f.error);
    EXPECT_EQ(ms::retryable_initial_viewer_error(*f.error), c.initial_retry);
    EXPECT_EQ(ms::retryable_viewer_ack_error(*f.error), c.ack_retry);
    // Close before the join: scripted_ack ends by waiting for the connection to close, so the
    // other order would hang.
    pair.close();
    try {
      // The close can surface as an error inside the scripted host. That is the expected way for
      // it to end and says nothing about the viewer, so it is dropped.
      rt_.block_on(task.join());
    } catch (const qz_base::Error&) {
    }
  }
}

// ---- local approval ------------------------------------------------------------------------------

// A host that answers the hello with `answer`, then closes the connection with code 3 and
// `close_reason` when one is given (as a host does whose gate decided first), else waits. With
// `pending_seen` it closes only once the viewer has said the request is pending, as a gate that
// decides while the viewer waits.
asio::awaitable<void> scripted_approval(qz_net::quic::Connection conn, std::vector<std::uint8_t> answer,
                                        std::string close_reason = {},
                                        std::optional<qz_base::WatchReceiver<bool>> pending_seen = std::nullopt) {
  // The host takes part in the approval only after the exact two-byte hello; with another one it
  // returns without an answer and the row's expected outcome fails.
  auto stream = co_await conn.accept_bi();
  std::array<std::uint8_t, 2> hello{};
  co_await stream.second.read_exact(hello);
  if (hello != ms::kApprovalHello) co_return;
  if (!answer.empty()) co_await stream.first.write_all(std::span<const std::uint8_t>(answer));
  // Without this wait the close could overtake the two answer bytes, and the viewer might fail
  // before it had reported the request as pending.
  if (pending_seen) (void)co_await pending_seen->wait_for([](bool seen) { return seen; });
  if (!close_reason.empty()) conn.close(3, close_reason);
  (void)co_await conn.closed();
}

// The answers are pairs of bytes: 01 00 acknowledges the request, then 01 01 approves and 01 02
// denies. A result without the acknowledgement first, or with another second byte, is invalid.
// State 1 is reported while pending; the final states are 2 approved, 3 denied, 4 timed out and 5
// for an invalid exchange.
TEST_F(Admission, ApprovalBytesAndTheStateTheyLeave) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    std::string chain;  // empty: approved
    std::uint8_t state;
    std::string close_reason = {};  // the host's close after its bytes
    // Whether the host closes only after the viewer said the request is pending; else at once,
    // which may reach the viewer before it has finished its hello.
    bool after_pending = true;
  } cases[] = {
      {"approved", {0x01, 0x00, 0x01, 0x01}, "", 2},
      {"denied", {0x01, 0x00, 0x01, 0x02}, "host denied local approval", 3},
      {"approved before pending", {0x01, 0x01}, "host did not acknowledge local approval request", 5},
      {"01 03 after pending", {0x01, 0x00, 0x01, 0x03}, "host sent invalid local approval result", 5},
      // The host's own gate runs out before the viewer's longer wait: its close is the answer.
      {"the host's approval timed out", {0x01, 0x00},
       "connection closed by peer: code 3, reason \"host approval timed out\"", 4, "host approval timed out"},
      {"denied by a close before the bytes", {0x01, 0x00},
       "connection closed by peer: code 3, reason \"host denied local approval\"", 3, "host denied local approval"},
      // A gate that decided before the hello was answered: the close may reach the viewer while it
      // still finishes its hello, and is the answer all the same.
      {"denied by a close instead of any answer", {},
       "connection closed by peer: code 3, reason \"host denied local approval\"", 3, "host denied local approval",
       false},
  };
  auto lease = qz_test::managed::lease(1000);
  lease.local_approval_required = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::QuicPair pair;
    pair.open(rt_);
    // Links the viewer's callback to the scripted host: the callback sends true once the viewer
    // reports state 1, and that releases the host's close.
    auto [pending_tx, pending_rx] = qz_base::watch_channel<bool>(false);
    std::optional<qz_base::WatchReceiver<bool>> wait;
    // The receiver is handed over just for rows whose host closes after pending. In the other rows
    // `wait` stays empty and the host goes on without waiting.
    if (!c.close_reason.empty() && c.after_pending) wait.emplace(std::move(pending_rx));
    auto task = rt_.spawn("host", scripted_approval(pair.host, c.answer, c.close_reason, std::move(wait)));
    std::vector<std::uint8_t> reported;
    const auto f = failure_of([&] {
      rt_.block_on(ms::await_local_approval(pair.viewer, lease, [&](std::uint8_t s) {
        reported.push_back(s);
        if (s == 1) (void)pending_tx.send(true);
      }));
    });
    EXPECT_EQ(f.chain, c.chain);
    // A failure's state is derived from the error, while an approval's is the last one reported.
    // For "approved" the callback sees 1 and then 2, so back() gives 2.
    EXPECT_EQ(f.error ? ms::approval_failure_state(*f.error) : reported.back(), c.state);
    // Pending is reported just when the host's first pair acknowledged the request. The row with
    // no answer and the row that approves too early must therefore not start with state 1, and 0
    // stands for that here.
    const bool pending_said = !c.answer.empty() && !c.chain.starts_with("host did not");
    EXPECT_EQ(reported.empty() ? 0 : reported.front(), pending_said ? 1 : 0);
    pair.close();
    try {
      rt_.block_on(task.join());
    } catch (const qz_base::Error&) {
    }
  }
}

TEST_F(Admission, NoRequirementOpensNoStreamAndFalseIsRefused) {
  // The requirement has three forms: absent means no approval is needed, true asks for one, and an
  // explicit false is invalid. The fixture's lease leaves it absent.
  auto lease = qz_test::managed::lease(1000);
  int reported = 0;
  // No host task runs in this test, so the call can return just because it opens no stream and
  // waits for no answer.
  rt_.block_on(ms::await_local_approval(pair_.viewer, lease, [&](std::uint8_t) { ++reported; }));
  lease.local_approval_required = false;
  EXPECT_EQ(failure_of([&] { rt_.block_on(ms::await_local_approval(pair_.viewer, lease, {})); }).chain,
            "invalid local host approval requirement");
  EXPECT_EQ(reported, 0);
}

// The limit is tested on a manual clock, so 65 seconds pass at once. The host acknowledges the
// request and then stays silent.
TEST_F(Admission, AnUndecidedApprovalTimesOutOnTheClock) {
  qz_base::ManualClock clock;
  auto lease = qz_test::managed::lease(1000);
  lease.local_approval_required = true;
  auto task = rt_.spawn("host", scripted_approval(pair_.host, {0x01, 0x00}));
  // Atomic because the callback runs on a worker of the runtime while the test thread polls the
  // count.
  std::atomic<int> pending{0};
  auto waiting = rt_.spawn("viewer", ms::await_local_approval(pair_.viewer, lease,
                                                              [&](std::uint8_t s) { pending += s == 1; }, {&clock}));
  // Once pending is in, the only sleeper is the 65 s decision limit.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Both conditions are needed. If the clock moved before the viewer had started to sleep, the
  // limit would be counted from the later time and would not run out. The 20 seconds are real time
  // and keep a broken run from spinning without end.
  while ((pending.load() == 0 || clock.sleepers() == 0) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  clock.advance(65s);
  const auto f = failure_of([&] { rt_.block_on(waiting.join()); });
  EXPECT_EQ(f.chain, "local host approval timed out");
  ASSERT_TRUE(f.error);
  EXPECT_EQ(ms::approval_failure_state(*f.error), 4);
  pair_.close();
  try {
    rt_.block_on(task.join());
  } catch (const qz_base::Error&) {
  }
}

// ---- the session's retry decisions ---------------------------------------------------------------

TEST_F(Admission, AHostCloseWithSeventySixIsRetriedWithAFreshGrantUntilTheBudgetIsSpent) {
  qz_base::ManualClock clock;
  auto policy = viewer_policy();
  // Starts at 9, a value admission would not leave by chance, so that reading 0 after the first
  // attempt proves that admission reset it.
  auto approval = std::make_shared<std::atomic<std::uint8_t>>(9);
  qz_client::linux::ManagedAttempts attempts;
  // Runs one connection to its end and turns the result into text, so that a retry with its pause
  // and a failure can be compared in the same way.
  auto attempt = [&](qz_test::QuicPair& pair) {
    auto task = rt_.spawn("host", scripted_ack(pair.host, {{}, 76}));
    std::string out;
    try {
      const auto step = rt_.block_on(qz_client::linux::admit_managed(pair.viewer, policy, attempts, approval, clock));
      out = step.outcome == qz_client::linux::Admission::Retry
                ? fmt::format("retry after {} ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(step.pause).count())
                : "admitted";
    } catch (const qz_base::Error& e) {
      out = e.chain();
    }
    try {
      rt_.block_on(task.join());
    } catch (const qz_base::Error&) {
    }
    pair.close();
    return out;
  };
  qz_test::QuicPair first;
  first.open(rt_);
  EXPECT_EQ(attempt(first), "retry after 2000 ms");
  EXPECT_EQ(approval->load(), 0);
  // The first failure has set the start of the retry budget; the later attempts are measured from
  // it and do not begin a new one.
  ASSERT_TRUE(attempts.initial_start);
  EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 1u);

  // 30 s of budget less 28.5 s leaves 1.5 s, and the pause is the smaller of that and the usual 2
  // s.
  clock.advance(28'500ms);  // 1.5 s of the budget left: the pause is shorter
  qz_test::QuicPair second;
  second.open(rt_);
  EXPECT_EQ(attempt(second), "retry after 1500 ms");
  EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 2u);  // a fresh grant each time

  // 28.5 s and 1.5 s add up to exactly 30 s, and at that point nothing is left of the budget.
  clock.advance(1500ms);  // the budget is spent: no further grant is asked for
  qz_test::QuicPair third;
  third.open(rt_);
  // This host waits for a grant frame that does not come, because the viewer gives up before
  // asking for one; the viewer's close ends that wait.
  auto host = rt_.spawn("host", scripted_ack(third.host, {{}, 76}));
  EXPECT_EQ(failure_of([&] {
              (void)rt_.block_on(qz_client::linux::admit_managed(third.viewer, policy, attempts, approval, clock));
            }).chain,
            "managed session authorization: initial Team authorization retry timed out");
  // Seen from the host's end, the viewer closed the connection itself with code 3 and a reason, so
  // the host is not left waiting on a viewer that has stopped.
  const auto closed = rt_.block_on(third.host.closed());
  EXPECT_EQ(closed.code(), 3u);
  EXPECT_EQ(closed.reason(), "managed authorization failed");
  EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 2u);
  try {
    rt_.block_on(host.join());
  } catch (const qz_base::Error&) {
  }
  third.close();
}

// Inside a desktop recovery, or when a host hands its desktop over after the first picture, a
// failed authorization is tried again first, bounded by the recovery window.
TEST_F(Admission, DesktopRecoveryRowsComeFirst) {
  // `window_started_ago` places the start of the recovery window in the past, and no value means
  // that none is running. The window is 60 s long: 58.5 s ago leaves a pause of 1.5 s, and 60 s
  // ago is already spent. Close 75 can open a window once a picture was delivered; 77 needs one
  // that is already running.
  struct Case {
    const char* name;
    std::uint64_t host_close;
    bool picture_delivered;
    std::optional<std::chrono::milliseconds> window_started_ago;
    std::string outcome;  // the start of it
    std::size_t grants;
  } cases[] = {
      {"77 inside the window", 77, true, 10s, "retry after 2000 ms", 1},
      {"77 with 1.5 s of the window left", 77, true, 58'500ms, "retry after 1500 ms", 1},
      {"75 after a picture starts the window and retries at once", 75, true, std::nullopt, "retry after 0 ms", 1},
      {"75 inside a running window", 75, true, 10s, "retry after 2000 ms", 1},
      {"75 before any picture", 75, false, std::nullopt, "managed session authorization: managed host closed during authorization", 1},
      {"77 without a window", 77, true, std::nullopt, "managed session authorization: managed host closed during authorization", 1},
      {"a spent window asks for no grant", 77, true, 60s, "authenticated desktop recovery expired", 0},
  };
  auto policy = viewer_policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_base::ManualClock clock;
    auto approval = std::make_shared<std::atomic<std::uint8_t>>(0);
    qz_client::linux::ManagedAttempts attempts;
    attempts.picture_delivered = c.picture_delivered;
    if (c.window_started_ago) {
      // The window is started through the same call that observes a real close, with a time in the
      // past, so the clock itself need not move.
      const qz_net::quic::ConnectionError handoff(qz_net::quic::CloseKind::ApplicationClosed, 75, "handoff");
      ASSERT_TRUE(attempts.recovery.observe_close(true, handoff, clock.now() - *c.window_started_ago));
    }
    // The fake controller is shared by all rows and keeps its record, so each row counts from
    // here.
    const auto grants_before = fake_.requests("/v2/session-grants").size();
    qz_test::QuicPair pair;
    pair.open(rt_);
    auto task = rt_.spawn("host", scripted_ack(pair.host, {{}, c.host_close}));
    std::string out;
    try {
      const auto step = rt_.block_on(qz_client::linux::admit_managed(pair.viewer, policy, attempts, approval, clock));
      out = fmt::format("retry after {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(step.pause).count());
    } catch (const qz_base::Error& e) {
      out = e.what();
    }
    EXPECT_TRUE(out.starts_with(c.outcome)) << out;  // a failure goes on with its causes
    EXPECT_EQ(fake_.requests("/v2/session-grants").size() - grants_before, c.grants);
    // Either the row began with a window or the close with 75 opened one; in both cases it must
    // still be there after a retry, since it bounds the attempts that follow.
    if (c.outcome.starts_with("retry")) {
      EXPECT_TRUE(attempts.recovery.started());
    }
    // With no grant asked for, the scripted host has read no frame and cannot have closed first,
    // so the close seen at its end is the viewer's own.
    if (c.grants == 0) {
      const auto closed = rt_.block_on(pair.host.closed());
      EXPECT_EQ(closed.code(), 3u);
    }
    pair.close();
    try {
      rt_.block_on(task.join());
    } catch (const qz_base::Error&) {
    }
  }
}

// Checks both edges: no time passed gives the full 30 s, and exactly 30 s gives no value instead
// of zero, so a caller cannot mistake a spent budget for a retry without a pause.
TEST(ManagedRetryBudget, ThirtySecondsFromTheFirstFailure) {
  const qz_base::Instant start{std::chrono::hours(1)};
  EXPECT_EQ(ms::initial_auth_retry_remaining(start, start), std::chrono::nanoseconds(30s));
  EXPECT_EQ(ms::initial_auth_retry_remaining(start, start + 29s), std::chrono::nanoseconds(1s));
  EXPECT_EQ(ms::initial_auth_retry_remaining(start, start + 30s), std::nullopt);
  EXPECT_EQ(ms::initial_auth_retry_remaining(start, start + 31s), std::nullopt);
}

}  // namespace

namespace {

// ---- initial resolution, introduction and relay permission ---------------------------------------

class Introduction : public ManagedViewer {
 protected:
  void SetUp() override {
    // Never a port mapping towards the machine's real gateway.
    ::setenv("QUENZEL_UPNP", "0", 1);
    // The endpoints run on the fixture's manual clock. The clock is declared before them and so
    // outlives them.
    endpoints_ = qz_net::reach::ViewerEndpoints::bind(rt_.handle(), std::nullopt, clock_);
  }
  void TearDown() override {
    // Done here because the closing needs the runtime, which is still running during TearDown.
    close_all(*endpoints_);
    endpoints_.reset();
  }

  // Closes the endpoints and waits until each has let its socket go: a runtime that stopped
  // before the close ran would leave the socket's pending receive holding its endpoint.
  void close_all(const qz_net::reach::ViewerEndpoints& endpoints) {
    for (const auto& e : endpoints.endpoints()) {
      e.endpoint.close(0, "done");
      rt_.block_on(e.endpoint.wait_idle());
    }
  }

  // Runs `op` on the runtime, moving the manual clock past each pause it sleeps.
  template <class T>
  T run_on_clock(asio::awaitable<T> op) {
    // The operation is spawned and not driven by block_on, since this thread has to be free to
    // move the clock while the operation sleeps.
    auto task = rt_.spawn("resolution", std::move(op));
    // Moves on in steps of 400 ms until the task is finished, so the operation may take any number
    // of pauses without the test knowing their lengths.
    qz_base::advance_until(clock_, 400ms, "the resolution to end", [&] { return task.is_finished(); });
    return rt_.block_on(task.join());
  }

  qz_base::ManualClock clock_;
  std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints_;
};

TEST_F(Introduction, AnUnreachableDirectoryIsAskedThreeTimes) {
  auto dir = directory(closed_port_address());
  ::testing::internal::CaptureStderr();
  // Three lookups mean two pauses: the first two failures each print a line, and the third is
  // thrown to the caller without one. That is why (3/3) does not appear below.
  const auto f = failure_of([&] {
    (void)run_on_clock(dir.resolve_initial_with_endpoints("ws-1", "host-1", endpoints_, clock_));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f.chain.starts_with("contact Team directory")) << f.chain;
  EXPECT_EQ(err,
            "Team target lookup transport unavailable; retrying (1/3)\n"
            "Team target lookup transport unavailable; retrying (2/3)\n");
}

TEST_F(Introduction, ARefusalIsNotAskedAgainAndNoCandidateKeepsTheLookedUpTarget) {
  // A 503 is an answer, so the initial resolution passes it on at once, unlike the refused
  // connection in the test above; the single recorded request proves it.
  fake_.script_http("/v2/viewer/", {{.status = 503, .body = "{}"}});
  auto dir = directory();
  EXPECT_EQ(failure_of([&] {
              (void)run_on_clock(dir.resolve_initial_with_endpoints("ws-1", "host-1", endpoints_, clock_));
            }).chain,
            "Team directory request failed (HTTP 503 Service Unavailable): Team directory HTTP 503 Service Unavailable");
  EXPECT_EQ(fake_.requests("/v2/viewer/").size(), 1u);

  // Loopback sockets without STUN have no public address to offer: nothing is armed or sent.
  const std::string fp = std::string(62, '2') + "cd";
  fake_.set_target("ws-1", "host-1", fp, {"127.0.0.1:7000"});
  ::testing::internal::CaptureStderr();
  const auto target = run_on_clock(dir.resolve_initial_with_endpoints("ws-1", "host-1", endpoints_, clock_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Team direct discovery: no public media-socket candidate; trying advertised routes\n");
  EXPECT_EQ(target.fingerprint_hex(), fp);
  // With no candidate there must be no trace of an introduction at either end: no rendezvous armed
  // on the local endpoints and no request to the controller. The looked-up target is still
  // returned for dialling.
  EXPECT_EQ(endpoints_->rendezvous_count(), 0u);
  EXPECT_TRUE(fake_.requests("/v2/viewer/workspaces/ws-1/hosts/host-1/rendezvous").empty());
}

TEST_F(Introduction, RelayPermission) {
  const std::string fp = std::string(62, '3') + "ef";
  const std::string path = "/v2/viewer/workspaces/ws-1/hosts/host-1/rendezvous";
  auto dir = directory();
  // No relay addresses: an empty list, and no permission is asked for.
  fake_.set_target("ws-1", "host-1", fp, {"127.0.0.1:7000"});
  // The first member of the result is the list of relay addresses. Having none is a normal result
  // and not an error.
  const auto none = rt_.block_on(dir.resolve_relay("ws-1", "host-1"));
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(fake_.requests(path).empty());

  fake_.set_target("ws-1", "host-1", fp, {"127.0.0.1:7000"}, {"127.0.0.1:3478", "[::1]:3479"});
  const auto relays = rt_.block_on(dir.resolve_relay("ws-1", "host-1"));
  // The addresses come back as text in the directory's order, with the brackets kept around the
  // IPv6 one.
  EXPECT_EQ(relays.first, (std::vector<std::string>{"127.0.0.1:3478", "[::1]:3479"}));
  const auto asked = fake_.requests(path);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].capabilities, td::kPostCapabilities);
  EXPECT_EQ(asked[0].authorization, "Bearer " + kViewerToken);
  EXPECT_TRUE(asked[0].body.starts_with(R"({"peer_addrs":[],"punch_token":")")) << asked[0].body;
  EXPECT_TRUE(asked[0].body.ends_with(R"(","version":1})")) << asked[0].body;
  // The token is fresh for each request, so its value cannot be compared. The length of the fixed
  // text plus 32 shows that exactly 32 characters stand between the checked beginning and end.
  EXPECT_EQ(asked[0].body.size(), std::string(R"({"peer_addrs":[],"punch_token":"","version":1})").size() + 32);

  // A well-formed target for the same workspace and host, differing from the looked-up one in its
  // fingerprint, so the identity check is what refuses it.
  const std::string other = fmt::format(
      R"({{"version":1,"workspace_id":"ws-1","host_id":"host-1","host_fingerprint":"{}","addresses":["127.0.0.1:7000"],)"
      R"("relay_addrs":["127.0.0.1:3478"]}})",
      std::string(64, '9'));
  // Permission needs the exact success status: 201 is refused like 403. A reply that names another
  // certificate stops the attempt, since going on would mean dialling a host other than the one
  // looked up.
  struct Case {
    const char* name;
    qz_test::ControllerReply reply;
    std::string chain;
  } cases[] = {
      {"201", {.status = 201, .body = "{}"}, "Team relay permission unavailable (HTTP 201 Created)"},
      {"403", {.status = 403, .body = "{}"}, "Team relay permission unavailable (HTTP 403 Forbidden)"},
      {"another identity", {.body = other}, "host identity changed during rediscovery; reconnect explicitly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the rendezvous request gets the scripted reply; the lookup that comes before it is
    // still answered from set_target.
    fake_.script_http(path, {c.reply});
    const auto f = failure_of([&] { (void)rt_.block_on(dir.resolve_relay("ws-1", "host-1")); });
    EXPECT_EQ(f.chain, c.chain);
  }
}

TEST_F(Introduction, RediscoveryEndsWhenTheEndpointsAreGone) {
  auto dir = directory();
  // The test uses endpoints of its own because it destroys them; TearDown dereferences endpoints_,
  // which must stay set.
  auto endpoints = qz_net::reach::ViewerEndpoints::bind(rt_.handle(), std::nullopt, clock_);
  dir.enable_rediscovery(endpoints, "ws-1", "host-1");
  // Taken while the endpoints exist and kept past their end, so that the callback can still be
  // called once they are gone.
  const auto policy = endpoints->rediscovery_policy();
  ASSERT_TRUE(policy);
  close_all(*endpoints);
  // Closing alone does not end the object's life; the reset gives up this owner. The callback must
  // then find the endpoints gone and report it, which it could not do if it kept them alive
  // itself.
  endpoints.reset();
  EXPECT_EQ(failure_of([&] { (void)rt_.block_on((*policy->callback)()); }).chain, "Team viewer closed");
}

}  // namespace
