// The disconnect decision as one table: lost paths, idle time-outs and the host's codes 0, 3, 75
// and 77, for support viewers with and without a resume, directory sessions by their count, Team
// targets, and sessions that cannot rediscover their host.
#include <gtest/gtest.h>

#include "client/session/reconnect.hpp"
#include "client/connect/reach.hpp"
#include "net/quic/error.hpp"

namespace {

namespace rc = qz_client::reconnect;
namespace quic = qz_net::quic;

// Puts the ConnectionError one level down, as the cause of a "stream ended" error, so the rows
// built with it pass only if decide looks through the cause chain instead of at the outer text.
// The code defaults to 0 for kinds such as Reset and TimedOut, where the rows give none.
qz_base::Error closed(quic::CloseKind kind, std::uint64_t code = 0) {
  return qz_base::Error("stream ended", quic::ConnectionError(kind, code, "why"));
}

// The rows pin which facts count. A support viewer is judged by the close and its resume alone.
// Another session needs a lost path (Reset or TimedOut) or code 75, a host it can rediscover and,
// unless it is a Team target, fewer than two reconnects so far.
TEST(DisconnectDecision, OneTableOfClosesAndSessions) {
  const rc::Situation support_live{.support = true, .support_resume_available = true};
  const rc::Situation support_gone{.support = true, .support_resume_available = false};
  // The field counts reconnects already made, so 0 prints as (1/2): the line shows the attempt
  // about to start.
  const rc::Situation directory_first{.can_rediscover = true, .reconnects = 0};
  // Both reconnects are used up, so the same time-out that brings directory_second back ends this
  // session.
  const rc::Situation directory_third{.can_rediscover = true, .reconnects = 2};
  const rc::Situation directory_second{.can_rediscover = true, .reconnects = 1};
  // Seven reconnects lie far past the directory limit of two. A Team session still returns, and
  // its line counts on as (8/2).
  const rc::Situation team_many{.can_rediscover = true, .team = true, .reconnects = 7};
  const rc::Situation team_first{.can_rediscover = true, .team = true};
  const rc::Situation team_lost{.team = true};  // its path cannot be found again
  // Rediscovery and Team are both set, so its row fails if either is allowed to make up for the
  // missing support resume.
  const rc::Situation support_gone_team{.support = true, .can_rediscover = true, .team = true};
  const rc::Situation direct{.can_rediscover = false};
  // Expected when a support viewer is ended by host code 0 or 77, by a transport close, or by a
  // lost path with no resume left. The first three give this text although support_live still has
  // its resume.
  const std::string expired = "support reconnect expired; ask the host for a new support window";
  struct Case {
    const char* what;
    qz_base::Error error;
    rc::Situation situation;
    bool reconnect;
    // Empty when the session does not reconnect; an ending has no status line here.
    std::string line;
    // nullopt covers reconnects, sessions without support, and support endings by host code 3 or
    // by a local close.
    std::optional<std::string> support_end;
  };
  const std::vector<Case> cases = {
      {"support reset with a resume", closed(quic::CloseKind::Reset), support_live, true,
       "support connection lost; attempting short reconnect", std::nullopt},
      {"support idle time-out with a resume", closed(quic::CloseKind::TimedOut), support_live, true,
       "support connection lost; attempting short reconnect", std::nullopt},
      {"support handoff with a resume", closed(quic::CloseKind::ApplicationClosed, 75), support_live, true,
       "support connection lost; attempting short reconnect", std::nullopt},
      {"support reset past the window", closed(quic::CloseKind::Reset), support_gone, false, "", expired},
      {"support host close 0", closed(quic::CloseKind::ApplicationClosed, 0), support_live, false, "", expired},
      {"support host close 77", closed(quic::CloseKind::ApplicationClosed, 77), support_live, false, "", expired},
      // The host's failure codes keep the host's reason.
      {"support host close 3", closed(quic::CloseKind::ApplicationClosed, 3), support_live, false, "", std::nullopt},
      {"directory reset, first", closed(quic::CloseKind::Reset), directory_first, true,
       "network path lost; reconnecting (1/2)", std::nullopt},
      {"directory time-out, third", closed(quic::CloseKind::TimedOut), directory_third, false, "", std::nullopt},
      {"directory handoff", closed(quic::CloseKind::ApplicationClosed, 75), directory_first, true,
       "network path lost; reconnecting (1/2)", std::nullopt},
      {"directory host close 0", closed(quic::CloseKind::ApplicationClosed, 0), directory_first, false, "",
       std::nullopt},
      {"directory host close 3", closed(quic::CloseKind::ApplicationClosed, 3), directory_first, false, "",
       std::nullopt},
      {"directory host close 77", closed(quic::CloseKind::ApplicationClosed, 77), directory_first, false, "",
       std::nullopt},
      {"directory time-out, second", closed(quic::CloseKind::TimedOut), directory_second, true,
       "network path lost; reconnecting (2/2)", std::nullopt},
      {"Team reset beyond two", closed(quic::CloseKind::Reset), team_many, true, "network path lost; reconnecting (8/2)",
       std::nullopt},
      {"Team handoff", closed(quic::CloseKind::ApplicationClosed, 75), team_first, true,
       "network path lost; reconnecting (1/2)", std::nullopt},
      // Only a lost path or the handoff code brings a Team session back.
      {"Team host close 77", closed(quic::CloseKind::ApplicationClosed, 77), team_first, false, "", std::nullopt},
      {"Team transport close", closed(quic::CloseKind::TransportClosed, 1), team_first, false, "", std::nullopt},
      {"Team local close", closed(quic::CloseKind::LocallyClosed), team_first, false, "", std::nullopt},
      {"Team local error", closed(quic::CloseKind::LocalError, 1), team_first, false, "", std::nullopt},
      {"Team time-out without rediscovery", closed(quic::CloseKind::TimedOut), team_lost, false, "", std::nullopt},
      // A support viewer comes back exactly when it can resume, whatever else would allow it.
      {"support reset past the window of a Team host it could find again", closed(quic::CloseKind::Reset),
       support_gone_team, false, "", expired},
      {"a direct target's reset", closed(quic::CloseKind::Reset), direct, false, "", std::nullopt},
      {"a direct target's idle time-out", closed(quic::CloseKind::TimedOut), direct, false, "", std::nullopt},
      {"a local close", closed(quic::CloseKind::LocallyClosed), directory_first, false, "", std::nullopt},
      {"a transport close", closed(quic::CloseKind::TransportClosed, 10), support_live, false, "", expired},
      {"the support window closed here", closed(quic::CloseKind::LocallyClosed), support_live, false, "",
       std::nullopt},
      {"no connection error at all", qz_base::Error("decoder failed"), directory_first, false, "", std::nullopt},
  };
  // A row leaves nothing behind for the next: the situation goes in as const and the new count
  // comes back in the Decision.
  for (const Case& c : cases) {
    const rc::Decision d = rc::decide(c.error, c.situation);
    EXPECT_EQ(d.reconnect, c.reconnect) << c.what;
    EXPECT_EQ(d.line, c.line) << c.what;
    EXPECT_EQ(d.support_end, c.support_end) << c.what;
    // The count rises by one exactly when the session reconnects: directory_second goes from 1 to
    // 2, while directory_third stays at 2.
    EXPECT_EQ(d.reconnects, c.situation.reconnects + (c.reconnect ? 1 : 0)) << c.what;
  }
}

// Carries the count through successive decisions, where the table starts from fixed counts: 0
// gives (1/2), 1 gives (2/2), and 2 is refused, so the loop leaves on its third pass.
TEST(DisconnectDecision, ADirectorySessionReconnectsTwiceThenEnds) {
  rc::Situation s{.can_rediscover = true};
  std::vector<std::string> lines;
  // Three losses are enough to see the refusal. Should the third still reconnect, its line would
  // become a third entry and the final comparison would fail.
  for (int lost = 0; lost < 3; ++lost) {
    const rc::Decision d = rc::decide(closed(quic::CloseKind::Reset), s);
    if (!d.reconnect) break;
    lines.push_back(d.line);
    // decide takes the count from the situation, so the caller has to carry it over. Without this
    // line each pass would start from 0 and print (1/2).
    s.reconnects = d.reconnects;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"network path lost; reconnecting (1/2)",
                                             "network path lost; reconnecting (2/2)"}));
}

