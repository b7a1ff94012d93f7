// What the host refuses of Team grants without asking the controller, and how often it says so,
// on the manual clock.
#include "host/managed/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"

namespace ms = qz_stream::managed_session;
using namespace std::chrono_literals;

namespace {

const std::string kAlreadyPresented = "managed grant already presented";
const std::string kTooMany = "too many refused managed grants from this address";

// A grant the controller answered is good once; a denied one is spent as well. A controller that
// was never reached answers nothing, so the same grant may come again.
TEST(GrantRefusals, AnAnsweredGrantIsNotAskedAboutAgainForAMinute) {
  qz_base::ManualClock clock;
  ms::GrantRefusals refusals(&clock);
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "g-1"), "");
  refusals.answered("192.0.2.7", "g-1", false);
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "g-1"), kAlreadyPresented);
  EXPECT_EQ(refusals.refuse_locally("198.51.100.1", "g-1"), kAlreadyPresented) << "from another address too";
  refusals.answered("192.0.2.7", "g-2", true);
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "g-2"), kAlreadyPresented);
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "g-3"), "");
  clock.advance(ms::kGrantMemory);
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "g-1"), "");
}

// An address whose grants were denied four times within a minute is refused here until the
// oldest of them is a minute old; other addresses are not touched.
TEST(GrantRefusals, AnAddressDeniedOverAndOverIsRefusedHereForTheRestOfTheMinute) {
  qz_base::ManualClock clock;
  ms::GrantRefusals refusals(&clock);
  for (std::size_t i = 0; i < ms::kRefusedPerSource; ++i) {
    const std::string id = "forged-" + std::to_string(i);
    ASSERT_EQ(refusals.refuse_locally("192.0.2.7", id), "") << i;
    refusals.answered("192.0.2.7", id, true);
    clock.advance(1s);
  }
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "forged-next"), kTooMany);
  EXPECT_EQ(refusals.refuse_locally("198.51.100.1", "other"), "");
  // Leases the host refused (not the controller's denial) spend the grant but count nothing.
  refusals.answered("198.51.100.1", "other", false);
  clock.advance(ms::kGrantMemory - std::chrono::seconds(ms::kRefusedPerSource));
  EXPECT_EQ(refusals.refuse_locally("192.0.2.7", "forged-next"), "") << "the oldest denial is a minute old";
}

