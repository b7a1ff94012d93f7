/*
 * Checks the presence rules one by one: which expiries are accepted, how long to wait before
 * publishing again, and which addresses and capabilities are offered. Times are passed in as
 * arguments, so no clock runs and nothing is sent.
 */
#include "host/managed/presence.hpp"

#include <gtest/gtest.h>

#include "host/managed/tests/fixtures.hpp"

namespace ms = qz_stream::managed_session;
using namespace std::chrono_literals;

namespace {

using qz_test::managed::error_of;

TEST(PresenceRules, ResponseExpiry) {
  const std::int64_t now = 1'700'000'000'000;
  const std::string invalid = "managed controller returned an invalid presence expiration";
  // An expiry must lie after now and at most 300'000 ms ahead. Just outside that, at 0 or 300'001
  // ms, the error counts as a clock mismatch; further off, at 43'200'001 ms or with a value in
  // seconds, the text is the same but the type is not.
  struct Case {
    std::uint8_t version;
    std::int64_t expires_at;
    std::uint64_t refresh;
    std::string message;
    bool mismatch = false;
  } cases[] = {
      {1, now + 60'000, 20'000, ""},
      {1, now + 300'000, 20'000, ""},
      {1, now, 20'000, invalid, true},
      {1, now + 300'001, 20'000, invalid, true},
      {1, now + 43'200'001, 20'000, invalid, false},
      {1, now / 1000 + 60, 20'000, invalid, false},  // seconds instead of milliseconds
      {1, -1, 20'000, "managed controller returned an expired presence"},
      {1, now + 60'000, 15'000, "managed controller returned invalid presence metadata"},
      {2, now + 60'000, 20'000, "managed controller returned invalid presence metadata"},
  };
  for (const auto& c : cases) {
    bool mismatch = false;
    std::string got;
    try {
      ms::validate_presence_response({c.version, c.expires_at, c.refresh}, now);
    } catch (const ms::PresenceExpirationClockMismatch& e) {
      mismatch = true;
      got = e.chain();
    } catch (const qz_base::Error& e) {
      got = e.chain();
    }
    EXPECT_EQ(got, c.message) << c.expires_at - now;
    EXPECT_EQ(mismatch, c.mismatch) << c.expires_at - now;
  }
}

TEST(PresenceRules, RetryAfter) {
  // Whole seconds are held between 1 and 60, so "0" waits 1 s and "120" waits 60 s. A missing or
  // unreadable header, a date included, waits the full 60 s.
  struct Case {
    std::optional<std::string> header;
    qz_base::Duration wait;
  } cases[] = {
      {std::nullopt, 60s}, {"", 60s}, {"0", 1s}, {"120", 60s}, {"+7", 7s}, {"7.5", 60s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60s}, {"5", 5s}, {"-3", 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(ms::retry_after_wait(c.header), c.wait) << c.header.value_or("(none)");
}

TEST(PresenceRules, BudgetOfTenInSixtySeconds) {
  ms::PresenceRateBudget budget;
  const qz_base::Instant t0(std::chrono::hours(1));
  // Ten records at seconds 0 to 9 fill the budget. At second 10 the oldest still has 50 s to go,
  // and at second 60 it drops out and frees a place.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(budget.delay(t0 + std::chrono::seconds(i)), qz_base::Duration::zero());
    budget.record(t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(budget.delay(t0 + 10s), 50s);  // until the oldest is 60 s old
  EXPECT_EQ(budget.delay(t0 + 60s), qz_base::Duration::zero());
  // The limit is found inside the outer error and runs from the time given: 60 + 7 = 67, so 6 s
  // are left at second 61.
  budget.note_error(t0 + 60s, qz_base::Error("publish", ms::PresenceRateLimited(7s)));
  EXPECT_EQ(budget.delay(t0 + 61s), 6s);
  // An error that is no rate limit adds no wait, so second 67 is free.
  budget.note_error(t0 + 61s, qz_base::Error("other"));
  EXPECT_EQ(budget.delay(t0 + 67s), qz_base::Duration::zero());
}

TEST(PresenceRules, PublishableAddresses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.0.2.2:4000", true},   {"127.0.0.1:4000", true},   {"10.1.2.3:1", true},
      {"0.0.0.0:4000", false},    {"224.0.0.1:4000", false},  {"192.0.2.2:0", false},
      {"[2001:db8::1]:4000", true}, {"[::]:4000", false},     {"[ff02::1]:4000", false},
      {"[::ffff:1.2.3.4]:4000", false}, {"[fe80::1%eth0]:4000", false}, {"nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ms::valid_presence_socket(c.text), c.ok) << c.text;

  ms::PresenceInputs in;
  in.port = 4000;
  in.own_addresses = [](std::uint16_t, const qz_stream::signal_client::MediaSockets&) {
    // The two unusable addresses are dropped without using up places. Nine good ones follow in
    // order, of which the first eight are kept.
    std::vector<std::string> v{"0.0.0.0:4000", "[fe80::1%eth0]:4000"};
    for (int i = 1; i <= 9; ++i) v.push_back(fmt::format("192.0.2.{}:4000", i));
    v.push_back("192.0.2.1:4000");
    return v;
  };
  const auto list = ms::presence_addresses(in);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), "192.0.2.1:4000");
  in.own_addresses = [](std::uint16_t, const qz_stream::signal_client::MediaSockets&) {
    return std::vector<std::string>{"0.0.0.0:4000", "[fe80::1%eth0]:4000"};
  };
  EXPECT_EQ(error_of([&] { (void)ms::presence_addresses(in); }), "managed presence found no publishable host address");
  // The addresses are still unusable here, yet the message is about the port, so the port is
  // checked first.
  in.port = 0;
  EXPECT_EQ(error_of([&] { (void)ms::presence_addresses(in); }), "managed presence has no bound media port");
}

TEST(PresenceRules, Capabilities) {
  // The second flag counts for nothing without the first.
  EXPECT_TRUE(ms::capabilities_for(false, true).empty());
  EXPECT_EQ(ms::capabilities_for(true, false),
            (std::vector<std::string>{"managed-multi-client-v1", "managed-multi-client-20-v1"}));
  EXPECT_EQ(ms::capabilities_for(true, true).back(), "managed-attended-multi-client-v1");
  // Without a readiness channel the request has no "desktop_ready" key.
  ms::PresenceRequest r;
  r.addresses = {"192.0.2.1:4000"};
  EXPECT_EQ(qz_base::json::encode(r).find("desktop_ready"), std::string::npos);
}

}  // namespace