// The advice to check the host and its address is for a dial that reached no host: a support
// viewer's refused password, tampered descriptor or mismatched window is given as it stands.
TEST(DialFailure, TheHostAdviceOnlyForAFailedDial) {
  namespace reach = qz_net::reach;
  const std::string advice =
      "direct connection failed; retry after checking that the host is online and its direct address is reachable";
  // Replaces the advice when a dial without support started on the relay, even though the failure
  // is the same unreachable race as in the first row.
  const std::string relay = "relay diagnostic connection failed";
  struct Case {
    const char* what;
    qz_base::Error failure;
    bool support;
    bool start_on_relay;
    std::optional<std::string> context;
  };
  // For a support dial the error's type decides: ConnectUnavailable, HandshakeRejected and
  // HostDesktopUnavailable, the last even beneath a "dial" error, earn the advice, while plain
  // errors get no context. The last row shows that starting on the relay does not bring the relay
  // text to such a plain support failure.
  const std::vector<Case> cases = {
      {"a direct race that reached nobody", reach::with_kind<reach::ConnectUnavailable>("no candidate reachable"),
       false, false, advice},
      {"a direct race started on the relay", reach::with_kind<reach::ConnectUnavailable>("no candidate reachable"),
       false, true, relay},
      {"a pinned certificate that did not match", reach::with_kind<reach::HandshakeRejected>("fingerprint mismatch"),
       false, false, advice},
      {"a support dial that reached no route", reach::with_kind<reach::ConnectUnavailable>("no candidate reachable"),
       true, false, advice},
      {"a support dial the host's handshake refused", reach::with_kind<reach::HandshakeRejected>("refused"), true,
       false, advice},
      {"a support host whose desktop is unavailable", qz_base::Error("dial", reach::HostDesktopUnavailable()), true,
       false, advice},
      {"a wrong support password", qz_base::Error("지원 비밀번호가 잘못되었거나 만료되었습니다."), true, false,
       std::nullopt},
      {"a tampered descriptor", qz_base::Error("open support descriptor", qz_base::Error("decryption failed")), true,
       false, std::nullopt},
      {"a window of another target", qz_base::Error("support target mismatch"), true, false, std::nullopt},
      {"a support failure on the relay", qz_base::Error("support target mismatch"), true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rc::final_dial_context(c.failure, c.support, c.start_on_relay), c.context) << c.what;
  }
}

}  // namespace
