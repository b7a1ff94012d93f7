// The colour-format decisions: the restore of the saved format after connecting, its busy
// retries against the 8 s deadline, and which results count.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/tools/video_format.hpp"

namespace {

namespace vs = qz_client::viewer_video_format_state;
namespace st = qz_stream::session_tools;
using namespace std::chrono_literals;
using st::VideoFormat;

// Times below are offsets from this instant, such as t0 + 8s for the deadline.
const vs::Instant t0 = vs::Instant(std::chrono::hours(1));

// A host that supports the given formats and has requested in effect. With capability false the
// format state is still filled in, so the absent capability is what makes the difference.
st::Snapshot host(std::vector<VideoFormat> supported, VideoFormat requested = VideoFormat::Auto,
                  bool capability = true) {
  st::Snapshot s;
  s.hostname = "h";
  s.platform = "linux";
  s.version = "1";
  if (capability) s.capabilities = {vs::kCapability};
  s.video_format = st::VideoFormatState{requested, 0, 0, std::move(supported), std::nullopt};
  return s;
}

// A state on connection 7 with the preference already loaded, where nullopt means that nothing was
// saved. The calls to accept_result have to repeat the 7 and the "key" for a result to count.
vs::State bound(std::optional<VideoFormat> saved = std::nullopt) {
  vs::State s;
  s.reset_if_connection_changed(true, 7, "key");
  s.loaded_preference(saved);
  return s;
}

// Answers the pending request by copying its serial, connection, generation and key into the
// result. It dereferences pending, so it may be called only between begin_request and
// accept_result.
vs::VideoFormatResult result_for(const vs::State& s, std::variant<st::Reply, vs::Failure> outcome) {
  const auto& p = *s.pending;
  return {p.key, std::move(outcome), p.serial, p.connection, p.generation, p.remember, p.format};
}

// Text and stage both matter: the same text at the timeout stage ends the restore instead of
// scheduling a retry.
vs::Failure busy() { return {"capture worker is busy", st::RequestFailureStage::remote_error}; }

TEST(VideoFormatRestore, WhatIsAskedForAfterConnecting) {
  struct Case {
    const char* what;
    std::optional<VideoFormat> saved;
    st::Snapshot snapshot;
    std::optional<VideoFormat> sent;
    const char* message;
  };
  // With nothing saved, auto is sent even though the host already reports auto, whereas a saved
  // format that is already in effect is not sent again. A saved format the host lacks sends
  // nothing and leaves a message; a host without the capability gets neither.
  const std::vector<Case> cases = {
      {"nothing saved: auto is sent once", std::nullopt, host({VideoFormat::Auto, VideoFormat::Yuv4208}),
       VideoFormat::Auto, nullptr},
      {"saved format already in effect", VideoFormat::Yuv4208,
       host({VideoFormat::Auto, VideoFormat::Yuv4208}, VideoFormat::Yuv4208), std::nullopt, nullptr},
      {"saved format not offered", VideoFormat::Yuv42210, host({VideoFormat::Auto, VideoFormat::Yuv4208}),
       std::nullopt, vs::kSavedUnsupported},
      {"host without the control, auto saved", std::nullopt, host({VideoFormat::Auto}, VideoFormat::Auto, false),
       std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    vs::State s = bound(c.saved);
    s.prepare_restore(&c.snapshot, false, 1, t0);
    EXPECT_EQ(s.due_restore(t0, false), c.sent) << c.what;
    EXPECT_EQ(s.message, c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.what;
  }
}

TEST(VideoFormatRestore, BusyHostIsAskedAgainThenTheRestoreFails) {
  vs::State s = bound();
  const auto snapshot = host({VideoFormat::Auto, VideoFormat::Yuv4208});
  s.prepare_restore(&snapshot, false, 1, t0);
  auto now = t0;
  std::vector<std::chrono::milliseconds> waits;
  // The attempts fall at 0, 250, 750, 1750 and 3750 ms. The fifth busy answer ends the restore
  // well before the 8 s deadline, so here it is the number of attempts that runs out.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto format = s.due_restore(now, false);
    ASSERT_TRUE(format) << attempt;
    ASSERT_TRUE(s.begin_request(*format, false, true, 1, now)) << attempt;
    EXPECT_FALSE(s.accept_result(true, 7, 1, "key", result_for(s, busy()), now));
    // After the fifth answer restore holds Failed and this branch is skipped, so five attempts
    // give four waits.
    if (auto* sched = std::get_if<vs::restore::Scheduled>(&s.restore)) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sched->at - now));
      EXPECT_EQ(s.message, vs::kBusyRetry);
      EXPECT_FALSE(s.due_restore(sched->at - 1ms, false)) << "not before its time";
      now = sched->at;
    }
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms}));
  EXPECT_TRUE(std::holds_alternative<vs::restore::Failed>(s.restore));
  EXPECT_EQ(s.message, "capture worker is busy");
}

