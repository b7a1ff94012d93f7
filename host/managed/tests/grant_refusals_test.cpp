// What the host refuses of Team grants without asking the controller, and how often it says so,
// on the manual clock.
#include "host/managed/admission.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
