// A further Team viewer's video format, as the session decides it against the viewers already
// served and the encode loop's side of the shared format state, on a real viewer connection and
// the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/session/serve.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace mf = qz_host::managed_format;
using namespace std::chrono_literals;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::SessionFormat;
using Formats = std::vector<SessionFormat>;

const SessionFormat kH264{Codec::H264, Chroma::Yuv420_8};
const SessionFormat kHevc{Codec::Hevc, Chroma::Yuv420_8};
const SessionFormat kHevc444{Codec::Hevc, Chroma::Yuv444_8};

// Until the function under test waits on the clock; a bound, so that a function that never
// waits fails the test instead of hanging it.
bool parked(const qz_base::ManualClock& clock) {
  for (const auto until = std::chrono::steady_clock::now() + 10s; clock.sleepers() == 0;) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// What the encode loop does meanwhile: nothing (the session decides without waiting), stays
// silent past a time, or answers the pending request.
using Drive = std::function<void(mf::ManagedFormat&, qz_base::ManualClock&)>;

Drive silent_for(qz_base::Duration d) {
  return [d](mf::ManagedFormat&, qz_base::ManualClock& clock) {
    ASSERT_TRUE(parked(clock)) << "the session never waited";
    clock.advance(d);
  };
}

Drive answer(bool success) {
  return [success](mf::ManagedFormat& state, qz_base::ManualClock& clock) {
    ASSERT_TRUE(parked(clock)) << "the session never waited for the encoder";
    const auto pending = state.pending();
    ASSERT_TRUE(pending);
    {
      std::lock_guard lock(state.mutex);
      if (success) state.current = pending->format;
      ASSERT_TRUE(success ? state.complete_locked(*pending, true) : state.fail_locked(*pending));
    }
    clock.advance(5ms);
  };
}

TEST(TeamFormatSession, AFurtherViewerJoinsOnlyInAFormatEveryViewerTakes) {
  struct Case {
    const char* name;
    Formats first;                   // what the viewer already served decodes
    std::optional<Formats> further;  // what the arriving viewer reports, if anything
    bool switch_pending;             // another viewer's switch is still being made
    Drive drive;                     // the encode loop meanwhile; none: nothing to wait for
    std::optional<std::string> refused;
    SessionFormat current;  // the encoder's format afterwards
    mf::Outcome outcome;    // of the last request the encoder finished
  };
  const Case cases[] = {
      {"no decoder list in 500 ms", {kH264, kHevc}, std::nullopt, false, silent_for(500ms),
       "viewer capabilities not received", kH264, mf::Outcome::Pending},
      {"no format both take", {kH264}, Formats{kHevc, kHevc444}, false, nullptr,
       "no common video format for managed viewers", kH264, mf::Outcome::Pending},
      {"the current format is the common one", {kH264}, Formats{kH264, kHevc}, false, nullptr, std::nullopt, kH264,
       mf::Outcome::Pending},
      {"another switch is pending", {kH264, kHevc}, Formats{kHevc}, true, nullptr, "encoder format switch busy", kH264,
       mf::Outcome::Pending},
      {"the encoder does not answer in 3 s", {kH264, kHevc}, Formats{kHevc}, false, silent_for(3s),
       "encoder format switch failed", kH264, mf::Outcome::Failed},
      {"the encoder cannot make the format", {kH264, kHevc}, Formats{kHevc}, false, answer(false),
       "encoder format switch failed", kH264, mf::Outcome::Failed},
      {"the encoder switches", {kH264, kHevc}, Formats{kHevc}, false, answer(true), std::nullopt, kHevc,
       mf::Outcome::Succeeded},
  };
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-team-format", .workers = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz_base::ManualClock clock;
    qz_test::QuicPair pair;
    pair.open(rt);
    qz_host::linux::ViewerList viewers;
    auto served = std::make_shared<qz_host::linux::Viewer>();
    served->feedback->formats = c.first;
    viewers.viewers.push_back(served);
    auto further = std::make_shared<qz_host::linux::Feedback>();
    further->formats = c.further;
    mf::ManagedFormat state;
    state.supported = {kHevc, kH264};
    state.current = kH264;
    if (c.switch_pending) {
      ASSERT_TRUE(state.request(kHevc444));
    }
    qz_host::linux::SessionSettings settings;  // automatic codec (HEVC first), 4:2:0

    auto deciding = rt.spawn("team-format", qz_host::linux::team_video_format(pair.host, further, viewers, state,
                                                                              settings, clock));
    if (c.drive) c.drive(state, clock);
    const bool joined = rt.block_on(deciding.join());
    EXPECT_EQ(joined, !c.refused);
    const auto closed = pair.host.close_reason();
    if (c.refused) {
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->code(), 2u);
      EXPECT_EQ(closed->reason(), *c.refused);
    } else {
      EXPECT_FALSE(closed) << closed->reason();
    }
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.current, c.current);
    // A request this viewer made never stays behind it.
    if (!c.switch_pending) {
      EXPECT_FALSE(state.requested);
    }
    EXPECT_EQ(state.outcome, c.outcome);
    pair.close();
  }
  (void)rt.shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