TEST(VideoFormatRestore, TheEightSecondDeadline) {
  const auto snapshot = host({VideoFormat::Auto});
  {
    // A retry that would fall at the deadline is not scheduled: the busy text is the failure.
    vs::State s = bound();
    s.prepare_restore(&snapshot, false, 1, t0);
    ASSERT_TRUE(s.begin_request(VideoFormat::Auto, false, true, 1, t0));
    // The first wait is 250 ms, and 7750 + 250 = 8000 ms is exactly the deadline, which already
    // counts as too late.
    EXPECT_FALSE(s.accept_result(true, 7, 1, "key", result_for(s, busy()), t0 + 7750ms));
    EXPECT_TRUE(std::holds_alternative<vs::restore::Failed>(s.restore));
    EXPECT_EQ(s.message, "capture worker is busy");
  }
  {
    // The deadline passing while a retry waits.
    vs::State s = bound();
    s.prepare_restore(&snapshot, false, 1, t0);
    ASSERT_TRUE(s.begin_request(VideoFormat::Auto, false, true, 1, t0));
    // Here the retry falls at 7250 ms, before the deadline, so it is scheduled.
    EXPECT_FALSE(s.accept_result(true, 7, 1, "key", result_for(s, busy()), t0 + 7s));
    ASSERT_TRUE(std::holds_alternative<vs::restore::Scheduled>(s.restore));
    // The true says that something else is busy, which holds the retry back; the deadline must
    // still be enforced then, or the restore would wait on.
    EXPECT_FALSE(s.due_restore(t0 + 8s, true)) << "busy at the deadline";
    EXPECT_TRUE(std::holds_alternative<vs::restore::Failed>(s.restore));
    EXPECT_EQ(s.message, vs::kRestoreTimedOut);
  }
  {
    // A busy text at another stage is not a busy host.
    vs::State s = bound();
    s.prepare_restore(&snapshot, false, 1, t0);
    ASSERT_TRUE(s.begin_request(VideoFormat::Auto, false, true, 1, t0));
    vs::Failure timeout{"capture worker is busy", st::RequestFailureStage::timeout};
    EXPECT_FALSE(s.accept_result(true, 7, 1, "key", result_for(s, timeout), t0));
    EXPECT_TRUE(std::holds_alternative<vs::restore::Failed>(s.restore));
  }
}

TEST(VideoFormatChoice, ConfirmedOnlyByASnapshotOfTheFormat) {
  const auto snapshot = host({VideoFormat::Auto, VideoFormat::Yuv4208});
  vs::State s = bound();
  s.prepare_restore(&snapshot, false, 1, t0);
  // The check comes first and begin_request follows only if it passes, which is the order for a
  // choice made by the person.
  ASSERT_TRUE(s.check_request(VideoFormat::Yuv4208, &snapshot, false));
  ASSERT_TRUE(s.begin_request(VideoFormat::Yuv4208, true, false, 1, t0));
  EXPECT_TRUE(std::holds_alternative<vs::restore::Cancelled>(s.restore)) << "the person's choice wins";
  auto accepted = s.accept_result(true, 7, 1, "key",
                                  result_for(s, st::Reply::snapshot(host({VideoFormat::Yuv4208}, VideoFormat::Yuv4208))), t0);
  ASSERT_TRUE(accepted);
  // The accepted result names the key under which the choice is to be saved.
  EXPECT_EQ(accepted->save_under, "key");

  ASSERT_TRUE(s.begin_request(VideoFormat::Yuv4208, true, false, 1, t0));
  // This reply reports auto in effect, so it does not confirm the format asked for, even though it
  // belongs to the pending request.
  EXPECT_FALSE(s.accept_result(true, 7, 1, "key", result_for(s, st::Reply::snapshot(host({VideoFormat::Auto}))), t0));
  EXPECT_EQ(s.message, vs::kBadConfirmation);

  ASSERT_TRUE(s.begin_request(VideoFormat::Yuv4208, true, false, 1, t0));
  auto stale = result_for(s, st::Reply::snapshot(host({VideoFormat::Yuv4208}, VideoFormat::Yuv4208)));
  // The result matches its request, but the current connection is now 8 where the request was made
  // on 7. It is dropped, and pending is cleared all the same, so a stale answer does not block
  // later requests.
  EXPECT_FALSE(s.accept_result(true, 8, 1, "key", stale, t0)) << "another connection";
  EXPECT_FALSE(s.pending);
}

TEST(VideoFormatChoice, RefusedRequestsSayWhy) {
  struct Case {
    VideoFormat format;
    std::optional<st::Snapshot> snapshot;
    bool busy;
    std::optional<std::string> message;
  };
  const auto only_420 = host({VideoFormat::Auto, VideoFormat::Yuv4208});
  // Each refusal has its own text: no snapshot yet, no 4:2:2 10-bit format, another format not
  // offered, and no capability. The last row is refused without a message, since the format is
  // offered and the state is merely busy.
  const std::vector<Case> cases = {
      {VideoFormat::Yuv4208, std::nullopt, false, vs::kChecking},
      {VideoFormat::Yuv42210, only_420, false, vs::kNo42210},
      {VideoFormat::Yuv4208, host({VideoFormat::Auto}), false, vs::kNoFormat},
      {VideoFormat::Auto, host({VideoFormat::Auto}, VideoFormat::Auto, false), false, vs::kUnsupportedHost},
      {VideoFormat::Yuv4208, only_420, true, std::nullopt},
  };
  for (const auto& c : cases) {
    vs::State s = bound();
    // A null pointer stands for a host that has not reported yet.
    EXPECT_FALSE(s.check_request(c.format, c.snapshot ? &*c.snapshot : nullptr, c.busy));
    EXPECT_EQ(s.message, c.message);
  }
}

}  // namespace
