// The support host start's refusals before it makes a window: nothing prepared, or a prepared
// window whose validity ran out on the way (its own span, or the broker's expiry).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/lease_clock.hpp"
#include "base/runtime.hpp"
#include "host/support/standalone.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using namespace std::chrono_literals;

TEST(SupportHostStart, RefusesAWindowItCannotStart) {
  qz_base::ManualClock clock;
  const std::int64_t now = clock.unix_ms();
  struct Case {
    const char* name;
    bool prepared;
    std::uint64_t expires_at;
    qz_base::Duration since_preparation;
    std::string error;
  };
  const Case cases[] = {
      // Outside a support child the preparation gives nothing either.
      {"nothing prepared", false, 0, {}, "support host not prepared"},
      {"the broker's expiry passed", true, static_cast<std::uint64_t>(now - 1), {}, "support window expired during startup"},
      {"expiring now", true, static_cast<std::uint64_t>(now), {}, "support window expired during startup"},
      {"its own ten minutes used up", true, static_cast<std::uint64_t>(now + 3'600'000), 600s,
       "support window expired during startup"},
  };
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  const qz_net::Identity identity = qz_net::Identity::generate();
  auto bound = qz_net::reach::HostEndpoints::bind_on(runtime.handle(), {boost::asio::ip::address_v4::loopback(), 0},
                                                     std::nullopt, identity, std::nullopt, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rt::take_prepared_host();
    if (c.prepared) {
      rt::PreparedHost prepared;
      prepared.expires_at = c.expires_at;
      prepared.enrolled_at = qz_stream::lease_clock::ClockSample::now(clock);
      rt::keep_prepared_host(std::move(prepared));
    }
    clock.advance(c.since_preparation);
    rt::HostStartOptions options;
    options.clock = &clock;
    const std::string error = qz_test::message_of([&] {
      runtime.block_on(rt::start_host(identity, bound.endpoints.clone(), std::nullopt, std::nullopt, 0, options));
    });
    EXPECT_EQ(error, c.error);
    // A refused start keeps nothing: the next start-up prepares anew.
    EXPECT_FALSE(rt::take_prepared_host().has_value());
  }
  // Closed before the runtime stops, so that no receive of theirs is left queued in it.
  bound.endpoints.close(0, "test over");
  runtime.block_on(bound.endpoints.wait_idle());
  (void)runtime.shutdown(std::chrono::milliseconds(2000));
}

}  // namespace
