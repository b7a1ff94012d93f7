// Relay credentials from the broker into a dedicated relay's configuration.
#include <gtest/gtest.h>

#include "host/support/relay.hpp"
#include "stream/support/tests/helpers.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
using qz_test::message_of;

// A response with valid credentials, so that the URLs alone decide the outcome.
rt::TurnResponse with(std::vector<std::string> urls) {
  rt::TurnResponse r;
  r.username = "u";
  r.credential = "p";
  r.urls = std::move(urls);
  return r;
}

TEST(SupportRelay, ChoosesPlainUdpTurnWithTheStandardPortFirst) {
  // TLS and TCP entries are passed over without an error, and the repeated URL counts once. Three
  // of the six remain.
  const auto config = rt::support_turn(with({"turn:relay.example:443", "turn:relay.example:3478", "turn:relay.example:3478",
                                             "turns:relay.example:5349", "turn:relay.example:3479?transport=tcp",
                                             "turn:[2001:db8::1]:3478?transport=udp"}));
  // Sorted by bytes, then those ending in ":3478" first (a transport selection hides the port).
  EXPECT_EQ(config.url, "turn:relay.example:3478");
  EXPECT_EQ(config.others,
            (std::vector<std::string>{"turn:[2001:db8::1]:3478?transport=udp", "turn:relay.example:443"}));
  // The client's configuration takes bare host and port: the scheme and the transport selection
  // are stripped, and IPv6 brackets stay.
  EXPECT_EQ(config.turn_config().server, "relay.example:3478");
  EXPECT_EQ(config.turn_config().fallback_servers.front(), "[2001:db8::1]:3478");
}

TEST(SupportRelay, Refusals) {
  struct Case {
    std::vector<std::string> urls;
    const char* error;
  };
  // A relay of another kind is skipped, so a list with nothing else ends as "missing", but a
  // malformed URL is an error. The last case shows that one bad entry fails the whole list despite
  // a good one before it. The transport selection must be spelled exactly, in lower case and with
  // nothing after it, and ports 0 and 65536 mark the two ends of the range.
  const Case cases[] = {
      {{"turns:relay.example:5349"}, "support UDP relay URL missing"},
      {{"turn:relay.example:3478?TRANSPORT=UDP"}, "invalid support relay transport"},
      {{"turn:relay.example:3478?transport=udp&x=1"}, "invalid support relay transport"},
      {{"turn:relay.example:0"}, "invalid support relay port"},
      {{"turn:relay.example:65536"}, "invalid support relay port"},
      {{"turn:relay.example:-3478"}, "invalid support relay port"},
      {{"turn:relay.example:-"}, "invalid support relay port"},
      // "+" is not among the characters a host and port may hold, so it never reaches the port.
      {{"turn:relay.example:+3478"}, "invalid support relay URL"},
      {{"turn:relay_example:3478"}, "invalid support relay URL"},
      {{"turn:user@relay.example:3478"}, "invalid support relay URL"},
      {{"stun:relay.example:3478"}, "invalid support relay scheme"},
      {{"relay.example"}, "invalid support relay URL"},
      {{"turn:relay.example:3478", "turn:bad_host:3478"}, "invalid support relay URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { rt::support_turn(with(c.urls)); }), c.error) << c.urls.back();
  // The URL is valid here, so the empty credential is the sole cause of the refusal.
  auto empty = with({"turn:relay.example:3478"});
  empty.credential.clear();
  EXPECT_EQ(message_of([&] { rt::support_turn(empty); }), "invalid support relay credential");
}

}  // namespace