// One line per address and minute; the next line counts what went unsaid.
TEST(GrantRefusals, ARefusalIsSaidOncePerAddressAndMinute) {
  qz_base::ManualClock clock;
  ms::GrantRefusals refusals(&clock);
  EXPECT_EQ(refusals.say_refusal("192.0.2.7"), std::optional<std::size_t>(0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusals.say_refusal("192.0.2.7"), std::nullopt) << i;
  EXPECT_EQ(refusals.say_refusal("198.51.100.1"), std::optional<std::size_t>(0));
  clock.advance(ms::kGrantMemory);
  EXPECT_EQ(refusals.say_refusal("192.0.2.7"), std::optional<std::size_t>(5));
  EXPECT_EQ(refusals.say_refusal("192.0.2.7"), std::nullopt);
}

// One peer holds a whole IPv6 /64: the addresses it rotates through within it count as one,
// as does an IPv4 address written as mapped IPv6; a neighbouring /64 is someone else.
TEST(GrantRefusals, AnIpv6PeerIsCountedByItsSlash64) {
  struct Row {
    const char* what;
    std::vector<std::string> denied;  // each denied once, in turn
    std::string next;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"rotating within a /64",
       {"T 2001:db8:1:2::a", "T 2001:db8:1:2::b", "T 2001:db8:1:2:ffff::c", "T 2001:db8:1:2:1:2:3:4"},
       "T 2001:db8:1:2:abcd::1", kTooMany},
      {"the /64 next door", {"T 2001:db8:1:2::a", "T 2001:db8:1:2::b", "T 2001:db8:1:2::c", "T 2001:db8:1:2::d"},
       "T 2001:db8:1:3::a", ""},
      {"IPv4 and the same address mapped", {"T 192.0.2.7", "T ::ffff:192.0.2.7", "T 192.0.2.7", "T ::ffff:192.0.2.7"},
       "T 192.0.2.7", kTooMany},
      {"neighbouring IPv4 addresses", {"T 192.0.2.7", "T 192.0.2.7", "T 192.0.2.7", "T 192.0.2.7"}, "T 192.0.2.8", ""},
      {"another authority", {"T 2001:db8:1:2::a", "T 2001:db8:1:2::b", "T 2001:db8:1:2::c", "T 2001:db8:1:2::d"},
       "U 2001:db8:1:2::e", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    qz_base::ManualClock clock;
    ms::GrantRefusals refusals(&clock);
    int n = 0;
    for (const auto& source : r.denied) {
      const std::string id = "forged-" + std::to_string(n++);
      ASSERT_EQ(refusals.refuse_locally(source, id), "") << source;
      refusals.answered(source, id, true);
    }
    EXPECT_EQ(refusals.refuse_locally(r.next, "forged-next"), r.expected);
  }
  // Said once for the /64, whichever address in it comes.
  qz_base::ManualClock clock;
  ms::GrantRefusals refusals(&clock);
  EXPECT_EQ(refusals.say_refusal("2001:db8:5:6::1"), std::optional<std::size_t>(0));
  EXPECT_EQ(refusals.say_refusal("2001:db8:5:6:9::2"), std::nullopt);
  EXPECT_EQ(refusals.say_refusal("2001:db8:5:7::1"), std::optional<std::size_t>(0));
}

// Past the sources it remembers, the host forgets the one refused longest ago, whatever its
// address: the address denied just now stays refused.
TEST(GrantRefusals, AFullMemoryForgetsTheSourceHeardFromLongestAgo) {
  qz_base::ManualClock clock;
  ms::GrantRefusals refusals(&clock);
  int n = 0;
  const auto deny = [&](const std::string& source) {
    const std::string id = "forged-" + std::to_string(n++);
    refusals.answered(source, id, true);
    clock.advance(10ms);
  };
  for (std::size_t i = 0; i < ms::kRefusedPerSource; ++i) deny("203.0.113.9");  // the longest ago
  for (std::size_t i = 0; i + 2 < ms::kRememberedSources; ++i) {
    deny(fmt::format("172.16.{}.{}", i / 250, i % 250 + 1));
  }
  for (std::size_t i = 0; i < ms::kRefusedPerSource; ++i) deny("10.0.0.1");  // just now
  EXPECT_EQ(refusals.refuse_locally("203.0.113.9", "g-a"), kTooMany);
  EXPECT_EQ(refusals.refuse_locally("10.0.0.1", "g-b"), kTooMany);
  deny("198.51.100.77");  // one source too many
  EXPECT_EQ(refusals.refuse_locally("10.0.0.1", "g-c"), kTooMany) << "the source refused just now is kept";
  EXPECT_EQ(refusals.refuse_locally("203.0.113.9", "g-d"), "") << "the one heard from longest ago went";

  // The same for the lines said about refusals.
  qz_base::ManualClock said_clock;
  ms::GrantRefusals said(&said_clock);
  EXPECT_EQ(said.say_refusal("203.0.113.9"), std::optional<std::size_t>(0));
  said_clock.advance(10ms);
  for (std::size_t i = 0; i + 2 < ms::kRememberedSources; ++i) {
    (void)said.say_refusal(fmt::format("172.16.{}.{}", i / 250, i % 250 + 1));
  }
  said_clock.advance(10ms);
  EXPECT_EQ(said.say_refusal("10.0.0.1"), std::optional<std::size_t>(0));
  EXPECT_EQ(said.say_refusal("198.51.100.77"), std::optional<std::size_t>(0));
  EXPECT_EQ(said.say_refusal("10.0.0.1"), std::nullopt) << "the line said just now is remembered";
}

}  // namespace
