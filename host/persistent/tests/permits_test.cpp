#include "host/persistent/permits.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace qz_stream::persistent_worker_permits;

constexpr std::uint64_t kNow = 10'000, kUnix = 1'700'000'000'000;
const ParticipantKey kA{3, 4, 1}, kB{3, 4, 2};

PermitWindow window(std::uint64_t from, std::uint64_t length = 1000) { return {from, from + length, kUnix + 5000}; }

struct Fixture {
  ParticipantPermitGate gate{3, 4};
  Fixture() {
    EXPECT_TRUE(gate.begin_epoch(1));
    EXPECT_TRUE(gate.register_at(kA, 1));
  }
  bool install(std::uint64_t stream, PermitWindow w, bool input = true, std::uint64_t now = kNow) {
    return gate.install(kA, 1, stream, w, input, now, kUnix);
  }
};

TEST(ParticipantPermitGate, Windows) {
  struct Case {
    const char* name;
    PermitWindow w;
    std::uint64_t now_unix;
    bool accepted;
  };
  const Case cases[] = {
      {"1500 ms", window(kNow, 1500), kUnix, true},
      {"1501 ms", window(kNow, 1501), kUnix, false},
      {"empty", {kNow, kNow, kUnix + 5}, kUnix, false},
      {"now at its end", {kNow - 10, kNow, kUnix + 5}, kUnix, false},
      {"deadline 0", {kNow, kNow + 10, 0}, kUnix, false},
      {"deadline now", {kNow, kNow + 10, kUnix}, kUnix, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.gate.install(kA, 1, 1, c.w, true, kNow, c.now_unix), c.accepted) << c.name;
  }
}

TEST(ParticipantPermitGate, RenewalsStreamsAndRevocations) {
  Fixture f;
  ASSERT_TRUE(f.install(5, window(kNow)));
  EXPECT_TRUE(f.install(5, window(kNow))) << "the same window again";
  EXPECT_FALSE(f.install(5, window(kNow - 1))) << "an older start";
  EXPECT_FALSE(f.install(5, window(kNow, 900))) << "the same start, another end";
  auto p1 = f.gate.authorize_input(kA, 1, 5, 1, kNow, kUnix);
  ASSERT_TRUE(p1);
  EXPECT_FALSE(f.gate.authorize_input(kA, 1, 5, 1, kNow, kUnix)) << "a repeated sequence";
  int runs = 0;
  const auto count = [&](const InputPermit&) { ++runs; };
  auto copy = *p1;
  EXPECT_TRUE(f.gate.dispatch(std::move(*p1), kNow, kUnix, count));
  EXPECT_FALSE(f.gate.dispatch(std::move(copy), kNow, kUnix, count)) << "dispatched twice";
  EXPECT_EQ(runs, 1);
  // A permit authorized before a revocation is not dispatched after it.
  auto p2 = f.gate.authorize_input(kA, 1, 5, 2, kNow, kUnix);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(f.gate.revoker().revoke(kA, 1, 5));
  EXPECT_FALSE(f.gate.dispatch(std::move(*p2), kNow, kUnix, count));
  EXPECT_TRUE(f.gate.revoke(kA, 1, 5));
  EXPECT_FALSE(f.install(5, window(kNow))) << "a revoked stream";
  EXPECT_TRUE(f.install(6, window(kNow)));
  EXPECT_TRUE(f.gate.authorize_input(kA, 1, 6, 1, kNow, kUnix)) << "a new stream starts its numbering again";
  EXPECT_EQ(runs, 1);
}

// An input authorized in one window and dispatched after that window ended (a slow injection
// ahead of it in the queue): it goes out while the same permit was renewed in place, and never
// after a lapse, another stream or a loss of input. A dropped release would leave its key down.
TEST(ParticipantPermitGate, DispatchAfterTheAuthorizedWindowEnded) {
  constexpr std::uint64_t kLater = kNow + 1100;  // past the authorized window's end (kNow + 1000)
  struct Case {
    const char* name;
    std::function<void(Fixture&)> meanwhile;
    bool dispatched;
  };
  const Case cases[] = {
      {"renewed in place", [](Fixture& f) { EXPECT_TRUE(f.install(5, window(kNow + 600), true, kNow + 600)); },
       true},
      {"not renewed", [](Fixture&) {}, false},
      {"renewal after the lapse refused",
       [](Fixture& f) { EXPECT_FALSE(f.install(5, window(kLater), true, kLater)); }, false},
      {"lapse swept, then renewed",
       [](Fixture& f) {
         EXPECT_EQ(f.gate.expired_current_streams(kLater, kUnix).size(), 1u);
         EXPECT_TRUE(f.install(5, window(kLater), true, kLater));
       },
       false},
      {"renewed without input", [](Fixture& f) { EXPECT_TRUE(f.install(5, window(kNow + 600), false, kNow + 600)); },
       false},
      {"renewed on the next stream",
       [](Fixture& f) { EXPECT_TRUE(f.install(6, window(kNow + 600), true, kNow + 600)); }, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.install(5, window(kNow))) << c.name;
    auto permit = f.gate.authorize_input(kA, 1, 5, 1, kNow, kUnix);
    ASSERT_TRUE(permit) << c.name;
    c.meanwhile(f);
    int runs = 0;
    EXPECT_EQ(f.gate.dispatch(std::move(*permit), kLater, kUnix, [&](const InputPermit&) { ++runs; }), c.dispatched)
        << c.name;
    EXPECT_EQ(runs, c.dispatched ? 1 : 0) << c.name;
  }
}

TEST(ParticipantPermitGate, EpochsRegistrationAndDisplay) {
  Fixture f;
  ASSERT_TRUE(f.install(1, window(kNow)));
  EXPECT_EQ(f.gate.display_participants(kNow, kUnix).size(), 1u);
  EXPECT_TRUE(f.gate.begin_epoch(2));
  EXPECT_TRUE(f.gate.display_participants(kNow, kUnix).empty()) << "until permits are installed again";
  EXPECT_FALSE(f.gate.begin_epoch(2));
  ParticipantPermitGate full(3, 4);
  ASSERT_TRUE(full.begin_epoch(1));
  for (std::uint64_t p = 1; p <= 20; ++p) EXPECT_TRUE(full.register_at({3, 4, p}, 1));
  EXPECT_FALSE(full.register_at({3, 4, 21}, 1)) << "a 21st participant";
  EXPECT_TRUE(full.revoke({3, 4, 20}, 1, 0));
  EXPECT_FALSE(full.register_at({3, 4, 20}, 1)) << "a removed participant";
  EXPECT_FALSE(full.register_at({3, 5, 30}, 1)) << "another group";
  EXPECT_THROW(ParticipantPermitGate(0, 4), qz_base::Error);
}

TEST(ParticipantPermitGate, ExpirySweep) {
  Fixture f;
  ASSERT_TRUE(f.gate.register_at(kB, 1));
  ASSERT_TRUE(f.install(1, window(kNow, 100)));
  ASSERT_TRUE(f.gate.install(kB, 1, 3, window(kNow, 1000), true, kNow, kUnix));
  auto expired = f.gate.expired_current_streams(kNow + 100, kUnix);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], (StreamKey{kA, 1, 1}));
  EXPECT_TRUE(f.gate.expired_current_streams(kNow + 100, kUnix).empty());
  EXPECT_FALSE(f.gate.participant_live(kA, 1, kNow + 100, kUnix));
  EXPECT_TRUE(f.gate.participant_live(kB, 1, kNow + 100, kUnix));
}

}  // namespace
