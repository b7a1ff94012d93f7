#include "net/hostport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace hostport = qz_net::hostport;

struct Case {
  const char* text;
  std::optional<std::string> host;  // nullopt: refused
  unsigned port = 0;
  bool endpoint = false;  // also a socket address (an IP literal)
};

// One table for every reader of "host:port": what it splits into, and whether it is a socket address.
const Case kCases[] = {
    {"192.0.2.1:3478", "192.0.2.1", 3478, true},
    {"127.0.0.1:65535", "127.0.0.1", 65535, true},
    {"127.0.0.1:1", "127.0.0.1", 1, true},
    {"127.0.0.1:00080", "127.0.0.1", 80, true},
    {"[::1]:443", "::1", 443, true},
    {"[2001:db8::1]:9000", "2001:db8::1", 9000, true},
    {"[fe80::1%eth0]:9000", "fe80::1%eth0", 9000, true},
    {"[fe80::1%2]:9000", "fe80::1%2", 9000, true},
    {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", 80, true},
    {"stun.example:3478", "stun.example", 3478, false},
    {"localhost:9000", "localhost", 9000, false},
    {"999.1.1.1:80", "999.1.1.1", 80, false},  // a name as far as the split goes, no IPv4 literal
    // IPv6 without brackets: which colon splits would be a guess.
    {"::1:3478", std::nullopt},
    {"fe80::1%eth0:9000", std::nullopt},
    {"2001:db8::1", std::nullopt},
    {"::1", std::nullopt},
    // Brackets hold an IPv6 literal and are followed by ':' and the port.
    {"[::1]3478", std::nullopt},
    {"[::1]", std::nullopt},
    {"[::1]:", std::nullopt},
    {"[::1", std::nullopt},
    {"[192.0.2.1]:80", std::nullopt},
    {"[stun.example]:80", std::nullopt},
    {"[]:80", std::nullopt},
    {"[fe80::1%]:80", std::nullopt},
    {"[::1]:80:81", std::nullopt},
    // Hosts and ports.
    {":3478", std::nullopt},
    {"127.0.0.1", std::nullopt},
    {"127.0.0.1:", std::nullopt},
    {"127.0.0.1:0", std::nullopt},
    {"127.0.0.1:65536", std::nullopt},
    {"127.0.0.1:70000", std::nullopt},
    {"127.0.0.1:123456", std::nullopt},
    {"127.0.0.1:34x", std::nullopt},
    {"127.0.0.1:+80", std::nullopt},
    {"127.0.0.1:-1", std::nullopt},
    {"127.0.0.1: 80", std::nullopt},
    {"127.0.0.1:80 ", std::nullopt},
    {"", std::nullopt},
};

TEST(HostPort, OneRuleSetForEveryText) {
  for (const Case& c : kCases) {
    const auto parts = hostport::split(c.text);
    const auto ep = hostport::endpoint(c.text);
    if (!c.host) {
      EXPECT_FALSE(parts) << c.text;
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(std::string(parts->host), *c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->bracketed, c.text[0] == '[') << c.text;
    ASSERT_EQ(ep.has_value(), c.endpoint) << c.text;
    if (ep) {
      EXPECT_EQ(ep->port(), c.port) << c.text;
      EXPECT_EQ(ep->address().is_v6(), parts->bracketed) << c.text;
    }
  }
}

TEST(HostPort, TypedAddressTakesTheDefaultPort) {
  struct Typed {
    const char* text;
    std::optional<std::string> host;
    unsigned port = 0;
    bool bracketed = false;
  };
  const Typed cases[] = {
      {"10.0.0.5", "10.0.0.5", 7000, false},
      {"10.0.0.5:22", "10.0.0.5", 22, false},
      {"desk", "desk", 7000, false},
      {"desk:7001", "desk", 7001, false},
      {"fe80::1", "fe80::1", 7000, true},
      {"fe80::1:7000", "fe80::1:7000", 7000, true},  // a bare literal is all address
      {"[fe80::1]:7001", "fe80::1", 7001, true},
      {" 10.0.0.5:7000", std::nullopt},
      {"10.0.0.5 ", std::nullopt},
      {"desk pc", std::nullopt},
      {"10.0.0.5:70000", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"[fe80::1]", std::nullopt},
      {"desk:7000:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = hostport::split_or_default(c.text, 7000);
    ASSERT_EQ(parts.has_value(), c.host.has_value()) << c.text;
    if (!parts) continue;
    EXPECT_EQ(std::string(parts->host), *c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->bracketed, c.bracketed) << c.text;
  }
}

TEST(HostPort, ZoneSurvivesAsScope) {
  const auto ep = hostport::endpoint("[fe80::1%7]:9000");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->address().to_v6().scope_id(), 7u);
  // The same address without its zone is a different socket address.
  EXPECT_NE(*ep, *hostport::endpoint("[fe80::1]:9000"));
}

}  // namespace
