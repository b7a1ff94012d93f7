/*
 * Checks which punch grants a PunchGuard admits, by lifetime, address, port, token shape,
 * repetition and number remembered. The fixture's admit() turns a Grant into the guard's arguments
 * on a manual clock, so limits can be tested to the millisecond. The defaults of Grant make an
 * admissible request, and a case changes just the fields it is about. Table cases get a fresh
 * guard each, while the capacity test takes one guard through a fixed order of steps.
 */
#include "host/directory/punch.hpp"

#include <gtest/gtest.h>

namespace {

using qz_stream::signal_client::PunchGuard;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The cases use designated initialisers, which must follow the order of these fields.
struct Grant {
  const char* what;
  std::string viewer_ip = "203.0.113.7";
  std::string viewer_addr = "203.0.113.7:40000";
  std::string token = kToken;
  // Unset by default, so a plain Grant lives by its ttl_ms of 3000 alone.
  std::optional<std::int64_t> expires_in_ms;  // relative to now, turned into punch_expires_at_ms
  std::optional<std::uint64_t> ttl_ms = 3000;
  bool admitted = true;
};

class PunchTest : public ::testing::Test {
 protected:
  std::optional<qz_stream::signal_client::PunchAdmission> admit(PunchGuard& guard, const Grant& g) {
    std::optional<std::uint64_t> at;
    // A negative offset gives an expiry in the past. The sum must not fall below zero, because the
    // guard takes an unsigned time.
    if (g.expires_in_ms) at = static_cast<std::uint64_t>(clock_.unix_ms() + *g.expires_in_ms);
    return guard.admit(g.viewer_ip, g.viewer_addr, g.token, at, g.ttl_ms);
  }
  qz_base::ManualClock clock_;
};

// The limits are tested on both sides: lifetimes of 1 to 5000 ms pass, 0 and 5001 do not, and
// ports start at 1024. A v4-mapped address does not match its plain IPv4 form.
TEST_F(PunchTest, SingleGrants) {
  const Grant cases[] = {
      {.what = "ttl 0", .ttl_ms = 0, .admitted = false},
      {.what = "ttl 1", .ttl_ms = 1},
      {.what = "ttl 5000", .ttl_ms = 5000},
      {.what = "ttl 5001", .ttl_ms = 5001, .admitted = false},
      {.what = "ttl wins over a past expiry", .expires_in_ms = -10, .ttl_ms = 100},
      {.what = "expiry 5000 ahead", .expires_in_ms = 5000, .ttl_ms = std::nullopt},
      {.what = "expiry 5001 ahead", .expires_in_ms = 5001, .ttl_ms = std::nullopt, .admitted = false},
      {.what = "expiry past", .expires_in_ms = -1, .ttl_ms = std::nullopt, .admitted = false},
      {.what = "expiry now", .expires_in_ms = 0, .ttl_ms = std::nullopt, .admitted = false},
      {.what = "no lifetime at all", .ttl_ms = std::nullopt, .admitted = false},
      {.what = "port 1023", .viewer_addr = "203.0.113.7:1023", .admitted = false},
      {.what = "port 1024", .viewer_addr = "203.0.113.7:1024"},
      {.what = "token 31", .token = std::string(31, 'a'), .admitted = false},
      {.what = "token 33", .token = std::string(33, 'a'), .admitted = false},
      {.what = "token not hex", .token = "0123456789abcdef0123456789abcdeg", .admitted = false},
      {.what = "token upper case", .token = "0123456789ABCDEF0123456789ABCDEF"},
      {.what = "ip differs from address", .viewer_ip = "203.0.113.8", .admitted = false},
      {.what = "ip not an address", .viewer_ip = "nope", .admitted = false},
      {.what = "address without port", .viewer_addr = "203.0.113.7", .admitted = false},
      {.what = "v4 ip, v4-mapped address", .viewer_addr = "[::ffff:203.0.113.7]:40000", .admitted = false},
      {.what = "v6", .viewer_ip = "2001:db8::7", .viewer_addr = "[2001:db8::7]:40000"},
      {.what = "v6 without brackets", .viewer_ip = "2001:db8::7", .viewer_addr = "2001:db8::7:40000", .admitted = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Many cases share token and address, so a common guard would refuse the later ones as
    // replays.
    PunchGuard guard(clock_);
    const auto got = admit(guard, c);
    EXPECT_EQ(got.has_value(), c.admitted);
    if (got) {
      // Holds for the upper-case token too: the guard hands tokens back in lower case.
      EXPECT_EQ(got->token, "0123456789abcdef0123456789abcdef");
      EXPECT_EQ(qz_stream::signal_client::socket_addr_text(got->viewer_addr), c.viewer_addr);
    }
  }
}

// The clock stands still during admission, so the deadline is exactly 1234 ms from now.
TEST_F(PunchTest, DeadlineIsAdmissionPlusLifetime) {
  PunchGuard guard(clock_);
  const auto got = admit(guard, {.what = "x", .expires_in_ms = 1234, .ttl_ms = std::nullopt});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->deadline, clock_.now() + std::chrono::milliseconds(1234));
}

TEST_F(PunchTest, DuplicatesAndCapacity) {
  PunchGuard guard(clock_);
  ASSERT_TRUE(admit(guard, {.what = "first"}));
  // The same grant again, in another case: a replay.
  EXPECT_FALSE(admit(guard, {.what = "replay", .token = "0123456789ABCDEF0123456789ABCDEF"}));
  // The same token for another address is another grant.
  EXPECT_TRUE(admit(guard, {.what = "other port", .viewer_addr = "203.0.113.7:40001"}));
  // Fill to 24.
  for (int i = 2; i < 24; ++i) {
    // i runs from 2 to 23, which adds 22 grants to the two above. Ports 41002 to 41023 are all
    // new, so none is refused as a replay.
    ASSERT_TRUE(admit(guard, {.what = "fill", .viewer_addr = fmt::format("203.0.113.7:{}", 41000 + i)})) << i;
  }
  EXPECT_EQ(guard.remembered(), 24u);
  // The address has not been used before, so the refusal comes from the full memory.
  EXPECT_FALSE(admit(guard, {.what = "25th", .viewer_addr = "203.0.113.7:50000"}));
  // A refusal at the lifetime check forgets nothing, even once the minute has passed.
  clock_.advance(std::chrono::milliseconds(60'000));
  EXPECT_FALSE(admit(guard, {.what = "bad ttl", .ttl_ms = 0}));
  EXPECT_EQ(guard.remembered(), 24u);
  // A refusal at a later check still forgets the outdated grants.
  EXPECT_FALSE(admit(guard, {.what = "bad port", .viewer_addr = "203.0.113.7:80"}));
  // All 24 were admitted at the same clock time and so go together after 60,000 ms. The lifetime
  // check comes before this clearing, the port check after it.
  EXPECT_EQ(guard.remembered(), 0u);
  // The very grant that opened the test is admitted again, since nothing remembers it now.
  EXPECT_TRUE(admit(guard, {.what = "first again"}));
}

// The grant has a ttl and no expiry, so this shows that a lifetime given as a ttl does not get
// round the wall-clock check.
TEST_F(PunchTest, WallClockBefore1970Refuses) {
  clock_.set_unix(qz_base::UnixTime(std::chrono::milliseconds(-5)));
  PunchGuard guard(clock_);
  EXPECT_FALSE(admit(guard, {.what = "pre-epoch"}));
}

}  // namespace
