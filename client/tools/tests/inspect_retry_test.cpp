/*
 * Checks two retry policies with hand-made instants instead of a running clock, so waits, windows
 * and stops are tested to the millisecond without sleeping. For InspectRetry the tests alternate
 * sent and failed, ask due whether another attempt may go, and read next_attempt for the wait. For
 * CapabilityRefresh they call reset with a connection token, feed a snapshot to observe, take a
 * scope with take_due and hand that same scope back to complete. That scope ties an answer to the
 * connection and generation it was asked under, so complete can refuse a late one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client/tools/inspect_retry.hpp"

namespace {

namespace ir = qz_stream::inspect_retry;
namespace st = qz_stream::session_tools;
using namespace std::chrono_literals;
using Stage = st::RequestFailureStage;

// One hour past the clock's epoch rather than zero, so that a zero instant plays no part; the
// times below are offsets from it.
const qz_base::Instant t0 = qz_base::Instant(std::chrono::hours(1));

TEST(InspectRetry, RetriedStagesBackOffOneTwoFourSecondsThenStop) {
  ir::InspectRetry r;
  auto now = t0;
  ASSERT_TRUE(r.due(now));
  std::vector<std::chrono::seconds> waits;
  // The time jumps straight to each next_attempt, so sends fall at t0, t0 + 1s, t0 + 3s and t0 +
  // 7s. The fourth failure sets stopped, which is why the loop leaves before next_attempt is read
  // again.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_EQ(r.sent(now), attempt);
    EXPECT_FALSE(r.due(now)) << "in flight";
    r.failed(Stage::timeout, now);
    if (attempt == 4) break;
    ASSERT_TRUE(r.next_attempt.has_value());
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*r.next_attempt - now));
    // A millisecond early is not due and the exact instant is, so the bound is inclusive.
    EXPECT_FALSE(r.due(*r.next_attempt - 1ms));
    now = *r.next_attempt;
    EXPECT_TRUE(r.due(now));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.due(now + 1h));
}

TEST(InspectRetry, StagesThatAreNotRetriedStopAtOnce) {
  for (Stage stage : {Stage::validate_request, Stage::protocol_version, Stage::invalid_reply, Stage::connection_changed}) {
    ir::InspectRetry r;
    r.sent(t0);
    r.failed(stage, t0);
    EXPECT_TRUE(r.stopped) << st::stage_name(stage);
    EXPECT_FALSE(r.due(t0 + 10s)) << st::stage_name(stage);
  }
  // The first back-off is 1 s, so a retried stage is due exactly then, while the stages above are
  // still not due after 10 s.
  for (Stage stage : {Stage::open_stream, Stage::write_request, Stage::read_version, Stage::read_reply,
                      Stage::remote_error, Stage::timeout}) {
    ir::InspectRetry r;
    r.sent(t0);
    r.failed(stage, t0);
    EXPECT_TRUE(r.due(t0 + 1s)) << st::stage_name(stage);
  }
}

TEST(InspectRetry, NothingIsSentSixtySecondsAfterTheFirstSend) {
  ir::InspectRetry r;
  r.sent(t0);
  // Failing at 58.5 s puts the retry at 59.5 s, inside the window. At 60 s the retry is overdue
  // but unsent, and due still refuses: the end of the window is exclusive.
  r.failed(Stage::read_reply, t0 + 58500ms);
  EXPECT_TRUE(r.due(t0 + 59500ms));
  EXPECT_FALSE(r.due(t0 + 60s)) << "outside the window even though the back-off has passed";
  ir::InspectRetry late;
  late.sent(t0);
  // With the 1 s back-off this retry would fall at 61 s, so the policy stops at once instead of
  // scheduling it.
  late.failed(Stage::read_reply, t0 + 60s);
  EXPECT_TRUE(late.stopped);
}

st::Snapshot snapshot(std::string platform, std::vector<std::string> caps) {
  st::Snapshot s;
  s.platform = std::move(platform);
  s.capabilities = std::move(caps);
  return s;
}

TEST(CapabilityRefresh, OnlyAWindowsHostLackingToolsIsAskedAgain) {
  struct Row {
    st::Snapshot snapshot;
    bool refreshed;
  };
  // The platform is compared without regard to case, and lacking just one of file_box and
  // whiteboard is enough for a refresh.
  const std::vector<Row> rows = {
      {snapshot("windows", {"file_box"}), true},
      {snapshot("WINDOWS", {}), true},
      {snapshot("windows", {"file_box", "whiteboard"}), false},
      {snapshot("linux", {}), false},
      {snapshot("macOS", {}), false},
  };
  for (const auto& row : rows) {
    ir::CapabilityRefresh c;
    c.reset(7);
    c.observe(row.snapshot, t0);
    // For a host that qualifies, observe schedules the first refresh 1 s after the snapshot.
    EXPECT_FALSE(c.due_scope(t0 + 999ms).has_value());
    EXPECT_EQ(c.due_scope(t0 + 1s).has_value(), row.refreshed) << row.snapshot.platform;
  }
}

TEST(CapabilityRefresh, RefreshesAreSpacedTwoFourEightAndStopAfterFour) {
  ir::CapabilityRefresh c;
  c.reset(7);
  auto now = t0;
  c.observe(snapshot("windows", {}), now);
  now += 1s;
  std::vector<std::chrono::seconds> gaps;
  for (int i = 0; i < 4; ++i) {
    auto scope = c.take_due(now);
    ASSERT_TRUE(scope.has_value()) << i;
    EXPECT_EQ(scope->token, 7u);
    EXPECT_FALSE(c.due_scope(now).has_value()) << "in flight";
    // A null snapshot is a refresh that brought no answer; it still uses up one of the four and
    // sets the next gap.
    ASSERT_TRUE(c.complete(*scope, nullptr, now));
    if (!c.next_due) break;
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(*c.next_due - now));
    now = *c.next_due;
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{2s, 4s, 8s}));
  EXPECT_TRUE(c.stopped);
}

TEST(CapabilityRefresh, AnAnswerBegunBeforeAnInvalidationIsRefused) {
  ir::CapabilityRefresh c;
  c.reset(7);
  c.observe(snapshot("windows", {}), t0);
  auto scope = c.take_due(t0 + 1s);
  ASSERT_TRUE(scope.has_value());
  c.invalidate(t0 + 2s);
  EXPECT_FALSE(c.complete(*scope, nullptr, t0 + 3s));
  ASSERT_TRUE(c.next_due.has_value()) << "the invalidated refresh is asked again";
  // The next refresh is counted from the invalidation, 2 s after t0 + 2s, and the refused answer
  // at t0 + 3s does not move it.
  EXPECT_EQ(*c.next_due, t0 + 2s + 2s);
  // The generation is the current one here, but the token is 8 where reset was given 7.
  EXPECT_FALSE(c.complete(ir::Scope{8, c.generation}, nullptr, t0 + 3s)) << "another connection";
}

TEST(CapabilityRefresh, AnswerListingBothToolsStopsTheRefresh) {
  ir::CapabilityRefresh c;
  c.reset(7);
  c.observe(snapshot("windows", {}), t0);
  auto scope = c.take_due(t0 + 1s);
  ASSERT_TRUE(scope.has_value());
  auto full = snapshot("windows", {"whiteboard", "file_box"});
  EXPECT_TRUE(c.complete(*scope, &full, t0 + 2s));
  EXPECT_TRUE(c.stopped);
  EXPECT_FALSE(c.due_scope(t0 + 30s).has_value());
}

}  // namespace
